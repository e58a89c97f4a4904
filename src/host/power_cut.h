// The simulator's power-cut switch. With "power.cut_after_writes = N" in the device's settings,
// the power of the whole device goes just before its Nth change to the file system or the
// flash, counted across every device program (the service, the installer, the controller
// library, programs the service starts), so that a test can stop a device at an exact and
// repeatable point and look at what a real power loss would have left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "host/device_root.h"

namespace upman::host {

/// The setting that arms the switch; 0 or absent leaves the power on.
inline constexpr std::string_view POWER_CUT_SETTING = "power.cut_after_writes";

/// One program's view of the switch. The count is shared by every program of the device
/// through a small mapped file in "<root>/.device/"; each program reads the setting once, when
/// it makes its switch.
class PowerSwitch {
  public:
    /// Reads the setting from the device's settings file in stateDir.
    explicit PowerSwitch(const std::filesystem::path& stateDir);
    PowerSwitch(const std::filesystem::path& stateDir, const formats::DeviceSettings& settings);
    ~PowerSwitch();
    PowerSwitch(const PowerSwitch&) = delete;
    PowerSwitch& operator=(const PowerSwitch&) = delete;

    /// Called before every change to what the device keeps. Returns only while the power
    /// stays on: the change that reaches the count cuts the power of every device process
    /// instead (this one included), and so does any change after it.
    void BeforeChange() {
        if (counter_ != nullptr) Count();
    }

  private:
    void Count();

    std::filesystem::path stateDir_;
    std::uint64_t limit_ = 0;
    std::uint64_t* counter_ = nullptr;
};

/// Starts the count anew; the supervisor does it when it switches the device on.
void ResetPowerCount(const std::filesystem::path& stateDir);

/// Whether the power was cut since the last call, with the count it was cut at. The record is
/// taken away, so that the supervisor sees each cut once.
std::optional<std::uint64_t> TakePowerCut(const std::filesystem::path& stateDir);

/// The service records its process so that a cut made by another device program reaches it.
void NoteServiceProcess(const std::filesystem::path& stateDir);

}  // namespace upman::host
