// The subcommands of upman-device, one source file each, and what they share: the error a user
// can fix, the device's state files and the supervisor's mark.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json_writer.h"
#include "host/device_root.h"

namespace upman::sim {

/// Raised for anything the user can fix; main prints it as one line and ends with exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// "<root>/.device/settings.ini".
std::filesystem::path SettingsFile(const std::filesystem::path& root);
/// "<root>/.device/supervisor.pid": the process id of `upman-device boot` while it runs and its
/// start time (SupervisorRecord).
std::filesystem::path SupervisorFile(const std::filesystem::path& root);
/// "<root>/.device/supervisor.lock": locked (flock) by the running supervisor.
std::filesystem::path SupervisorLockFile(const std::filesystem::path& root);
/// What supervisor.pid holds for process pid: "PID START\n", START as /proc gives it.
std::string SupervisorRecord(pid_t pid);

/// The supervisor's word on the device's power, "<root>/.device/power": "on" from each boot
/// line, "rebooting" from the service's reboot to the next boot line, "off" at the end.
constexpr char POWER_STATE_FILE[] = "power";
/// "<root>/.device/time-scale": the time scale the running supervisor gives the service.
constexpr char TIME_SCALE_FILE[] = "time-scale";
/// "<root>/.device/drive-heard": "boot N" once a listener of boot N was told of the drive in;
/// gone with the drive.
constexpr char DRIVE_HEARD_FILE[] = "drive-heard";

/// The text of a state file of the device, empty when there is none. A link or a special file
/// there is refused (host::UnsafeStateFile) and never waited on: the device's programs can write
/// its state folder.
std::string StateFileText(const std::filesystem::path& file);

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
    /// Certificate files (PEM or DER) put in the console's "\windows\UpdateTrust".
    std::vector<std::filesystem::path> trust;
};
int Init(const InitOptions& options);

struct BootOptions {
    std::filesystem::path root;
    std::optional<double> timeScale;
    /// Runs the device's programs outside their sandbox (UPMAN_UNCONFINED=1).
    bool unconfined = false;
};
int Boot(const BootOptions& options);

/// The arguments of `upman-device boot` for these options, after the program's name.
std::vector<std::string> BootArguments(const BootOptions& options);

struct ViewOptions {
    /// The device, and how a boot started from the page runs it.
    BootOptions boot;
    /// 0: any free port.
    int port = 0;
    std::string bind = "127.0.0.1";
    /// Switch the device on at once (`boot --view`).
    bool bootNow = false;
};
int View(const ViewOptions& options);

/// The page server is a module beside upman-device (sim/CMakeLists.txt says why), loaded for
/// `view` and `boot --view`. Its entry point runs View and turns what it throws into a line on
/// standard error and an exit code, as upman-device's main does.
inline constexpr char VIEW_MODULE[] = "libupman_view.so";
inline constexpr char VIEW_ENTRY[] = "upman_device_view";
using ViewEntry = int (*)(const ViewOptions* options);

/// What an insertion or a removal did: the line `insert` and `remove` print, and how many of
/// the device's listeners heard of it.
struct DriveChange {
    std::string line;
    int listeners = 0;
    /// The device was off: nobody could hear of the drive.
    bool deviceOff = false;
};
/// Links the drive folder in as "\hdd" and tells the device's listeners; a UsageError when a
/// drive is in already or the folder is not one.
DriveChange InsertDrive(const std::filesystem::path& root, const std::filesystem::path& drive);
/// How long `insert` waits for the service of a running device to listen: the service starts
/// listening 30 s (times the device's time scale) after it starts, and 5 s more for the rest.
std::chrono::milliseconds ListenWait(const std::filesystem::path& root);
/// Tells the device's listeners of the drive in again and again until one hears it, the wait
/// runs out, the device goes off or the drive is taken out. Returns the insertion's line and
/// listeners, or nothing when nobody heard it (the drive is then taken out again). Once
/// `cancelled` is set it gives up at once and leaves the drive in.
std::optional<DriveChange> AnnounceUntilHeard(const std::filesystem::path& root,
                                              std::chrono::milliseconds wait,
                                              const std::atomic<bool>* cancelled = nullptr);
/// Takes the drive out and tells the listeners; a UsageError when no drive is in.
DriveChange RemoveDrive(const std::filesystem::path& root);
int Insert(const std::filesystem::path& root, const std::filesystem::path& drive);
int Remove(const std::filesystem::path& root);

enum class DeviceState { OFF, RUNNING, REBOOTING, HALTED };
/// "off", "running", "rebooting" or "halted".
const char* StateWord(DeviceState state);

/// What `status` tells of a device, read from its files and its supervisor.
struct DeviceStatus {
    std::filesystem::path device;
    std::optional<pid_t> supervisor;
    DeviceState state = DeviceState::OFF;
    long boots = 0;
    /// The contents of screen.json, without its trailing line end; empty before the first paint.
    std::string screen;
    /// Whether the screen files were drawn in the current boot of a running device.
    bool screenIsCurrent = false;
    std::optional<std::filesystem::path> newestFrame;
    /// The folder the drive in the device links to, if one is in.
    std::optional<std::filesystem::path> drive;
    /// Whether the service of the current boot was told of that drive: a drive inserted while
    /// the device was off or before its service listened is not seen until it goes in again.
    bool driveSeen = false;
    /// How many certificates the console trusts ("\windows\UpdateTrust"); with any, it
    /// requires signed drives.
    std::size_t trustedCertificates = 0;
};
/// Reads the device's status; a folder that is not a device is a UsageError.
DeviceStatus ReadDeviceStatus(const std::filesystem::path& root);
/// The kinds of update pending on the device for the drive in it (ui, io, os, FileIO,
/// TestSuite), as the service would decide them now; nothing when no drive is in or its
/// update.config does not read.
std::optional<std::vector<std::string>> PendingOfDrive(const DeviceStatus& status);
/// The status as members of the object the writer has open (a LINES one); pending, when given,
/// as "pending".
void WriteDeviceStatusMembers(formats::JsonWriter& json, const DeviceStatus& status,
                              const std::optional<std::vector<std::string>>& pending);

int Status(const std::filesystem::path& root, bool json);

/// Writes one setting into the device's settings file, checked against the settings table.
void WriteSetting(const std::filesystem::path& root, const std::string& key,
                  const std::string& value);
int Set(const std::filesystem::path& root, const std::string& key, const std::string& value);

}  // namespace upman::sim
