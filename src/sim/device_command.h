// The subcommands of upman-device, one source file each, and what they share: the error a user
// can fix, the device's state files and the supervisor's mark.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/device_root.h"

namespace upman::sim {

/// Raised for anything the user can fix; main prints it as one line and ends with exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// "<root>/.device/settings.ini".
std::filesystem::path SettingsFile(const std::filesystem::path& root);
/// "<root>/.device/supervisor.pid": the process id of `upman-device boot` while it runs.
std::filesystem::path SupervisorFile(const std::filesystem::path& root);

/// The supervisor's word on the device's power, "<root>/.device/power": "on" from each boot
/// line, "rebooting" from the service's reboot to the next boot line, "off" at the end.
constexpr char POWER_STATE_FILE[] = "power";

/// Writes a state file of the device under a new name and renames it into place, so that a
/// reader (or a power cut) finds the old text or the new one, never a part.
void WriteStateFile(const std::filesystem::path& file, const std::string& text);

/// Refuses a folder that is not a simulated device.
void RequireDevice(const std::filesystem::path& root);

/// The device in root, with its settings read and every setting of the table checked; a folder
/// that is not a device or a settings file the device could not use is a UsageError.
host::DeviceRoot OpenDevice(const std::filesystem::path& root);

/// The process id of the device's running supervisor (`upman-device boot`), if one runs.
std::optional<pid_t> RunningSupervisor(const std::filesystem::path& root);

/// The folder this program was started from, where the device's programs were built.
std::filesystem::path ProgramDirectory();

/// Refuses a key the device does not read and a value it could not use.
void CheckSetting(const std::string& key, const std::string& value);
/// "KEY=VALUE" of `init --set`, checked.
std::pair<std::string, std::string> SplitSetting(const std::string& text);

struct InitOptions {
    std::filesystem::path root;
    std::optional<std::string> screen;
    std::string consoleVersion = "1,0,0,0";
    std::vector<std::string> settings;
};
int Init(const InitOptions& options);

struct BootOptions {
    std::filesystem::path root;
    std::optional<double> timeScale;
    /// Runs the device's programs outside their sandbox (UPMAN_UNCONFINED=1).
    bool unconfined = false;
};
int Boot(const BootOptions& options);

int Insert(const std::filesystem::path& root, const std::filesystem::path& drive);
int Remove(const std::filesystem::path& root);

int Status(const std::filesystem::path& root, bool json);

int Set(const std::filesystem::path& root, const std::string& key, const std::string& value);

}  // namespace upman::sim
