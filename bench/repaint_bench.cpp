// How long a full repaint of the progress window takes on the service's thread, and, side by
// side in the same run, how long the screen's recorder takes to write the PNG, the state file
// and the frame of each repaint on its own thread.
//
// The time per iteration is the service's: the repaint, up to the frame handed to the
// recorder (CPU is the service thread's processor time, which the recorder's work beside it on
// a busy machine does not stretch). Every BURST repaints the benchmark waits, untimed, for the
// recorder to catch up, so that the queue stays short (a frame holds a whole screen) and within
// the windowing's spare surfaces, as a few repaints in a row are in an update. Counters
// encode_ms and encode_cpu_ms are the recorder's own time per frame written, on the clock and
// on a processor.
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
    // Steady state: the glyphs rendered, the spare surfaces made.
    constexpr int BURST = 8;
    for (int i = 0; i < BURST; ++i) progress.SetMessage(message, 30, upman::platform::FALSE);
    windows.FlushScreen();
    const auto before = windows.ScreenWritten();
    int repaints = 0;
    for (auto _ : state) {
        // SetMessage repaints the whole window and hands the screen to the recorder.
        progress.SetMessage(message, 30, upman::platform::FALSE);
        if (++repaints % BURST == 0) {
            state.PauseTiming();
            windows.FlushScreen();
            state.ResumeTiming();
        }
    }
    windows.FlushScreen();
    const auto after = windows.ScreenWritten();
    const long frames = after.frames - before.frames;
    if (frames != repaints) {
        state.SkipWithError("the recorder did not write one frame per repaint");
        return;
    }
    state.counters["encode_cpu_ms"] =
        (after.cpuSeconds - before.cpuSeconds) / static_cast<double>(frames) * 1000;
    state.counters["encode_ms"] =
        (after.seconds - before.seconds) / static_cast<double>(frames) * 1000;
}

// A fixed count: the timer sees only the service's share, and would otherwise pick thousands of
// iterations, each waiting for its frame's encode.
BENCHMARK(BM_FullRepaint)
    ->Iterations(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
