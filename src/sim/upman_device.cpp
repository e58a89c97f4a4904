// upman-device: makes a simulated device and runs the update service on it. Each subcommand
// lives in a file of its own (device_*.cpp); this one reads the command line.
#include <dlfcn.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "formats/device_settings.h"
#include "host/state_file.h"
#include "sim/device_command.h"

using upman::sim::UsageError;

namespace {

constexpr char VERSION[] = "upman-device 0.1.0";

/// "--time-scale": a finite number greater than 0, as the time.scale setting.
double ParseTimeScale(const std::string& text) {
    if (!upman::formats::IsValidSettingValue(upman::formats::setting::TIME_SCALE, text)) {
        throw UsageError(
            "--time-scale wants " +
            std::string(upman::formats::SettingKindWants(upman::formats::SettingKind::SCALE)) +
            " (0.01: a hundred times faster), not '" + text + "'");
    }
    return upman::formats::ParseScaleSetting(upman::formats::setting::TIME_SCALE, text);
}

/// "--port": a whole number from 0 (any free port) to 65535.
int ParsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) > 65535) {
        throw UsageError("--port wants a whole number from 0 (any free port) to 65535, not '" +
                         text + "'");
    }
    return std::stoi(text);
}

/// `view` and `boot --view`: View in the page server's module beside this program.
int RunView(const upman::sim::ViewOptions& options) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path module =
        (error ? std::filesystem::path(".") : self.parent_path()) / upman::sim::VIEW_MODULE;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error("cannot load the page server " + module.string() + ": " +
                                 ::dlerror());
    }
    const auto entry =
        reinterpret_cast<upman::sim::ViewEntry>(::dlsym(handle, upman::sim::VIEW_ENTRY));
    if (entry == nullptr) {
        throw std::runtime_error("the page server " + module.string() + " has no entry point " +
                                 upman::sim::VIEW_ENTRY);
    }
    // The module stays loaded until the program ends: the server's threads are its code.
    return entry(&options);
}

/// The first word that is not an option names the subcommand; CLI11 would call an unknown one
/// "not expected" or ask for a subcommand, so it is named here.
void RequireKnownSubcommand(const CLI::App& app, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return;
    const std::string word = argv[1];
    std::string names;
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_name() == word) return;
        names += (names.empty() ? "" : ", ") + command->get_name();
    }
    throw UsageError("unknown subcommand '" + word + "'; the subcommands are " + names +
                     " (upman-device --help tells more)");
}

/// A CLI11 error as one line: its text without CLI11's hint to run --help.
std::string OneLine(const CLI::ParseError& error) {
    std::string text = error.what();
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

/// The stop signals, blocked before anything else runs and read by `boot` and `view` from a
/// signal descriptor or a waiting thread: one that comes while the program still reads its
/// command line, loads the page server or opens the device stays pending until they look.
class EarlyStopSignals {
  public:
    EarlyStopSignals() {
        sigemptyset(&stops_);
        sigaddset(&stops_, SIGINT);
        sigaddset(&stops_, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &stops_, &previous_);
    }

    /// For `boot` and `view`, which take the stop signals themselves. A script starts its
    /// background jobs with SIGINT ignored, and an ignored signal may be dropped even while it is
    /// blocked; with the default action it stays pending.
    void KeepForTheDevice() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }

    /// For every other command: the signals as the program got them, ignored ones included.
    void Release() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t stops_{};
    sigset_t previous_{};
};

}  // namespace

int main(int argc, char** argv) {
    // The very first thing: what still comes before it is the loader and the initialisers of the
    // libraries and of this program's statics. A SIGINT that arrives then is lost when the
    // program was started with it ignored (a script's background job); one with the default
    // action ends the program before it has started anything.
    EarlyStopSignals stopSignals;
    // Named here: `help` takes its text before parsing, when CLI11 has not named it yet.
    CLI::App app{"upman-device: a simulated console for trying update drives", "upman-device"};
    app.require_subcommand(1);
    app.set_version_flag("--version", VERSION, "print the version and end");
    auto* help = app.add_subcommand("help", "Print this help (as --help does)");

    upman::sim::InitOptions initOptions;
    auto* init = app.add_subcommand("init", "Lay out a fresh device in a new folder");
    init->add_option("ROOT", initOptions.root, "folder of the new device")->required();
    init->add_option("--screen", initOptions.screen, "screen size WIDTHxHEIGHT (default 800x480)");
    init->add_option("--console-version", initOptions.consoleVersion,
                     "version A,B,C,D of the installed console application (default 1,0,0,0)");
    init->add_option("--set", initOptions.settings,
                     "a setting KEY=VALUE of the new device, as 'set' writes it (repeatable)");
    init->add_option("--trust", initOptions.trust,
                     "a certificate (PEM or DER) the console trusts for signed drives; with any, "
                     "it requires them (repeatable)");

    upman::sim::BootOptions bootOptions;
    std::optional<std::string> timeScale;
    auto* boot = app.add_subcommand(
        "boot",
        "Run the update service on a device until Ctrl-C or kill -TERM (one 'boot' per device)");
    boot->add_option("ROOT", bootOptions.root, "folder of the device")->required();
    boot->add_option("--time-scale", timeScale,
                     "factor for every wait of the service, greater than 0 (0.01: a hundred "
                     "times faster)");
    boot->add_flag("--unconfined", bootOptions.unconfined,
                   "run the device's programs (the service, the installer, a drive's programs) "
                   "outside their sandbox, with the user's rights (UPMAN_UNCONFINED=1); only for "
                   "drives you trust");
    bool bootView = false;
    boot->add_flag("--view", bootView,
                   "serve the device's page as 'view' does and boot the device beside it; the "
                   "page's address is the first line printed");

    upman::sim::ViewOptions viewOptions;
    std::optional<std::string> viewTimeScale;
    auto* view = app.add_subcommand(
        "view",
        "Serve a page that shows the device live (screen, state, debug log, earlier frames) "
        "and drives it (insert, remove, on, off, power cut, drive check), until Ctrl-C");
    view->add_option("ROOT", viewOptions.boot.root, "folder of the device")->required();
    std::optional<std::string> viewPort;
    view->add_option("--port", viewPort, "port to listen on (default 0: any free port)");
    view->add_option("--bind", viewOptions.bind,
                     "address to listen on (default 127.0.0.1: this computer only)");
    view->add_option("--time-scale", viewTimeScale,
                     "the time scale of the boots the page starts, as boot's --time-scale");
    view->add_flag("--unconfined", viewOptions.boot.unconfined,
                   "the boots the page starts run the device's programs unconfined, as boot's "
                   "--unconfined");
    view->footer(R"(
Prints the page's address, http://127.0.0.1:PORT/?token=..., as its first line. The token is
new at each start; every request must carry it, and the server answers only requests that name
it as 127.0.0.1:PORT, localhost:PORT or the --bind address. "Switch on" starts 'upman-device boot'
as a child; when the view ends it switches off a device it switched on.
)");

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
    set->footer("Settings:\n" + upman::formats::DeviceSettingsHelp());

    app.footer("Settings (KEY of 'set' and 'init --set', lines of ROOT/.device/settings.ini):\n" +
               upman::formats::DeviceSettingsHelp() + R"(
Files of a device (ROOT/.device/): screen.png and screen.json (the screen now), frames/NNNN.png
(every screen written, the last 500 kept), debug.log (the service's debug output), boots (counted
on across runs of 'boot'), power (on, rebooting or off), halted (while the service has halted on
a failed step), supervisor.pid and supervisor.lock (held while 'boot' runs), flash/areaN.bin,
msp430/memory.bin.

'boot' prints the device's own events as "[device] ..." lines and the service's debug output
(and what the programs it starts write to standard error) as "debug: ..." lines, on standard
output. A device has one 'boot' at a time: a second one is refused with the first one's pid.
Ctrl-C or kill -TERM switches the device off within two seconds and stops every device process.

'status' tells whether the device is running, rebooting, off, or halted on an error (the service
showed an error text and ignores drives until the device is switched off and on).

Exit codes: 0 done, 1 failed, 2 wrong arguments, not a device, or a device that runs already.
)");

    // Taken before parsing: once `help` is parsed, CLI11 gives the help of that subcommand.
    const std::string mainHelp = app.help();
    try {
        RequireKnownSubcommand(app, argc, argv);
        app.parse(argc, argv);
        if (*help) {
            std::cout << mainHelp;
            return 0;
        }
        if (*boot || *view) {
            stopSignals.KeepForTheDevice();
        } else {
            stopSignals.Release();
        }
        if (timeScale) bootOptions.timeScale = ParseTimeScale(*timeScale);
        if (viewTimeScale) viewOptions.boot.timeScale = ParseTimeScale(*viewTimeScale);
        if (viewPort) viewOptions.port = ParsePort(*viewPort);
        if (*status) return upman::sim::Status(statusRoot, statusJson);
        if (*set) return upman::sim::Set(setRoot, setKey, setValue);
        if (*insert) return upman::sim::Insert(insertRoot, insertDrive);
        if (*remove) return upman::sim::Remove(removeRoot);
        if (*init) return upman::sim::Init(initOptions);
        if (*view) return RunView(viewOptions);
        if (*boot && bootView) {
            upman::sim::ViewOptions options;
            options.boot = bootOptions;
            options.bootNow = true;
            return RunView(options);
        }
        if (*boot) return upman::sim::Boot(bootOptions);
    } catch (const CLI::ParseError& error) {
        // --help and --version print on standard output and end well.
        if (error.get_exit_code() == 0) return app.exit(error);
        std::cerr << "upman-device: " << OneLine(error) << " (--help tells more)\n";
        return 2;
    } catch (const UsageError& error) {
        std::cerr << "upman-device: " << error.what() << "\n";
        return 2;
    } catch (const upman::host::UnsafeStateFile& error) {
        std::cerr << "upman-device: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "upman-device: " << error.what() << "\n";
        return 1;
    }
    return 2;
}
