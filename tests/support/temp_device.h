// A simulated device in a fresh temporary folder, removed again at the end of the test.
#pragma once

#include <filesystem>
#include <memory>

#include "host/device_root.h"

namespace upman::test {

/// Makes a fresh, empty folder under the system's temporary folder and removes it again, read-only
/// entries included.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

/// An empty device root under the system's temporary folder. The settings file can be written
/// before the first call of Device(), which reads it.
class TempDeviceRoot {
  public:
    TempDeviceRoot() = default;
    TempDeviceRoot(const TempDeviceRoot&) = delete;
    TempDeviceRoot& operator=(const TempDeviceRoot&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return folder_.Path(); }
    /// "<root>/.device".
    [[nodiscard]] std::filesystem::path StateDir() const { return Path() / ".device"; }
    /// The device over the folder, made on first use.
    host::DeviceRoot& Device();

  private:
    TempFolder folder_;
    std::unique_ptr<host::DeviceRoot> device_;
};

}  // namespace upman::test
