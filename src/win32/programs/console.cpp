// The console application stand-in "\Nand Flash\console.exe" on Windows: shows the window the
// update service looks for at start-up (class "VLT_GUI_CONSOLE_CLASS", title "VLT_GUI_CONSOLE")
// and runs its message loop until the window is closed or the program is stopped. Its version
// resource comes from console.rc.in, stamped with the version of its build.
#include "win32/windows_api.h"

namespace {

constexpr wchar_t CLASS_NAME[] = L"VLT_GUI_CONSOLE_CLASS";
constexpr wchar_t WINDOW_NAME[] = L"VLT_GUI_CONSOLE";
// The device's screen.
constexpr int SCREEN_WIDTH = 800;
constexpr int SCREEN_HEIGHT = 480;

LRESULT CALLBACK ConsoleProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &ConsoleProcedure;
    windowClass.hInstance = instance;
    windowClass.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = CLASS_NAME;
    if (::RegisterClassW(&windowClass) == 0) return 1;
    // A pop-up, as on the device: the whole screen, without caption or border.
    const HWND window = ::CreateWindowExW(0, CLASS_NAME, WINDOW_NAME, WS_POPUP, 0, 0, SCREEN_WIDTH,
                                          SCREEN_HEIGHT, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    ::ShowWindow(window, SW_SHOW);
    ::UpdateWindow(window);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}
