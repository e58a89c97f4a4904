// The drive monitor: the service's worker thread. It runs the start-up health check, then waits
// for USB drives and hands each one with pending updates to the update sequence.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/config_schema.h"
#include "platform/platform.h"

namespace upman {

class UpdateService;
struct UpdateConfig;

/// Milliseconds the monitor waits after start-up before it looks for the console application.
constexpr platform::DWORD STARTUP_DELAY_MS = 30000;
/// Milliseconds between a drive's arrival and reading its configuration.
constexpr platform::DWORD ARRIVAL_DELAY_MS = 5000;
/// Pause after a failed wait on the notification queue.
constexpr platform::DWORD FAILED_WAIT_PAUSE_MS = 10;
/// The window name of the console application's main window.
constexpr char16_t CONSOLE_WINDOW_NAME[] = u"VLT_GUI_CONSOLE";

/// What the monitor keeps between notifications.
struct MonitorState {
    /// The kinds of the last update that found something pending.
    std::uint32_t pendingUpdates = 0;
    /// Set once an update sequence has run to its end.
    bool updateDone = false;
};

/// The thread routine. Returns TRUE when it ended after a recovery, FALSE when notifications
/// could not be requested; otherwise it does not return.
platform::DWORD DriveMonitorThread(UpdateService* service);

/// One drive arrival: waits, reads the drive's configuration into config, decides what is
/// pending and, when anything is, opens the progress window and runs the update sequence.
void HandleDriveArrival(UpdateService& service, UpdateConfig& config, MonitorState& state);

/// The kinds of update the loaded configuration makes pending on this device: the rules of
/// PendingKinds, with the installed application's version read only when it is not forced.
std::uint32_t PendingUpdatesOf(platform::Platform& platform, const UpdateConfig& config);

/// Asks the platform to reboot the device. Returns only when the request came back.
void RebootDevice(platform::Platform& platform);

}  // namespace upman
