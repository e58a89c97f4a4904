// The entry point of libupman_view.so, the page server upman-device loads for `view` and
// `boot --view`.
#include <iostream>

#include "sim/device_command.h"

extern "C" __attribute__((visibility("default"))) int upman_device_view(
    const upman::sim::ViewOptions* options) {
    // What the module throws is caught here: its own UsageError is another type than the
    // program's.
    try {
        return upman::sim::View(*options);
    } catch (const upman::sim::UsageError& error) {
        std::cerr << "upman-device: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "upman-device: " << error.what() << "\n";
        return 1;
    }
}
