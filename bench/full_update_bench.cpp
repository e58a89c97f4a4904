// The full example update on a simulated device, from the drive going in to the closing
// message, at time scale 0.001, side by side in each iteration with the same bytes moved by cp
// and dd.
//
// Each iteration drives the real programs as a technician would: `upman-device init` lays out
// a fresh device with console 1.0, `upman-device boot --time-scale 0.001` starts it, and once
// the service listens for drives, `upman-device insert` puts in the full example drive the
// build made (build/<preset>/examples/full-drive). The clock runs from the start of `insert`
// until screen.json shows the drive's closing message; then the device is switched off with
// Ctrl-C.
// The reference copies what the update copies: the cabinet's files (unpacked beforehand) and
// the FileIO copies with cp, the OS image into a file with dd (bs=128K).
//
// The update's time includes its fixed waits (after the drive arrives, after CopyDir and after
// CopyFile), scaled as every wait of the service is; counter fixed_waits_ms says how much. They
// are the device's behaviour, so they stay; ratio_without_waits takes them out of the update's
// time to show what the work itself costs.
// Counters: command_ms = the reference per iteration, ratio = update / reference.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "actions/file_operations.h"
#include "commands.h"
#include "core/drive_monitor.h"

namespace {

namespace fs = std::filesystem;
using upman::bench::ReadAll;
using upman::bench::Run;
using upman::bench::Start;
using Clock = std::chrono::steady_clock;

constexpr char TIME_SCALE[] = "0.001";
constexpr double TIME_SCALE_FACTOR = 0.001;
// The example's FileIO holds one CopyDir and one CopyFile, each followed by its wait.
constexpr double FIXED_WAITS_MS =
    (upman::ARRIVAL_DELAY_MS + upman::COPY_DIR_WAIT_MS + upman::COPY_FILE_WAIT_MS) *
    TIME_SCALE_FACTOR;
constexpr auto POLL = std::chrono::milliseconds(1);
constexpr auto UPDATE_LIMIT = std::chrono::seconds(60);
constexpr auto STOP_LIMIT = std::chrono::seconds(10);

const fs::path BIN = UPMAN_BIN_DIR;
const fs::path DRIVE = fs::path(UPMAN_EXAMPLES_DIR) / "full-drive";

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

/// The drive's closing message, as its update.config writes it (the example holds no markup
/// or entity in it, so screen.json shows the same characters).
std::string ClosingMessage() {
    const std::string config = ReadAll(DRIVE / "update.config");
    const auto start = config.find("<removetext>");
    const auto end = config.find("</removetext>");
    if (start == std::string::npos || end == std::string::npos) {
        throw std::runtime_error("the drive has no closing message");
    }
    const auto first = start + std::string_view("<removetext>").size();
    return config.substr(first, end - first);
}

/// One booted device in a fresh folder; switched off (Ctrl-C, then harder) and removed at the
/// end.
class Device {
  public:
    explicit Device(const fs::path& work) : work_(work), root_(work / "device") {
        Run({(BIN / "upman-device").string(), "init", root_.string(), "--console-version",
             "1,0,0,0"});
        supervisor_ = Start(
            {(BIN / "upman-device").string(), "boot", root_.string(), "--time-scale", TIME_SCALE},
            work_ / "boot.log", true);
    }
    ~Device() {
        SwitchOff();
        fs::remove_all(root_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    [[nodiscard]] const fs::path& Root() const { return root_; }

    /// Whether `boot` still runs; one that ended is reaped here.
    bool Runs() {
        if (supervisor_ <= 0) return false;
        if (::waitpid(supervisor_, nullptr, WNOHANG) == 0) return true;
        supervisor_ = 0;
        return false;
    }

    /// A descriptor that becomes readable when `boot` ends; -1 when it has ended already.
    [[nodiscard]] int EndDescriptor() {
        if (endDescriptor_ < 0 && supervisor_ > 0) {
            endDescriptor_ = static_cast<int>(::syscall(SYS_pidfd_open, supervisor_, 0));
        }
        return endDescriptor_;
    }

    /// Whether the service has asked for drive notifications.
    [[nodiscard]] bool Listens() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root_ / ".device" / "notify", error)) {
            if (entry.path().extension() == ".fifo") return true;
        }
        return false;
    }

    /// Inserts the drive; false when no service heard it (the drive is out again then).
    bool Insert(const fs::path& drive) {
        const fs::path out = work_ / "insert.out";
        Run({(BIN / "upman-device").string(), "insert", root_.string(), drive.string()}, out);
        if (ReadAll(out).find("(0 listeners)") == std::string::npos) return true;
        Run({(BIN / "upman-device").string(), "remove", root_.string()});
        return false;
    }

    /// Ctrl-C, as a person stops `boot`; whatever is left after STOP_LIMIT goes with the group.
    void SwitchOff() {
        if (endDescriptor_ >= 0) ::close(endDescriptor_);
        endDescriptor_ = -1;
        if (supervisor_ <= 0) return;
        ::kill(supervisor_, SIGINT);
        const auto deadline = Clock::now() + STOP_LIMIT;
        while (::waitpid(supervisor_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(-supervisor_, SIGKILL);
                ::waitpid(supervisor_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(POLL);
        }
        supervisor_ = 0;
    }

  private:
    fs::path work_;
    fs::path root_;
    pid_t supervisor_ = 0;
    int endDescriptor_ = -1;
};

/// Tells when a file of the device's state folder has been renamed into place or written, as
/// the screen recorder does with screen.json: the wait for the closing message looks at the
/// screen only then, instead of reading it every millisecond beside the update it times.
class StateFolderWatch {
  public:
    explicit StateFolderWatch(const fs::path& stateFolder)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ < 0 ||
            ::inotify_add_watch(fd_, stateFolder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot watch " + stateFolder.string());
        }
    }
    ~StateFolderWatch() { ::close(fd_); }
    StateFolderWatch(const StateFolderWatch&) = delete;
    StateFolderWatch& operator=(const StateFolderWatch&) = delete;

    /// Waits until done() holds, looking again at each change of the folder; false when the
    /// limit passes or the device ends first.
    template <typename Condition>
    bool WaitFor(Device& device, Clock::duration limit, Condition done) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (done()) return true;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !device.Runs()) return false;
            pollfd waits[2] = {{fd_, POLLIN, 0}, {device.EndDescriptor(), POLLIN, 0}};
            const int ready = ::poll(waits, waits[1].fd >= 0 ? 2 : 1, static_cast<int>(left));
            if (ready < 0 && errno != EINTR) throw std::runtime_error("cannot wait for the screen");
            // What changed does not matter: the condition is looked at again.
            char events[4096];
            while (::read(fd_, events, sizeof events) > 0) {
            }
        }
    }

  private:
    int fd_;
};

/// Polls until done() holds or the limit passes; an ended device ends the wait at once.
template <typename Condition>
bool WaitFor(Device& device, Clock::duration limit, Condition done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline || !device.Runs()) return false;
        std::this_thread::sleep_for(POLL);
    }
    return true;
}

/// The same bytes the update moves, through cp and dd, into a fresh folder.
double ReferenceSeconds(const fs::path& package, const fs::path& into) {
    fs::remove_all(into);
    fs::create_directories(into / "app");
    const auto start = Clock::now();
    Run({"cp", "-r", (package / ".").string(), (into / "app").string()});
    Run({"cp", "-r", (DRIVE / "media").string(), (into / "app" / "media").string()});
    Run({"cp", (DRIVE / "settings.ini").string(), (into / "app" / "settings.ini").string()});
    Run({"dd", "if=" + (DRIVE / "nk.bin").string(), "of=" + (into / "nk.bin").string(), "bs=128K",
         "status=none"});
    return Seconds(Clock::now() - start);
}

/// What the iterations add up; a failure is reported by throwing.
struct Totals {
    double ours = 0;
    double reference = 0;
};

Totals MeasureUpdates(benchmark::State& state, const fs::path& work) {
    const fs::path package = work / "package";
    fs::create_directories(package);
    Run({"gcab", "-x", "-C", package.string(), (DRIVE / "console.cab").string()});
    const std::string closing = "\"message\": \"" + ClosingMessage() + "\"";
    const std::string bootLog = (work / "boot.log").string();

    Totals totals;
    for (auto _ : state) {
        std::optional<Device> device(std::in_place, work);
        if (!WaitFor(*device, UPDATE_LIMIT, [&] { return device->Listens(); })) {
            throw std::runtime_error("the service never listened for drives; see " + bootLog);
        }
        StateFolderWatch watch(device->Root() / ".device");
        auto start = Clock::now();
        while (!device->Insert(DRIVE)) {
            std::this_thread::sleep_for(POLL);
            start = Clock::now();
        }
        const fs::path screen = device->Root() / ".device" / "screen.json";
        std::string shown;
        const bool ended = watch.WaitFor(*device, UPDATE_LIMIT, [&] {
            shown = ReadAll(screen);
            return shown.find(closing) != std::string::npos ||
                   shown.find("\"messageIsError\": true") != std::string::npos;
        });
        const double seconds = Seconds(Clock::now() - start);
        if (!ended || shown.find(closing) == std::string::npos) {
            std::replace(shown.begin(), shown.end(), '\n', ' ');
            throw std::runtime_error("the update did not reach the closing message; the screen: " +
                                     shown + "; what the device printed: " + bootLog);
        }
        device.reset();
        state.SetIterationTime(seconds);
        totals.ours += seconds;
        totals.reference += ReferenceSeconds(package, work / "reference");
    }
    return totals;
}

void BM_FullUpdateVersusCopies(benchmark::State& state) {
    if (!fs::exists(DRIVE / "console.cab")) {
        state.SkipWithError("no example drive; build the examples target");
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "upman-update-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("cannot make a temporary folder");
        return;
    }
    const fs::path work = pattern;
    Totals totals;
    try {
        totals = MeasureUpdates(state, work);
    } catch (const std::exception& error) {
        // The folder stays, with what the device printed.
        state.SkipWithError(error.what());
        return;
    }
    fs::remove_all(work);
    const auto runs = static_cast<double>(state.iterations());
    state.counters["command_ms"] = totals.reference / runs * 1000;
    state.counters["ratio"] = totals.ours / totals.reference;
    state.counters["fixed_waits_ms"] = FIXED_WAITS_MS;
    state.counters["ratio_without_waits"] =
        (totals.ours - runs * FIXED_WAITS_MS / 1000) / totals.reference;
}

BENCHMARK(BM_FullUpdateVersusCopies)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

/// The resident memory of the device's service process, in MiB (0 when it cannot be read).
double ServiceRssMib(const fs::path& root) {
    long pid = 0;
    std::istringstream(ReadAll(root / ".device" / "service.pid")) >> pid;
    std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}

// The service's resident memory once it waits for drives (idle_rss_mib), and once a drive is in
// and the progress window has been drawn (drive_rss_mib): the screens an update composes into
// are made when a drive arrives. The time is the boot's, up to the service listening.
void BM_IdleServiceMemory(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "upman-idle-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr || !fs::exists(DRIVE / "update.config")) {
        state.SkipWithError("no temporary folder or no example drive");
        return;
    }
    const fs::path work = pattern;
    double idle = 0;
    double withDrive = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        Device device(work);
        if (!WaitFor(device, UPDATE_LIMIT, [&] { return device.Listens(); })) {
            state.SkipWithError("the service never listened for drives");
            return;
        }
        state.SetIterationTime(Seconds(Clock::now() - start));
        // Settled: what the boot touched and let go is counted as it stays.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        idle = std::max(idle, ServiceRssMib(device.Root()));
        while (!device.Insert(DRIVE)) std::this_thread::sleep_for(POLL);
        const fs::path screen = device.Root() / ".device" / "screen.json";
        if (!WaitFor(device, UPDATE_LIMIT, [&] { return fs::exists(screen); })) {
            state.SkipWithError("the drive's update never drew its window");
            return;
        }
        withDrive = std::max(withDrive, ServiceRssMib(device.Root()));
    }
    fs::remove_all(work);
    state.counters["idle_rss_mib"] = idle;
    state.counters["drive_rss_mib"] = withDrive;
}

BENCHMARK(BM_IdleServiceMemory)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
