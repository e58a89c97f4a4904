// The drive of the reader's tests: update.config in an in-memory file system.
#include "support/config_drive.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "config/config_reader.h"
#include "platform/text.h"
#include "support/memory_file_system.h"

namespace upman::test {

namespace {

/// Keeps every debug line, as the device's debug output would show them.
class RecordingDebugOutput final : public platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view text) override { lines += platform::ToUtf8(text); }
    std::string lines;
};

}  // namespace

struct ConfigDrive::State {
    MemoryFileSystem files;
    RecordingDebugOutput debug;
};

ConfigDrive::ConfigDrive() : state_(std::make_unique<State>()) {}
ConfigDrive::~ConfigDrive() = default;

void ConfigDrive::PutFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("no fixture " + file.string());
    std::vector<std::uint8_t> content{std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>()};
    state_->files.PutFile(UPDATE_CONFIG_PATH, std::move(content));
}

void ConfigDrive::PutBytes(std::vector<std::uint8_t> content) {
    state_->files.PutFile(UPDATE_CONFIG_PATH, std::move(content));
}

void ConfigDrive::RemoveFile() {
    state_->files.Remove(UPDATE_CONFIG_PATH);
}

void ConfigDrive::PutFolder() {
    state_->files.PutFolder(UPDATE_CONFIG_PATH);
}

bool ConfigDrive::Load(UpdateConfig& config) {
    const bool loaded = LoadUpdateConfig(state_->files, state_->debug, config, UPDATE_CONFIG_PATH);
    if (state_->files.OpenHandles() != 0) throw std::logic_error("the load left a handle open");
    return loaded;
}

bool ConfigDrive::Load(const std::filesystem::path& file, UpdateConfig& config) {
    PutFile(file);
    return Load(config);
}

std::uint64_t ConfigDrive::BytesRead() const {
    return state_->files.BytesRead();
}

std::string ConfigDrive::DebugLines() const {
    return state_->debug.lines;
}

}  // namespace upman::test
