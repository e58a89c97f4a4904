// The text drawing table against the simulated device's window manager on Linux.
#include "host/host_windowing.h"
#include "platform/text_drawing_conformance.h"
#include "support/recording_debug.h"
#include "support/temp_device.h"

namespace upman::test {
namespace {

class HostBackend : public TextDrawingBackend {
  public:
    platform::Windowing& Windows() override { return windows_; }

  private:
    TempDeviceRoot root_;
    RecordingDebug debug_;
    host::HostWindowing windows_{root_.Device(), debug_};
};

}  // namespace

WindowingBackend CurrentWindowingBackend() {
    return WindowingBackend::HOST;
}

std::unique_ptr<TextDrawingBackend> MakeTextDrawingBackend() {
    return std::make_unique<HostBackend>();
}

}  // namespace upman::test
