// A simulated device in a fresh temporary folder, removed again at the end of the test.
#pragma once

#include <filesystem>
#include <memory>

#include "host/device_root.h"

namespace upman::test {

/// An empty device root under the system's temporary folder. The settings file can be written
/// before the first call of Device(), which reads it.
class TempDeviceRoot {
  public:
    TempDeviceRoot();
    ~TempDeviceRoot();
    TempDeviceRoot(const TempDeviceRoot&) = delete;
    TempDeviceRoot& operator=(const TempDeviceRoot&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
    /// "<root>/.device".
    [[nodiscard]] std::filesystem::path StateDir() const { return path_ / ".device"; }
    /// The device over the folder, made on first use.
    host::DeviceRoot& Device();

  private:
    std::filesystem::path path_;
    std::unique_ptr<host::DeviceRoot> device_;
};

}  // namespace upman::test
