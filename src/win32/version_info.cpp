// The platform's VersionInfo over version.dll.
#include "win32/version_info.h"

#include <string>

#include "platform/types.h"

// After the platform's headers: <windows.h> defines macros named as the platform's constants.
// clang-format off
#include "win32/windows_api.h"
#include <winver.h>
// clang-format on

namespace upman::win32 {

namespace {

/// The path as the system takes it: wide and terminated.
std::wstring WidePath(std::u16string_view path) {
    return std::wstring(path.begin(), path.end());
}

}  // namespace

platform::DWORD Win32VersionInfo::GetFileVersionInfoSizeW(std::u16string_view path,
                                                          platform::DWORD* handle) {
    ::DWORD systemHandle = 0;
    const ::DWORD size = ::GetFileVersionInfoSizeW(WidePath(path).c_str(), &systemHandle);
    if (handle != nullptr) *handle = systemHandle;
    if (size == 0) platform::SetLastError(::GetLastError());
    return size;
}

platform::BOOL Win32VersionInfo::GetFileVersionInfoW(std::u16string_view path,
                                                     platform::DWORD handle, platform::DWORD size,
                                                     void* data) {
    if (::GetFileVersionInfoW(WidePath(path).c_str(), handle, size, data)) return 1;
    platform::SetLastError(::GetLastError());
    return 0;
}

}  // namespace upman::win32
