// upman-device: makes a simulated device and runs the update service on it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/bsl_install.h"
#include "host/device_root.h"
#include "host/host_processes.h"
#include "host/kernel_objects.h"
#include "host/notifications.h"
#include "host/reboot.h"
#include "host/version_block_writer.h"
#include "platform/text.h"
#include "host/package_installer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

/// Raised for anything the user can fix; main prints it as one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

fs::path StateFile(const fs::path& root) { return root / ".device" / "settings.ini"; }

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
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    std::string section = ".upman_version=" + blockFile.string();
    std::string targetText = target.string();
    const char* argv[] = {"objcopy", "--remove-section", ".upman_version", "--add-section",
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
         const std::string& consoleVersion) {
    std::error_code error;
    if (fs::exists(root / ".device")) {
        throw UsageError(root.string() + " is a device already; remove the folder to start anew");
    }
    if (fs::exists(root) && !fs::is_empty(root, error)) {
        throw UsageError(root.string() + " exists and is not empty; name a new folder");
    }
    const auto [width, height] = screen ? ParseScreen(*screen)
                                        : std::pair{upman::host::DeviceSettings::DEFAULT_SCREEN_WIDTH,
                                                    upman::host::DeviceSettings::DEFAULT_SCREEN_HEIGHT};
    for (const char* folder : {"Nand Flash", "Nand", "windows", ".device"}) {
        fs::create_directories(root / folder, error);
        if (error) throw UsageError("cannot create " + (root / folder).string() + ": " + error.message());
    }
    upman::host::DeviceSettings settings;
    settings.Set("screen.width", std::to_string(width));
    settings.Set("screen.height", std::to_string(height));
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

void OnStopSignal(int) { stopRequested = 1; }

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
        std::cout << "[device] no console application in \\Nand Flash" << std::endl;
        return;
    }
    PROCESS_INFORMATION started;
    if (!processes.CreateProcessW(u"\\Nand Flash\\console.exe", nullptr, 0, &started)) {
        std::cout << "[device] the console application does not start (error " << GetLastError()
                  << ")" << std::endl;
        return;
    }
    processes.CloseHandle(started.hThread);
    processes.CloseHandle(started.hProcess);
}

int Boot(const fs::path& root, const std::optional<double>& timeScale) {
    RequireDevice(root);
    // Reading the settings here reports a damaged settings file before anything starts.
    upman::host::DeviceRoot device(root);
    const fs::path service = ProgramDirectory() / "upman";
    if (::access(service.c_str(), X_OK) != 0) {
        throw UsageError("the service program " + service.string() + " is missing; build it first");
    }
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
    std::string program = service.string();
    char* argv[] = {program.data(), nullptr};
    for (long boots = 1;; ++boots) {
        std::ofstream(device.StateDir() / "boots") << boots << "\n";
        std::cout << "[device] boot " << boots << ": " << device.Path().string() << std::endl;
        StartBootPrograms(device, processes);
        pid_t pid = 0;
        if (const int failed = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ)) {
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
        const bool reboot = WIFEXITED(status) && WEXITSTATUS(status) == upman::host::REBOOT_EXIT_STATUS;
        if (reboot && !stopRequested) {
            std::cout << "[device] reboot" << std::endl;
            continue;
        }
        if (WIFEXITED(status)) {
            std::cout << "[device] off (the service ended with code " << WEXITSTATUS(status) << ")"
                      << std::endl;
            return forwarded || reboot ? 0 : WEXITSTATUS(status);
        }
        std::cout << "[device] off (the service was killed by signal " << WTERMSIG(status) << ")"
                  << std::endl;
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

    std::string bootRoot;
    std::optional<double> timeScale;
    auto* boot = app.add_subcommand("boot", "Run the update service on a device until Ctrl-C");
    boot->add_option("ROOT", bootRoot, "folder of the device")->required();
    boot->add_option("--time-scale", timeScale,
                     "factor for every wait of the service (0.01: a hundred times faster)")
        ->check(CLI::NonNegativeNumber);

    std::string insertRoot;
    std::string insertDrive;
    auto* insert = app.add_subcommand("insert", "Insert a USB drive: a folder whose files appear under \\hdd\\");
    insert->add_option("ROOT", insertRoot, "folder of the device")->required();
    insert->add_option("DRIVE_FOLDER", insertDrive, "folder that stands for the drive")->required();

    std::string removeRoot;
    auto* remove = app.add_subcommand("remove", "Pull the USB drive out");
    remove->add_option("ROOT", removeRoot, "folder of the device")->required();

    try {
        app.parse(argc, argv);
        if (*insert) return Insert(insertRoot, insertDrive);
        if (*remove) return Remove(removeRoot);
        if (*init) return Init(initRoot, screen, consoleVersion);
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
