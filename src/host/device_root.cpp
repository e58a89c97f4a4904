// Device paths to host paths, confined to the device root; the device's settings file.
#include "host/device_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "formats/device_layout.h"
#include "formats/device_path.h"
#include "host/state_file.h"
#include "platform/text.h"

namespace upman::host {

using platform::DWORD;

DeviceRoot::DeviceRoot(std::filesystem::path root) : root_(std::move(root)) {
    std::error_code error;
    if (!std::filesystem::is_directory(root_, error)) {
        throw std::runtime_error("device root " + root_.string() + " is not a folder");
    }
    root_ = std::filesystem::absolute(root_).lexically_normal();
    if (root_.has_filename() == false && root_.has_parent_path()) root_ = root_.parent_path();
    ReloadSettings();
}

void DeviceRoot::ReloadSettings() {
    // The state folder is the device's: its programs may have left anything there.
    const std::filesystem::path file = StateDir() / layout::SETTINGS_FILE;
    const auto text = ReadStateFile(file);
    settings_ = text ? formats::DeviceSettings::Parse(*text, file) : formats::DeviceSettings();
}

std::optional<ResolvedPath> DeviceRoot::Resolve(std::u16string_view devicePath,
                                                DWORD* error) const {
    // The device's own rules first, before touching the host's file system.
    const formats::DevicePathCheck check = formats::CheckDevicePath(devicePath);
    if (check.Refused()) {
        *error = formats::DevicePathError(check.fault);
        return std::nullopt;
    }
    const std::vector<std::u16string_view>& components = check.components;

    ResolvedPath resolved{root_, true};
    if (components.empty() && ::stat(root_.c_str(), &resolved.info) != 0) {
        *error = platform::ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    std::size_t i = 0;
    // The folder the next component is looked up in, as it was just looked at.
    std::optional<FolderNames::Identity> folder;
    // A path into a folder that was checked a moment ago (the next file of a tree being
    // copied) needs only its last component looked at.
    std::u16string_view deviceFolder;
    // A path on the drive is not recalled: another drive may be in since, with the same folders.
    const bool onDrive =
        !components.empty() && platform::EqualsIgnoreCase(components[0], layout::DRIVE_FOLDER_W);
    if (components.size() >= 2 && !onDrive) {
        deviceFolder = devicePath.substr(
            0, static_cast<std::size_t>(components.back().data() - devicePath.data()));
        struct stat folderInfo {};
        if (auto known = folders_->Recall(deviceFolder, &folderInfo)) {
            resolved.hostPath = std::move(*known);
            folder = FolderNames::Identity{folderInfo.st_dev, folderInfo.st_ino};
            i = components.size() - 1;
            deviceFolder = {};
        }
    }
    if (onDrive) {
        // The inserted drive is found from its record, which the device's programs cannot
        // write, never from what they may have put at "<root>/hdd".
        if (const auto drive = InsertedDrive()) {
            struct stat info {};
            if (::stat(drive->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                *error = platform::ERROR_PATH_NOT_FOUND;
                return std::nullopt;
            }
            resolved.hostPath = *drive;
            resolved.info = info;
            folder = FolderNames::Identity{info.st_dev, info.st_ino};
            i = 1;
        }
    }
    for (; i < components.size(); ++i) {
        const std::string name = platform::ToUtf8(components[i]);
        const bool last = i + 1 == components.size();
        std::filesystem::path candidate;
        struct stat info {};
        // A folder whose names are kept answers first: a name it surely does not hold (the
        // next file of a tree being copied into it) costs no look at the entry, and one stored
        // in another case is looked at under its stored name. Otherwise the name as given is
        // tried first; the folder is only read for a name that does not exist as given.
        std::string stored;
        const auto known = names_->Lookup(resolved.hostPath, folder, components[i], &stored);
        bool found = false;
        if (known == FolderNames::Known::STORED) {
            candidate = resolved.hostPath / stored;
            found = ::lstat(candidate.c_str(), &info) == 0;
        }
        if (!found && known != FolderNames::Known::ABSENT) {
            candidate = resolved.hostPath / name;
            found = ::lstat(candidate.c_str(), &info) == 0;
            if (!found) {
                if (const auto listed = names_->Find(resolved.hostPath, folder, components[i])) {
                    candidate = resolved.hostPath / *listed;
                    found = ::lstat(candidate.c_str(), &info) == 0;
                }
            }
        }
        if (!found) {
            if (!last) {
                *error = platform::ERROR_PATH_NOT_FOUND;
                return std::nullopt;
            }
            resolved.hostPath /= name;
            resolved.exists = false;
            return resolved;
        }
        resolved.hostPath = std::move(candidate);
        if (S_ISLNK(info.st_mode)) {
            // No link leads anywhere: the device's programs could have made it.
            *error = platform::ERROR_ACCESS_DENIED;
            return std::nullopt;
        }
        if (!last && !S_ISDIR(info.st_mode)) {
            *error = platform::ERROR_PATH_NOT_FOUND;
            return std::nullopt;
        }
        if (i + 2 == components.size() && !deviceFolder.empty()) {
            folders_->Remember(deviceFolder, resolved.hostPath, info);
        }
        resolved.info = info;
        folder = FolderNames::Identity{info.st_dev, info.st_ino};
    }
    return resolved;
}

std::optional<std::filesystem::path> DeviceRoot::InsertedDrive() const {
    return InsertedDriveOf(root_);
}

std::optional<std::filesystem::path> InsertedDriveOf(const std::filesystem::path& root) {
    std::optional<std::string> text;
    try {
        text = ReadStateFile(root / layout::STATE_FOLDER / std::string(DeviceRoot::DRIVE_RECORD),
                             64 * 1024);
    } catch (const UnsafeStateFile&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    if (!text->empty() && text->back() == '\n') text->pop_back();
    std::filesystem::path drive(*text);
    if (text->empty() || text->find('\n') != std::string::npos || !drive.is_absolute()) {
        return std::nullopt;
    }
    return drive;
}

void RecordInsertedDrive(const std::filesystem::path& root,
                         const std::optional<std::filesystem::path>& drive) {
    const std::filesystem::path record =
        root / layout::STATE_FOLDER / std::string(DeviceRoot::DRIVE_RECORD);
    std::error_code error;
    if (!drive) {
        std::filesystem::remove(record, error);
        if (error)
            throw std::runtime_error("cannot remove " + record.string() + ": " + error.message());
        return;
    }
    const std::filesystem::path temporary = record.string() + ".new";
    std::filesystem::create_directories(record.parent_path(), error);
    std::filesystem::remove(temporary, error);
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << drive->string() << "\n";
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, record, error);
    if (error) throw std::runtime_error("cannot write " + record.string() + ": " + error.message());
}

}  // namespace upman::host
