// COM on Windows. Platform headers first, <windows.h> last.
#include "win32/win32_com.h"

#include "win32/windows_api.h"
// CoInitializeEx and its flags.
#include <objbase.h>

namespace upman::win32 {

platform::HRESULT Win32Com::CoInitializeEx(platform::DWORD coInit) {
    return static_cast<platform::HRESULT>(::CoInitializeEx(nullptr, coInit));
}

void Win32Com::CoUninitialize() {
    ::CoUninitialize();
}

}  // namespace upman::win32
