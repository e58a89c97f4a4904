// Device paths to host paths, confined to the device root; the device's settings file.
#include "host/device_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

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
    const std::filesystem::path file = StateDir() / "settings.ini";
    const auto text = ReadStateFile(file);
    settings_ = text ? formats::DeviceSettings::Parse(*text, file) : formats::DeviceSettings();
}

std::optional<ResolvedPath> DeviceRoot::Resolve(std::u16string_view devicePath,
                                                DWORD* error) const {
    // Split on "\" and check every component before touching the host's file system.
    std::vector<std::u16string_view> components;
    std::size_t start = 0;
    while (start <= devicePath.size()) {
        auto end = devicePath.find(u'\\', start);
        if (end == std::u16string_view::npos) end = devicePath.size();
        const auto component = devicePath.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == u".") continue;
        if (component == u"..") {
            *error = platform::ERROR_ACCESS_DENIED;
            return std::nullopt;
        }
        if (component.find(u'/') != std::u16string_view::npos ||
            component.find(u'\0') != std::u16string_view::npos) {
            *error = platform::ERROR_INVALID_NAME;
            return std::nullopt;
        }
        components.push_back(component);
    }
    if (!components.empty() && platform::EqualsIgnoreCase(components.front(), u".device")) {
        *error = platform::ERROR_ACCESS_DENIED;
        return std::nullopt;
    }

    ResolvedPath resolved{root_, true};
    if (components.empty() && ::stat(root_.c_str(), &resolved.info) != 0) {
        *error = platform::ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    std::size_t i = 0;
    // A path into a folder that was checked a moment ago (the next file of a tree being
    // copied) needs only its last component looked at.
    std::u16string_view deviceFolder;
    if (components.size() >= 2) {
        deviceFolder = devicePath.substr(
            0, static_cast<std::size_t>(components.back().data() - devicePath.data()));
        if (auto known = folders_->Recall(deviceFolder)) {
            resolved.hostPath = std::move(*known);
            i = components.size() - 1;
            deviceFolder = {};
        }
    }
    for (; i < components.size(); ++i) {
        const std::string name = platform::ToUtf8(components[i]);
        const bool last = i + 1 == components.size();
        std::filesystem::path candidate = resolved.hostPath / name;
        struct stat info {};
        // The last component in a folder whose names are kept (one being filled with new
        // files) is looked up there first: a new name then costs no look at the entry.
        // Otherwise the name as given is tried first; the folder's names are only consulted
        // for a name given in another case than it is stored in, or for one that does not exist.
        if (last && names_->SurelyAbsent(resolved.hostPath, components[i])) {
            resolved.hostPath = std::move(candidate);
            resolved.exists = false;
            return resolved;
        }
        bool found = ::lstat(candidate.c_str(), &info) == 0;
        if (!found) {
            if (const auto stored = names_->Find(resolved.hostPath, components[i])) {
                candidate = resolved.hostPath / *stored;
                found = ::lstat(candidate.c_str(), &info) == 0;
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
            // Only the drive folder may be a link: it stands for the inserted USB drive.
            const bool isDrive = i == 0 && platform::EqualsIgnoreCase(
                                               components[0], platform::FromUtf8(DRIVE_FOLDER));
            struct stat target {};
            if (!isDrive || ::stat(resolved.hostPath.c_str(), &target) != 0 ||
                !S_ISDIR(target.st_mode)) {
                *error = platform::ERROR_ACCESS_DENIED;
                return std::nullopt;
            }
            info = target;
        } else if (!last && !S_ISDIR(info.st_mode)) {
            *error = platform::ERROR_PATH_NOT_FOUND;
            return std::nullopt;
        }
        if (i + 2 == components.size() && !deviceFolder.empty()) {
            folders_->Remember(deviceFolder, resolved.hostPath, info);
        }
        resolved.info = info;
    }
    return resolved;
}

}  // namespace upman::host
