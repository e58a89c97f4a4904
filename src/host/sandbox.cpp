// Confinement of device programs with bubblewrap: the command line of a confined program and
// the probe of whether this host can make such a sandbox at all.
#include "host/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "formats/device_layout.h"
#include "host/device_root.h"
#include "host/spawn_attributes.h"

extern char** environ;

namespace upman::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SANDBOX_PROGRAM = "bwrap";
/// How long the probe may take before the host counts as unable to confine.
constexpr auto PROBE_LIMIT = std::chrono::seconds(10);

/// Folders of the system a program needs to run: programs, libraries, the dynamic loader's
/// cache, the alternatives Debian's program links lead through, and fonts.
constexpr std::string_view SYSTEM_FOLDERS[] = {
    "/usr",
    "/etc/ld.so.cache",
    "/etc/ld.so.conf",
    "/etc/ld.so.conf.d",
    "/etc/alternatives",
    "/etc/fonts",
    "/etc/localtime",
    "/var/cache/fontconfig",
};
/// Top-level folders that are links into /usr on most systems and real folders on others.
constexpr std::string_view TOP_FOLDERS[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

/// The sandbox program in PATH, if there is one.
std::optional<fs::path> FindSandboxProgram() {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        if (!folder.empty()) {
            const fs::path candidate = fs::path(folder) / SANDBOX_PROGRAM;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        folders.remove_prefix(colon + 1);
    }
}

/// Runs the sandbox program on a trivial program; nothing when that worked, else why not.
std::optional<std::string> Probe(const fs::path& sandbox) {
    std::vector<std::string> arguments = ConfinedCommand({}, {"/bin/sh", "-c", ":"});
    arguments.front() = sandbox.string();
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("cannot make a pipe for its probe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    const SpawnAttributes attributes;
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, argv.front(), &actions, attributes.Get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        return sandbox.string() + " does not start: " + std::strerror(error);
    }

    // What the sandbox program says on failure, read until it ends or the probe runs out.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + PROBE_LIMIT;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{ends[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (said.size() < 4096) said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) return sandbox.string() + " did not end within its probe";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    const auto newline = said.find('\n');
    if (newline != std::string::npos) said.erase(newline);
    return sandbox.string() + " cannot make a sandbox on this host" +
           (said.empty() ? std::string() : " (" + said + ")");
}

/// The number of components of a path, to bind a folder before the folders inside it.
std::size_t Depth(const fs::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

SandboxView DeviceSandboxView(const fs::path& deviceRoot) {
    SandboxView view;
    std::error_code error;
    view.deviceRoot = fs::absolute(deviceRoot, error).lexically_normal();
    if (const auto drive = InsertedDriveOf(view.deviceRoot)) {
        if (fs::is_directory(*drive, error)) view.drive = drive->lexically_normal();
    }
    const auto driveFolder =
        fs::symlink_status(view.deviceRoot / std::string(layout::DRIVE_FOLDER), error);
    view.driveFolderFree = fs::is_directory(driveFolder) || !fs::exists(driveFolder);
    const fs::path state = view.deviceRoot / layout::STATE_FOLDER;
    if (fs::is_directory(fs::symlink_status(state, error))) {
        for (const char* name : WRITABLE_STATE_FILES) {
            const fs::path file = state / name;
            const int fd = ::open(file.c_str(),
                                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
            struct stat info {};
            if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
                view.writableState.push_back(file);
            }
            if (fd >= 0) ::close(fd);
        }
        for (const char* name : WRITABLE_STATE_FOLDERS) {
            const fs::path folder = state / name;
            ::mkdir(folder.c_str(), 0755);
            if (fs::is_directory(fs::symlink_status(folder, error))) {
                view.writableState.push_back(folder);
            }
        }
    }
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) view.programFolders.push_back(self.parent_path());
    return view;
}

std::vector<std::string> ConfinedCommand(const SandboxView& view,
                                         const std::vector<std::string>& command) {
    const auto program = FindSandboxProgram();
    std::vector<std::string> line{program ? program->string() : std::string(SANDBOX_PROGRAM)};
    const auto add = [&line](std::initializer_list<std::string_view> words) {
        for (const auto word : words) line.emplace_back(word);
    };
    // A process namespace of its own: the program sees and signals only its own processes, and
    // when the program ends, its namespace ends with everything it left running. The device
    // knows it by the sandbox process, which the host sees.
    add({"--unshare-user", "--disable-userns", "--unshare-pid", "--unshare-net", "--unshare-ipc",
         "--unshare-uts", "--unshare-cgroup-try", "--cap-drop", "ALL", "--die-with-parent",
         "--new-session", "--setenv", CONFINED_VARIABLE, "1"});
    std::error_code error;
    for (const auto folder : SYSTEM_FOLDERS) {
        add({"--ro-bind-try", folder, folder});
    }
    for (const auto folder : TOP_FOLDERS) {
        const fs::path path(folder);
        if (fs::is_symlink(fs::symlink_status(path, error))) {
            add({"--symlink", fs::read_symlink(path, error).string(), folder});
        } else if (fs::is_directory(path, error)) {
            add({"--ro-bind", folder, folder});
        }
    }
    add({"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});

    // The host's folders a program may see, each at its own path. A folder is bound before the
    // folders inside it, which would otherwise vanish under it (a drive inside the device
    // folder stays read-only, a device folder inside the drive stays writable).
    struct Binding {
        fs::path path;
        bool writable;
    };
    std::vector<Binding> bindings;
    if (!view.deviceRoot.empty()) bindings.push_back({view.deviceRoot, true});
    if (view.drive) bindings.push_back({*view.drive, false});
    for (const auto& folder : view.programFolders) bindings.push_back({folder, false});
    std::stable_sort(bindings.begin(), bindings.end(), [](const Binding& a, const Binding& b) {
        return Depth(a.path) < Depth(b.path);
    });
    for (const auto& binding : bindings) {
        // The source with its links resolved, so that a bound folder reached through a link
        // shows what the link leads to.
        const fs::path source = fs::weakly_canonical(binding.path, error);
        const std::string from = error ? binding.path.string() : source.string();
        add({binding.writable ? "--bind" : "--ro-bind", from, binding.path.string()});
    }
    if (!view.deviceRoot.empty()) {
        // The state folder is read-only but for what programs must write; each of those is a
        // mount of its own, which a program can neither remove nor replace by a link.
        const fs::path state = view.deviceRoot / layout::STATE_FOLDER;
        if (fs::is_directory(fs::symlink_status(state, error))) {
            add({"--ro-bind", state.string(), state.string()});
            for (const auto& entry : view.writableState) {
                add({"--bind", entry.string(), entry.string()});
            }
        }
        // The drive where the device expects it, read-only, and a mount that no program can
        // replace by a link of its own. With no drive in, "<root>/hdd" is a folder of the
        // device like any other.
        const std::string driveFolder =
            (view.deviceRoot / std::string(layout::DRIVE_FOLDER)).string();
        if (view.driveFolderFree && view.drive) {
            const fs::path source = fs::weakly_canonical(*view.drive, error);
            add({"--ro-bind", error ? view.drive->string() : source.string(), driveFolder});
        }
        add({"--chdir", view.deviceRoot.string()});
    }
    line.emplace_back("--");
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

std::optional<std::string> SandboxUnavailable() {
    const auto program = FindSandboxProgram();
    if (!program) {
        return "the sandbox program bwrap is not installed (Debian package bubblewrap)";
    }
    static std::mutex mutex;
    static std::map<fs::path, std::optional<std::string>> probed;
    const std::lock_guard lock(mutex);
    const auto known = probed.find(*program);
    if (known != probed.end()) return known->second;
    // The parent tried this program on this host a moment ago: a second probe would only make
    // a sandbox for nothing. Any other program, or none named, is tried here.
    const char* checked = std::getenv(SANDBOX_CHECKED_VARIABLE);
    if (checked != nullptr && fs::path(checked) == *program) return probed[*program] = std::nullopt;
    return probed[*program] = Probe(*program);
}

void PassOnSandboxVerdict() {
    const auto program = FindSandboxProgram();
    if (program && !SandboxUnavailable()) {
        ::setenv(SANDBOX_CHECKED_VARIABLE, program->c_str(), 1);
    } else {
        ::unsetenv(SANDBOX_CHECKED_VARIABLE);
    }
}

bool UnconfinedAllowed() {
    const char* value = std::getenv(UNCONFINED_VARIABLE);
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace upman::host
