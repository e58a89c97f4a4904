// Making and removing the temporary device folder.
#include "support/temp_device.h"

#include <random>
#include <stdexcept>
#include <string>

namespace upman::test {

TempDeviceRoot::TempDeviceRoot() {
    // A random name, taken only if it is new: create_directory fails on an existing folder.
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("upman-device-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no fresh temporary folder under " + base.string());
}

TempDeviceRoot::~TempDeviceRoot() {
    device_.reset();
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

host::DeviceRoot& TempDeviceRoot::Device() {
    if (!device_) device_ = std::make_unique<host::DeviceRoot>(path_);
    return *device_;
}

}  // namespace upman::test
