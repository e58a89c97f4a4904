// The console application stand-in "\Nand Flash\console.exe": shows the window
// "VLT_GUI_CONSOLE" that the update service looks for at start-up, until it is stopped. Its
// version resource is the one `upman-device init --console-version` gives it.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "formats/device_layout.h"
#include "host/device_root.h"
#include "host/window_registry.h"

int main() {
    const char* root = std::getenv(upman::layout::DEVICE_ROOT_VARIABLE);
    if (root == nullptr || *root == '\0') {
        std::cerr << "console: UPMAN_DEVICE_ROOT must name the device's folder\n";
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        const upman::host::DeviceRoot device(root);
        const upman::host::PublishedWindow window(device, u"VLT_GUI_CONSOLE_CLASS",
                                                  u"VLT_GUI_CONSOLE");
        int received = 0;
        ::sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "console: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
