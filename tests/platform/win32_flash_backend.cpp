// The flash device table against the Win32 backend, run under Wine: the device root is a fresh
// folder of the Windows temporary folder.
#include <atomic>
#include <filesystem>
#include <string>

#include "platform/flash_device_conformance.h"
#include "win32/win32_files.h"
#include "win32/win32_flash.h"

namespace upman::test {
namespace {

std::filesystem::path FreshFolder() {
    static std::atomic<int> next{0};
    const auto base = std::filesystem::temp_directory_path() / "upman-flash";
    for (;;) {
        auto folder = base / std::to_string(next++);
        if (std::filesystem::create_directories(folder)) return folder;
    }
}

/// The root's folder, removed after everything that keeps files open in it is gone.
struct RemovedFolder {
    std::filesystem::path path = FreshFolder();
    ~RemovedFolder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

class Win32FlashBackend : public FlashBackend {
  public:
    platform::FileSystem& Files() override { return files_; }
    platform::DeviceIo& Devices() override { return devices_; }
    [[nodiscard]] std::filesystem::path Root() const override { return folder_.path; }

  private:
    RemovedFolder folder_;
    win32::Win32FileSystem files_{folder_.path.u16string()};
    win32::Win32DeviceIo devices_{files_};
};

}  // namespace

std::unique_ptr<FlashBackend> MakeFlashBackend() {
    return std::make_unique<Win32FlashBackend>();
}

}  // namespace upman::test
