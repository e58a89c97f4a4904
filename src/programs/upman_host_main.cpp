// The update service process on a simulated device. The device is the folder that
// UPMAN_DEVICE_ROOT names; like the device's service, the program ignores its command line. It is
// meant to be started by `upman-device boot`, which sets that variable, reboots and stops the
// device; `upman-device --help` tells more.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include "core/service_entry.h"
#include "formats/device_layout.h"
#include "host/host_platform.h"
#include "host/package_installer.h"
#include "host/power_cut.h"

namespace {

constexpr char HINT[] =
    "; make a device with 'upman-device init ROOT' and start it with "
    "'upman-device boot ROOT' ('upman-device --help' tells more)";

}  // namespace

// The device starts its service with whatever command line; the service takes nothing from it,
// so any command line, "--help" included, behaves as none.
int main() {
    const char* root = std::getenv(upman::layout::DEVICE_ROOT_VARIABLE);
    if (root == nullptr || *root == '\0') {
        std::cerr << "upman: UPMAN_DEVICE_ROOT must name the simulated device's folder" << HINT
                  << "\n";
        return 2;
    }
    // Only a folder made by `upman-device init` is a device: the service must not turn any
    // folder it is pointed at into one.
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::path(root) / upman::layout::STATE_FOLDER, error)) {
        std::cerr << "upman: " << root << " is not a simulated device" << HINT << "\n";
        return 2;
    }
    try {
        upman::host::HostPlatform device(root);
        // A stop signal that comes as soon as the service is on record must find it listening:
        // signals are turned into WM_QUIT before the record is written.
        device.Messages().QuitOnTerminationSignals();
        device.PrepareScreensForDrives();
        upman::host::NoteServiceProcess(device.Device().StateDir());
        // What an installer that lost power was unpacking is of no use any more.
        upman::host::RemoveLeftInstallerStages(device.Device());
        return upman::StartUpdateService(device.Get(), upman::platform::HINSTANCE{1});
    } catch (const std::exception& error) {
        std::cerr << "upman: " << error.what() << "\n";
        return 2;
    }
}
