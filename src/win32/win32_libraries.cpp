// The Win32 libraries. Platform headers first, <windows.h> last.
#include "win32/win32_libraries.h"

#include <cstdint>
#include <string>

#include "platform/types.h"
#include "win32/win32_reboot.h"

namespace upman::win32 {
namespace {
constexpr platform::HMODULE PLATFORM_NULL_MODULE = platform::NULL_MODULE;
// Read into a constant before windows_api.h comes in: <windows.h> defines ERROR_PROC_NOT_FOUND as
// a macro, which would break the qualified platform name further down.
constexpr platform::DWORD PLATFORM_PROC_NOT_FOUND = platform::ERROR_PROC_NOT_FOUND;
}  // namespace
}  // namespace upman::win32

#include "win32/windows_api.h"

namespace upman::win32 {

namespace {

::HMODULE ToWindows(platform::HMODULE module) {
    // Module handles are integers on the platform side, so they pass through uintptr_t to become
    // pointers; LoadLibraryW does the reverse on return.
    return reinterpret_cast<::HMODULE>(static_cast<std::uintptr_t>(module));
}

}  // namespace

platform::HMODULE Win32Libraries::LoadLibraryW(std::u16string_view path) {
    // Windows has no kernel module of the device's: the backend brings its own.
    if (IsKernelModule(path)) {
        SetRebootsSimulatedDevice(files_.HasDeviceRoot());
        return KernelModule();
    }
    const auto windowsPath = files_.WindowsPath(path);
    // WindowsPath has already set the last error for a refused path, so only the null module is
    // returned here.
    if (!windowsPath) return PLATFORM_NULL_MODULE;
    const ::HMODULE module = ::LoadLibraryW(windowsPath->c_str());
    if (module == nullptr) {
        platform::SetLastError(::GetLastError());
        return PLATFORM_NULL_MODULE;
    }
    return static_cast<platform::HMODULE>(reinterpret_cast<std::uintptr_t>(module));
}

platform::FARPROC Win32Libraries::GetProcAddressW(platform::HMODULE module,
                                                  std::u16string_view name) {
    // Windows names entry points in 8-bit text; a name beyond ASCII names none.
    std::string narrow;
    for (const char16_t unit : name) {
        // A zero unit must be refused too: c_str() would end there, and u"Run\0X" would find the
        // entry point "Run".
        if (unit == 0 || unit > 0x7F) {
            platform::SetLastError(PLATFORM_PROC_NOT_FOUND);
            return nullptr;
        }
        narrow += static_cast<char>(unit);
    }
    // The kernel module's handle did not come from Windows, so it is answered here and does not
    // reach ::GetProcAddress.
    if (module == KernelModule()) {
        if (const platform::FARPROC entry = KernelEntryPoint(name)) return entry;
        platform::SetLastError(PLATFORM_PROC_NOT_FOUND);
        return nullptr;
    }
    const ::FARPROC entry = ::GetProcAddress(ToWindows(module), narrow.c_str());
    if (entry == nullptr) {
        platform::SetLastError(::GetLastError());
        return nullptr;
    }
    return reinterpret_cast<platform::FARPROC>(entry);
}

platform::BOOL Win32Libraries::FreeLibrary(platform::HMODULE module) {
    // Loading the kernel module took no Windows reference, so there is none to give back and
    // freeing it simply succeeds.
    if (module == KernelModule()) return TRUE;
    if (::FreeLibrary(ToWindows(module))) return TRUE;
    platform::SetLastError(::GetLastError());
    return FALSE;
}

}  // namespace upman::win32
