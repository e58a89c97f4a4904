// The text drawing table against Windows' own window manager and GDI (under Wine).
#include "platform/text_drawing_conformance.h"
#include "win32/win32_windowing.h"

namespace upman::test {
namespace {

class Win32Backend : public TextDrawingBackend {
  public:
    platform::Windowing& Windows() override { return windows_; }

  private:
    win32::Win32Windowing windows_;
};

}  // namespace

WindowingBackend CurrentWindowingBackend() {
    return WindowingBackend::WINE;
}

std::unique_ptr<TextDrawingBackend> MakeTextDrawingBackend() {
    return std::make_unique<Win32Backend>();
}

}  // namespace upman::test
