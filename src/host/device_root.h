// The simulated device's folder: where a device path lands on the host, the host-only state in
// "<root>/.device/", and the device's settings.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/device_layout.h"
#include "formats/device_settings.h"
#include "host/folder_names.h"
#include "platform/types.h"

namespace upman::host {

/// Where a device path lands on the host.
struct ResolvedPath {
    std::filesystem::path hostPath;
    /// Whether an entry exists there (the last component may be new).
    bool exists = false;
    /// What the host reports of the entry when it exists (of the folder behind the drive's
    /// link for "\hdd"), so that callers need not ask again.
    struct stat info {};
};

/// A device: a folder on the host that stands for the device's file system.
class DeviceRoot {
  public:
    /// root must be an existing folder. Throws std::runtime_error otherwise.
    explicit DeviceRoot(std::filesystem::path root);

    [[nodiscard]] const std::filesystem::path& Path() const { return root_; }
    /// "<root>/.device": host-only state that no device path reaches.
    [[nodiscard]] std::filesystem::path StateDir() const { return root_ / layout::STATE_FOLDER; }
    [[nodiscard]] const formats::DeviceSettings& Settings() const { return settings_; }
    /// Reads the settings file again (after `upman-device set`).
    void ReloadSettings();

    /// Resolves a device path ("\Nand Flash\App.exe"): each component is matched ignoring case
    /// against what exists; a component that does not exist keeps the case it is given. The
    /// result never lies outside the root: a path the device refuses (formats/device_path.h:
    /// "..", a drive, "/" or a control character in a component, the host's own ".device"
    /// folder) and a link are refused. On failure returns nothing and sets *error to
    /// ERROR_ACCESS_DENIED, ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE or
    /// ERROR_PATH_NOT_FOUND (a missing folder on the way).
    std::optional<ResolvedPath> Resolve(std::u16string_view devicePath,
                                        platform::DWORD* error) const;

    /// The host file system reports each entry (a host path from Resolve) that it creates or
    /// removes, so that Resolve keeps what it knows of that folder instead of reading it again.
    void NoteCreated(const std::filesystem::path& hostPath) const { names_->Added(hostPath); }
    void NoteRemoved(const std::filesystem::path& hostPath) const { names_->Removed(hostPath); }

    /// The USB drive's folder "\hdd" is the one place that may lie outside the root: while a
    /// drive is inserted, "\hdd" is the host folder named by the drive record, whatever the
    /// device folder holds as "<root>/hdd" (its confined programs see the drive mounted there).
    /// The drive record in the state folder: the host folder of the inserted drive, one line.
    static constexpr std::string_view DRIVE_RECORD = "drive";

    /// The host folder of the inserted drive, from the drive record; nothing when no drive is
    /// in (or the record is not a regular file holding an absolute path).
    [[nodiscard]] std::optional<std::filesystem::path> InsertedDrive() const;

  private:
    std::filesystem::path root_;
    formats::DeviceSettings settings_;
    // Caches behind the const Resolve; pointers keep the root movable.
    std::unique_ptr<FolderNames> names_ = std::make_unique<FolderNames>();
    std::unique_ptr<ResolvedFolders> folders_ = std::make_unique<ResolvedFolders>();
};

/// The inserted drive of the device in root, as DeviceRoot::InsertedDrive reads it.
std::optional<std::filesystem::path> InsertedDriveOf(const std::filesystem::path& root);

/// Records drive as the inserted drive of the device in root (written aside and renamed), or,
/// with no drive, removes the record.
void RecordInsertedDrive(const std::filesystem::path& root,
                         const std::optional<std::filesystem::path>& drive);

}  // namespace upman::host
