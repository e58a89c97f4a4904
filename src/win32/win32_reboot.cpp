// The kernel module of the Win32 backend. Platform headers first, <windows.h> last.
#include "win32/win32_reboot.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/text.h"
#include "platform/types.h"

namespace upman::win32 {
namespace {
constexpr platform::DWORD PLATFORM_NOT_SUPPORTED = platform::ERROR_NOT_SUPPORTED;
constexpr platform::DWORD PLATFORM_HAL_REBOOT = platform::IOCTL_HAL_REBOOT;
constexpr platform::BOOL PLATFORM_TRUE = platform::TRUE;
constexpr platform::BOOL PLATFORM_FALSE = platform::FALSE;

std::mutex handlerMutex;
std::function<void()> rebootHandler;
std::atomic<bool> simulatedDevice{true};

/// Its address is the kernel module's handle.
const char kernelModuleTag = 0;
}  // namespace
}  // namespace upman::win32

#include "win32/windows_api.h"

namespace upman::win32 {

namespace {

/// Asks Windows to restart the PC, which needs the shutdown privilege enabled in the process's
/// token. FALSE with the last error when it cannot.
platform::BOOL RestartWindows() {
    ::HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        platform::SetLastError(::GetLastError());
        return PLATFORM_FALSE;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    const bool enabled =
        ::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege" /* SE_SHUTDOWN_NAME */,
                                &privileges.Privileges[0].Luid) &&
        ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
        ::GetLastError() == ERROR_SUCCESS;  // ERROR_NOT_ALL_ASSIGNED: the user lacks it
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    if (!enabled) {
        platform::SetLastError(error);
        return PLATFORM_FALSE;
    }
    if (!::ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MAJOR_APPLICATION |
                                         SHTDN_REASON_MINOR_INSTALLATION |
                                         SHTDN_REASON_FLAG_PLANNED)) {
        platform::SetLastError(::GetLastError());
        return PLATFORM_FALSE;
    }
    return PLATFORM_TRUE;
}

platform::BOOL KernelIoControl(platform::DWORD code, void*, platform::DWORD, void*, platform::DWORD,
                               platform::DWORD* returned) {
    if (returned != nullptr) *returned = 0;
    if (code != PLATFORM_HAL_REBOOT) {
        platform::SetLastError(PLATFORM_NOT_SUPPORTED);
        return PLATFORM_FALSE;
    }
    std::function<void()> handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = rebootHandler;
    }
    if (handler) {
        handler();
        return PLATFORM_TRUE;
    }
    if (!simulatedDevice) return RestartWindows();
    // The device goes down at once: no destructor runs, as no code runs on a device that
    // restarts. What was written so far is flushed first.
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), REBOOT_EXIT_STATUS);
    return PLATFORM_TRUE;  // not reached: the process ends with the call above
}

}  // namespace

bool IsKernelModule(std::u16string_view path) {
    return platform::EqualsIgnoreCase(path, u"coredll.dll");
}

platform::HMODULE KernelModule() {
    return static_cast<platform::HMODULE>(reinterpret_cast<std::uintptr_t>(&kernelModuleTag));
}

platform::FARPROC KernelEntryPoint(std::u16string_view name) {
    if (name == u"KernelIoControl") return reinterpret_cast<platform::FARPROC>(&KernelIoControl);
    return nullptr;
}

void SetRebootsSimulatedDevice(bool deviceRoot) {
    simulatedDevice = deviceRoot;
}

void SetRebootHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex);
    rebootHandler = std::move(handler);
}

}  // namespace upman::win32
