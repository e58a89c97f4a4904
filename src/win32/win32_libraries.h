// Dynamically loaded libraries on Windows: LoadLibraryW, GetProcAddress and FreeLibrary on the
// library a device path names; "coredll.dll" is the backend's own kernel module
// (win32_reboot.h).
#pragma once

#include "platform/devices.h"
#include "win32/win32_files.h"

namespace upman::win32 {

class Win32Libraries : public platform::Libraries {
  public:
    /// Device paths are placed as files places them (below its device root, if any).
    explicit Win32Libraries(const Win32FileSystem& files) : files_(files) {}

    platform::HMODULE LoadLibraryW(std::u16string_view path) override;
    platform::FARPROC GetProcAddressW(platform::HMODULE module, std::u16string_view name) override;
    platform::BOOL FreeLibrary(platform::HMODULE module) override;

  private:
    const Win32FileSystem& files_;
};

}  // namespace upman::win32
