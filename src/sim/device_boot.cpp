// upman-device boot: the device's supervisor. It starts the console application and the update
// service, prints the device's events and the service's debug output, boots again when the
// service asks for a reboot, and switches the device off on a stop signal.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/device_root.h"
#include "host/host_processes.h"
#include "host/kernel_objects.h"
#include "host/reboot.h"
#include "sim/device_command.h"

extern char** environ;

namespace fs = std::filesystem;

namespace upman::sim {

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStopSignal(int) {
    stopRequested = 1;
}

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
    if (!fs::exists(device.Path() / "Nand Flash" / "console.exe")) {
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

/// The supervisor's mark on its device, there while it runs.
class SupervisorMark {
  public:
    explicit SupervisorMark(const fs::path& root) : file_(SupervisorFile(root)) {
        if (const auto running = RunningSupervisor(root)) {
            throw UsageError("the device runs already (upman-device boot, pid " +
                             std::to_string(*running) + ")");
        }
        std::ofstream(file_) << ::getpid() << "\n";
    }
    ~SupervisorMark() {
        std::error_code error;
        fs::remove(file_, error);
    }
    SupervisorMark(const SupervisorMark&) = delete;
    SupervisorMark& operator=(const SupervisorMark&) = delete;

  private:
    fs::path file_;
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
        // Stop signals are the main thread's: its wait must see them.
        sigset_t stops, previous;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
        reader_ = std::thread([this] { Relay(); });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
    void Relay() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd wait{readEnd_, POLLIN, 0};
            const int ready = ::poll(&wait, 1, 100);
            // A program the device failed to stop may hold the pipe open: once the supervisor
            // is done, a quiet pipe ends the relay.
            if (ready == 0 && closing_) break;
            if (ready <= 0) continue;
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

}  // namespace

int Boot(const BootOptions& options) {
    const fs::path& root = options.root;
    const std::optional<double>& timeScale = options.timeScale;
    RequireDevice(root);
    // Reading the settings here reports a damaged settings file before anything starts.
    host::DeviceRoot device(root);
    const fs::path service = ProgramDirectory() / "upman";
    if (::access(service.c_str(), X_OK) != 0) {
        throw UsageError("the service program " + service.string() + " is missing; build it first");
    }
    const SupervisorMark mark(device.Path());
    if (timeScale) ::setenv("UPMAN_TIME_SCALE", std::to_string(*timeScale).c_str(), 1);
    ::setenv("UPMAN_DEVICE_ROOT", device.Path().c_str(), 1);

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    host::HandleTable handles;
    host::HostProcesses processes(device, handles);
    // What a device that lost power left running is gone.
    StopDeviceProcesses(processes);
    const DebugRelay relay;
    posix_spawn_file_actions_t toRelay;
    posix_spawn_file_actions_init(&toRelay);
    posix_spawn_file_actions_adddup2(&toRelay, relay.WriteEnd(), STDERR_FILENO);
    struct FileActions {
        posix_spawn_file_actions_t* actions;
        ~FileActions() { posix_spawn_file_actions_destroy(actions); }
    } const ownActions{&toRelay};
    std::string program = service.string();
    char* argv[] = {program.data(), nullptr};
    for (long boots = 1;; ++boots) {
        std::ofstream(device.StateDir() / "boots") << boots << "\n";
        Say("[device] boot " + std::to_string(boots) + ": " + device.Path().string());
        StartBootPrograms(device, processes);
        pid_t pid = 0;
        if (const int failed =
                ::posix_spawn(&pid, program.c_str(), &toRelay, nullptr, argv, environ)) {
            StopDeviceProcesses(processes);
            throw UsageError("cannot start " + program + ": " + std::strerror(failed));
        }
        int status = 0;
        bool forwarded = false;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, 0);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) break;
            if (stopRequested && !forwarded) {
                ::kill(pid, SIGTERM);
                forwarded = true;
            }
        }
        StopDeviceProcesses(processes);
        const bool reboot = WIFEXITED(status) && WEXITSTATUS(status) == host::REBOOT_EXIT_STATUS;
        if (reboot && !stopRequested) {
            Say("[device] reboot");
            continue;
        }
        // Ctrl-C reaches the service as well; however it ended, the device was switched off.
        if (stopRequested) {
            Say("[device] off");
            return 0;
        }
        if (WIFEXITED(status)) {
            Say("[device] off (the service ended with code " + std::to_string(WEXITSTATUS(status)) +
                ")");
            return forwarded || reboot ? 0 : WEXITSTATUS(status);
        }
        Say("[device] off (the service was killed by signal " + std::to_string(WTERMSIG(status)) +
            ")");
        return 1;
    }
}

}  // namespace upman::sim
