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

namespace {

constexpr std::size_t MIN_FILTER_BITS = 4096;
// Bits per name when a filter is made, and when it counts as full: between the two, fewer than
// one lookup of a new name in a thousand reads the folder for nothing.
constexpr std::size_t FRESH_BITS_PER_NAME = 32;
constexpr std::size_t FULL_BITS_PER_NAME = 16;
constexpr int PROBES = 8;

std::uint64_t Mix(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

/// Calls probe with each bit that stands for folded (double hashing of one hash).
template <typename Probe>
void ForEachProbe(std::u16string_view folded, std::size_t bitMask, Probe probe) {
    const std::uint64_t first = std::hash<std::u16string_view>{}(folded);
    const std::uint64_t step = Mix(first) | 1;
    for (int i = 0; i < PROBES; ++i) {
        probe(static_cast<std::size_t>(first + static_cast<std::uint64_t>(i) * step) & bitMask);
    }
}

}  // namespace

FolderNames::NameFilter::NameFilter(std::size_t names) {
    std::size_t bits = MIN_FILTER_BITS;
    while (bits < names * FRESH_BITS_PER_NAME) bits *= 2;
    words_.assign(bits / 64, 0);
    capacity_ = bits / FULL_BITS_PER_NAME;
}

void FolderNames::NameFilter::Add(std::u16string_view folded) {
    ForEachProbe(folded, words_.size() * 64 - 1,
                 [&](std::size_t bit) { words_[bit / 64] |= std::uint64_t{1} << (bit % 64); });
    ++added_;
}

bool FolderNames::NameFilter::MayHold(std::u16string_view folded) const {
    bool all = true;
    ForEachProbe(folded, words_.size() * 64 - 1, [&](std::size_t bit) {
        all = all && (words_[bit / 64] & (std::uint64_t{1} << (bit % 64))) != 0;
    });
    return all;
}

std::optional<FolderNames::Stamp> FolderNames::ReadStamp(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return Stamp{info.st_dev, info.st_ino, static_cast<long long>(info.st_mtim.tv_sec),
                 static_cast<long long>(info.st_mtim.tv_nsec)};
}

std::optional<FolderNames::Folder> FolderNames::ReadFolder(const std::filesystem::path& folder,
                                                           Stamp stamp, std::u16string_view key,
                                                           std::optional<std::string>* stored) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    const auto next = [dir]() -> const char* {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") return entry->d_name;
        }
        return nullptr;
    };
    // Counted first, so that the filter is made at its size, and the name asked for found, so
    // that the second pass knows whether to keep the names.
    std::size_t names = 0;
    while (const char* name = next()) {
        ++names;
        if (!*stored && FoldName(platform::FromUtf8(name)) == key) *stored = name;
    }
    ::rewinddir(dir);
    Folder read{folder.native(), stamp, NameFilter(names), std::nullopt, false};
    if (*stored) read.names.emplace();
    while (const char* name = next()) {
        std::u16string folded = FoldName(platform::FromUtf8(name));
        read.filter.Add(folded);
        if (read.names && !read.names->emplace(std::move(folded), name).second) {
            read.hasCaseTwins = true;
        }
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

FolderNames::Recent::iterator FolderNames::Current(const std::string& path,
                                                   const std::optional<Stamp>& stamp) {
    const auto cached = Lookup(path);
    if (cached == recent_.end() || (stamp && cached->stamp == *stamp)) return cached;
    Forget(cached);
    return recent_.end();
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
    const auto cached = Current(folder.native(), stamp);
    if (cached != recent_.end()) {
        if (cached->names) {
            const auto entry = cached->names->find(key);
            if (entry == cached->names->end()) return std::nullopt;
            return entry->second;
        }
        if (!cached->filter.MayHold(key)) return std::nullopt;
        Forget(cached);
    }
    std::optional<std::string> stored;
    auto read = ReadFolder(folder, *stamp, key, &stored);
    if (!read) return std::nullopt;
    recent_.push_front(std::move(*read));
    byPath_[recent_.front().path] = recent_.begin();
    if (recent_.size() > MAX_FOLDERS) Forget(std::prev(recent_.end()));
    return stored;
}

bool FolderNames::SurelyAbsent(const std::filesystem::path& folder, std::u16string_view name) {
    {
        std::lock_guard lock(mutex_);
        if (byPath_.find(folder.native()) == byPath_.end()) return false;
    }
    const auto stamp = ReadStamp(folder);
    std::lock_guard lock(mutex_);
    const auto cached = Current(folder.native(), stamp);
    return cached != recent_.end() && !cached->filter.MayHold(FoldName(name));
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
    std::u16string folded = FoldName(platform::FromUtf8(name));
    cached->filter.Add(folded);
    if (cached->names && !cached->names->emplace(std::move(folded), name).second) {
        cached->hasCaseTwins = true;
    }
    cached->stamp = *stamp;
    // A filter past its room would answer "may be there" ever more often; the next lookup
    // reads the folder and makes a bigger one.
    if (cached->filter.Full()) Forget(cached);
}

void FolderNames::Removed(const std::filesystem::path& entry) {
    std::lock_guard lock(mutex_);
    if (const auto self = Lookup(entry.native()); self != recent_.end()) Forget(self);
    const auto cached = Lookup(entry.parent_path().native());
    if (cached == recent_.end()) return;
    const auto stamp = ReadStamp(entry.parent_path());
    if (!stamp || (cached->names && cached->hasCaseTwins)) {
        Forget(cached);
        return;
    }
    // The filter keeps the name: it only costs a read when asked for again.
    if (cached->names) {
        const std::string name = entry.filename().native();
        const auto found = cached->names->find(FoldName(platform::FromUtf8(name)));
        if (found != cached->names->end() && found->second == name) cached->names->erase(found);
    }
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
