// upman-device: makes a simulated device and runs the update service on it. Each subcommand
// lives in a file of its own (device_*.cpp); this one reads the command line.
#include <CLI/CLI.hpp>
#include <iostream>

#include "host/device_settings.h"
#include "sim/device_command.h"

using upman::sim::UsageError;

int main(int argc, char** argv) {
    CLI::App app{"upman-device: a simulated console for trying update drives"};
    app.require_subcommand(1);

    upman::sim::InitOptions initOptions;
    auto* init = app.add_subcommand("init", "Lay out a fresh device in a new folder");
    init->add_option("ROOT", initOptions.root, "folder of the new device")->required();
    init->add_option("--screen", initOptions.screen, "screen size WIDTHxHEIGHT (default 800x480)");
    init->add_option("--console-version", initOptions.consoleVersion,
                     "version A,B,C,D of the installed console application (default 1,0,0,0)");
    init->add_option("--set", initOptions.settings,
                     "a setting KEY=VALUE of the new device, as 'set' writes it (repeatable)");

    upman::sim::BootOptions bootOptions;
    auto* boot = app.add_subcommand("boot", "Run the update service on a device until Ctrl-C");
    boot->add_option("ROOT", bootOptions.root, "folder of the device")->required();
    boot->add_option("--time-scale", bootOptions.timeScale,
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

    app.footer("Settings (KEY of 'set' and 'init --set', lines of ROOT/.device/settings.ini):\n" +
               upman::host::DeviceSettingsHelp() + R"(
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
        if (*status) return upman::sim::Status(statusRoot, statusJson);
        if (*set) return upman::sim::Set(setRoot, setKey, setValue);
        if (*insert) return upman::sim::Insert(insertRoot, insertDrive);
        if (*remove) return upman::sim::Remove(removeRoot);
        if (*init) return upman::sim::Init(initOptions);
        if (*boot) return upman::sim::Boot(bootOptions);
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
