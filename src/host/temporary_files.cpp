// Temporary files left behind by a power cut.
#include "host/temporary_files.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "host/package_installer.h"

namespace upman::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view COPY_PREFIX = ".upman-new.";
constexpr std::string_view STATE_SUFFIX = ".tmp";

}  // namespace

bool IsTemporaryName(std::string_view name, bool inStateFolder) {
    if (name.starts_with(COPY_PREFIX)) return true;
    if (!inStateFolder) return false;
    const auto suffix = name.rfind(STATE_SUFFIX);
    if (suffix == std::string_view::npos || suffix == 0) return false;
    const std::string_view tail = name.substr(suffix + STATE_SUFFIX.size());
    return std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t RemoveLeftTemporaries(const DeviceRoot& device) {
    RemoveLeftInstallerStages(device);
    const fs::path stateDir = device.StateDir();
    std::vector<fs::path> left;
    std::error_code error;
    // Links are not followed: the drive is one, and nothing of it belongs to the device.
    fs::recursive_directory_iterator walk(device.Path(),
                                          fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
        // An entry that cannot be looked at (gone meanwhile, unreadable) is passed over; only a
        // walk that cannot go on ends the search.
        std::error_code entryError;
        if (!walk->is_regular_file(entryError) || walk->is_symlink(entryError)) continue;
        const fs::path& path = walk->path();
        const std::string name = path.filename().string();
        const auto [inState, _] =
            std::mismatch(stateDir.begin(), stateDir.end(), path.begin(), path.end());
        if (IsTemporaryName(name, inState == stateDir.end())) left.push_back(path);
    }
    std::size_t removed = 0;
    for (const fs::path& path : left) {
        std::error_code removeError;
        removed += fs::remove(path, removeError) ? 1 : 0;
    }
    return removed;
}

}  // namespace upman::host
