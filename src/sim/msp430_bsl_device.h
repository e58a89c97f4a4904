// What the boot-strap-loader library needs of the device it runs on. The library's own work
// (msp430_bsl.cpp) is the same on every build; each build finds the device and reads its files
// in a source of its own: msp430_bsl_host.cpp on the simulated device, msp430_bsl_win32.cpp on
// Windows.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/device_settings.h"

namespace upman::sim {

/// The device the library runs in, named by UPMAN_DEVICE_ROOT.
class BslDevice {
  public:
    virtual ~BslDevice() = default;
    /// "<root>/.device": the settings and the controller's memory file lie there.
    [[nodiscard]] virtual std::filesystem::path StateDir() const = 0;
    [[nodiscard]] virtual const formats::DeviceSettings& Settings() const = 0;
    /// The first `maxBytes` bytes of the regular file at a device path ("\hdd\fw.txt"), so that
    /// a huge file costs no more memory than its bound; nothing when there is none there or it
    /// cannot be read.
    [[nodiscard]] virtual std::optional<std::string> ReadDeviceFile(std::u16string_view devicePath,
                                                                    std::size_t maxBytes) const = 0;
    /// Called once before the controller's memory changes.
    virtual void BeforeChange() const {}
    /// Called before the library writes the file at a host path (made empty if missing), so
    /// that a power cut knows its data is not yet on the disk.
    virtual void BeforeWrite(const std::filesystem::path& /*file*/) const {}
    /// Writes the file's data through to the disk; false when that fails.
    [[nodiscard]] virtual bool Flush(const std::filesystem::path& /*file*/) const { return true; }
};

/// The device of UPMAN_DEVICE_ROOT with the settings its file holds now. Throws
/// std::runtime_error saying why there is none (the variable unset, the folder missing, a
/// settings file that does not read).
std::unique_ptr<BslDevice> OpenBslDevice();

}  // namespace upman::sim
