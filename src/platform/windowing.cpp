// Which window manager a window procedure is running for.
#include "platform/windowing.h"

#include <stdexcept>

namespace upman::platform {

namespace {
thread_local Windowing* callingWindowing = nullptr;
}

LRESULT CallWindowProcW(Windowing& windows, WNDPROC procedure, HWND window, UINT message,
                        WPARAM wParam, LPARAM lParam) {
    // A procedure may send messages itself (DestroyWindow from WM_PAINT, say), so the outer
    // caller is put back afterwards rather than cleared.
    struct Restore {
        Windowing* previous;
        ~Restore() { callingWindowing = previous; }
    } restore{callingWindowing};
    callingWindowing = &windows;
    return procedure(window, message, wParam, lParam);
}

Windowing& CallingWindowing() {
    if (callingWindowing == nullptr) {
        throw std::logic_error("a window procedure was called outside CallWindowProcW");
    }
    return *callingWindowing;
}

}  // namespace upman::platform
