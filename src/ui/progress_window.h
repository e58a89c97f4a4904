// The progress window: the service's only screen, a borderless top-most window with a title, a
// message (grey, or red for an error) and a short progress line on black.
#pragma once

#include <optional>
#include <string>

#include "platform/windowing.h"

namespace upman {

/// The window belongs to the thread that creates it, and that thread never retrieves window
/// messages: every change of text redraws the window at once, synchronously.
class ProgressWindow {
  public:
    static constexpr const char16_t* CLASS_NAME = u"UPDATE_WINDOW";

    /// No window and no texts.
    explicit ProgressWindow(platform::Windowing& windows);
    /// Destroys the window if one is open.
    ~ProgressWindow();
    // The window keeps this object's address, so the object stays where it is.
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    /// Opens the window at (0, 0) with the given size and paints it; TRUE when it is open.
    /// A window that is already open is destroyed first, so none is left unreachable.
    platform::BOOL Create(platform::HINSTANCE instance, int width, int height);
    /// Closes the window if one is open. The texts stay for the next Create.
    void Destroy();
    /// Each setter copies the text (nullptr clears it). SetTitle and SetMessage repaint the
    /// whole window; SetProgress redraws only the progress strip, and only for a text that is
    /// not empty. A size is a font height; it is kept only together with a text.
    void SetTitle(const char16_t* text, int size);
    void SetMessage(const char16_t* text, int size, platform::BOOL isError);
    void SetProgress(const char16_t* text);

    /// The open window, or nullptr. Callers hide and show it while other programs run.
    [[nodiscard]] platform::HWND WindowHandle() const { return windowHandle; }
    [[nodiscard]] const std::optional<std::u16string>& TitleText() const { return titleText; }
    [[nodiscard]] int TitleSize() const { return titleSize; }
    [[nodiscard]] const std::optional<std::u16string>& MessageText() const { return messageText; }
    [[nodiscard]] int MessageSize() const { return messageSize; }
    [[nodiscard]] platform::BOOL MessageIsError() const { return messageIsError; }
    [[nodiscard]] const std::optional<std::u16string>& ProgressText() const { return progressText; }

    /// The window procedure: paints on WM_PAINT once the window knows its object (through
    /// GWL_USERDATA); every other message goes to DefWindowProcW.
    static platform::LRESULT ProgressWindowProc(platform::HWND window, platform::UINT message,
                                                platform::WPARAM wParam, platform::LPARAM lParam);

  private:
    enum class StripErase { NO, YES };

    void Repaint();
    void Paint(platform::HWND window);
    void DrawProgressStrip(platform::HWND window, platform::HDC dc, StripErase erase);
    void FillBlack(platform::HDC dc, const platform::RECT& rect);
    void DrawLabel(platform::HDC dc, const std::u16string& text, int height,
                   platform::COLORREF colour, platform::RECT rect, platform::UINT format);

    platform::Windowing& windows;
    platform::HWND windowHandle = nullptr;
    std::optional<std::u16string> titleText;
    int titleSize = 0;
    std::optional<std::u16string> messageText;
    int messageSize = 0;
    platform::BOOL messageIsError = platform::FALSE;
    std::optional<std::u16string> progressText;
};

}  // namespace upman
