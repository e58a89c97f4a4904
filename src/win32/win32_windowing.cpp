// The window manager and GDI on Windows. Platform headers first, <windows.h> last.
#include "win32/win32_windowing.h"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/text.h"
#include "platform/types.h"

namespace upman::win32 {
namespace {
// The two copies are taken before <windows.h> is included: its macros WS_VISIBLE and LF_FACESIZE
// would afterwards replace the names even behind platform::. CreateWindowExW and
// CreateFontIndirectW compare the copies with the system's values at compile time.
constexpr platform::DWORD PLATFORM_WS_VISIBLE = platform::WS_VISIBLE;
constexpr int PLATFORM_LF_FACESIZE = platform::LF_FACESIZE;
}  // namespace
}  // namespace upman::win32

#include "win32/windows_api.h"

namespace upman::win32 {

// Holds the system's own PAINTSTRUCT from BeginPaint to EndPaint. The caller's structure receives
// only three of its fields, too little to end the paint with.
struct Win32Windowing::Paint {
    ::PAINTSTRUCT paint{};
};

namespace {

// The text conversions below only cast pointers, without copying, so both character types must
// have the same size.
static_assert(sizeof(char16_t) == sizeof(wchar_t), "Windows text is 16-bit");

/// The platform procedure of each class this process registered, by the class's atom, and the
/// window manager that registered it.
struct ClassProcedure {
    // Not owned. The destructor of that window manager removes its entries, so the pointer must
    // not be kept past that.
    Win32Windowing* windows;
    platform::WNDPROC procedure;
    ::HINSTANCE instance;
};
// Guards classes. It is held for a lookup or a change, never while a platform procedure runs: a
// procedure may register a class, and locking this mutex twice on one thread would deadlock.
std::mutex classesMutex;
std::map<::ATOM, ClassProcedure> classes;

::HWND ToWindows(platform::HWND window) {
    // The handle conversions change the type alone; the value stays the system's handle, and null
    // stays null.
    return reinterpret_cast<::HWND>(window);
}
platform::HWND FromWindows(::HWND window) {
    return reinterpret_cast<platform::HWND>(window);
}
::HDC ToWindows(platform::HDC dc) {
    return reinterpret_cast<::HDC>(dc);
}
::HGDIOBJ ToWindows(platform::HGDIOBJ object) {
    return reinterpret_cast<::HGDIOBJ>(object);
}
platform::HGDIOBJ FromWindows(::HGDIOBJ object) {
    return reinterpret_cast<platform::HGDIOBJ>(object);
}
const wchar_t* ToWindows(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
::RECT ToWindows(const platform::RECT& rect) {
    return ::RECT{rect.left, rect.top, rect.right, rect.bottom};
}
platform::RECT FromWindows(const ::RECT& rect) {
    return platform::RECT{rect.left, rect.top, rect.right, rect.bottom};
}

/// Keeps the platform's last error in step with the thread's own after a failed call.
template <typename T>
T Checked(T result, T failure) {
    // The thread's error is read straight after the failed call, before another system call can
    // overwrite it.
    if (result == failure) platform::SetLastError(::GetLastError());
    return result;
}

/// The one window procedure of every class registered here: it hands the message to the
/// class's platform procedure. Nothing may unwind through the system's code, so a procedure that
/// throws gets the default handling's answer instead.
LRESULT CALLBACK ClassWindowProc(::HWND window, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    // The atom is the value RegisterClassW returned for the window's class, hence the key of its
    // entry in classes.
    const auto atom = static_cast<::ATOM>(::GetClassLongPtrW(window, GCW_ATOM));
    ClassProcedure target{};
    {
        const std::lock_guard lock(classesMutex);
        const auto found = classes.find(atom);
        // The entry is copied, so the lock can be released before the procedure is called.
        if (found != classes.end()) target = found->second;
    }
    // A class without an entry, or one registered with a null procedure, gets the system's default
    // handling.
    if (target.procedure == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    try {
        return platform::CallWindowProcW(*target.windows, target.procedure, FromWindows(window),
                                         message, static_cast<platform::WPARAM>(wParam),
                                         static_cast<platform::LPARAM>(lParam));
    } catch (const std::exception&) {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

Win32Windowing::Win32Windowing() = default;

Win32Windowing::~Win32Windowing() {
    // The classes go with the window manager that registered them, so that a later one can
    // register them again with procedures of its own.
    const std::lock_guard lock(classesMutex);
    // The predicate does the work as well as the choice: it unregisters each class of this window
    // manager, then returns true to drop its entry. The atom travels in the low 16 bits of the
    // name pointer, the form Windows accepts in place of a class name. Windows refuses to
    // unregister a class that still has windows, so these must be destroyed first.
    std::erase_if(classes, [this](const auto& entry) {
        if (entry.second.windows != this) return false;
        ::UnregisterClassW(reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(entry.first)),
                           entry.second.instance);
        return true;
    });
}

platform::ATOM Win32Windowing::RegisterClassW(const platform::WNDCLASSW& windowClass) {
    ::WNDCLASSW real{};
    real.style = windowClass.style;
    // Windows is given the shared procedure; the caller's own goes into classes, where
    // ClassWindowProc finds it.
    real.lpfnWndProc = ClassWindowProc;
    real.cbClsExtra = windowClass.cbClsExtra;
    real.cbWndExtra = windowClass.cbWndExtra;
    real.hInstance =
        reinterpret_cast<::HINSTANCE>(static_cast<std::uintptr_t>(windowClass.hInstance));
    // A zero instance stands for the running executable's module. The resolved handle is what
    // classes stores, so the destructor unregisters with the same one.
    if (real.hInstance == nullptr) real.hInstance = ::GetModuleHandleW(nullptr);
    real.hIcon = static_cast<::HICON>(windowClass.hIcon);
    real.hCursor = static_cast<::HCURSOR>(windowClass.hCursor);
    real.hbrBackground = static_cast<::HBRUSH>(ToWindows(windowClass.hbrBackground));
    real.lpszMenuName = ToWindows(windowClass.lpszMenuName);
    real.lpszClassName = ToWindows(windowClass.lpszClassName);
    const ::ATOM atom = ::RegisterClassW(&real);
    if (atom == 0) {
        platform::SetLastError(::GetLastError());
        return 0;
    }
    const std::lock_guard lock(classesMutex);
    // The entry can be made only now that the atom is known, and must exist before a window of the
    // class is created, or its first messages would get default handling. Assignment also replaces
    // an old entry if Windows hands out the same atom again.
    classes[atom] = ClassProcedure{this, windowClass.lpfnWndProc, real.hInstance};
    return atom;
}

platform::HWND Win32Windowing::CreateWindowExW(platform::DWORD exStyle, const char16_t* className,
                                               const char16_t* windowName, platform::DWORD style,
                                               int x, int y, int width, int height,
                                               platform::HWND parent, platform::HMENU menu,
                                               platform::HINSTANCE instance, void* param) {
    static_assert(PLATFORM_WS_VISIBLE == WS_VISIBLE);
    ::DWORD realStyle = style;
    // Without WS_CHILD or WS_POPUP the system would make an overlapped window and give it a
    // caption. WS_VISIBLE alone, 0x10000000, thus becomes 0x90000000; a child window's style is
    // left as it is.
    if ((realStyle & WS_CHILD) == 0) realStyle |= WS_POPUP;
    auto realInstance = reinterpret_cast<::HINSTANCE>(static_cast<std::uintptr_t>(instance));
    if (realInstance == nullptr) realInstance = ::GetModuleHandleW(nullptr);
    // WM_NCCREATE and WM_CREATE reach the class's procedure before this call returns, so before
    // the caller has the handle. Their lParam points to the system's own CREATESTRUCTW, which
    // carries param.
    const ::HWND window = ::CreateWindowExW(exStyle, ToWindows(className), ToWindows(windowName),
                                            realStyle, x, y, width, height, ToWindows(parent),
                                            static_cast<::HMENU>(menu), realInstance, param);
    if (window == nullptr) platform::SetLastError(::GetLastError());
    return FromWindows(window);
}

platform::BOOL Win32Windowing::DestroyWindow(platform::HWND window) {
    return Checked<platform::BOOL>(::DestroyWindow(ToWindows(window)), FALSE);
}

platform::BOOL Win32Windowing::ShowWindow(platform::HWND window, int command) {
    // The result tells whether the window was visible before, so zero is no failure and the last
    // error is left alone.
    return ::ShowWindow(ToWindows(window), command);
}

platform::BOOL Win32Windowing::UpdateWindow(platform::HWND window) {
    // A pending WM_PAINT is sent straight to the window procedure, which runs before this call
    // returns.
    return Checked<platform::BOOL>(::UpdateWindow(ToWindows(window)), FALSE);
}

platform::BOOL Win32Windowing::InvalidateRect(platform::HWND window, const platform::RECT* rect,
                                              platform::BOOL erase) {
    ::RECT real{};
    // A null rect must stay null in the call below, where it means the whole client area; a zeroed
    // rectangle would not.
    if (rect != nullptr) real = ToWindows(*rect);
    return Checked<platform::BOOL>(
        ::InvalidateRect(ToWindows(window), rect != nullptr ? &real : nullptr, erase), FALSE);
}

platform::LONG_PTR Win32Windowing::SetWindowLongW(platform::HWND window, int index,
                                                  platform::LONG_PTR value) {
    // The platform's GWL_USERDATA is the pointer-sized slot on 64-bit Windows.
    ::SetLastError(0);
    const LONG_PTR previous = ::SetWindowLongPtrW(ToWindows(window), index, value);
    // Zero is also a valid previous value. The thread's error was cleared before the call, so only
    // zero together with a nonzero error means failure.
    if (previous == 0 && ::GetLastError() != 0) platform::SetLastError(::GetLastError());
    return previous;
}

platform::LONG_PTR Win32Windowing::GetWindowLongW(platform::HWND window, int index) {
    ::SetLastError(0);
    const LONG_PTR value = ::GetWindowLongPtrW(ToWindows(window), index);
    // A stored value of zero is told from a failure in the same way as in SetWindowLongW.
    if (value == 0 && ::GetLastError() != 0) platform::SetLastError(::GetLastError());
    return value;
}

platform::LRESULT Win32Windowing::DefWindowProcW(platform::HWND window, platform::UINT message,
                                                 platform::WPARAM wParam, platform::LPARAM lParam) {
    return ::DefWindowProcW(ToWindows(window), message, wParam, lParam);
}

platform::BOOL Win32Windowing::GetClientRect(platform::HWND window, platform::RECT* rect) {
    ::RECT real{};
    // On failure the caller's rect keeps its contents.
    if (!::GetClientRect(ToWindows(window), &real)) {
        platform::SetLastError(::GetLastError());
        return FALSE;
    }
    *rect = FromWindows(real);
    return TRUE;
}

platform::HWND Win32Windowing::FindWindowW(const char16_t* className, const char16_t* windowName) {
    // A null class name or window name reaches the system as null and matches any.
    return FromWindows(::FindWindowW(ToWindows(className), ToWindows(windowName)));
}

platform::HDC Win32Windowing::BeginPaint(platform::HWND window, platform::PAINTSTRUCT* paint) {
    auto record = std::make_unique<Paint>();
    // The call can send messages such as WM_ERASEBKGND to the window procedure, which may call
    // back into this object, so mutex_ is taken only afterwards.
    const ::HDC dc = ::BeginPaint(ToWindows(window), &record->paint);
    if (dc == nullptr) {
        platform::SetLastError(::GetLastError());
        return nullptr;
    }
    paint->hdc = reinterpret_cast<platform::HDC>(dc);
    paint->fErase = record->paint.fErase;
    paint->rcPaint = FromWindows(record->paint.rcPaint);
    const std::lock_guard lock(mutex_);
    // The window is the key, so there is one open paint for each window, and every successful
    // BeginPaint needs its EndPaint before the next.
    paints_[window] = std::move(record);
    return paint->hdc;
}

// The caller's structure is ignored: the record kept by BeginPaint under the same window is used.
// Without one the answer is FALSE and the system is not called.
platform::BOOL Win32Windowing::EndPaint(platform::HWND window, const platform::PAINTSTRUCT*) {
    std::unique_ptr<Paint> record;
    {
        const std::lock_guard lock(mutex_);
        const auto found = paints_.find(window);
        if (found == paints_.end()) return FALSE;
        // Taking the record out of the map lets the system call run without the lock; the record
        // is freed on return.
        record = std::move(found->second);
        paints_.erase(found);
    }
    return ::EndPaint(ToWindows(window), &record->paint);
}

platform::HDC Win32Windowing::GetDC(platform::HWND window) {
    // The caller gives the context back through ReleaseDC, on the same thread.
    const ::HDC dc = ::GetDC(ToWindows(window));
    if (dc == nullptr) platform::SetLastError(::GetLastError());
    return reinterpret_cast<platform::HDC>(dc);
}

int Win32Windowing::ReleaseDC(platform::HWND window, platform::HDC dc) {
    return ::ReleaseDC(ToWindows(window), ToWindows(dc));
}

platform::HBRUSH Win32Windowing::CreateSolidBrush(platform::COLORREF colour) {
    // The caller owns the brush and frees it with DeleteObject.
    const ::HBRUSH brush = ::CreateSolidBrush(colour);
    if (brush == nullptr) platform::SetLastError(::GetLastError());
    return FromWindows(brush);
}

platform::HFONT Win32Windowing::CreateFontIndirectW(const platform::LOGFONTW* font) {
    ::LOGFONTW real{};
    real.lfHeight = font->lfHeight;
    real.lfWidth = font->lfWidth;
    real.lfEscapement = font->lfEscapement;
    real.lfOrientation = font->lfOrientation;
    real.lfWeight = font->lfWeight;
    real.lfItalic = font->lfItalic;
    real.lfUnderline = font->lfUnderline;
    real.lfStrikeOut = font->lfStrikeOut;
    real.lfCharSet = font->lfCharSet;
    real.lfOutPrecision = font->lfOutPrecision;
    real.lfClipPrecision = font->lfClipPrecision;
    real.lfQuality = font->lfQuality;
    real.lfPitchAndFamily = font->lfPitchAndFamily;
    static_assert(PLATFORM_LF_FACESIZE == LF_FACESIZE);
    // The assertion above keeps the index within both arrays. A name that fills all 32 units has
    // no terminator, so the next line cuts it to 31.
    for (int i = 0; i < LF_FACESIZE; ++i) real.lfFaceName[i] = font->lfFaceName[i];
    real.lfFaceName[LF_FACESIZE - 1] = L'\0';
    const ::HFONT handle = ::CreateFontIndirectW(&real);
    if (handle == nullptr) platform::SetLastError(::GetLastError());
    return FromWindows(handle);
}

platform::BOOL Win32Windowing::DeleteObject(platform::HGDIOBJ object) {
    // An object still selected into a device context must first be replaced there, with the one
    // SelectObject returned.
    return ::DeleteObject(ToWindows(object));
}

platform::HGDIOBJ Win32Windowing::SelectObject(platform::HDC dc, platform::HGDIOBJ object) {
    return FromWindows(::SelectObject(ToWindows(dc), ToWindows(object)));
}

int Win32Windowing::FillRect(platform::HDC dc, const platform::RECT* rect, platform::HBRUSH brush) {
    const ::RECT real = ToWindows(*rect);
    // The right and bottom edges are left out: {0, 0, 10, 5} fills columns 0 to 9 and rows 0 to 4.
    return ::FillRect(ToWindows(dc), &real, static_cast<::HBRUSH>(ToWindows(brush)));
}

platform::COLORREF Win32Windowing::SetTextColor(platform::HDC dc, platform::COLORREF colour) {
    return ::SetTextColor(ToWindows(dc), colour);
}

int Win32Windowing::SetBkMode(platform::HDC dc, int mode) {
    return ::SetBkMode(ToWindows(dc), mode);
}

int Win32Windowing::DrawTextW(platform::HDC dc, const char16_t* text, int count,
                              platform::RECT* rect, platform::UINT format) {
    ::RECT real = ToWindows(*rect);
    // DrawTextW takes the text as writable only for DT_MODIFYSTRING, which is never passed.
    const int height = ::DrawTextW(ToWindows(dc), const_cast<wchar_t*>(ToWindows(text)), count,
                                   &real, format & ~static_cast<platform::UINT>(DT_MODIFYSTRING));
    *rect = FromWindows(real);
    // With DT_CALCRECT the text is only measured and rect resized, and a height of zero means
    // failure. A caller that measures and then draws is therefore recorded once.
    if (height != 0 && (format & DT_CALCRECT) == 0) RecordDrawn(text, count);
    return height;
}

// An empty name turns the recording off.
void Win32Windowing::RecordDrawnTexts(std::u16string file) {
    const std::lock_guard lock(mutex_);
    drawnTexts_ = std::move(file);
}

void Win32Windowing::RecordDrawn(const char16_t* text, int count) {
    std::u16string file;
    {
        const std::lock_guard lock(mutex_);
        // The name is copied so that no lock is held during the conversion and the file access.
        file = drawnTexts_;
    }
    if (file.empty()) return;
    // A negative count means the text ends at its null; otherwise count is its length in 16-bit
    // units.
    const std::u16string_view drawn =
        count < 0 ? std::u16string_view(text) : std::u16string_view(text, count);
    std::string line;
    // Going byte by byte is sound in UTF-8, where the bytes of a multi-byte character are all 0x80
    // or above and cannot equal a carriage return or line feed. Text of "a", CR, LF, "b" gives
    // a\nb on a single line.
    for (const char c : platform::ToUtf8(drawn)) {
        if (c == '\r') continue;
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    line += '\n';
    // One write of the whole line at the file's end: records of two threads never interleave.
    const ::HANDLE out =
        ::CreateFileW(ToWindows(file.c_str()), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that cannot be opened loses the record without an error, and DrawTextW still returns
    // its height.
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(out);
}

int Win32Windowing::GetSystemMetrics(int index) {
    return ::GetSystemMetrics(index);
}

// The loop belongs to the thread that constructs it: GetMessageW must run there, and
// PostQuitMessage aims at that thread.
Win32MessageLoop::Win32MessageLoop() : threadId_(::GetCurrentThreadId()) {
    // A thread has a message queue only once it asks for messages; PostThreadMessageW from
    // another thread fails before that.
    ::MSG ignored;
    ::PeekMessageW(&ignored, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

platform::BOOL Win32MessageLoop::GetMessageW(platform::MSG* message, platform::HWND window,
                                             platform::UINT filterMin, platform::UINT filterMax) {
    ::MSG real{};
    const ::BOOL result = ::GetMessageW(&real, ToWindows(window), filterMin, filterMax);
    // The result has three cases: -1 is an error and leaves message untouched, 0 is WM_QUIT with
    // the exit code in wParam, and other values are ordinary messages. A loop testing only for
    // nonzero would run on after an error.
    if (result == -1) {
        platform::SetLastError(::GetLastError());
        return -1;
    }
    message->hwnd = FromWindows(real.hwnd);
    message->message = real.message;
    message->wParam = real.wParam;
    message->lParam = real.lParam;
    return result;
}

platform::LRESULT Win32MessageLoop::DispatchMessageW(const platform::MSG* message) {
    ::MSG real{};
    real.hwnd = ToWindows(message->hwnd);
    real.message = message->message;
    real.wParam = message->wParam;
    real.lParam = message->lParam;
    // Windows passes the message to the window's class procedure, here ClassWindowProc, and
    // returns its answer. The time and pointer position in the rebuilt structure are zero.
    return ::DispatchMessageW(&real);
}

void Win32MessageLoop::PostQuitMessage(int exitCode) {
    // The system's PostQuitMessage ends only the calling thread's loop. From another thread
    // WM_QUIT is posted to the loop's thread instead, with the exit code in wParam, where
    // GetMessageW finds it in both cases.
    if (::GetCurrentThreadId() == threadId_) {
        ::PostQuitMessage(exitCode);
        return;
    }
    ::PostThreadMessageW(threadId_, WM_QUIT, static_cast<::WPARAM>(exitCode), 0);
}

}  // namespace upman::win32
