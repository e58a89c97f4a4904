// Files the device's programs write under a temporary name on their way into place. A power cut
// can leave one behind; the device's next boot removes them before any of its programs starts.
#pragma once

#include <cstddef>
#include <string_view>

#include "host/device_root.h"

namespace upman::host {

/// Whether name is one that a program gives a file only until it is renamed into place: a copy
/// on its way over its target (".upman-new.<pid>.<n>", anywhere on the device) or, when
/// inStateFolder, a record, a picture or the controller's memory being written
/// ("<name>.tmp", "<name>.tmp<pid>").
bool IsTemporaryName(std::string_view name, bool inStateFolder);

/// Removes every file below the device whose name IsTemporaryName takes, and the stages of
/// installers that no longer run. The drive, a link, is not followed. Meant for the boot, while
/// no program of the device runs. Returns how many files went.
std::size_t RemoveLeftTemporaries(const DeviceRoot& device);

}  // namespace upman::host
