// How long a full repaint of the progress window takes, with the screen's PNG and state files
// written as after every repaint on the simulated device.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "host/device_root.h"
#include "host/host_windowing.h"
#include "ui/progress_window.h"

namespace {

class NullDebugOutput final : public upman::platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view /*text*/) override {}
};

/// A fresh device folder for the run, removed afterwards.
class ScratchDevice {
  public:
    ScratchDevice()
        : path_(std::filesystem::temp_directory_path() /
                ("upman-bench-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchDevice() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    ScratchDevice(const ScratchDevice&) = delete;
    ScratchDevice& operator=(const ScratchDevice&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void BM_FullRepaint(benchmark::State& state) {
    ScratchDevice scratch;
    const upman::host::DeviceRoot device(scratch.Path());
    NullDebugOutput debug;
    upman::host::HostWindowing windows(device, debug);
    upman::ProgressWindow progress(windows);
    progress.SetTitle(u"Software Update", 40);
    progress.SetProgress(u"42%");
    progress.Create(upman::platform::HINSTANCE{}, 800, 480);
    const char16_t* message =
        u"Updating the console application from the USB drive. Please do not switch the "
        u"machine off and do not remove the drive until this message changes.";
    for (auto _ : state) {
        // SetMessage repaints the whole window and writes screen.png and screen.json.
        progress.SetMessage(message, 30, upman::platform::FALSE);
    }
}

BENCHMARK(BM_FullRepaint)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
