// The device's processes on Windows: CreateProcessW, waits, TerminateProcess and the tool-help
// snapshot, limited to programs whose image lies below the device root.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/processes.h"
#include "win32/win32_files.h"

namespace upman::win32 {

class Win32Processes : public platform::Processes {
  public:
    /// Program paths are placed as files places them. With a device root, only processes whose
    /// image lies below it are opened, listed and stopped; without one, every process of the
    /// user is.
    explicit Win32Processes(const Win32FileSystem& files, std::u16string deviceRoot = {});
    ~Win32Processes() override;
    Win32Processes(const Win32Processes&) = delete;
    Win32Processes& operator=(const Win32Processes&) = delete;

    platform::BOOL CreateProcessW(std::u16string_view applicationName, const char16_t* commandLine,
                                  platform::DWORD creationFlags,
                                  platform::PROCESS_INFORMATION* processInformation) override;
    platform::DWORD WaitForSingleObject(platform::HANDLE process, platform::DWORD ms) override;
    platform::BOOL GetExitCodeProcess(platform::HANDLE process, platform::DWORD* exitCode) override;
    platform::HANDLE OpenProcess(platform::DWORD access, platform::BOOL inherit,
                                 platform::DWORD processId) override;
    platform::BOOL TerminateProcess(platform::HANDLE process, platform::UINT exitCode) override;
    platform::BOOL CloseHandle(platform::HANDLE object) override;
    platform::HANDLE CreateToolhelp32Snapshot(platform::DWORD flags,
                                              platform::DWORD processId) override;
    platform::BOOL Process32First(platform::HANDLE snapshot,
                                  platform::PROCESSENTRY32W* entry) override;
    platform::BOOL Process32Next(platform::HANDLE snapshot,
                                 platform::PROCESSENTRY32W* entry) override;
    platform::BOOL CloseToolhelp32Snapshot(platform::HANDLE snapshot) override;

  private:
    struct Snapshot {
        std::vector<platform::PROCESSENTRY32W> entries;
        std::size_t next = 0;
    };
    platform::BOOL NextOf(platform::HANDLE snapshot, platform::PROCESSENTRY32W* entry, bool first);

    const Win32FileSystem& files_;
    std::u16string root_;
    std::mutex mutex_;
    /// Snapshots by the handle of the system's own snapshot, kept open so its value stays ours.
    std::map<platform::HANDLE, Snapshot> snapshots_;
};

}  // namespace upman::win32
