// Windows, drawing and system metrics: the part of the device's window manager and GDI that the
// progress window and the start-up check use.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/types.h"

namespace upman::platform {

struct HWND__;
using HWND = HWND__*;
struct HDC__;
using HDC = HDC__*;
/// Any drawing object: a brush or a font.
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
using HBRUSH = HGDIOBJ;
using HFONT = HGDIOBJ;
using HMENU = void*;
using COLORREF = DWORD;
using ATOM = WORD;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
           (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) {
    return static_cast<BYTE>(c & 0xFF);
}
constexpr BYTE GetGValue(COLORREF c) {
    return static_cast<BYTE>((c >> 8) & 0xFF);
}
constexpr BYTE GetBValue(COLORREF c) {
    return static_cast<BYTE>((c >> 16) & 0xFF);
}

struct RECT {
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;
    friend bool operator==(const RECT&, const RECT&) = default;
};

struct PAINTSTRUCT {
    HDC hdc = nullptr;
    BOOL fErase = FALSE;
    RECT rcPaint;
};

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSW {
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance{};
    void* hIcon = nullptr;
    void* hCursor = nullptr;
    HBRUSH hbrBackground = nullptr;
    const char16_t* lpszMenuName = nullptr;
    const char16_t* lpszClassName = nullptr;
};

constexpr int LF_FACESIZE = 32;

struct LOGFONTW {
    LONG lfHeight = 0;
    LONG lfWidth = 0;
    LONG lfEscapement = 0;
    LONG lfOrientation = 0;
    LONG lfWeight = 0;
    BYTE lfItalic = 0;
    BYTE lfUnderline = 0;
    BYTE lfStrikeOut = 0;
    BYTE lfCharSet = 0;
    BYTE lfOutPrecision = 0;
    BYTE lfClipPrecision = 0;
    BYTE lfQuality = 0;
    BYTE lfPitchAndFamily = 0;
    char16_t lfFaceName[LF_FACESIZE] = {};
};

// Window messages.
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

// Styles and commands.
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr int GWL_USERDATA = -21;

// GDI.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
constexpr BYTE CLEARTYPE_QUALITY = 5;
constexpr UINT DT_TOP = 0x00000000;
constexpr UINT DT_LEFT = 0x00000000;
constexpr UINT DT_CENTER = 0x00000001;
constexpr UINT DT_RIGHT = 0x00000002;
constexpr UINT DT_VCENTER = 0x00000004;
constexpr UINT DT_BOTTOM = 0x00000008;
constexpr UINT DT_WORDBREAK = 0x00000010;
constexpr UINT DT_SINGLELINE = 0x00000020;
constexpr UINT DT_NOCLIP = 0x00000100;
constexpr UINT DT_CALCRECT = 0x00000400;
constexpr UINT DT_NOPREFIX = 0x00000800;

// System metrics.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

/// Windows and GDI drawing. A window procedure is called synchronously, on the calling thread, by
/// CreateWindowExW (creation messages), UpdateWindow (WM_PAINT when the window is invalid) and
/// DestroyWindow (WM_DESTROY), always through CallWindowProcW below.
class Windowing {
  public:
    virtual ~Windowing() = default;

    /// Registers a window class; 0 with ERROR_CLASS_ALREADY_EXISTS when the name is taken.
    virtual ATOM RegisterClassW(const WNDCLASSW& windowClass) = 0;
    /// nullptr on failure (unknown class, no room, an injected fault).
    virtual HWND CreateWindowExW(DWORD exStyle, const char16_t* className,
                                 const char16_t* windowName, DWORD style, int x, int y, int width,
                                 int height, HWND parent, HMENU menu, HINSTANCE instance,
                                 void* param) = 0;
    virtual BOOL DestroyWindow(HWND window) = 0;
    virtual BOOL ShowWindow(HWND window, int command) = 0;
    /// Paints the window at once when part of it is invalid.
    virtual BOOL UpdateWindow(HWND window) = 0;
    /// Marks a rectangle (nullptr: the whole client area) for the next paint.
    virtual BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase) = 0;
    virtual LONG_PTR SetWindowLongW(HWND window, int index, LONG_PTR value) = 0;
    virtual LONG_PTR GetWindowLongW(HWND window, int index) = 0;
    virtual LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual BOOL GetClientRect(HWND window, RECT* rect) = 0;
    /// Finds a top-level window by class and/or window name (nullptr matches any).
    virtual HWND FindWindowW(const char16_t* className, const char16_t* windowName) = 0;

    virtual HDC BeginPaint(HWND window, PAINTSTRUCT* paint) = 0;
    virtual BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) = 0;
    virtual HDC GetDC(HWND window) = 0;
    virtual int ReleaseDC(HWND window, HDC dc) = 0;

    virtual HBRUSH CreateSolidBrush(COLORREF colour) = 0;
    virtual HFONT CreateFontIndirectW(const LOGFONTW* font) = 0;
    virtual BOOL DeleteObject(HGDIOBJ object) = 0;
    /// Selects a font into a device context and returns the one it replaces.
    virtual HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) = 0;
    virtual int FillRect(HDC dc, const RECT* rect, HBRUSH brush) = 0;
    virtual COLORREF SetTextColor(HDC dc, COLORREF colour) = 0;
    virtual int SetBkMode(HDC dc, int mode) = 0;
    /// Draws text (count -1: up to the terminator) into rect with the DT_ format; returns the
    /// height of the text drawn, 0 on failure. With DT_CALCRECT nothing is drawn: rect keeps its
    /// top left corner and is made as wide as the widest line and as high as the lines.
    virtual int DrawTextW(HDC dc, const char16_t* text, int count, RECT* rect, UINT format) = 0;

    virtual int GetSystemMetrics(int index) = 0;
};

/// Calls a window procedure on behalf of a window manager, as the device's window manager does
/// for every message it sends. For the duration of the call the procedure reaches that window
/// manager through CallingWindowing(): on the device a window procedure calls the system's
/// window functions directly, here they belong to the Windowing that sent the message.
LRESULT CallWindowProcW(Windowing& windows, WNDPROC procedure, HWND window, UINT message,
                        WPARAM wParam, LPARAM lParam);

/// The window manager whose message the calling thread's window procedure is handling.
/// Throws std::logic_error outside a window procedure called through CallWindowProcW.
Windowing& CallingWindowing();

}  // namespace upman::platform
