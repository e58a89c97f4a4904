// Puts the simulated controller's boot-strap-loader library where the service loads it from.
#pragma once

#include <filesystem>

#include "host/device_root.h"

namespace upman::host {

/// The file name the build gives the library.
constexpr char BOOT_STRAP_LOADER_BUILD_NAME[] = "libmsp430_bsl.so";

/// Copies library to the device's "\Nand Flash\msp430_bsl.dll", creating the folder and
/// replacing an older copy. Throws std::runtime_error naming what failed.
void InstallBootStrapLoader(const DeviceRoot& root, const std::filesystem::path& library);

}  // namespace upman::host
