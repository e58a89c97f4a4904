// The update service process on a simulated device. The device is the folder that
// UPMAN_DEVICE_ROOT names; like the device's service, the program takes no options. It is meant
// to be started by `upman-device boot`, which sets that variable, reboots and stops the device.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "core/update_service.h"
#include "host/host_platform.h"
#include "host/package_installer.h"
#include "host/power_cut.h"

namespace {

constexpr char HELP[] =
    "upman: the update service of a simulated console. Start it through 'upman-device boot "
    "ROOT',\n"
    "which runs it on the device in folder ROOT (made by 'upman-device init ROOT'), reboots "
    "and\n"
    "stops it. Run by hand, it wants UPMAN_DEVICE_ROOT to name such a folder and takes no\n"
    "options; 'upman-device --help' tells more.\n";

constexpr char HINT[] =
    "; make a device with 'upman-device init ROOT' and start it with "
    "'upman-device boot ROOT'";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string_view option = argv[1];
        if (option == "--help" || option == "-h" || option == "help") {
            std::cout << HELP;
            return 0;
        }
        std::cerr << "upman: takes no arguments, not '" << option << "'" << HINT << "\n";
        return 2;
    }
    const char* root = std::getenv("UPMAN_DEVICE_ROOT");
    if (root == nullptr || *root == '\0') {
        std::cerr << "upman: UPMAN_DEVICE_ROOT must name the simulated device's folder" << HINT
                  << "\n";
        return 2;
    }
    // Only a folder made by `upman-device init` is a device: the service must not turn any
    // folder it is pointed at into one.
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::path(root) / ".device", error)) {
        std::cerr << "upman: " << root << " is not a simulated device" << HINT << "\n";
        return 2;
    }
    try {
        upman::host::HostPlatform device(root);
        device.PrepareScreensForDrives();
        upman::host::NoteServiceProcess(device.Device().StateDir());
        // What an installer that lost power was unpacking is of no use any more.
        upman::host::RemoveLeftInstallerStages(device.Device());
        device.Messages().QuitOnTerminationSignals();
        return upman::StartUpdateService(device.Get(), upman::platform::HINSTANCE{1});
    } catch (const std::exception& error) {
        std::cerr << "upman: " << error.what() << "\n";
        return 2;
    }
}
