// The device's window manager and GDI on the host: windows draw into memory, and the screen
// they make up is recorded after each change: written to "<root>/.device/screen.png" and
// "screen.json", and kept as a frame in "<root>/.device/frames/", by the screen's recorder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/device_root.h"
#include "host/screen_recorder.h"
#include "platform/services.h"
#include "platform/windowing.h"

namespace upman::host {

class FontCache;
class ScreenPool;
struct Surface;

/// Windows and drawing with GDI's semantics, as far as the service uses them.
///
/// Every window is top-level and has a surface of its own, as large as the window; the screen
/// is the windows that are visible, composed at their positions over black in creation order,
/// WS_EX_TOPMOST windows above the others. Window procedures run synchronously on the calling
/// thread; no message is ever queued. A hidden window is not painted by UpdateWindow.
///
/// The screen is recorded whenever what it shows may have changed: at the end of a paint
/// (EndPaint), at ReleaseDC of a visible window, when a window is created visible, shown,
/// hidden or destroyed. The drawing thread composes the screen and hands it to the recorder
/// (host/screen_recorder.h), which writes the files on its own thread, in order; FlushScreen
/// waits for it. "screen.json" describes the top-most visible window by what it last drew: a
/// paint starts with no title, message or progress line; drawing through GetDC can only
/// replace the progress line.
///
/// One thread makes and draws the windows; any thread may call FindWindowW meanwhile.
class HostWindowing final : public platform::Windowing {
  public:
    /// The screen takes the size in the device's settings when constructed, and its frames the
    /// device's boot count (".device/boots") as it is then.
    HostWindowing(const DeviceRoot& device, platform::DebugOutput& debug,
                  ScreenRecorder::Options recording = {});

    /// What FindWindowW returns for a window of another device process.
    static inline const platform::HWND FOREIGN_WINDOW =
        reinterpret_cast<platform::HWND>(~std::uintptr_t{0});
    ~HostWindowing() override;
    HostWindowing(const HostWindowing&) = delete;
    HostWindowing& operator=(const HostWindowing&) = delete;

    platform::ATOM RegisterClassW(const platform::WNDCLASSW& windowClass) override;
    /// Only WM_CREATE is sent, with lParam 0; a procedure that answers -1 fails the creation.
    /// parent and menu are ignored: every window is top-level.
    platform::HWND CreateWindowExW(platform::DWORD exStyle, const char16_t* className,
                                   const char16_t* windowName, platform::DWORD style, int x, int y,
                                   int width, int height, platform::HWND parent,
                                   platform::HMENU menu, platform::HINSTANCE instance,
                                   void* param) override;
    platform::BOOL DestroyWindow(platform::HWND window) override;
    /// SW_HIDE hides; every other command shows. Answers whether the window was visible.
    platform::BOOL ShowWindow(platform::HWND window, int command) override;
    platform::BOOL UpdateWindow(platform::HWND window) override;
    /// The whole window becomes invalid whatever rect says; there is no background erasing.
    platform::BOOL InvalidateRect(platform::HWND window, const platform::RECT* rect,
                                  platform::BOOL erase) override;
    /// GWL_USERDATA only; other indexes fail with ERROR_INVALID_INDEX.
    platform::LONG_PTR SetWindowLongW(platform::HWND window, int index,
                                      platform::LONG_PTR value) override;
    platform::LONG_PTR GetWindowLongW(platform::HWND window, int index) override;
    /// WM_PAINT makes the window valid, as a paint would; every message answers 0.
    platform::LRESULT DefWindowProcW(platform::HWND window, platform::UINT message,
                                     platform::WPARAM wParam, platform::LPARAM lParam) override;
    platform::BOOL GetClientRect(platform::HWND window, platform::RECT* rect) override;
    /// Searches from the top of the z-order; names compare ignoring case. Hidden windows count.
    platform::HWND FindWindowW(const char16_t* className, const char16_t* windowName) override;

    platform::HDC BeginPaint(platform::HWND window, platform::PAINTSTRUCT* paint) override;
    platform::BOOL EndPaint(platform::HWND window, const platform::PAINTSTRUCT* paint) override;
    platform::HDC GetDC(platform::HWND window) override;
    int ReleaseDC(platform::HWND window, platform::HDC dc) override;

    platform::HBRUSH CreateSolidBrush(platform::COLORREF colour) override;
    /// Honours lfHeight and lfFaceName (empty: "Arial"); the other members do not change how
    /// the text looks. nullptr when no font file can be loaded for the face.
    platform::HFONT CreateFontIndirectW(const platform::LOGFONTW* font) override;
    /// A font still selected into a device context stays usable there until replaced.
    platform::BOOL DeleteObject(platform::HGDIOBJ object) override;
    /// Fonts only: brushes are handed to FillRect directly.
    platform::HGDIOBJ SelectObject(platform::HDC dc, platform::HGDIOBJ object) override;
    int FillRect(platform::HDC dc, const platform::RECT* rect, platform::HBRUSH brush) override;
    platform::COLORREF SetTextColor(platform::HDC dc, platform::COLORREF colour) override;
    int SetBkMode(platform::HDC dc, int mode) override;
    /// See DrawText in host/text_drawing.h for the layout rules.
    int DrawTextW(platform::HDC dc, const char16_t* text, int count, platform::RECT* rect,
                  platform::UINT format) override;

    int GetSystemMetrics(int index) override;

    /// A pixel of the screen as last composed; CLR_INVALID outside it.
    platform::COLORREF ScreenPixel(int x, int y) const;
    /// Returns when the screen files show every change made so far.
    void FlushScreen();
    /// Makes the screens repaints compose into ahead of need, as many as are kept for reuse, so
    /// that the first repaints of an update find their memory ready instead of faulting it in
    /// page by page (the service does when a drive arrives).
    void PrepareScreens();
    /// Frees the screens kept for reuse (those in use return to the pool as before).
    void ReleaseScreens();
    /// What the screen's recorder has written so far, and in how much time.
    [[nodiscard]] ScreenRecorder::Totals ScreenWritten() const { return recorder_.Written(); }
    /// A pixel of a window's own surface, in client coordinates; CLR_INVALID outside it or for
    /// a handle that is not a window.
    platform::COLORREF WindowPixel(platform::HWND window, int x, int y) const;

  private:
    struct WindowClass;
    struct Window;
    struct DeviceContext;
    struct GdiObject;

    Window* FindWindowLocked(platform::HWND window) const;
    DeviceContext* FindDcLocked(platform::HDC dc);
    platform::HDC OpenDcLocked(platform::HWND window, bool paint);
    platform::LRESULT Send(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                           platform::LPARAM lParam);
    /// Composes the screen and hands it to the recorder.
    void PresentLocked();

    const DeviceRoot& device_;
    platform::DebugOutput& debug_;
    mutable std::mutex mutex_;
    // Declared before the objects so that fonts outlive the objects that point into them.
    std::unique_ptr<FontCache> fonts_;
    int screenWidth_;
    int screenHeight_;
    /// Surfaces for the composed screen, reused once the recorder is done with them.
    std::shared_ptr<ScreenPool> screens_;
    /// Shared with the recorder, which may still be writing it: a new screen is composed into
    /// another surface.
    std::shared_ptr<const Surface> screen_;
    std::vector<WindowClass> classes_;
    /// Keyed by handle value. Handles grow, so this is also creation order.
    std::map<std::uintptr_t, std::unique_ptr<Window>> windows_;
    std::map<std::uintptr_t, DeviceContext> dcs_;
    std::map<std::uintptr_t, GdiObject> objects_;
    /// One counter for every kind of handle: a stale handle never names a newer object.
    std::uintptr_t nextHandle_ = 0x10000;
    platform::ATOM nextAtom_ = 0xC000;
    platform::HFONT stockFont_ = nullptr;
    ScreenRecorder recorder_;
};

}  // namespace upman::host
