// The file operations step of an update: the FileIO lists of the update configuration.
#pragma once

namespace upman {

class UpdateService;
struct UpdateConfig;

/// Milliseconds waited after each CopyDir and each CopyFile entry, whatever became of it.
constexpr unsigned COPY_DIR_WAIT_MS = 3000;
constexpr unsigned COPY_FILE_WAIT_MS = 1000;

/// Works through DeleteFile, DeleteDir, CopyDir and CopyFile, in that order whatever the
/// document's order, each list first entry to last. Each entry first shows one line with
/// SetMessage, at a font height equal to the line's length; its paths are used exactly as the
/// configuration gives them. A CopyDir destination that does not exist is created (its last
/// component only). Failures are silent and never stop the run. Always returns true.
bool RunFileOperations(UpdateService& service, const UpdateConfig& config);

}  // namespace upman
