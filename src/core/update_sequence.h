// The update sequence: every pending kind of update in its fixed order, then the file
// operations and the closing message; and the reboot when the drive is taken out.
#pragma once

#include "core/drive_monitor.h"

namespace upman {

/// The message shown while the file operations run, and its fixed text height.
constexpr char16_t FILE_OPERATIONS_MESSAGE[] = u"Uploading / Downloading Files";
constexpr int FILE_OPERATIONS_MESSAGE_SIZE = 29;

/// Applies the pending kinds in order: application, I/O controller, OS image, programs; then
/// the file operations and the closing message. A failing application, controller or OS step
/// halts inside that step and never returns. Sets state.updateDone at the end.
void RunUpdateSequence(UpdateService& service, const UpdateConfig& config, MonitorState& state);

/// A drive was taken out: after an update, the device reboots. If the reboot request comes
/// back, the progress window is destroyed and the monitor waits again.
void HandleDriveRemoval(UpdateService& service, MonitorState& state);

}  // namespace upman
