// The update service process on a simulated device. The device is the folder that
// UPMAN_DEVICE_ROOT names; like the device's service, the program takes no options.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "core/update_service.h"
#include "host/host_platform.h"
#include "host/package_installer.h"
#include "host/power_cut.h"

int main() {
    const char* root = std::getenv("UPMAN_DEVICE_ROOT");
    if (root == nullptr || *root == '\0') {
        std::cerr << "upman: UPMAN_DEVICE_ROOT must name the simulated device's folder\n";
        return 2;
    }
    try {
        upman::host::HostPlatform device(root);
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
