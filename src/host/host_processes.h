// The device's processes on the host: a device program is an executable file inside the device
// root, run as a real host process and listed in the device's process registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/device_root.h"
#include "host/kernel_objects.h"
#include "host/process_registry.h"
#include "platform/processes.h"

namespace upman::host {

/// The name of the environment variable through which a device program learns its device.

/// Processes of one simulated device. A program is started by its device path and receives
/// its command line as one argument, with UPMAN_DEVICE_ROOT naming the device root in its
/// environment. Each runs confined (host/sandbox.h): it sees the device folder, the drive
/// inserted when it starts and the system's folders, and no network nor host process, bounded
/// by the device's programs.* settings (host/program_limits.h); where the host cannot
/// confine programs, none starts unless UPMAN_UNCONFINED=1 allows them to run unconfined. The
/// device knows a confined program by the sandbox process around it, which takes the program
/// with it when it is stopped. The snapshot lists only the processes some program of this device
/// started through CreateProcessW; OpenProcess opens nothing else, so no other host process can be
/// stopped. Children are reaped, whether or not the caller waits for them. Waits with a time
/// limit take the device's time scale, so a scaled-down device also times out sooner.
class HostProcesses final : public platform::Processes {
  public:
    HostProcesses(const DeviceRoot& root, HandleTable& handles);

    /// Runs on the calling thread just before each program starts. The device's screen is
    /// written by a recorder thread; a program may look at it, and must see every change
    /// made before it started (the host platform flushes the screen here).
    void SetBeforeStart(std::function<void()> hook) { beforeStart_ = std::move(hook); }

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

    struct ProcessState;

  private:
    std::shared_ptr<ProcessState> StateOf(platform::HANDLE handle) const;
    /// The start of the names of this device's control groups.
    [[nodiscard]] std::string GroupPrefix() const;

    const DeviceRoot& root_;
    HandleTable& handles_;
    ProcessRegistry registry_;
    std::function<void()> beforeStart_;
    std::mutex mutex_;
    /// The processes this object started and that a handle still names, so that OpenProcess
    /// on one of them shares its exit code.
    std::map<int, std::weak_ptr<ProcessState>> children_;
    /// Whether the groups earlier programs left have been removed.
    bool sweptGroups_ = false;
};

}  // namespace upman::host
