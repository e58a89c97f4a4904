// upman-device: makes a simulated device and runs the update service on it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/device_root.h"
#include "host/notifications.h"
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

int Init(const fs::path& root, const std::optional<std::string>& screen) {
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
    // The device's own programs: the simulator's stand-ins, built beside this program.
    upman::host::InstallPackageInstaller(upman::host::DeviceRoot(root),
                                         upman::host::ProgramBesideThisOne("wceload"));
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

int Boot(const fs::path& root, const std::optional<double>& timeScale) {
    RequireDevice(root);
    // Reading the settings here reports a damaged settings file before anything starts.
    upman::host::DeviceRoot device(root);
    const fs::path service = ProgramDirectory() / "upman";
    if (::access(service.c_str(), X_OK) != 0) {
        throw UsageError("the service program " + service.string() + " is missing; build it first");
    }

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (text.starts_with("UPMAN_DEVICE_ROOT=") || (timeScale && text.starts_with("UPMAN_TIME_SCALE="))) {
            continue;
        }
        environment.emplace_back(text);
    }
    environment.push_back("UPMAN_DEVICE_ROOT=" + device.Path().string());
    if (timeScale) environment.push_back("UPMAN_TIME_SCALE=" + std::to_string(*timeScale));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::string program = service.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    std::cout << "[device] boot " << device.Path().string() << std::endl;
    if (const int failed = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data())) {
        throw UsageError("cannot start " + program + ": " + std::strerror(failed));
    }
    int status = 0;
    bool forwarded = false;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw UsageError(std::string("waitpid: ") + std::strerror(errno));
        if (stopRequested && !forwarded) {
            ::kill(pid, SIGTERM);
            forwarded = true;
        }
    }
    if (WIFEXITED(status)) {
        std::cout << "[device] service ended with code " << WEXITSTATUS(status) << std::endl;
        return forwarded ? 0 : WEXITSTATUS(status);
    }
    std::cout << "[device] service killed by signal " << WTERMSIG(status) << std::endl;
    return 1;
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
        if (*init) return Init(initRoot, screen);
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
