// Device processes as real host processes: started with posix_spawn inside a sandbox, followed
// through a pidfd (which names one process for good, whatever the host does with its pid
// later), reaped by whoever sees them end.
#include "host/host_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "formats/device_layout.h"
#include "host/device_capacity.h"
#include "host/errno_map.h"
#include "host/power_cut.h"
#include "host/program_limits.h"
#include "host/sandbox.h"
#include "host/spawn_attributes.h"
#include "platform/interrupt.h"
#include "platform/text.h"

extern char** environ;

namespace upman::host {

using platform::BOOL;
using platform::DWORD;
using platform::FALSE;
using platform::HANDLE;
using platform::SetLastError;
using platform::TRUE;

namespace {

/// How often a wait looks whether its thread has been asked to stop.
constexpr int STOP_CHECK_MS = 20;
/// pidfd_send_signal's flag for the target's process group (Linux 6.9, PIDFD_SIGNAL_PROCESS_GROUP
/// in newer headers); older kernels refuse it with EINVAL.
constexpr unsigned int SIGNAL_PROCESS_GROUP = 1u << 2;
/// Scaled time limits beyond this (about 30 years) wait without a limit.
constexpr double LONGEST_WAIT_MS = 1e12;

bool HasEnded(int pidfd) {
    pollfd ready{pidfd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

/// Reaps the ended child behind pidfd after taking it off the registry. The entry goes first:
/// once the child is reaped its pid may go to a new device process, whose entry must stay.
DWORD Reap(int pidfd, int pid, unsigned long long startTime, const ProcessRegistry& registry,
           std::optional<platform::UINT> terminateCode) {
    registry.Remove(pid, startTime);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    // What the program wrote into the device folder was not counted as it wrote it.
    NoteDeviceProgramEnded();
    // A confined program that cut the power could end only its own processes: the rest of the
    // device goes now, from here.
    FinishConfinedCut(registry.Folder().parent_path());
    // A process TerminateProcess stopped ends with the code it asked for, however the host
    // ended it: a sandbox process whose program was killed first ends on its own.
    if (terminateCode) return *terminateCode;
    if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status);
    // Killed by a signal: what a shell would report.
    return 128u + static_cast<DWORD>(info.si_status);
}

}  // namespace

/// One device process, shared by every handle that names it.
struct HostProcesses::ProcessState {
    ProcessState(int pid, unsigned long long startTime, int pidfd, bool child,
                 ProcessRegistry registry, std::shared_ptr<ProgramGroup> group = nullptr)
        : pid(pid),
          startTime(startTime),
          pidfd(pidfd),
          child(child),
          registry(std::move(registry)),
          group(std::move(group)) {}
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;

    ~ProcessState() {
        if (!child || reaped) {
            ::close(pidfd);
            return;
        }
        if (HasEnded(pidfd)) {
            Reap(pidfd, pid, startTime, registry, terminateCode);
            ::close(pidfd);
            return;
        }
        // The last handle is gone but the child runs on, as device processes do. A waiter
        // reaps it when it ends so that it never lingers as a zombie.
        try {
            // The waiter keeps the program's control group, which goes once the program has.
            std::thread([fd = pidfd, id = pid, start = startTime, list = registry,
                         bounds = group]() mutable {
                pollfd ended{fd, POLLIN, 0};
                while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
                }
                Reap(fd, id, start, list, std::nullopt);
                ::close(fd);
                bounds.reset();
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread the child stays unreaped until this program ends.
            ::close(pidfd);
        }
    }

    /// Reaps the child once it has ended; the caller holds mutex.
    void ReapIfEnded() {
        if (!child || reaped || !HasEnded(pidfd)) return;
        exitCode = Reap(pidfd, pid, startTime, registry, terminateCode);
        reaped = true;
    }

    const int pid;
    const unsigned long long startTime;
    const int pidfd;
    /// Started by this object: only then can it be reaped and its exit code read.
    const bool child;
    const ProcessRegistry registry;
    /// The control group of a confined program this object started; when it goes, whatever
    /// the program left in it is killed.
    const std::shared_ptr<ProgramGroup> group;

    std::mutex mutex;
    bool reaped = false;
    DWORD exitCode = 0;
    std::optional<platform::UINT> terminateCode;
};

namespace {

/// A process handle, or the handle of a process's primary thread: both wait for the process.
class ProcessObject : public KernelObject {
  public:
    explicit ProcessObject(std::shared_ptr<HostProcesses::ProcessState> state)
        : state(std::move(state)) {}
    const std::shared_ptr<HostProcesses::ProcessState> state;
};

class ProcessSnapshot : public KernelObject {
  public:
    std::mutex mutex;
    std::vector<RegisteredProcess> processes;
    std::size_t next = 0;
};

/// The host's environment with the device root added, for a device program.
std::vector<std::string> DeviceEnvironment(const std::filesystem::path& root) {
    const std::string prefix = std::string(layout::DEVICE_ROOT_VARIABLE) + "=";
    std::vector<std::string> environment;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, prefix.c_str(), prefix.size()) != 0) {
            environment.emplace_back(*variable);
        }
    }
    environment.push_back(prefix + root.string());
    return environment;
}

std::vector<char*> PointerList(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

/// Starts a command (a host program and its arguments); the pid, or an errno.
int Spawn(std::vector<std::string> arguments, const std::filesystem::path& root, pid_t* pid) {
    std::vector<std::string> environment = DeviceEnvironment(root);
    auto argv = PointerList(arguments);
    auto envp = PointerList(environment);

    // The program starts with no signal blocked or ignored, whatever this program's threads
    // have set up for themselves.
    SpawnAttributes attributes;
    // A process group of its own, so that stopping the process can stop what it started
    // (a sandbox's program, before that program leaves for a session of its own).
    attributes.OwnProcessGroup();
    return ::posix_spawn(pid, argv.front(), nullptr, attributes.Get(), argv.data(), envp.data());
}

/// What starting program would fail with, asked before a sandbox starts it: inside the
/// sandbox a program that cannot run would look like one that ran and ended with code 1.
/// Only programs the kernel itself runs count: binaries, and scripts whose interpreter is
/// there to run them (the system's folders, where interpreters live, are the same inside).
int StartError(const std::filesystem::path& program) {
    if (::access(program.c_str(), X_OK) != 0) return errno;
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat info {};
    // The kernel reads as much of a script's first line.
    char start[256] = {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const ssize_t got = regular ? ::read(fd, start, sizeof start) : 0;
    ::close(fd);
    if (!regular) return EACCES;
    const std::string_view head(start, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (head.starts_with("\x7f"
                         "ELF")) {
        return 0;
    }
    if (!head.starts_with("#!")) return ENOEXEC;
    std::string_view line = head.substr(2, head.find('\n') - 2);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return ENOEXEC;
    line.remove_prefix(first);
    const std::string interpreter(line.substr(0, line.find_first_of(" \t")));
    return ::access(interpreter.c_str(), X_OK) == 0 ? 0 : errno;
}

/// Says once per process that the device's programs run unconfined, as the user asked.
void SayUnconfinedOnce() {
    static std::once_flag said;
    std::call_once(said, [] {
        std::fprintf(stderr,
                     "upman: device programs run unconfined (%s=1): every file of this user "
                     "and the network are in their reach\n",
                     UNCONFINED_VARIABLE);
    });
}

/// Says once per process that confined programs run without bounds on processes and memory.
void SayUnboundedOnce(const std::string& why) {
    static std::once_flag said;
    std::call_once(said, [&why] {
        std::fprintf(stderr,
                     "upman: device programs run without a bound on their processes and memory: "
                     "%s\n",
                     why.c_str());
    });
}

/// The pids of a process's children, as the host lists them.
std::vector<int> ChildrenOf(int pid) {
    // Read with plain system calls: the process may end while it is read.
    const std::string id = std::to_string(pid);
    std::vector<int> children;
    const int fd =
        ::open(("/proc/" + id + "/task/" + id + "/children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return children;
    std::string list;
    char buffer[512];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        list.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::istringstream numbers(list);
    for (int child = 0; numbers >> child;) children.push_back(child);
    return children;
}

/// Kills the process group that the process behind pidfd leads, if it leads one; whether it
/// did.
bool KillGroupLedBy(int pid, int pidfd) {
    const auto status = ReadHostProcessStatus(pid);
    if (!status || !status->running || status->group != pid || HasEnded(pidfd)) return false;
    // Through the descriptor where the host can, else by number: the group keeps its number
    // while its leader, which has not ended, lives.
    if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, SIGNAL_PROCESS_GROUP) == 0) return true;
    return errno == EINVAL && ::kill(-pid, SIGKILL) == 0;
}

/// Kills a device process with what it started in its name. A sandbox process starts the
/// confined program as its child, which dies with the sandbox process only once it has asked
/// to, a moment before the program runs; so the children go first, each with its process
/// group (a program's own helpers), then the process's group (a child that has not left it
/// yet), then the process itself. The process is alive when this is called, so its children
/// are its own and not processes of the host that took over their pids.
int KillDeviceProcess(int pid, int pidfd) {
    bool killed = false;
    for (const int child : ChildrenOf(pid)) {
        const int childFd = ::pidfd_open(child, 0);
        if (childFd < 0) continue;
        // Read after the descriptor is opened: while it has not ended, the pid is its own.
        const auto status = ReadHostProcessStatus(child);
        if (status && status->parent == pid && !HasEnded(childFd)) {
            KillGroupLedBy(child, childFd);
            killed = ::pidfd_send_signal(childFd, SIGKILL, nullptr, 0) == 0 || killed;
        }
        ::close(childFd);
    }
    // Once its program or its group is killed, the process may end, and be reaped by a
    // waiter, before it is signalled on its own: it is stopped all the same.
    killed = KillGroupLedBy(pid, pidfd) || killed;
    if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) == 0 || killed) return 0;
    return errno;
}

/// The environment a process started with; empty while it is between fork and exec.
std::string EnvironmentOf(int pid) {
    std::string environment;
    const int fd =
        ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return environment;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        environment.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return environment;
}

/// Whether the process carries the device root in the environment it started with, as every
/// process HostProcesses starts does. A process that has just been started may still be in
/// the middle of its exec, with no environment to read yet; it gets a moment to finish.
bool CarriesDevice(int pid, const std::filesystem::path& root) {
    std::string environment;
    for (int attempt = 0; attempt < 200 && environment.empty(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        environment = EnvironmentOf(pid);
    }
    const std::string wanted = std::string(layout::DEVICE_ROOT_VARIABLE) + "=" + root.string();
    for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = std::min(environment.find('\0', at), environment.size());
        if (std::string_view(environment).substr(at, end - at) == wanted) return true;
        at = end + 1;
    }
    return false;
}

BOOL FailWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL FailWithErrno(int error) {
    // A file that is no program: the device answers that the executable is not valid.
    if (error == ENOEXEC) return FailWith(platform::ERROR_BAD_EXE_FORMAT);
    return FailFromErrno(error);
}

}  // namespace

HostProcesses::HostProcesses(const DeviceRoot& root, HandleTable& handles)
    : root_(root), handles_(handles), registry_(root.StateDir() / "proc") {}

std::string HostProcesses::GroupPrefix() const {
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(root_.Path().string()));
    return "upman-" + std::string(hash);
}

std::shared_ptr<HostProcesses::ProcessState> HostProcesses::StateOf(HANDLE handle) const {
    const auto object = handles_.Get<ProcessObject>(handle);
    return object ? object->state : nullptr;
}

BOOL HostProcesses::CreateProcessW(std::u16string_view applicationName, const char16_t* commandLine,
                                   DWORD /*creationFlags*/,
                                   platform::PROCESS_INFORMATION* processInformation) {
    // Every program runs at the host's priority, so INHERIT_CALLER_PRIORITY holds anyway.
    if (processInformation == nullptr) return FailWith(platform::ERROR_INVALID_PARAMETER);
    DWORD error = platform::ERROR_SUCCESS;
    const auto resolved = root_.Resolve(applicationName, &error);
    if (!resolved) return FailWith(error);
    if (!resolved->exists) return FailWith(platform::ERROR_FILE_NOT_FOUND);
    struct stat info {};
    if (::stat(resolved->hostPath.c_str(), &info) != 0) return FailWithErrno(errno);
    if (S_ISDIR(info.st_mode)) return FailWith(platform::ERROR_ACCESS_DENIED);

    std::shared_ptr<ProgramGroup> group;
    std::vector<std::string> command{
        resolved->hostPath.string(),
        commandLine != nullptr ? platform::ToUtf8(platform::TerminatedView(commandLine)) : ""};
    if (UnconfinedAllowed()) {
        SayUnconfinedOnce();
    } else {
        // A program from a drive of unknown origin must not reach this user's files or the
        // network; without a sandbox nothing starts, unless the user asked for that.
        if (const auto why = SandboxUnavailable()) {
            std::fprintf(stderr,
                         "upman: the device starts no program (%s): %s; %s=1 (upman-device boot "
                         "--unconfined) runs them unconfined, with every file of this user and "
                         "the network in their reach\n",
                         resolved->hostPath.filename().c_str(), why->c_str(), UNCONFINED_VARIABLE);
            return FailWith(platform::ERROR_ACCESS_DENIED);
        }
        if (const int startError = StartError(resolved->hostPath)) {
            return FailWithErrno(startError);
        }
        const ProgramLimits limits = LimitsFromSettings(root_.Settings());
        std::string why;
        {
            std::lock_guard lock(mutex_);
            if (!sweptGroups_) RemoveLeftProgramGroups(GroupPrefix());
            sweptGroups_ = true;
        }
        group = ProgramGroup::Make(limits, GroupPrefix(), &why);
        if (!group) SayUnboundedOnce(why);
        command = LimitedCommand(limits, group.get(),
                                 ConfinedCommand(DeviceSandboxView(root_.Path()), command));
    }
    if (beforeStart_) beforeStart_();
    pid_t pid = 0;
    if (const int spawnError = Spawn(std::move(command), root_.Path(), &pid)) {
        return FailWithErrno(spawnError);
    }

    // Until it is reaped the child keeps its pid, so the descriptor and the start time below
    // are surely its own.
    const auto giveUp = [pid](int cause) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return FailWithErrno(cause);
    };
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) return giveUp(errno);
    const auto status = ReadHostProcessStatus(pid);
    const RegisteredProcess entry{pid, status ? status->startTime : 0,
                                  resolved->hostPath.filename().string()};
    if (!status || !registry_.Add(entry)) {
        // A process missing from the registry could never be listed or stopped by the device.
        const int cause = status ? errno : ESRCH;
        ::close(pidfd);
        return giveUp(cause);
    }

    auto state = std::make_shared<ProcessState>(pid, entry.startTime, pidfd, true, registry_,
                                                std::move(group));
    {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](const auto& child) { return child.second.expired(); });
        children_[pid] = state;
    }
    processInformation->hProcess = handles_.Add(std::make_shared<ProcessObject>(state));
    processInformation->hThread = handles_.Add(std::make_shared<ProcessObject>(state));
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    // The main thread of a Linux process bears the process's id.
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

DWORD HostProcesses::WaitForSingleObject(HANDLE process, DWORD ms) {
    const auto state = StateOf(process);
    if (!state) {
        SetLastError(platform::ERROR_INVALID_HANDLE);
        return platform::WAIT_FAILED;
    }
    using Clock = std::chrono::steady_clock;
    const double scaledMs = ms == platform::INFINITE
                                ? LONGEST_WAIT_MS
                                : static_cast<double>(ms) * root_.Settings().TimeScale();
    const bool limited = scaledMs < LONGEST_WAIT_MS;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::milli>(limited ? scaledMs : 0));
    for (;;) {
        platform::ThrowIfInterrupted();
        int sliceMs = STOP_CHECK_MS;
        if (limited) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            sliceMs = static_cast<int>(std::clamp<long long>(left, 0, STOP_CHECK_MS));
        }
        pollfd ended{state->pidfd, POLLIN, 0};
        const int ready = ::poll(&ended, 1, sliceMs);
        if (ready > 0) {
            std::lock_guard lock(state->mutex);
            state->ReapIfEnded();
            return platform::WAIT_OBJECT_0;
        }
        if (ready < 0 && errno != EINTR) {
            SetLastError(SystemErrorFromErrno(errno));
            return platform::WAIT_FAILED;
        }
        if (limited && Clock::now() >= deadline) return platform::WAIT_TIMEOUT;
    }
}

BOOL HostProcesses::GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    const auto state = StateOf(process);
    if (!state) return FailWith(platform::ERROR_INVALID_HANDLE);
    if (exitCode == nullptr) return FailWith(platform::ERROR_INVALID_PARAMETER);
    std::lock_guard lock(state->mutex);
    state->ReapIfEnded();
    if (state->reaped) {
        *exitCode = state->exitCode;
    } else if (!HasEnded(state->pidfd)) {
        *exitCode = platform::STILL_ACTIVE;
    } else if (state->terminateCode) {
        *exitCode = *state->terminateCode;
    } else {
        // Only a process's parent learns how it ended on the host.
        return FailWith(platform::ERROR_NOT_SUPPORTED);
    }
    return TRUE;
}

HANDLE HostProcesses::OpenProcess(DWORD /*access*/, BOOL /*inherit*/, DWORD processId) {
    const auto fail = [] {
        SetLastError(platform::ERROR_INVALID_PARAMETER);
        return platform::NULL_HANDLE;
    };
    if (processId == 0 || processId > static_cast<DWORD>(std::numeric_limits<int>::max())) {
        return fail();
    }
    const int pid = static_cast<int>(processId);
    {
        std::lock_guard lock(mutex_);
        const auto found = children_.find(pid);
        if (found != children_.end()) {
            if (auto state = found->second.lock()) {
                return handles_.Add(std::make_shared<ProcessObject>(std::move(state)));
            }
        }
    }
    const auto registered = registry_.Find(pid);
    if (!registered) return fail();
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) return fail();
    // The descriptor names whichever process had the pid when it was opened; it is the
    // registered one only if that process still has the registered start time.
    const auto status = ReadHostProcessStatus(pid);
    if (!status || !status->running || status->startTime != registered->startTime) {
        ::close(pidfd);
        return fail();
    }
    // The registry lies in the device folder, which the device's programs can write: an entry
    // one of them made up could name any process of this user, to have the device stop it.
    if (!CarriesDevice(pid, root_.Path())) {
        ::close(pidfd);
        return fail();
    }
    return handles_.Add(std::make_shared<ProcessObject>(
        std::make_shared<ProcessState>(pid, registered->startTime, pidfd, false, registry_)));
}

BOOL HostProcesses::TerminateProcess(HANDLE process, platform::UINT exitCode) {
    const auto state = StateOf(process);
    if (!state) return FailWith(platform::ERROR_INVALID_HANDLE);
    std::lock_guard lock(state->mutex);
    if (state->reaped || HasEnded(state->pidfd)) return FailWith(platform::ERROR_ACCESS_DENIED);
    // Signalled through the descriptor, so a pid the host has given to another process is
    // never hit.
    if (const int error = KillDeviceProcess(state->pid, state->pidfd)) {
        return error == ESRCH ? FailWith(platform::ERROR_ACCESS_DENIED) : FailWithErrno(error);
    }
    if (state->group) state->group->KillAll();
    state->terminateCode = exitCode;
    // The process is gone for the device at once, though the host takes a moment to end it:
    // a snapshot taken right after must not offer it again for stopping.
    registry_.Remove(state->pid, state->startTime);
    return TRUE;
}

BOOL HostProcesses::CloseHandle(HANDLE object) {
    // The object is released here, outside the table's lock: a process's last handle may reap
    // it.
    if (const auto process = handles_.Get<ProcessObject>(object)) {
        return handles_.CloseOf<ProcessObject>(object) ? TRUE
                                                       : FailWith(platform::ERROR_INVALID_HANDLE);
    }
    return CloseToolhelp32Snapshot(object);
}

HANDLE HostProcesses::CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) {
    auto snapshot = std::make_shared<ProcessSnapshot>();
    if ((flags & platform::TH32CS_SNAPPROCESS) != 0) {
        auto running = registry_.Running();
        if (!running) {
            SetLastError(SystemErrorFromErrno(errno));
            return platform::INVALID_HANDLE_VALUE;
        }
        snapshot->processes = std::move(*running);
    }
    return handles_.Add(std::move(snapshot));
}

namespace {

BOOL NextEntry(ProcessSnapshot& snapshot, platform::PROCESSENTRY32W* entry) {
    if (snapshot.next >= snapshot.processes.size()) {
        return FailWith(platform::ERROR_NO_MORE_FILES);
    }
    const RegisteredProcess& process = snapshot.processes[snapshot.next++];
    const DWORD size = entry->dwSize;
    *entry = platform::PROCESSENTRY32W{};
    entry->dwSize = size;
    entry->th32ProcessID = static_cast<DWORD>(process.pid);
    entry->cntThreads = 1;
    const std::u16string name = platform::FromUtf8(process.exeName);
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), platform::MAX_PATH - 1),
                entry->szExeFile);
    return TRUE;
}

BOOL WalkSnapshot(const std::shared_ptr<ProcessSnapshot>& snapshot,
                  platform::PROCESSENTRY32W* entry, bool restart) {
    if (!snapshot) return FailWith(platform::ERROR_INVALID_HANDLE);
    if (entry == nullptr) return FailWith(platform::ERROR_INVALID_PARAMETER);
    if (entry->dwSize < sizeof(platform::PROCESSENTRY32W)) {
        return FailWith(platform::ERROR_BAD_LENGTH);
    }
    std::lock_guard lock(snapshot->mutex);
    if (restart) snapshot->next = 0;
    return NextEntry(*snapshot, entry);
}

}  // namespace

BOOL HostProcesses::Process32First(HANDLE snapshot, platform::PROCESSENTRY32W* entry) {
    return WalkSnapshot(handles_.Get<ProcessSnapshot>(snapshot), entry, true);
}

BOOL HostProcesses::Process32Next(HANDLE snapshot, platform::PROCESSENTRY32W* entry) {
    return WalkSnapshot(handles_.Get<ProcessSnapshot>(snapshot), entry, false);
}

BOOL HostProcesses::CloseToolhelp32Snapshot(HANDLE snapshot) {
    return handles_.CloseOf<ProcessSnapshot>(snapshot) ? TRUE
                                                       : FailWith(platform::ERROR_INVALID_HANDLE);
}

}  // namespace upman::host
