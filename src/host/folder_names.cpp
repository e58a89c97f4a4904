// Case-insensitive folder lookup with a bounded cache of folder listings.
#include "host/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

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

namespace {

// What a kept folder's watch reports: the entries that come and go, and the folder itself going.
constexpr std::uint32_t WATCHED_CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The longest event the watch reports: its header and the longest name, padded.
constexpr std::size_t LONGEST_EVENT = 2 * sizeof(inotify_event) + NAME_MAX + 1;
// Room for many events of a busy folder, and always for the longest.
constexpr std::size_t EVENT_BUFFER = 16 * 1024;
// How much of a folder's listing is asked for in one call.
constexpr std::size_t LISTING_CHUNK = 32 * 1024;

std::optional<FolderNames::Identity> IdentityOf(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return FolderNames::Identity{info.st_dev, info.st_ino};
}

}  // namespace

bool FolderNames::ReadFolder(int folderFd, Folder* read, std::u16string_view key,
                             std::optional<std::string>* stored) {
    // The listing is taken whole, in as few calls as the kernel needs (one for a small folder,
    // and one more that finds its end), and then gone through twice: counted first, so that
    // the filter is made at its size, and the name asked for found, so that the second pass
    // knows whether to keep the names.
    std::vector<char> listing;
    std::size_t used = 0;
    for (;;) {
        listing.resize(used + LISTING_CHUNK);
        const ssize_t got = ::getdents64(folderFd, listing.data() + used, LISTING_CHUNK);
        if (got < 0 && errno == EINTR) continue;
        // A listing cut short by an error could answer "not there" for a name that is.
        if (got < 0) return false;
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    const auto forEachName = [&](auto visit) {
        for (std::size_t offset = 0; offset < used;) {
            unsigned short length = 0;
            std::memcpy(&length, listing.data() + offset + offsetof(dirent64, d_reclen),
                        sizeof length);
            const char* name = listing.data() + offset + offsetof(dirent64, d_name);
            offset += length;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) visit(name);
        }
    };
    std::size_t names = 0;
    forEachName([&](const char* name) {
        ++names;
        if (!*stored && FoldName(platform::FromUtf8(name)) == key) *stored = name;
    });
    read->filter = NameFilter(*stored ? 0 : names);
    if (*stored) read->names.emplace(names);
    forEachName([&](const char* name) { NoteName(*read, name); });
    return true;
}

bool FolderNames::NoteName(Folder& folder, const std::string& name) {
    std::u16string folded = FoldName(platform::FromUtf8(name));
    if (folder.names) {
        const auto [entry, added] = folder.names->emplace(std::move(folded), name);
        if (!added && entry->second != name) folder.hasCaseTwins = true;
        return true;
    }
    // A name met again (reported by the file system and then by the watch) takes no more room.
    if (!folder.filter.MayHold(folded)) folder.filter.Add(folded);
    // A filter past its room would answer "may be there" ever more often; the next lookup
    // reads the folder and makes a bigger one.
    return !folder.filter.Full();
}

bool FolderNames::NoteGone(Folder& folder, const std::string& name) {
    // The filter keeps the name: it only costs a read when asked for again.
    if (!folder.names) return true;
    if (folder.hasCaseTwins) return false;
    const auto found = folder.names->find(FoldName(platform::FromUtf8(name)));
    if (found != folder.names->end() && found->second == name) folder.names->erase(found);
    return true;
}

void FolderNames::ApplyReportedChanges() {
    if (!watches_) return;
    events_.resize(EVENT_BUFFER);
    for (;;) {
        const ssize_t got = ::read(watches_.Get(), events_.data(), events_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN) {
            // Changes may have been lost: nothing kept can be trusted.
            while (!recent_.empty()) Forget(recent_.begin());
        }
        if (got <= 0) return;
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(got);) {
            inotify_event event{};
            std::memcpy(&event, events_.data() + offset, sizeof event);
            const char* name = events_.data() + offset + sizeof event;
            offset += sizeof event + event.len;
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                while (!recent_.empty()) Forget(recent_.begin());
                continue;
            }
            const auto watched = byWatch_.find(event.wd);
            if (watched == byWatch_.end()) continue;
            const auto folder = watched->second;
            bool keep = true;
            if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
                // The folder went, or its watch did: what is kept stands for nothing any more.
                Forget(folder, (event.mask & IN_IGNORED) == 0);
                continue;
            }
            if (event.len == 0) continue;
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                keep = NoteName(*folder, name);
            } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                keep = NoteGone(*folder, name);
            }
            if (!keep) Forget(folder);
        }
        // The kernel fills a read with whole events for as long as any are queued and the next
        // one fits: a read that left room for the longest took every change made before it,
        // and the read that would find the queue empty is saved (one read per lookup, not two).
        if (static_cast<std::size_t>(got) + LONGEST_EVENT <= events_.size()) return;
    }
}

int FolderNames::Watch(int folderFd) {
    if (noWatches_) return -1;
    if (!watches_) {
        watches_ = OwnedFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!watches_) {
            noWatches_ = true;
            return -1;
        }
    }
    // Watched through the open folder, so that the watch is on the folder that is read even
    // when the path is given to another one in between.
    const std::string opened = "/proc/self/fd/" + std::to_string(folderFd);
    const int watch = ::inotify_add_watch(watches_.Get(), opened.c_str(), WATCHED_CHANGES);
    if (watch < 0) return -1;
    // The same folder kept under another path (through the drive's link) shares one watch:
    // the older entry gives it up.
    if (const auto other = byWatch_.find(watch); other != byWatch_.end()) {
        Forget(other->second, false);
    }
    return watch;
}

FolderNames::Recent::iterator FolderNames::ByPath(const std::string& folder) {
    const auto found = byPath_.find(folder);
    if (found == byPath_.end()) return recent_.end();
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second;
}

FolderNames::Recent::iterator FolderNames::Current(const std::string& path,
                                                   std::optional<Identity> identity) {
    const auto cached = ByPath(path);
    if (cached == recent_.end()) return cached;
    if (!identity) identity = IdentityOf(path);
    if (identity && cached->identity == *identity) return cached;
    Forget(cached);
    return recent_.end();
}

void FolderNames::Keep(Folder read) {
    recent_.push_front(std::move(read));
    byPath_[recent_.front().path] = recent_.begin();
    byWatch_[recent_.front().watch] = recent_.begin();
    if (recent_.size() > MAX_FOLDERS) Forget(std::prev(recent_.end()));
}

void FolderNames::Forget(Recent::iterator folder, bool watched) {
    if (watched) ::inotify_rm_watch(watches_.Get(), folder->watch);
    byWatch_.erase(folder->watch);
    byPath_.erase(folder->path);
    recent_.erase(folder);
}

FolderNames::Known FolderNames::Lookup(const std::filesystem::path& folder,
                                       std::optional<Identity> identity, std::u16string_view name,
                                       std::string* stored) {
    std::lock_guard lock(mutex_);
    if (byPath_.find(folder.native()) == byPath_.end()) return Known::UNKNOWN;
    ApplyReportedChanges();
    const auto cached = Current(folder.native(), identity);
    if (cached == recent_.end()) return Known::UNKNOWN;
    const std::u16string key = FoldName(name);
    if (cached->names) {
        const auto entry = cached->names->find(key);
        if (entry == cached->names->end()) return Known::ABSENT;
        *stored = entry->second;
        return Known::STORED;
    }
    return cached->filter.MayHold(key) ? Known::UNKNOWN : Known::ABSENT;
}

std::optional<std::string> FolderNames::Find(const std::filesystem::path& folder,
                                             std::optional<Identity> identity,
                                             std::u16string_view name) {
    const std::u16string key = FoldName(name);
    std::lock_guard lock(mutex_);
    if (byPath_.find(folder.native()) != byPath_.end()) {
        ApplyReportedChanges();
        const auto cached = Current(folder.native(), identity);
        if (cached != recent_.end()) {
            if (cached->names) {
                const auto entry = cached->names->find(key);
                if (entry == cached->names->end()) return std::nullopt;
                return entry->second;
            }
            if (!cached->filter.MayHold(key)) return std::nullopt;
            Forget(cached);
        }
    }
    OwnedFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!opened || ::fstat(opened.Get(), &info) != 0) return std::nullopt;
    // The watch comes before the listing: a change made while the folder is read is in the
    // watch's queue, and applying it again later changes nothing.
    const int watch = Watch(opened.Get());
    Folder read{folder.native(),
                Identity{info.st_dev, info.st_ino},
                -1,
                NameFilter(0),
                std::nullopt,
                false};
    std::optional<std::string> stored;
    if (!ReadFolder(opened.Get(), &read, key, &stored) || watch < 0) {
        if (watch >= 0) ::inotify_rm_watch(watches_.Get(), watch);
        return stored;
    }
    read.watch = watch;
    Keep(std::move(read));
    return stored;
}

void FolderNames::Added(const std::filesystem::path& entry) {
    std::lock_guard lock(mutex_);
    const auto cached = ByPath(entry.parent_path().native());
    if (cached != recent_.end() && !NoteName(*cached, entry.filename().native())) {
        Forget(cached);
    }
}

void FolderNames::Removed(const std::filesystem::path& entry) {
    std::lock_guard lock(mutex_);
    if (const auto self = ByPath(entry.native()); self != recent_.end()) Forget(self);
    const auto cached = ByPath(entry.parent_path().native());
    if (cached != recent_.end() && !NoteGone(*cached, entry.filename().native())) {
        Forget(cached);
    }
}

std::optional<std::filesystem::path> ResolvedFolders::Recall(std::u16string_view deviceFolder,
                                                             struct stat* info) {
    std::unique_lock lock(mutex_);
    const auto found = std::find_if(known_.begin(), known_.end(), [&](const Known& known) {
        return known.deviceFolder == deviceFolder;
    });
    if (found == known_.end()) return std::nullopt;
    known_.splice(known_.begin(), known_, found);
    const Known known = known_.front();
    lock.unlock();

    if (::lstat(known.hostFolder.c_str(), info) == 0 && S_ISDIR(info->st_mode) &&
        info->st_dev == known.device && info->st_ino == known.inode) {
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
