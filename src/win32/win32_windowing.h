// Windows, GDI drawing and the message loop on Windows, each onto the USER or GDI call of the same
// name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/services.h"
#include "platform/windowing.h"

namespace upman::win32 {

/// platform::Windowing over the system's own window manager and GDI. A platform HWND, HDC or
/// HGDIOBJ carries the Windows handle's value; records (RECT, LOGFONTW, PAINTSTRUCT) are copied
/// member by member.
///
/// Window procedures are the platform's: each class is registered with one procedure of this
/// backend that hands every message, on the thread Windows delivers it, to the class's platform
/// procedure through platform::CallWindowProcW.
///
/// A window created without WS_CHILD is made a pop-up: on the device a top-level window has no
/// caption or border unless it asks for one, while desktop Windows gives an overlapped window
/// both, which would shrink its client area below the size asked for.
class Win32Windowing final : public platform::Windowing {
  public:
    Win32Windowing();
    ~Win32Windowing() override;
    Win32Windowing(const Win32Windowing&) = delete;
    Win32Windowing& operator=(const Win32Windowing&) = delete;

    platform::ATOM RegisterClassW(const platform::WNDCLASSW& windowClass) override;
    platform::HWND CreateWindowExW(platform::DWORD exStyle, const char16_t* className,
                                   const char16_t* windowName, platform::DWORD style, int x, int y,
                                   int width, int height, platform::HWND parent,
                                   platform::HMENU menu, platform::HINSTANCE instance,
                                   void* param) override;
    platform::BOOL DestroyWindow(platform::HWND window) override;
    platform::BOOL ShowWindow(platform::HWND window, int command) override;
    platform::BOOL UpdateWindow(platform::HWND window) override;
    platform::BOOL InvalidateRect(platform::HWND window, const platform::RECT* rect,
                                  platform::BOOL erase) override;
    platform::LONG_PTR SetWindowLongW(platform::HWND window, int index,
                                      platform::LONG_PTR value) override;
    platform::LONG_PTR GetWindowLongW(platform::HWND window, int index) override;
    platform::LRESULT DefWindowProcW(platform::HWND window, platform::UINT message,
                                     platform::WPARAM wParam, platform::LPARAM lParam) override;
    platform::BOOL GetClientRect(platform::HWND window, platform::RECT* rect) override;
    platform::HWND FindWindowW(const char16_t* className, const char16_t* windowName) override;

    platform::HDC BeginPaint(platform::HWND window, platform::PAINTSTRUCT* paint) override;
    platform::BOOL EndPaint(platform::HWND window, const platform::PAINTSTRUCT* paint) override;
    platform::HDC GetDC(platform::HWND window) override;
    int ReleaseDC(platform::HWND window, platform::HDC dc) override;

    platform::HBRUSH CreateSolidBrush(platform::COLORREF colour) override;
    platform::HFONT CreateFontIndirectW(const platform::LOGFONTW* font) override;
    platform::BOOL DeleteObject(platform::HGDIOBJ object) override;
    platform::HGDIOBJ SelectObject(platform::HDC dc, platform::HGDIOBJ object) override;
    int FillRect(platform::HDC dc, const platform::RECT* rect, platform::HBRUSH brush) override;
    platform::COLORREF SetTextColor(platform::HDC dc, platform::COLORREF colour) override;
    int SetBkMode(platform::HDC dc, int mode) override;
    int DrawTextW(platform::HDC dc, const char16_t* text, int count, platform::RECT* rect,
                  platform::UINT format) override;

    int GetSystemMetrics(int index) override;

    /// Keeps a record of every text drawn (a measurement with DT_CALCRECT is not drawn): each is
    /// appended to file (a Windows path) as one UTF-8 line, a line break inside it written as
    /// "\n". A program on a device folder keeps it in the state folder, so that what the real
    /// window showed can be told afterwards without reading its pixels.
    void RecordDrawnTexts(std::u16string file);

  private:
    struct Paint;
    void RecordDrawn(const char16_t* text, int count);

    std::mutex mutex_;
    std::u16string drawnTexts_;
    /// The paint each window is in, from BeginPaint to EndPaint: EndPaint needs Windows' own
    /// record, of which the platform's holds only a part.
    std::map<platform::HWND, std::unique_ptr<Paint>> paints_;
};

/// GetMessageW and DispatchMessageW of the thread that made the loop, which runs it.
/// PostQuitMessage may come from any thread: from another one it is posted to the loop's thread
/// as WM_QUIT, which is what PostQuitMessage leaves in its own thread's queue.
class Win32MessageLoop final : public platform::MessageLoop {
  public:
    Win32MessageLoop();
    platform::BOOL GetMessageW(platform::MSG* message, platform::HWND window,
                               platform::UINT filterMin, platform::UINT filterMax) override;
    platform::LRESULT DispatchMessageW(const platform::MSG* message) override;
    void PostQuitMessage(int exitCode) override;

  private:
    platform::DWORD threadId_;
};

}  // namespace upman::win32
