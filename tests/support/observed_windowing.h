// A window manager for tests that passes every call on to the device's own and runs a hook after
// each UpdateWindow: the moment a window has been repainted, when a test can note what the screen
// shows.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "platform/windowing.h"

namespace upman::test {

// Stands between the code under test and a real Windowing, handing each call with its arguments to
// inner_ and returning what that returns. UpdateWindow alone does more: once the inner call is
// back, it runs the hook set through OnUpdateWindow. Calls that the inner object makes on itself
// do not come through here and so run no hook. The mutex guards only the hook, not the window
// calls.
class ObservedWindowing : public platform::Windowing {
  public:
    // Only a reference is kept, so inner must outlive this object.
    explicit ObservedWindowing(platform::Windowing& inner) : inner_(inner) {}

    /// Runs hook(window) after every UpdateWindow, on the calling thread.
    void OnUpdateWindow(std::function<void(platform::HWND)> hook) {
        // The lock lets a test set the hook while another thread is inside UpdateWindow. A new
        // hook replaces the old one, and an empty function turns the hook off.
        const std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    platform::BOOL UpdateWindow(platform::HWND window) override {
        // The inner call comes first, so that the hook sees the state after the repaint. No lock
        // is held during it, so painting may call back into this object.
        const platform::BOOL result = inner_.UpdateWindow(window);
        std::function<void(platform::HWND)> hook;
        {
            // The hook is copied under the lock and run outside it. Were it run with the lock
            // held, a hook that called UpdateWindow or OnUpdateWindow would lock a mutex its own
            // thread already holds. The price is that a hook just replaced may still run once,
            // from a copy taken earlier.
            const std::lock_guard lock(mutex_);
            hook = hook_;
        }
        // Calling an empty std::function would throw, so nothing runs until a hook is set. The
        // result of the inner call does not matter: the hook runs after a failed update too.
        if (hook) hook(window);
        return result;
    }

    // From here on the calls are plain forwarding, each needed because a test may pass this object
    // wherever a Windowing is expected.
    platform::ATOM RegisterClassW(const platform::WNDCLASSW& windowClass) override {
        return inner_.RegisterClassW(windowClass);
    }
    platform::HWND CreateWindowExW(platform::DWORD exStyle, const char16_t* className,
                                   const char16_t* windowName, platform::DWORD style, int x, int y,
                                   int width, int height, platform::HWND parent,
                                   platform::HMENU menu, platform::HINSTANCE instance,
                                   void* param) override {
        return inner_.CreateWindowExW(exStyle, className, windowName, style, x, y, width, height,
                                      parent, menu, instance, param);
    }
    platform::BOOL DestroyWindow(platform::HWND window) override {
        return inner_.DestroyWindow(window);
    }
    platform::BOOL ShowWindow(platform::HWND window, int command) override {
        return inner_.ShowWindow(window, command);
    }
    // Marking a region for repainting runs no hook; that waits for an UpdateWindow made through
    // this object.
    platform::BOOL InvalidateRect(platform::HWND window, const platform::RECT* rect,
                                  platform::BOOL erase) override {
        return inner_.InvalidateRect(window, rect, erase);
    }
    platform::LONG_PTR SetWindowLongW(platform::HWND window, int index,
                                      platform::LONG_PTR value) override {
        return inner_.SetWindowLongW(window, index, value);
    }
    platform::LONG_PTR GetWindowLongW(platform::HWND window, int index) override {
        return inner_.GetWindowLongW(window, index);
    }
    platform::LRESULT DefWindowProcW(platform::HWND window, platform::UINT message,
                                     platform::WPARAM wParam, platform::LPARAM lParam) override {
        return inner_.DefWindowProcW(window, message, wParam, lParam);
    }
    platform::BOOL GetClientRect(platform::HWND window, platform::RECT* rect) override {
        return inner_.GetClientRect(window, rect);
    }
    platform::HWND FindWindowW(const char16_t* className, const char16_t* windowName) override {
        return inner_.FindWindowW(className, windowName);
    }
    platform::HDC BeginPaint(platform::HWND window, platform::PAINTSTRUCT* paint) override {
        return inner_.BeginPaint(window, paint);
    }
    platform::BOOL EndPaint(platform::HWND window, const platform::PAINTSTRUCT* paint) override {
        return inner_.EndPaint(window, paint);
    }
    platform::HDC GetDC(platform::HWND window) override { return inner_.GetDC(window); }
    int ReleaseDC(platform::HWND window, platform::HDC dc) override {
        return inner_.ReleaseDC(window, dc);
    }
    platform::HBRUSH CreateSolidBrush(platform::COLORREF colour) override {
        return inner_.CreateSolidBrush(colour);
    }
    platform::HFONT CreateFontIndirectW(const platform::LOGFONTW* font) override {
        return inner_.CreateFontIndirectW(font);
    }
    platform::BOOL DeleteObject(platform::HGDIOBJ object) override {
        return inner_.DeleteObject(object);
    }
    platform::HGDIOBJ SelectObject(platform::HDC dc, platform::HGDIOBJ object) override {
        return inner_.SelectObject(dc, object);
    }
    int FillRect(platform::HDC dc, const platform::RECT* rect, platform::HBRUSH brush) override {
        return inner_.FillRect(dc, rect, brush);
    }
    platform::COLORREF SetTextColor(platform::HDC dc, platform::COLORREF colour) override {
        return inner_.SetTextColor(dc, colour);
    }
    int SetBkMode(platform::HDC dc, int mode) override { return inner_.SetBkMode(dc, mode); }
    int DrawTextW(platform::HDC dc, const char16_t* text, int count, platform::RECT* rect,
                  platform::UINT format) override {
        return inner_.DrawTextW(dc, text, count, rect, format);
    }
    int GetSystemMetrics(int index) override { return inner_.GetSystemMetrics(index); }

  private:
    platform::Windowing& inner_;
    std::mutex mutex_;
    // Read and written only under mutex_; empty until OnUpdateWindow is called.
    std::function<void(platform::HWND)> hook_;
};

}  // namespace upman::test
