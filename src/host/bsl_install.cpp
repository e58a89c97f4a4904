// Installing the simulated boot-strap-loader library into a device.
#include "host/bsl_install.h"

#include <stdexcept>

#include "formats/device_layout.h"

namespace upman::host {

namespace {

// Copies a library file into the device folder at the host path DeviceRoot resolves, with the
// helper turning a failed resolve into an exception that carries the error number.
std::filesystem::path ResolveOrThrow(const DeviceRoot& root, std::u16string_view devicePath) {
    platform::DWORD error = 0;
    const auto resolved = root.Resolve(devicePath, &error);
    if (!resolved) {
        throw std::runtime_error(
            "cannot place the boot-strap-loader library in the device (error " +
            std::to_string(error) + ")");
    }
    return resolved->hostPath;
}

}  // namespace

void InstallBootStrapLoader(const DeviceRoot& root, const std::filesystem::path& library) {
    // Checked before the folder is created, so a missing library leaves the device unchanged; a
    // directory at that path is refused as well.
    if (!std::filesystem::is_regular_file(library)) {
        throw std::runtime_error("boot-strap-loader library " + library.string() + " not found");
    }
    std::filesystem::create_directories(ResolveOrThrow(root, layout::APPLICATION_FOLDER));
    const auto target = ResolveOrThrow(root, u"\\Nand Flash\\msp430_bsl.dll");
    // Without overwrite_existing, copy_file would fail on a second install.
    std::filesystem::copy_file(library, target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace upman::host
