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

/// The folder in "<root>/.device/install/" where the installer process pid unpacks a package
/// (the one place of the state folder a confined installer can write).
std::filesystem::path InstallerStage(const DeviceRoot& root, int pid);

/// Removes the unpacking folders of installers that no longer run: what a power loss or a
/// killed installer left. The installer does it when it starts, the service when the device
/// boots.
void RemoveLeftInstallerStages(const DeviceRoot& root);

}  // namespace upman::host
