// Which files of a drive an update reads, described once for the service's check of a signed
// drive and for the tool that signs one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace upman {

struct UpdateConfig;

/// The kinds of every step, for a reader that follows the whole record whatever the device has
/// installed (the signing tool).
constexpr std::uint32_t ALL_UPDATE_KINDS = 0x1F;

/// The drive-relative path ("package\console.cab": '\' between folders, no leading '\') of a
/// device path below the drive's folder "\hdd\", as the device resolves it (case kept, empty and
/// "." components dropped); empty for the drive's folder itself; nothing for a path elsewhere or
/// one the device refuses.
std::optional<std::u16string> DriveRelativePath(std::u16string_view devicePath);

/// The files of the drive that an update of config reads for the kinds in pending, each once
/// (paths compared ignoring case), in the order the update reads them: update.config, the
/// package, the firmware, the OS image, the TestSuite programs under "\hdd\", each file below a
/// CopyDir source under "\hdd\" (a walk of the drive through files), then each CopyFile source
/// under "\hdd\". The file operations count whatever pending says, as the sequence runs them
/// always. The manifest and its signature are never listed. driveFolder is where files finds the
/// drive: "\hdd\" on the device, the drive's own root ("\") for a tool that opens the drive folder
/// as a device. Files the update takes from the console itself are not listed.
std::vector<std::u16string> UpdateDriveFiles(platform::FileSystem& files,
                                             std::u16string_view driveFolder,
                                             const UpdateConfig& config, std::uint32_t pending);

}  // namespace upman
