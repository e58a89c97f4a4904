// Every Windows implementation of the device's services, over one device root or the device
// itself, and the aggregate the service logic is given.
#pragma once

#include <string>

#include "platform/platform.h"
#include "win32/version_info.h"
#include "win32/win32_com.h"
#include "win32/win32_files.h"
#include "win32/win32_flash.h"
#include "win32/win32_libraries.h"
#include "win32/win32_processes.h"
#include "win32/win32_queues.h"
#include "win32/win32_reboot.h"
#include "win32/win32_services.h"
#include "win32/win32_signatures.h"
#include "win32/win32_windowing.h"

namespace upman::win32 {

/// The version library on device paths: a path is placed below the device root as every other
/// file operation places it, then read by Windows' own version library.
class DeviceVersionInfo final : public platform::VersionInfo {
  public:
    explicit DeviceVersionInfo(const Win32FileSystem& files) : files_(files) {}
    platform::DWORD GetFileVersionInfoSizeW(std::u16string_view path,
                                            platform::DWORD* handle) override;
    platform::BOOL GetFileVersionInfoW(std::u16string_view path, platform::DWORD handle,
                                       platform::DWORD size, void* data) override;

  private:
    const Win32FileSystem& files_;
    Win32VersionInfo system_;
};

/// The service's view of Windows. With a device root (a Windows folder made as a simulated
/// device), device paths lie below it, the debug log is kept in its state folder and only its
/// programs can be stopped; with an empty root the program runs as the device itself.
class Win32Platform {
  public:
    explicit Win32Platform(std::u16string deviceRoot);
    Win32Platform(const Win32Platform&) = delete;
    Win32Platform& operator=(const Win32Platform&) = delete;

    platform::Platform& Get() { return platform_; }
    Win32MessageLoop& Messages() { return messages_; }

  private:
    std::u16string root_;
    Win32FileSystem files_;
    Win32DebugOutput debug_;
    Win32Windowing windows_;
    Win32MessageLoop messages_;
    Win32Clock clock_;
    Win32Threads threads_;
    Win32MessageQueues queues_;
    Win32Com com_;
    Win32Processes processes_;
    Win32DeviceIo devices_;
    Win32Libraries libraries_;
    DeviceVersionInfo versions_;
    Win32Signatures signatures_;
    platform::Platform platform_;
};

}  // namespace upman::win32
