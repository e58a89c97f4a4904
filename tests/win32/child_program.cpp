// A device program for the process tests: "wait" runs until it is stopped; a number is its
// exit code. "drive-window-ends" stands for a service that reboots at a drive's removal: it
// shows a window of the drive notification class and ends with status 75, without answering,
// at the first WM_DEVICECHANGE.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

LRESULT CALLBACK EndAtDriveChange(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) ::ExitProcess(75);
    return ::DefWindowProcW(window, message, wParam, lParam);
}

int ShowDriveWindowThatEnds() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = EndAtDriveChange;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"UpmanDriveNotifications";
    if (::RegisterClassW(&windowClass) == 0) return 2;
    if (::CreateWindowExW(0, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                          windowClass.hInstance, nullptr) == nullptr) {
        return 2;
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "wait") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (argc == 2 && std::string_view(argv[1]) == "drive-window-ends") {
        return ShowDriveWindowThatEnds();
    }
    return argc == 2 ? std::atoi(argv[1]) : 100 + argc;
}
