// The flash device "DSK1:" on Windows. With a device root it is the same stand-in as the Linux
// simulator's (formats/flash_areas.h: the geometry from "<root>\.device\settings.ini", each area
// a file "<root>\.device\flash\areaN.bin"), written through Win32 file calls; without one, the
// name and the controls go to Windows as they are.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/devices.h"
#include "win32/win32_files.h"

namespace upman::win32 {

class Win32FlashDevice;

/// The flash devices open below one device root, each known by the handle CreateFileW gave it.
class Win32FlashDevices {
  public:
    explicit Win32FlashDevices(std::u16string deviceRoot);
    ~Win32FlashDevices();
    Win32FlashDevices(const Win32FlashDevices&) = delete;
    Win32FlashDevices& operator=(const Win32FlashDevices&) = delete;

    /// Opens the device with the settings its file holds now. INVALID_HANDLE_VALUE with the
    /// last error set when no handle can be made.
    platform::HANDLE Open();
    /// Closes the device of handle; false when the handle names none.
    bool Close(platform::HANDLE handle);
    /// The device's answer to a control; ERROR_INVALID_HANDLE for a handle that names none.
    platform::BOOL IoControl(platform::HANDLE handle, platform::DWORD code, const void* in,
                             platform::DWORD inSize, void* out, platform::DWORD outSize,
                             platform::DWORD* returned);

  private:
    std::u16string root_;
    std::mutex mutex_;
    std::map<platform::HANDLE, std::unique_ptr<Win32FlashDevice>> open_;
};

/// DeviceIoControl: on the flash devices of files' device root, or, without a root, the Windows
/// call itself.
class Win32DeviceIo : public platform::DeviceIo {
  public:
    explicit Win32DeviceIo(Win32FileSystem& files) : files_(files) {}

    platform::BOOL DeviceIoControl(platform::HANDLE device, platform::DWORD code, const void* in,
                                   platform::DWORD inSize, void* out, platform::DWORD outSize,
                                   platform::DWORD* returned) override;

  private:
    Win32FileSystem& files_;
};

}  // namespace upman::win32
