// An index of the names in recently used folders of the device root, so that a name given in
// another case than it is stored in is found without reading the whole folder each time.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/owned_fd.h"

namespace upman::host {

/// Case-insensitive lookup of folder entries. A folder that is read is summed up in a filter of
/// its names folded to one case: a name the filter does not hold is surely not there, so a name
/// that is new to the folder (the next file of a tree being copied into it) is known to be new
/// without reading the folder again. A folder in which a name was asked for in another case than
/// it is stored in (a tree from a drive merged into one whose names differ in case) keeps its
/// names instead, from folded to stored, so that the next such name costs no read either.
///
/// The service is not the only writer of these folders (the installer, the drive's programs,
/// a person at the host), so what is kept is never taken on trust: every kept folder is watched
/// (inotify), and before each answer the changes the kernel reported since the last one, the
/// host file system's own among them, are applied to the kept names in the order they were made.
/// Applying a change sets what the folder holds under that one name, so a change the host file
/// system reported itself (Added, Removed) and met again in the watch's queue leaves the same
/// result. A kept folder is also answered for only while its path still leads to the folder that
/// was read (its device and inode). Where the kernel gives no watch (no inotify, its limits
/// reached), nothing is kept and a name in another case costs a read of the folder. Only the
/// most recently used folders are kept. Thread-safe.
class FolderNames {
  public:
    static constexpr std::size_t MAX_FOLDERS = 32;

    FolderNames() = default;
    FolderNames(const FolderNames&) = delete;
    FolderNames& operator=(const FolderNames&) = delete;

    /// Which folder a path led to when it was looked at.
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    /// What the kept names say of a name without reading the folder.
    enum class Known {
        ABSENT,   // no entry is named name ignoring case
        STORED,   // the entry is stored under *stored
        UNKNOWN,  // the folder is not kept, or its filter may hold the name
    };
    /// folder's kept answer for name; identity is the folder's as its path was just looked at
    /// (nothing: the index looks itself).
    Known Lookup(const std::filesystem::path& folder, std::optional<Identity> identity,
                 std::u16string_view name, std::string* stored);
    /// The stored name of the entry of folder whose name equals name ignoring case (the first
    /// one the folder lists when several do), or nothing. Reads the folder unless its names are
    /// kept.
    std::optional<std::string> Find(const std::filesystem::path& folder,
                                    std::optional<Identity> identity, std::u16string_view name);
    /// The host file system created entry (a host path).
    void Added(const std::filesystem::path& entry);
    /// The host file system removed entry (a host path).
    void Removed(const std::filesystem::path& entry);

  private:
    /// A Bloom filter of folded names. Removed names stay in it: they only cost a read of the
    /// folder when asked for again, never a name missed.
    class NameFilter {
      public:
        /// Room for about names names before it must be made anew.
        explicit NameFilter(std::size_t names);
        void Add(std::u16string_view folded);
        [[nodiscard]] bool MayHold(std::u16string_view folded) const;
        [[nodiscard]] bool Full() const { return added_ > capacity_; }

      private:
        std::vector<std::uint64_t> words_;
        std::size_t capacity_ = 0;
        std::size_t added_ = 0;
    };
    struct Folder {
        std::string path;
        Identity identity;
        int watch = -1;
        NameFilter filter;
        /// Only in a folder where a name was found in another case than asked; then the filter
        /// is no longer consulted.
        std::optional<std::unordered_map<std::u16string, std::string>> names;
        /// Two stored names fold to one key; a removal then cannot tell which one is left.
        bool hasCaseTwins = false;
    };
    using Recent = std::list<Folder>;

    /// Reads the folder open as folderFd into *read, making its filter; *stored receives the
    /// first entry that folds to key. When there is one, the folder keeps its names too.
    /// False when the folder could not be read to its end.
    static bool ReadFolder(int folderFd, Folder* read, std::u16string_view key,
                           std::optional<std::string>* stored);
    /// Applies the changes the watch reported since the last call.
    void ApplyReportedChanges();
    /// The kept folder at path, most recently used from now on, when it is still the folder
    /// identity names (or, without one, the folder the path leads to now).
    Recent::iterator Current(const std::string& path, std::optional<Identity> identity);
    Recent::iterator ByPath(const std::string& folder);
    /// Keeps read (watched) as the most recently used folder.
    void Keep(Folder read);
    /// Drops folder; watched says whether its watch is still to be removed.
    void Forget(Recent::iterator folder, bool watched = true);
    /// Applies what the folder holds now under name; false when the folder must be read again.
    static bool NoteName(Folder& folder, const std::string& name);
    static bool NoteGone(Folder& folder, const std::string& name);
    /// A new watch on the folder open as folderFd, or -1 when the kernel gives none.
    int Watch(int folderFd);

    std::mutex mutex_;
    OwnedFd watches_;         // The inotify instance, made with the first folder kept.
    bool noWatches_ = false;  // The kernel refused one: nothing is kept.
    std::vector<char> events_;
    Recent recent_;  // Most recently used first.
    std::unordered_map<std::string, Recent::iterator> byPath_;
    std::unordered_map<int, Recent::iterator> byWatch_;
};

/// Device folders that paths were recently resolved into, so that the next path into one of them
/// needs one check of the folder instead of one per component. A folder is recalled only while
/// the host path it resolved to is still a real folder (not a link) with the same identity.
/// Thread-safe.
class ResolvedFolders {
  public:
    static constexpr std::size_t SIZE = 4;

    /// The host folder deviceFolder (as spelled when remembered) resolved to, or nothing; *info
    /// receives what the host reports of it now.
    std::optional<std::filesystem::path> Recall(std::u16string_view deviceFolder,
                                                struct stat* info);
    /// Remembers a folder whose every component was checked; info is its lstat.
    void Remember(std::u16string_view deviceFolder, const std::filesystem::path& hostFolder,
                  const struct stat& info);

  private:
    struct Known {
        std::u16string deviceFolder;
        std::filesystem::path hostFolder;
        dev_t device = 0;
        ino_t inode = 0;
    };

    std::mutex mutex_;
    std::list<Known> known_;  // Most recently used first.
};

/// name with every unit folded to one case, as the device compares names.
std::u16string FoldName(std::u16string_view name);

}  // namespace upman::host
