// upman-device boot: the device's supervisor. It starts the console application and the update
// service, prints the device's events and the service's debug output, boots again when the
// service asks for a reboot, and switches the device off on a stop signal.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "formats/device_layout.h"
#include "host/device_root.h"
#include "host/host_processes.h"
#include "host/host_services.h"
#include "host/kernel_objects.h"
#include "host/power_cut.h"
#include "host/reboot.h"
#include "host/sandbox.h"
#include "host/spawn_attributes.h"
#include "host/state_file.h"
#include "host/temporary_files.h"
#include "sim/device_command.h"

extern char** environ;

namespace fs = std::filesystem;

namespace upman::sim {

namespace {

/// The supervisor's lines: its own events and the service's debug output, each whole.
std::mutex sayLock;

void Say(const std::string& line) {
    const std::lock_guard lock(sayLock);
    std::cout << line << std::endl;
}

/// Stops every process of the device, as a reboot or a power-off does.
void StopDeviceProcesses(platform::Processes& processes) {
    using namespace platform;
    const HANDLE snapshot = processes.CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE || snapshot == NULL_HANDLE) return;
    std::vector<DWORD> ids;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = processes.Process32First(snapshot, &entry); more;
         more = processes.Process32Next(snapshot, &entry)) {
        ids.push_back(entry.th32ProcessID);
    }
    processes.CloseToolhelp32Snapshot(snapshot);
    for (const DWORD id : ids) {
        const HANDLE process = processes.OpenProcess(0, FALSE, id);
        if (process == NULL_HANDLE) continue;
        processes.TerminateProcess(process, 0);
        processes.WaitForSingleObject(process, INFINITE);
        processes.CloseHandle(process);
    }
}

/// Starts the device's boot programs: the console application, when it is installed.
void StartBootPrograms(const host::DeviceRoot& device, platform::Processes& processes) {
    using namespace platform;
    if (!fs::exists(device.Path() / layout::APPLICATION_FOLDER_NAME / layout::CONSOLE_FILE)) {
        Say("[device] no console application in \\Nand Flash");
        return;
    }
    PROCESS_INFORMATION started;
    if (!processes.CreateProcessW(u"\\Nand Flash\\console.exe", nullptr, 0, &started)) {
        Say("[device] the console application does not start (error " +
            std::to_string(GetLastError()) + ")");
        return;
    }
    processes.CloseHandle(started.hThread);
    processes.CloseHandle(started.hProcess);
}

/// Stop signals (SIGINT, SIGTERM), blocked in every thread of the supervisor and read through a
/// signal descriptor. A signal that comes at any moment (while a program starts, while the device
/// reboots, just after a boot line) stays pending there until the supervisor looks, so none is
/// lost between a check and a wait.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&stops_);
        sigaddset(&stops_, SIGINT);
        sigaddset(&stops_, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stops_, &previous_);
        descriptor_ = ::signalfd(-1, &stops_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (descriptor_ < 0) {
            ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
            throw std::runtime_error(std::string("cannot watch for stop signals: ") +
                                     std::strerror(errno));
        }
    }
    ~StopSignals() {
        ::close(descriptor_);
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /// Readable once a stop signal is pending.
    [[nodiscard]] int Descriptor() const { return descriptor_; }

    /// Whether a stop signal came, now or before; reads what is pending.
    bool Requested() {
        signalfd_siginfo info;
        while (::read(descriptor_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            requested_ = true;
        }
        return requested_;
    }

  private:
    sigset_t stops_{};
    sigset_t previous_{};
    int descriptor_ = -1;
    bool requested_ = false;
};

/// The service's standard error, where its debug output is echoed, read through a pipe and
/// printed line by line as "debug: ..." so it stays apart from the device's own events. The
/// programs the service starts write there too.
class DebugRelay {
  public:
    DebugRelay() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
        // The thread starts with the stop signals blocked, as the supervisor blocked them: they
        // are read from the signal descriptor only.
        reader_ = std::thread([this] { Relay(); });
    }
    ~DebugRelay() {
        ::close(writeEnd_);
        closing_ = true;
        reader_.join();
        ::close(readEnd_);
    }
    DebugRelay(const DebugRelay&) = delete;
    DebugRelay& operator=(const DebugRelay&) = delete;

    /// The end a started program gets as its standard error.
    [[nodiscard]] int WriteEnd() const { return writeEnd_; }

  private:
    /// How long the pipe stays quiet before an unfinished line is shown.
    static constexpr int QUIET_MS = 100;

    void Relay() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd wait{readEnd_, POLLIN, 0};
            const int ready = ::poll(&wait, 1, QUIET_MS);
            if (ready == 0) {
                // A text the service left without a line end ("NK Rom CRC Check Successful
                // ...") is shown once the pipe has been quiet a moment, not after whatever the
                // device says later; more of it would follow on a line of its own.
                if (!pending.empty()) Print(std::exchange(pending, {}));
                // A program the device failed to stop may hold the pipe open: once the
                // supervisor is done, a quiet pipe ends the relay.
                if (closing_) break;
                continue;
            }
            if (ready < 0) continue;
            const ssize_t got = ::read(readEnd_, buffer, sizeof buffer);
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                Print(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        if (!pending.empty()) Print(pending);
    }
    static void Print(std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        Say("debug: " + line);
    }

    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::atomic<bool> closing_{false};
    std::thread reader_;
};

/// The service's end: its wait status, and whether a stop signal ended it.
struct ServiceEnd {
    int status = 0;
    bool stopped = false;
};

/// Waits for the service to end, or for a stop signal, which ends it: SIGTERM first, so that it
/// leaves as it does on the device's power switch, then SIGKILL when it has not gone within
/// STOP_GRACE_MS. Both the service's end (a pidfd) and the signal (the signal descriptor) are
/// waited for in one ppoll, so neither can slip in between a check and the wait.
ServiceEnd WaitForService(pid_t pid, StopSignals& stops) {
    constexpr int STOP_GRACE_MS = 700;
    ServiceEnd end;
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
        // Without a pidfd only the child's end can be waited for; it is stopped at once.
        ::kill(pid, SIGKILL);
    }
    std::optional<std::chrono::steady_clock::time_point> killAt;
    for (bool ended = pidfd < 0; !ended;) {
        if (!end.stopped && stops.Requested()) {
            end.stopped = true;
            ::kill(pid, SIGTERM);
            killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_GRACE_MS);
        }
        pollfd waits[2] = {{pidfd, POLLIN, 0}, {stops.Descriptor(), POLLIN, 0}};
        timespec timeout{};
        timespec* limit = nullptr;
        if (killAt) {
            const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                       *killAt - std::chrono::steady_clock::now());
            const auto nanoseconds =
                std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
            limit = &timeout;
        }
        const int ready = ::ppoll(waits, end.stopped ? 1 : 2, limit, nullptr);
        if (ready < 0 && errno != EINTR) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (waits[0].revents != 0) ended = true;
        if (ready == 0 && killAt) {
            ::kill(pid, SIGKILL);
            killAt.reset();
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

/// One device, one supervisor: an exclusive lock on "<root>/.device/supervisor.lock", held for
/// the life of `boot` (the system drops it when the process ends, however it ends), and the
/// supervisor's process id in "supervisor.pid" for `status` and for a second `boot` to name.
class SupervisorLock {
  public:
    explicit SupervisorLock(const fs::path& root) : pidFile_(SupervisorFile(root)) {
        const fs::path lockFile = SupervisorLockFile(root);
        // Not through a link the device's programs may have planted, and never a FIFO.
        descriptor_ = host::OpenBelow(root, fs::path(layout::STATE_FOLDER) / lockFile.filename(),
                                      host::FileKind::Regular, O_RDWR | O_CREAT)
                          .Release();
        if (descriptor_ < 0) {
            throw std::runtime_error("cannot open " + lockFile.string() + ": " +
                                     std::strerror(errno));
        }
        if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(descriptor_);
            if (error != EWOULDBLOCK) {
                throw std::runtime_error("cannot lock " + lockFile.string() + ": " +
                                         std::strerror(error));
            }
            throw UsageError("the device runs already (upman-device boot, " +
                             OtherSupervisor(root) + ")");
        }
        WriteStateFile(pidFile_, SupervisorRecord(::getpid()));
    }
    ~SupervisorLock() {
        std::error_code error;
        fs::remove(pidFile_, error);
        ::close(descriptor_);
    }
    SupervisorLock(const SupervisorLock&) = delete;
    SupervisorLock& operator=(const SupervisorLock&) = delete;

  private:
    /// The holder of the lock writes its id just after taking it: give it a moment.
    static std::string OtherSupervisor(const fs::path& root) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (const auto running = RunningSupervisor(root)) {
                return "pid " + std::to_string(*running);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "pid unknown";
    }

    fs::path pidFile_;
    int descriptor_ = -1;
};

/// The device is off: what `status` reads says so.
void SwitchedOff(const host::DeviceRoot& device) {
    WriteStateFile(device.StateDir() / POWER_STATE_FILE, "off\n");
}

/// The count of boots so far: `.device/boots` counts on across runs of `boot`.
long BootsSoFar(const host::DeviceRoot& device) {
    long boots = 0;
    if (!(std::istringstream(StateFileText(device.StateDir() / "boots")) >> boots) || boots < 0) {
        return 0;
    }
    return boots;
}

}  // namespace

std::vector<std::string> BootArguments(const BootOptions& options) {
    std::vector<std::string> arguments = {"boot", options.root.string()};
    if (options.timeScale) {
        std::ostringstream scale;
        scale.precision(17);
        scale << *options.timeScale;
        arguments.insert(arguments.end(), {"--time-scale", scale.str()});
    }
    if (options.unconfined) arguments.emplace_back("--unconfined");
    return arguments;
}

int Boot(const BootOptions& options) {
    // From here a stop signal waits to be read, whenever it comes.
    StopSignals stops;
    const fs::path& root = options.root;
    // Reading the settings here reports a damaged settings file before anything starts.
    host::DeviceRoot device = OpenDevice(root);
    if (!options.timeScale) {
        try {
            (void)device.Settings().TimeScale();
        } catch (const std::runtime_error& error) {
            throw UsageError(error.what());
        }
    }
    const fs::path service = ProgramDirectory() / "upman";
    if (::access(service.c_str(), X_OK) != 0) {
        throw UsageError("the service program " + service.string() + " is missing; build it first");
    }
    const SupervisorLock lock(device.Path());
    if (options.timeScale) {
        std::ostringstream scale;
        scale.precision(17);
        scale << *options.timeScale;
        ::setenv("UPMAN_TIME_SCALE", scale.str().c_str(), 1);
    }
    {
        // For `insert`, which waits as long as the service takes to listen.
        std::ostringstream scale;
        scale.precision(17);
        scale << (options.timeScale ? *options.timeScale : device.Settings().TimeScale());
        WriteStateFile(device.StateDir() / TIME_SCALE_FILE, scale.str() + "\n");
    }
    ::setenv(layout::DEVICE_ROOT_VARIABLE, device.Path().c_str(), 1);
    if (options.unconfined) ::setenv("UPMAN_UNCONFINED", "1", 1);
    // The sandbox is tried once here, for the whole device: the service would otherwise try it
    // again at its first program, the installer of the first drive that brings a package.
    if (!host::UnconfinedAllowed()) host::PassOnSandboxVerdict();

    host::HandleTable handles;
    host::HostProcesses processes(device, handles);
    // What a device that lost power left running is gone.
    StopDeviceProcesses(processes);
    const DebugRelay relay;
    posix_spawn_file_actions_t toRelay;
    posix_spawn_file_actions_init(&toRelay);
    posix_spawn_file_actions_adddup2(&toRelay, relay.WriteEnd(), STDERR_FILENO);
    // The service starts with the stop signals neither blocked nor ignored, whatever the
    // supervisor does with them.
    const host::SpawnAttributes attributes{SIGINT, SIGTERM};
    struct SpawnActions {
        posix_spawn_file_actions_t* actions;
        ~SpawnActions() { posix_spawn_file_actions_destroy(actions); }
    } const ownActions{&toRelay};
    std::string program = service.string();
    char* argv[] = {program.data(), nullptr};
    const fs::path haltMark = device.StateDir() / host::HALT_MARK_FILE;
    // An armed power cut counts the changes from the moment the device is switched on.
    host::ResetPowerCount(device.StateDir());
    for (long boots = BootsSoFar(device) + 1;; ++boots) {
        if (stops.Requested()) break;
        std::error_code ignored;
        fs::remove(haltMark, ignored);
        // A pause left by a service that was stopped while it waited holds nothing now.
        fs::remove(device.StateDir() / host::PAUSE_MARK_FILE, ignored);
        WriteStateFile(device.StateDir() / "boots", std::to_string(boots) + "\n");
        WriteStateFile(device.StateDir() / POWER_STATE_FILE, "on\n");
        Say("[device] boot " + std::to_string(boots) + ": " + device.Path().string());
        // Nothing of the device runs yet: what a power cut left under a temporary name, by
        // whichever program, is nobody's now.
        host::RemoveLeftTemporaries(device);
        host::ForgetUnflushedFiles(device.StateDir());
        StartBootPrograms(device, processes);
        if (stops.Requested()) break;
        pid_t pid = 0;
        if (const int failed =
                ::posix_spawn(&pid, program.c_str(), &toRelay, attributes.Get(), argv, environ)) {
            StopDeviceProcesses(processes);
            throw UsageError("cannot start " + program + ": " + std::strerror(failed));
        }
        const ServiceEnd end = WaitForService(pid, stops);
        const int status = end.status;
        const bool reboot = WIFEXITED(status) && WEXITSTATUS(status) == host::REBOOT_EXIT_STATUS;
        if (reboot && !end.stopped) {
            WriteStateFile(device.StateDir() / POWER_STATE_FILE, "rebooting\n");
            StopDeviceProcesses(processes);
            Say("[device] reboot");
            continue;
        }
        StopDeviceProcesses(processes);
        // After a power cut the device comes back by itself, as it does when power returns.
        if (host::TakePowerCut(device.StateDir()) && !end.stopped && !stops.Requested()) {
            Say("[device] power cut");
            continue;
        }
        // Ctrl-C reaches the service as well; however it ended, the device was switched off.
        if (end.stopped || stops.Requested()) break;
        SwitchedOff(device);
        if (WIFEXITED(status)) {
            Say("[device] off (the service ended with code " + std::to_string(WEXITSTATUS(status)) +
                ")");
            return reboot ? 0 : WEXITSTATUS(status);
        }
        Say("[device] off (the service was killed by signal " + std::to_string(WTERMSIG(status)) +
            ")");
        return 1;
    }
    StopDeviceProcesses(processes);
    SwitchedOff(device);
    Say("[device] off");
    return 0;
}

}  // namespace upman::sim
