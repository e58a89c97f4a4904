// upman-device: makes a simulated device and runs the update service on it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/bsl_install.h"
#include "host/device_root.h"
#include "host/host_processes.h"
#include "host/kernel_objects.h"
#include "host/notifications.h"
#include "host/package_installer.h"
#include "host/power_cut.h"
#include "host/reboot.h"
#include "host/screen_files.h"
#include "host/version_block_writer.h"
#include "platform/text.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

/// Raised for anything the user can fix; main prints it as one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

fs::path StateFile(const fs::path& root) {
    return root / ".device" / "settings.ini";
}

void RequireDevice(const fs::path& root) {
    if (!fs::is_directory(root / ".device")) {
        throw UsageError(root.string() + " is not a simulated device (run 'upman-device init " +
                         root.string() + "' first)");
    }
}

std::pair<int, int> ParseScreen(const std::string& text) {
    int width = 0;
    int height = 0;
    char separator = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%d%c%d%c", &width, &separator, &height, &rest) != 3 ||
        (separator != 'x' && separator != 'X') || width < 64 || height < 64 || width > 8192 ||
        height > 8192) {
        throw UsageError("--screen wants WIDTHxHEIGHT between 64 and 8192, not '" + text + "'");
    }
    return {width, height};
}

std::array<upman::platform::WORD, 4> ParseVersion(const std::string& text) {
    std::array<upman::platform::WORD, 4> numbers{};
    unsigned parts[4] = {};
    char rest = 0;
    if (std::sscanf(text.c_str(), "%u,%u,%u,%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &rest) != 4) {
        throw UsageError("--console-version wants four numbers A,B,C,D, not '" + text + "'");
    }
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 0xFFFF) throw UsageError("--console-version numbers go up to 65535");
        numbers[i] = static_cast<upman::platform::WORD>(parts[i]);
    }
    return numbers;
}

/// The settings a device reads, and what each wants.
enum class Want { WHOLE_NUMBER, SCALE, SCREEN_SIDE };
struct KnownSetting {
    const char* key;
    Want want;
};
constexpr KnownSetting KNOWN_SETTINGS[] = {
    {"flash.sector_size", Want::WHOLE_NUMBER},
    {"flash.sectors_per_chunk", Want::WHOLE_NUMBER},
    {"flash.total_sectors", Want::WHOLE_NUMBER},
    {"flash.fail_geometry", Want::WHOLE_NUMBER},
    {"flash.fail_write", Want::WHOLE_NUMBER},
    {"msp430.port", Want::WHOLE_NUMBER},
    {"msp430.fail_code", Want::WHOLE_NUMBER},
    {"wceload.fail_code", Want::WHOLE_NUMBER},
    {"wceload.hang", Want::WHOLE_NUMBER},
    {"time.scale", Want::SCALE},
    {"screen.width", Want::SCREEN_SIDE},
    {"screen.height", Want::SCREEN_SIDE},
    {"power.cut_after_writes", Want::WHOLE_NUMBER},
};

std::string KnownSettingNames() {
    std::string names;
    for (const KnownSetting& known : KNOWN_SETTINGS) {
        if (!names.empty()) names += ", ";
        names += known.key;
    }
    return names;
}

/// Refuses a key the device does not read and a value it could not use.
void CheckSetting(const std::string& key, const std::string& value) {
    const KnownSetting* found = nullptr;
    for (const KnownSetting& known : KNOWN_SETTINGS) {
        if (key == known.key) found = &known;
    }
    if (found == nullptr) {
        throw UsageError("unknown setting '" + key + "'; the known ones are " +
                         KnownSettingNames());
    }
    std::size_t used = 0;
    try {
        if (found->want == Want::SCALE) {
            const double scale = std::stod(value, &used);
            if (used == value.size() && std::isfinite(scale) && scale >= 0) return;
        } else {
            const long long number = std::stoll(value, &used, 0);
            const bool inRange = found->want == Want::SCREEN_SIDE
                                     ? number >= 64 && number <= 8192
                                     : number >= 0 && number <= 0xFFFFFFFFLL;
            if (used == value.size() && inRange) return;
        }
    } catch (const std::logic_error&) {
    }
    throw UsageError(key + " wants " +
                     (found->want == Want::SCALE ? std::string("a number of 0 or more")
                      : found->want == Want::SCREEN_SIDE
                          ? std::string("a whole number from 64 to 8192")
                          : std::string("a whole number of 0 or more")) +
                     ", not '" + value + "'");
}

/// "KEY=VALUE" of `init --set`.
std::pair<std::string, std::string> SplitSetting(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) throw UsageError("--set wants KEY=VALUE, not '" + text + "'");
    std::pair<std::string, std::string> setting{text.substr(0, equals), text.substr(equals + 1)};
    CheckSetting(setting.first, setting.second);
    return setting;
}

/// Installs the console stand-in as "\Nand Flash\console.exe" with the given version resource,
/// carried in the program's ".upman_version" section (replaced with objcopy).
void InstallConsole(const upman::host::DeviceRoot& device, const std::string& version) {
    upman::host::VersionBlockContents contents;
    contents.fileVersion = ParseVersion(version);
    contents.strings = {{u"FileVersion", upman::platform::FromUtf8(version)}};
    const auto block = upman::host::BuildVersionBlock(contents);
    const fs::path target = device.Path() / "Nand Flash" / "console.exe";
    const fs::path blockFile = device.StateDir() / "console.version";
    fs::copy_file(upman::host::ProgramBesideThisOne("console"), target,
                  fs::copy_options::overwrite_existing);
    std::ofstream(blockFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(block.size()));
    std::string section = ".upman_version=" + blockFile.string();
    std::string targetText = target.string();
    const char* argv[] = {"objcopy",       "--remove-section", ".upman_version", "--add-section",
                          section.c_str(), targetText.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "objcopy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw UsageError("cannot give the console program its version (objcopy failed)");
    }
    fs::remove(blockFile);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

int Init(const fs::path& root, const std::optional<std::string>& screen,
         const std::string& consoleVersion, const std::vector<std::string>& extraSettings) {
    std::error_code error;
    std::vector<std::pair<std::string, std::string>> extra;
    for (const std::string& text : extraSettings) extra.push_back(SplitSetting(text));
    if (fs::exists(root / ".device")) {
        throw UsageError(root.string() + " is a device already; remove the folder to start anew");
    }
    if (fs::exists(root) && !fs::is_empty(root, error)) {
        throw UsageError(root.string() + " exists and is not empty; name a new folder");
    }
    const auto [width, height] =
        screen ? ParseScreen(*screen)
               : std::pair{upman::host::DeviceSettings::DEFAULT_SCREEN_WIDTH,
                           upman::host::DeviceSettings::DEFAULT_SCREEN_HEIGHT};
    for (const char* folder : {"Nand Flash", "Nand", "windows", ".device"}) {
        fs::create_directories(root / folder, error);
        if (error)
            throw UsageError("cannot create " + (root / folder).string() + ": " + error.message());
    }
    upman::host::DeviceSettings settings;
    settings.Set("screen.width", std::to_string(width));
    settings.Set("screen.height", std::to_string(height));
    for (auto& [key, value] : extra) settings.Set(key, value);
    settings.Save(StateFile(root));
    // The device's own programs and libraries: the simulator's stand-ins, built beside this
    // program.
    const upman::host::DeviceRoot device(root);
    upman::host::InstallPackageInstaller(device, upman::host::ProgramBesideThisOne("wceload"));
    upman::host::InstallBootStrapLoader(
        device, upman::host::ProgramBesideThisOne(upman::host::BOOT_STRAP_LOADER_BUILD_NAME));
    InstallConsole(device, consoleVersion);
    std::cout << "A new device is in " << fs::absolute(root).string() << " (screen " << width << "x"
              << height << ").\nStart it with: upman-device boot " << root.string() << "\n";
    return 0;
}

fs::path ProgramDirectory() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(".") : self.parent_path();
}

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
void StopDeviceProcesses(upman::platform::Processes& processes) {
    using namespace upman::platform;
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
void StartBootPrograms(const upman::host::DeviceRoot& device,
                       upman::platform::Processes& processes) {
    using namespace upman::platform;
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

fs::path SupervisorFile(const fs::path& root) {
    return root / ".device" / "supervisor.pid";
}

/// The process id of the device's running supervisor (`upman-device boot`), if one runs.
std::optional<pid_t> RunningSupervisor(const fs::path& root) {
    long pid = 0;
    if (!(std::ifstream(SupervisorFile(root)) >> pid) || pid <= 0) return std::nullopt;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
    // A process that took over the number of a supervisor that died is not the device.
    std::string name;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
    if (name != "upman-device") return std::nullopt;
    return static_cast<pid_t>(pid);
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

int Boot(const fs::path& root, const std::optional<double>& timeScale) {
    RequireDevice(root);
    // Reading the settings here reports a damaged settings file before anything starts.
    upman::host::DeviceRoot device(root);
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

    upman::host::HandleTable handles;
    upman::host::HostProcesses processes(device, handles);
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
    // An armed power cut counts the changes from the moment the device is switched on.
    upman::host::ResetPowerCount(device.StateDir());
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
        // After a power cut the device comes back by itself, as it does when power returns.
        if (upman::host::TakePowerCut(device.StateDir()) && !stopRequested) {
            Say("[device] power cut");
            continue;
        }
        const bool reboot =
            WIFEXITED(status) && WEXITSTATUS(status) == upman::host::REBOOT_EXIT_STATUS;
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

fs::path DriveLink(const fs::path& root) {
    return root / std::string(upman::host::DeviceRoot::DRIVE_FOLDER);
}

int Insert(const fs::path& root, const fs::path& drive) {
    RequireDevice(root);
    upman::host::DeviceRoot device(root);
    std::error_code error;
    if (!fs::is_directory(drive, error)) throw UsageError(drive.string() + " is not a folder");
    const fs::path link = DriveLink(device.Path());
    const auto status = fs::symlink_status(link, error);
    if (fs::is_symlink(status)) {
        throw UsageError("a drive is in already (" + fs::read_symlink(link, error).string() +
                         "); run 'upman-device remove " + root.string() + "' first");
    }
    if (fs::exists(status)) {
        throw UsageError(link.string() + " is a folder of the device, not a drive; move it away");
    }
    // The drive's files appear under \hdd\ through a link: nothing is copied, however large.
    fs::create_symlink(fs::canonical(drive), link, error);
    if (error) throw UsageError("cannot insert the drive: " + error.message());
    const int told = upman::host::DeliverDeviceNotification(device, true);
    std::cout << "[device] drive in: " << fs::canonical(drive).string() << " (" << told
              << (told == 1 ? " listener" : " listeners") << ")\n";
    return 0;
}

int Remove(const fs::path& root) {
    RequireDevice(root);
    upman::host::DeviceRoot device(root);
    std::error_code error;
    const fs::path link = DriveLink(device.Path());
    if (!fs::is_symlink(fs::symlink_status(link, error))) {
        throw UsageError("no drive is in " + root.string());
    }
    fs::remove(link, error);
    if (error) throw UsageError("cannot remove the drive: " + error.message());
    const int told = upman::host::DeliverDeviceNotification(device, false);
    std::cout << "[device] drive out (" << told << (told == 1 ? " listener" : " listeners")
              << ")\n";
    return 0;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// The last `count` lines of a file, without their line ends; only its tail is read.
std::vector<std::string> LastLines(const fs::path& file, std::size_t count) {
    constexpr std::streamoff TAIL_BYTES = 64 * 1024;
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > TAIL_BYTES ? size - TAIL_BYTES : 0;
    in.seekg(from);
    std::string line;
    if (from > 0) std::getline(in, line);  // a line cut by the tail's start
    std::deque<std::string> lines;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (lines.size() > count) lines.pop_front();
    }
    return {lines.begin(), lines.end()};
}

int Status(const fs::path& root, bool json) {
    RequireDevice(root);
    const fs::path state = root / ".device";
    const auto supervisor = RunningSupervisor(root);
    long boots = 0;
    std::ifstream(state / "boots") >> boots;
    std::string screen = ReadWhole(state / "screen.json");
    while (!screen.empty() && (screen.back() == '\n' || screen.back() == ' ')) screen.pop_back();
    const auto newest = upman::host::FrameArchive(state / "frames").Newest();
    const bool haveFrame = newest && fs::exists(*newest);
    const std::vector<std::string> debug = LastLines(state / "debug.log", 10);
    if (json) {
        std::cout << "{\n  \"device\": " << JsonString(fs::absolute(root).string())
                  << ",\n  \"running\": " << (supervisor ? "true" : "false")
                  << ",\n  \"supervisorPid\": "
                  << (supervisor ? std::to_string(*supervisor) : std::string("null"))
                  << ",\n  \"boots\": " << boots
                  << ",\n  \"screen\": " << (screen.empty() ? std::string("null") : screen)
                  << ",\n  \"newestFrame\": "
                  << (haveFrame ? JsonString(newest->string()) : std::string("null"))
                  << ",\n  \"debug\": [";
        for (std::size_t i = 0; i < debug.size(); ++i) {
            std::cout << (i == 0 ? "\n    " : ",\n    ") << JsonString(debug[i]);
        }
        std::cout << (debug.empty() ? "]" : "\n  ]") << "\n}\n";
        return 0;
    }
    std::cout << "device:       " << fs::absolute(root).string() << "\n"
              << "running:      "
              << (supervisor ? "yes (upman-device boot, pid " + std::to_string(*supervisor) + ")"
                             : std::string("no"))
              << "\n"
              << "boots:        " << boots << "\n"
              << "newest frame: " << (haveFrame ? newest->string() : std::string("none")) << "\n"
              << "screen:" << (screen.empty() ? " nothing drawn yet\n" : "\n");
    // screen.json holds one key per line.
    std::istringstream keys(screen);
    for (std::string line; std::getline(keys, line);) {
        if (line == "{" || line == "}") continue;
        if (!line.empty() && line.back() == ',') line.pop_back();
        std::cout << "  " << line.substr(line.find_first_not_of(' ')) << "\n";
    }
    std::cout << "last debug lines:" << (debug.empty() ? " none\n" : "\n");
    for (const std::string& line : debug) std::cout << "  " << line << "\n";
    return 0;
}

int Set(const fs::path& root, const std::string& key, const std::string& value) {
    RequireDevice(root);
    CheckSetting(key, value);
    auto settings = upman::host::DeviceSettings::Load(StateFile(root));
    settings.Set(key, value);
    settings.Save(StateFile(root));
    std::cout << key << " = " << value << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"upman-device: a simulated console for trying update drives"};
    app.require_subcommand(1);

    std::string initRoot;
    std::optional<std::string> screen;
    auto* init = app.add_subcommand("init", "Lay out a fresh device in a new folder");
    init->add_option("ROOT", initRoot, "folder of the new device")->required();
    init->add_option("--screen", screen, "screen size WIDTHxHEIGHT (default 800x480)");
    std::string consoleVersion = "1,0,0,0";
    init->add_option("--console-version", consoleVersion,
                     "version A,B,C,D of the installed console application (default 1,0,0,0)");
    std::vector<std::string> initSettings;
    init->add_option("--set", initSettings,
                     "a setting KEY=VALUE of the new device, as 'set' writes it (repeatable)");

    std::string bootRoot;
    std::optional<double> timeScale;
    auto* boot = app.add_subcommand("boot", "Run the update service on a device until Ctrl-C");
    boot->add_option("ROOT", bootRoot, "folder of the device")->required();
    boot->add_option("--time-scale", timeScale,
                     "factor for every wait of the service (0.01: a hundred times faster)")
        ->check(CLI::NonNegativeNumber);

    std::string insertRoot;
    std::string insertDrive;
    auto* insert = app.add_subcommand(
        "insert", "Insert a USB drive: a folder whose files appear under \\hdd\\");
    insert->add_option("ROOT", insertRoot, "folder of the device")->required();
    insert->add_option("DRIVE_FOLDER", insertDrive, "folder that stands for the drive")->required();

    std::string removeRoot;
    auto* remove = app.add_subcommand("remove", "Pull the USB drive out");
    remove->add_option("ROOT", removeRoot, "folder of the device")->required();

    std::string statusRoot;
    bool statusJson = false;
    auto* status = app.add_subcommand(
        "status",
        "Whether the device runs, its boots, what its screen shows, its newest frame "
        "and last debug lines");
    status->add_option("ROOT", statusRoot, "folder of the device")->required();
    status->add_flag("--json", statusJson, "one JSON object");

    std::string setRoot;
    std::string setKey;
    std::string setValue;
    auto* set = app.add_subcommand("set", "Write a setting of the device (read at each use)");
    set->add_option("ROOT", setRoot, "folder of the device")->required();
    set->add_option("KEY", setKey, "one of the settings below")->required();
    set->add_option("VALUE", setValue, "its value")->required();

    app.footer(R"(Settings (KEY of 'set' and 'init --set', lines of ROOT/.device/settings.ini):
  screen.width, screen.height  the screen size (64 to 8192; default 800x480)
  time.scale                   factor for every wait of the service (boot --time-scale wins)
  flash.sector_size            bytes per flash sector (default 512)
  flash.sectors_per_chunk      sectors per chunk (default 256)
  flash.total_sectors          sectors of each flash area; a write past them fails
  flash.fail_geometry          a system error code the geometry request fails with (0: none)
  flash.fail_write             the nth area write of an open device fails (0: none)
  msp430.port                  the port the controller is on (default 1)
  msp430.fail_code             a code the controller library's update returns at once (0: none)
  wceload.fail_code            the installer ends at once with this exit code (0: none)
  wceload.hang                 1: the installer never ends (until the device stops it)
  power.cut_after_writes       N: every device process is killed just before the Nth change
                               to the files or the flash since boot; the device then boots
                               again and the setting goes back to 0 (0: off)

Files of a device (ROOT/.device/): screen.png and screen.json (the screen now), frames/NNNN.png
(every screen written, the last 500 kept), debug.log (the service's debug output), boots,
supervisor.pid (while 'boot' runs), flash/areaN.bin, msp430/memory.bin.

'boot' prints the device's own events as "[device] ..." lines and the service's debug output
(and what the programs it starts write to standard error) as "debug: ..." lines, on standard
output. Ctrl-C stops every device process.

Exit codes: 0 done, 1 failed, 2 wrong arguments, not a device, or a device that runs already.
)");

    try {
        app.parse(argc, argv);
        if (*status) return Status(statusRoot, statusJson);
        if (*set) return Set(setRoot, setKey, setValue);
        if (*insert) return Insert(insertRoot, insertDrive);
        if (*remove) return Remove(removeRoot);
        if (*init) return Init(initRoot, screen, consoleVersion, initSettings);
        if (*boot) return Boot(bootRoot, timeScale);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    } catch (const UsageError& error) {
        std::cerr << "upman-device: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "upman-device: " << error.what() << "\n";
        return 1;
    }
    return 2;
}
