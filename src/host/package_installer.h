// Putting the simulator's cabinet installer on a device, where the service expects the
// device's own: "\windows\wceload.exe".
#pragma once

#include <filesystem>
#include <string_view>

#include "host/device_root.h"

namespace upman::host {

/// A program built beside the running one (the simulator's programs share one folder).
std::filesystem::path ProgramBesideThisOne(std::string_view name);

/// Copies program to "\windows\wceload.exe" of the device, executable, creating "\windows"
/// when missing and replacing an older copy. Throws std::runtime_error naming what failed.
void InstallPackageInstaller(const DeviceRoot& root, const std::filesystem::path& program);

}  // namespace upman::host
