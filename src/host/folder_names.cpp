// Case-insensitive folder lookup with a bounded cache of folder listings.
#include "host/folder_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/text.h"

namespace upman::host {

std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& unit : folded) unit = platform::FoldCase(unit);
    return folded;
}

std::optional<FolderNames::Stamp> FolderNames::ReadStamp(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return Stamp{info.st_dev, info.st_ino, static_cast<long long>(info.st_mtim.tv_sec),
                 static_cast<long long>(info.st_mtim.tv_nsec)};
}

std::optional<FolderNames::Folder> FolderNames::ReadFolder(const std::filesystem::path& folder,
                                                           Stamp stamp) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    Folder read{folder.native(), stamp, {}, false};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const bool added =
            read.names.emplace(FoldName(platform::FromUtf8(name)), std::string(name)).second;
        if (!added) read.hasCaseTwins = true;
    }
    ::closedir(dir);
    return read;
}

FolderNames::Recent::iterator FolderNames::Lookup(const std::string& folder) {
    const auto found = byPath_.find(folder);
    if (found == byPath_.end()) return recent_.end();
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second;
}

void FolderNames::Forget(Recent::iterator folder) {
    byPath_.erase(folder->path);
    recent_.erase(folder);
}

std::optional<std::string> FolderNames::Find(const std::filesystem::path& folder,
                                             std::u16string_view name) {
    // The stamp is read before the listing: a change made while the folder is being read
    // leaves a stamp that no longer matches, so the next lookup reads the folder again.
    const auto stamp = ReadStamp(folder);
    if (!stamp) return std::nullopt;
    const std::u16string key = FoldName(name);

    std::lock_guard lock(mutex_);
    auto cached = Lookup(folder.native());
    if (cached != recent_.end() && !(cached->stamp == *stamp)) {
        Forget(cached);
        cached = recent_.end();
    }
    if (cached == recent_.end()) {
        auto read = ReadFolder(folder, *stamp);
        if (!read) return std::nullopt;
        recent_.push_front(std::move(*read));
        cached = recent_.begin();
        byPath_[cached->path] = cached;
        if (recent_.size() > MAX_FOLDERS) Forget(std::prev(recent_.end()));
    }
    const auto entry = cached->names.find(key);
    if (entry == cached->names.end()) return std::nullopt;
    return entry->second;
}

FolderNames::Listed FolderNames::FindIfKept(const std::filesystem::path& folder,
                                            std::u16string_view name, std::string* stored) {
    {
        std::lock_guard lock(mutex_);
        if (byPath_.find(folder.native()) == byPath_.end()) return Listed::NOT_KEPT;
    }
    const auto stamp = ReadStamp(folder);
    if (!stamp) return Listed::NOT_KEPT;
    std::lock_guard lock(mutex_);
    const auto cached = Lookup(folder.native());
    if (cached == recent_.end() || !(cached->stamp == *stamp)) return Listed::NOT_KEPT;
    const auto entry = cached->names.find(FoldName(name));
    if (entry == cached->names.end()) return Listed::ABSENT;
    *stored = entry->second;
    return Listed::PRESENT;
}

void FolderNames::Added(const std::filesystem::path& entry) {
    std::lock_guard lock(mutex_);
    const auto cached = Lookup(entry.parent_path().native());
    if (cached == recent_.end()) return;
    const auto stamp = ReadStamp(entry.parent_path());
    if (!stamp) {
        Forget(cached);
        return;
    }
    const std::string name = entry.filename().native();
    if (!cached->names.emplace(FoldName(platform::FromUtf8(name)), name).second) {
        cached->hasCaseTwins = true;
    }
    cached->stamp = *stamp;
}

void FolderNames::Removed(const std::filesystem::path& entry) {
    std::lock_guard lock(mutex_);
    if (const auto self = Lookup(entry.native()); self != recent_.end()) Forget(self);
    const auto cached = Lookup(entry.parent_path().native());
    if (cached == recent_.end()) return;
    const auto stamp = ReadStamp(entry.parent_path());
    if (!stamp || cached->hasCaseTwins) {
        Forget(cached);
        return;
    }
    const std::string name = entry.filename().native();
    const auto found = cached->names.find(FoldName(platform::FromUtf8(name)));
    if (found != cached->names.end() && found->second == name) cached->names.erase(found);
    cached->stamp = *stamp;
}

std::optional<std::filesystem::path> ResolvedFolders::Recall(std::u16string_view deviceFolder) {
    std::unique_lock lock(mutex_);
    const auto found = std::find_if(known_.begin(), known_.end(), [&](const Known& known) {
        return known.deviceFolder == deviceFolder;
    });
    if (found == known_.end()) return std::nullopt;
    known_.splice(known_.begin(), known_, found);
    const Known known = known_.front();
    lock.unlock();

    struct stat info {};
    if (::lstat(known.hostFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_dev == known.device && info.st_ino == known.inode) {
        return known.hostFolder;
    }
    lock.lock();
    known_.remove_if([&](const Known& entry) { return entry.deviceFolder == deviceFolder; });
    return std::nullopt;
}

void ResolvedFolders::Remember(std::u16string_view deviceFolder,
                               const std::filesystem::path& hostFolder, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return;
    std::lock_guard lock(mutex_);
    known_.remove_if([&](const Known& entry) { return entry.deviceFolder == deviceFolder; });
    known_.push_front(Known{std::u16string(deviceFolder), hostFolder, info.st_dev, info.st_ino});
    if (known_.size() > SIZE) known_.pop_back();
}

}  // namespace upman::host
