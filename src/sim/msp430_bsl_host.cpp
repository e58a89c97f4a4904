// The boot-strap-loader library's device on the simulator: the device root of UPMAN_DEVICE_ROOT,
// whose changes the power-cut switch counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "formats/device_layout.h"
#include "host/device_root.h"
#include "host/owned_fd.h"
#include "host/power_cut.h"
#include "sim/msp430_bsl_device.h"

namespace upman::sim {
namespace {

// Gives the loader library its view of a device folder: settings, file reads by device path, and
// notices around each write. OpenBslDevice takes the folder from the environment and wraps it in a
// HostBslDevice, whose DeviceRoot does the lookups. In an update the library calls BeforeChange,
// then BeforeWrite, writes the file and calls Flush before renaming it. Each notice builds a
// PowerSwitch from the state folder and settings, so this object holds no switch between calls.
class HostBslDevice : public BslDevice {
  public:
    explicit HostBslDevice(const char* root) : root_(root) {}

    [[nodiscard]] std::filesystem::path StateDir() const override { return root_.StateDir(); }
    [[nodiscard]] const formats::DeviceSettings& Settings() const override {
        return root_.Settings();
    }

    [[nodiscard]] std::optional<std::string> ReadDeviceFile(std::u16string_view devicePath,
                                                            std::size_t maxBytes) const override {
        platform::DWORD error = 0;
        const auto resolved = root_.Resolve(devicePath, &error);
        // Only a regular file is read: a FIFO would keep the open waiting for a writer.
        if (!resolved || !resolved->exists || !S_ISREG(resolved->info.st_mode)) {
            return std::nullopt;
        }
        std::ifstream in(resolved->hostPath, std::ios::binary);
        if (!in.is_open()) return std::nullopt;
        std::string contents(maxBytes, '\0');
        in.read(contents.data(), static_cast<std::streamsize>(maxBytes));
        // A file shorter than maxBytes sets the end and fail bits but not the bad bit, so it
        // passes here and gcount gives its true length.
        if (in.bad()) return std::nullopt;
        contents.resize(static_cast<std::size_t>(in.gcount()));
        return contents;
    }

    // Programming the controller is a change the power-cut switch counts.
    void BeforeChange() const override {
        host::PowerSwitch(root_.StateDir(), root_.Settings()).BeforeChange();
    }

    void BeforeWrite(const std::filesystem::path& file) const override {
        // Without O_TRUNC an existing file keeps its contents here. If the open fails, no notice
        // is given.
        const host::OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (fd) host::PowerSwitch(root_.StateDir(), root_.Settings()).BeforeWrite(fd.Get());
    }

    [[nodiscard]] bool Flush(const std::filesystem::path& file) const override {
        const host::OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd || ::fdatasync(fd.Get()) != 0) return false;
        // Reached only after fdatasync succeeded, so the switch is never told of a flush that
        // failed.
        host::PowerSwitch(root_.StateDir(), root_.Settings()).AfterFlush(fd.Get());
        return true;
    }

  private:
    host::DeviceRoot root_;
};

}  // namespace

std::unique_ptr<BslDevice> OpenBslDevice() {
    const char* root = std::getenv(layout::DEVICE_ROOT_VARIABLE);
    if (root == nullptr || *root == '\0') {
        throw std::runtime_error("UPMAN_DEVICE_ROOT is not set");
    }
    return std::make_unique<HostBslDevice>(root);
}

}  // namespace upman::sim
