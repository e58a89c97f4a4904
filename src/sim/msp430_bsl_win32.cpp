// The boot-strap-loader library's device on Windows: the folder of UPMAN_DEVICE_ROOT, its files
// read through the Win32 file system of src/win32. There is no power-cut switch on Windows.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "formats/device_layout.h"
#include "platform/files.h"
#include "sim/msp430_bsl_device.h"
#include "win32/win32_files.h"

namespace upman::sim {
namespace {

class Win32BslDevice : public BslDevice {
  public:
    explicit Win32BslDevice(std::u16string root)
        : root_(std::filesystem::path(root)),
          settings_(
              formats::DeviceSettings::Load(root_ / layout::STATE_FOLDER / layout::SETTINGS_FILE)),
          files_(std::move(root)) {}

    [[nodiscard]] std::filesystem::path StateDir() const override {
        return root_ / layout::STATE_FOLDER;
    }
    [[nodiscard]] const formats::DeviceSettings& Settings() const override { return settings_; }

    [[nodiscard]] std::optional<std::string> ReadDeviceFile(std::u16string_view devicePath,
                                                            std::size_t maxBytes) const override {
        // A folder cannot be opened as a file, so only a file is read.
        const platform::HANDLE file =
            files_.CreateFileW(devicePath, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                               platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
        if (file == platform::INVALID_HANDLE_VALUE) return std::nullopt;
        std::string contents;
        std::vector<char> buffer(65536);
        platform::DWORD read = 0;
        bool ok = true;
        while (contents.size() < maxBytes &&
               (ok = files_.ReadFile(file, buffer.data(),
                                     static_cast<platform::DWORD>(
                                         std::min(buffer.size(), maxBytes - contents.size())),
                                     &read) != 0) &&
               read > 0) {
            contents.append(buffer.data(), read);
        }
        files_.CloseHandle(file);
        if (!ok) return std::nullopt;
        return contents;
    }

  private:
    std::filesystem::path root_;
    formats::DeviceSettings settings_;
    // The file system's calls change no state of it that the library could see.
    mutable win32::Win32FileSystem files_;
};

}  // namespace

std::unique_ptr<BslDevice> OpenBslDevice() {
    const auto root = win32::DeviceRootFromEnvironment();
    if (!root || root->empty()) throw std::runtime_error("UPMAN_DEVICE_ROOT is not set");
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::path(*root), error)) {
        throw std::runtime_error("device root " + std::filesystem::path(*root).string() +
                                 " is not a folder");
    }
    return std::make_unique<Win32BslDevice>(*root);
}

}  // namespace upman::sim
