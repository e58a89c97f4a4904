// Opening, painting and updating the progress window.
#include "ui/progress_window.h"

#include <algorithm>
#include <new>
#include <string_view>

namespace upman {

using platform::BOOL;
using platform::COLORREF;
using platform::HDC;
using platform::HWND;
using platform::RECT;
using platform::RGB;

namespace {

// Shows a black topmost window with a title, a message and a line of progress text at the bottom.
// The setters keep copies of the texts; a new title or message repaints the window through Paint,
// while new progress is drawn directly. Window messages reach the object through the pointer that
// Create stores in the window's user data. The texts are kept apart from the window, so those set
// before Create appear at its first painting.
constexpr COLORREF BLACK = RGB(0, 0, 0);
constexpr COLORREF TITLE_COLOUR = RGB(255, 255, 255);
constexpr COLORREF MESSAGE_COLOUR = RGB(200, 200, 200);
constexpr COLORREF ERROR_COLOUR = RGB(200, 0, 0);
constexpr COLORREF PROGRESS_COLOUR = RGB(200, 200, 200);
constexpr int PROGRESS_HEIGHT = 14;
constexpr std::u16string_view FONT_FACE = u"Arial";

/// A copy of a device text; nothing for nullptr, and nothing when the copy cannot be made, in
/// which case the text is simply not shown.
std::optional<std::u16string> CopyText(const char16_t* text) {
    if (text == nullptr) return std::nullopt;
    try {
        return std::u16string(text);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// An empty text counts like a missing one, so no font is made for it.
bool HasText(const std::optional<std::u16string>& text) {
    return text && !text->empty();
}

}  // namespace

ProgressWindow::ProgressWindow(platform::Windowing& windows) : windows(windows) {}

ProgressWindow::~ProgressWindow() {
    Destroy();
}

// Replaces a window left from an earlier call. On failure the handle stays null, and the other
// methods then store texts without drawing.
BOOL ProgressWindow::Create(platform::HINSTANCE instance, int width, int height) {
    Destroy();

    platform::WNDCLASSW windowClass;
    // Has the whole window redrawn when its height changes, since the strip and the message area
    // are placed by the height.
    windowClass.style = platform::CS_VREDRAW;
    windowClass.lpfnWndProc = ProgressWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = CLASS_NAME;
    // Still registered from an earlier Create, the class serves again.
    windows.RegisterClassW(windowClass);

    windowHandle =
        windows.CreateWindowExW(platform::WS_EX_TOPMOST, CLASS_NAME, u"", platform::WS_VISIBLE, 0,
                                0, width, height, nullptr, nullptr, instance, nullptr);
    if (windowHandle == nullptr) return platform::FALSE;
    // Must come before UpdateWindow, or the first WM_PAINT would find no object and go to the
    // default handling. The object must not move while the window exists, because the window keeps
    // its address.
    windows.SetWindowLongW(windowHandle, platform::GWL_USERDATA,
                           reinterpret_cast<platform::LONG_PTR>(this));
    windows.ShowWindow(windowHandle, platform::SW_SHOW);
    // Sends the pending WM_PAINT at once instead of leaving it to the message loop.
    windows.UpdateWindow(windowHandle);
    return platform::TRUE;
}

void ProgressWindow::Destroy() {
    if (windowHandle == nullptr) return;
    windows.DestroyWindow(windowHandle);
    // Cleared so that a second Destroy, such as the destructor's after an explicit one, does
    // nothing.
    windowHandle = nullptr;
}

void ProgressWindow::SetTitle(const char16_t* text, int size) {
    titleText = CopyText(text);
    // With no text the old size stays, which does no harm because Paint skips a title without
    // text.
    if (titleText) titleSize = size;
    Repaint();
}

void ProgressWindow::SetMessage(const char16_t* text, int size, BOOL isError) {
    messageText = CopyText(text);
    if (messageText) {
        messageSize = size;
        messageIsError = isError;
    }
    Repaint();
}

void ProgressWindow::SetProgress(const char16_t* text) {
    progressText = CopyText(text);
    if (windowHandle == nullptr) return;
    // Drawn straight into the window: the strip alone changes, title and message stay.
    const HDC dc = windows.GetDC(windowHandle);
    // No background fill came before this, and labels are drawn transparently, so the old text
    // would show through the new one without the erase.
    DrawProgressStrip(windowHandle, dc, StripErase::YES);
    windows.ReleaseDC(windowHandle, dc);
}

void ProgressWindow::Repaint() {
    if (windowHandle == nullptr) return;
    // The null rectangle means the whole client area. No separate background erase is asked for,
    // because Paint fills everything black itself. UpdateWindow then paints before the setter
    // returns, even if the caller handles no messages meanwhile.
    windows.InvalidateRect(windowHandle, nullptr, platform::FALSE);
    windows.UpdateWindow(windowHandle);
}

platform::LRESULT ProgressWindow::ProgressWindowProc(HWND window, platform::UINT message,
                                                     platform::WPARAM wParam,
                                                     platform::LPARAM lParam) {
    // The system calls this without an object, so the windowing interface has to come from the
    // calling context.
    platform::Windowing& windows = platform::CallingWindowing();
    // The back pointer is set only after CreateWindowExW returns, so the creation messages
    // find none and go to the default handling.
    auto* self =
        reinterpret_cast<ProgressWindow*>(windows.GetWindowLongW(window, platform::GWL_USERDATA));
    if (self != nullptr && message == platform::WM_PAINT) {
        self->Paint(window);
        return 0;
    }
    if (self != nullptr && message == platform::WM_CREATE) return 0;
    return windows.DefWindowProcW(window, message, wParam, lParam);
}

void ProgressWindow::Paint(HWND window) {
    platform::PAINTSTRUCT paint;
    // BeginPaint also marks the window's invalid area as valid; without it the system would go on
    // sending WM_PAINT.
    const HDC dc = windows.BeginPaint(window, &paint);
    RECT client;

    windows.GetClientRect(window, &client);
    // Comes first, as it covers whatever was painted before.
    FillBlack(dc, client);

    if (HasText(titleText)) {
        windows.GetClientRect(window, &client);
        DrawLabel(dc, *titleText, titleSize, TITLE_COLOUR, client, platform::DT_CENTER);
    }

    if (HasText(messageText)) {
        windows.GetClientRect(window, &client);
        // A tenth of the width to the left, a tenth of what remains to the right, and the top
        // third left free for the title: for 800 × 480, (80, 160) to (728, 480).
        RECT area = client;
        area.left = client.left + (client.right - client.left) / 10;
        // Works from the new left edge, so it must follow the line that sets it: 800 - (800 - 80)
        // / 10 = 728, whereas the old edge would give 720.
        area.right = client.right - (client.right - area.left) / 10;
        area.top = client.top + (client.bottom - client.top) / 3;
        DrawLabel(dc, *messageText, messageSize, messageIsError ? ERROR_COLOUR : MESSAGE_COLOUR,
                  area, platform::DT_CENTER | platform::DT_WORDBREAK);
    }

    // The background fill has just blacked out the strip.
    DrawProgressStrip(window, dc, StripErase::NO);
    windows.EndPaint(window, &paint);
}

void ProgressWindow::DrawProgressStrip(HWND window, HDC dc, StripErase erase) {
    if (!HasText(progressText)) return;
    RECT strip;
    windows.GetClientRect(window, &strip);
    // The strip is as high as its font: in a client area 480 high it runs from 466 to 480.
    strip.top = strip.bottom - PROGRESS_HEIGHT;
    if (erase == StripErase::YES) FillBlack(dc, strip);
    DrawLabel(dc, *progressText, PROGRESS_HEIGHT, PROGRESS_COLOUR, strip, platform::DT_RIGHT);
}

void ProgressWindow::FillBlack(HDC dc, const RECT& rect) {
    const platform::HBRUSH brush = windows.CreateSolidBrush(BLACK);
    if (brush == nullptr) return;
    windows.FillRect(dc, &rect, brush);
    // The brush belongs to this method and has to be freed on each call, or every repaint would
    // use up another GDI object.
    windows.DeleteObject(brush);
}

void ProgressWindow::DrawLabel(HDC dc, const std::u16string& text, int height, COLORREF colour,
                               RECT rect, platform::UINT format) {
    platform::LOGFONTW description;
    description.lfHeight = height;
    description.lfQuality = platform::CLEARTYPE_QUALITY;
    std::copy(FONT_FACE.begin(), FONT_FACE.end(), description.lfFaceName);
    const platform::HFONT font = windows.CreateFontIndirectW(&description);
    // Without a font the label is left out, and the device context is still untouched.
    if (font == nullptr) return;

    const platform::HGDIOBJ previousFont = windows.SelectObject(dc, font);
    const COLORREF previousColour = windows.SetTextColor(dc, colour);
    const int previousMode = windows.SetBkMode(dc, platform::TRANSPARENT);
    // The length -1 tells DrawTextW to stop at the terminating zero. The rectangle is this
    // method's own copy.
    windows.DrawTextW(dc, text.c_str(), -1, &rect, format);
    // The earlier settings are put back because the same device context serves the next label. The
    // font must be deselected before it is deleted, as GDI does not delete a font that is still
    // selected.
    windows.SetBkMode(dc, previousMode);
    windows.SetTextColor(dc, previousColour);
    windows.SelectObject(dc, previousFont);
    windows.DeleteObject(font);
}

}  // namespace upman
