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
// on a processor. Each repaint shows the message with another number at its end, so that every
// frame is encoded anew (a frame with the same pixels as the one before reuses its encoding);
// only the bands of rows that changed are compressed again, as in an update.
//
// BM_FirstRepaints times the first repaints of a windowing made a moment before, as a service
// that has just started makes them, with and without the screens prepared ahead
// (PrepareScreens, which the service calls at start); BM_FreshScreens times making as many
// zeroed screens in fresh memory from the heap and through the surfaces' own allocator.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/device_root.h"
#include "host/host_windowing.h"
#include "host/surface.h"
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

/// Repaints in a row before the recorder is let catch up, about as many as an update makes
/// in a row, and as many as the windowing keeps spare screens for.
constexpr int BURST = 8;
const std::u16string TITLE = u"Software Update";

/// A progress text that differs from the one before.
std::u16string Percent(int n) {
    const std::string text = std::to_string(n % 100) + "%";
    return {text.begin(), text.end()};
}

void BM_FullRepaint(benchmark::State& state) {
    ScratchDevice scratch;
    const upman::host::DeviceRoot device(scratch.Path());
    NullDebugOutput debug;
    upman::host::HostWindowing windows(device, debug);
    upman::ProgressWindow progress(windows);
    progress.SetTitle(u"Software Update", 40);
    progress.SetProgress(u"42%");
    progress.Create(upman::platform::HINSTANCE{}, 800, 480);
    const std::u16string message =
        u"Updating the console application from the USB drive. Please do not switch the "
        u"machine off and do not remove the drive until this message changes: ";
    std::vector<std::u16string> messages;
    for (int i = 0; i < 100; ++i) messages.push_back(message + Percent(i));
    // Steady state: the glyphs rendered, the spare surfaces made.
    for (int i = 0; i < BURST; ++i) {
        progress.SetMessage(messages[0].c_str(), 30, upman::platform::FALSE);
    }
    windows.FlushScreen();
    const auto before = windows.ScreenWritten();
    int repaints = 0;
    for (auto _ : state) {
        // SetMessage repaints the whole window and hands the screen to the recorder.
        progress.SetMessage(messages[static_cast<std::size_t>(1 + repaints % 99)].c_str(), 30,
                            upman::platform::FALSE);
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

void BM_FirstRepaints(benchmark::State& state) {
    const bool prepared = state.range(0) != 0;
    ScratchDevice scratch;
    const upman::host::DeviceRoot device(scratch.Path());
    NullDebugOutput debug;
    for (auto _ : state) {
        state.PauseTiming();
        {
            upman::host::HostWindowing windows(device, debug);
            if (prepared) windows.PrepareScreens();
            upman::ProgressWindow progress(windows);
            progress.SetTitle(TITLE.c_str(), 40);
            state.ResumeTiming();
            // Creating the window paints it once; each new percentage paints it again.
            progress.Create(upman::platform::HINSTANCE{}, 800, 480);
            for (int i = 1; i < BURST; ++i) progress.SetProgress(Percent(i).c_str());
            state.PauseTiming();
            windows.FlushScreen();
        }
        state.ResumeTiming();
    }
    state.SetLabel(prepared ? "screens prepared (as when a drive arrives)" : "fresh screens");
}

void BM_FreshScreens(benchmark::State& state) {
    const bool mapped = state.range(0) != 0;
    constexpr std::size_t BYTES = 800 * 480 * 3;
    for (auto _ : state) {
        if (mapped) {
            std::vector<std::unique_ptr<upman::host::Surface>> screens;
            for (int i = 0; i < BURST; ++i) {
                screens.push_back(std::make_unique<upman::host::Surface>(800, 480));
            }
            benchmark::DoNotOptimize(screens.back()->rgb.data());
        } else {
            std::vector<std::unique_ptr<std::vector<std::uint8_t>>> screens;
            for (int i = 0; i < BURST; ++i) {
                screens.push_back(std::make_unique<std::vector<std::uint8_t>>(BYTES, 0));
            }
            benchmark::DoNotOptimize(screens.back()->data());
        }
    }
    state.SetLabel(mapped ? "surface allocator" : "heap");
}

// A fixed count: the timer sees only the service's share, and would otherwise pick thousands of
// iterations, each waiting for its frame's encode.
BENCHMARK(BM_FullRepaint)
    ->Iterations(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstRepaints)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshScreens)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
