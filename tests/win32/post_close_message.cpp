// Asks a window to close as a user would (WM_CLOSE), for tests of the device's programs.
#include "platform/windowing.h"

// After every platform header: <windows.h> defines macros named like their constants.
#include "win32/windows_api.h"

namespace upman::test {

bool PostCloseMessage(platform::HWND window) {
    return ::PostMessageW(reinterpret_cast<::HWND>(window), WM_CLOSE, 0, 0) != FALSE;
}

}  // namespace upman::test
