// The drive of the reader's tests: "\hdd\update.config" on a test device.
#include "support/config_drive.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "config/config_reader.h"
#include "platform/text.h"
#include "support/test_platform.h"

namespace upman::test {

namespace {
// Both Put methods clear whatever stands at update.config and then write the new content through
// the test device, so one drive can change between file, folder and nothing. Both loads end in
// LoadUpdateConfig on that same device. Its call counts and debug text therefore add up over all
// loads of one ConfigDrive.
constexpr std::string_view FILE_ON_DRIVE = "hdd/update.config";
}  // namespace

struct ConfigDrive::State {
    TestPlatform device;
};

ConfigDrive::ConfigDrive() : state_(std::make_unique<State>()) {
    std::filesystem::create_directories(state_->device.HostPath("hdd"));
}

// Defaulted here, where State is complete, because unique_ptr cannot delete an incomplete type.
ConfigDrive::~ConfigDrive() = default;

void ConfigDrive::PutFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("no fixture " + file.string());
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The fixture is read first, so a missing one throws and leaves the drive as it was.
    RemoveFile();
    state_->device.WriteHostFile(FILE_ON_DRIVE, content);
}

void ConfigDrive::PutBytes(const std::vector<std::uint8_t>& content) {
    RemoveFile();
    state_->device.WriteHostFile(
        FILE_ON_DRIVE,
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

void ConfigDrive::RemoveFile() {
    // remove_all copes with a file, a folder with contents, and nothing there at all.
    std::filesystem::remove_all(state_->device.HostPath(FILE_ON_DRIVE));
}

void ConfigDrive::PutFolder() {
    RemoveFile();
    std::filesystem::create_directories(state_->device.HostPath(FILE_ON_DRIVE));
}

bool ConfigDrive::Load(UpdateConfig& config) {
    const bool loaded = LoadUpdateConfig(state_->device.Get(), config, UPDATE_CONFIG_PATH);
    // Checked whatever the result, so a load that returns false must also have closed everything.
    if (state_->device.files.OpenFiles() != 0 || state_->device.files.OpenSearches() != 0) {
        throw std::logic_error("the load left a file or a search open");
    }
    return loaded;
}

bool ConfigDrive::Load(const std::filesystem::path& file, UpdateConfig& config) {
    PutFile(file);
    return Load(config);
}

int ConfigDrive::ReadCalls() const {
    return state_->device.files.Calls(FileOp::ReadFile);
}

std::string ConfigDrive::DebugLines() const {
    return state_->device.debug.Text();
}

}  // namespace upman::test
