// An index of the names in recently used folders of the device root, so that a name given in
// another case than it is stored in is found without reading the whole folder each time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace upman::host {

/// Case-insensitive lookup of folder entries. A folder is read once into a table from folded
/// name to stored name; the table stays valid while the folder's modification stamp is the one
/// it was read at, and the host file system reports its own creations and removals so that
/// they do not force a new read. Changes made by anyone else change the stamp, and the next
/// lookup reads the folder again. Only the most recently used folders are kept, so memory is
/// bounded by the largest folders in use, not by the size of the tree. Thread-safe.
class FolderNames {
  public:
    static constexpr std::size_t MAX_FOLDERS = 32;

    /// The stored name of the entry of folder whose name equals name ignoring case (the first
    /// one the folder lists when several do), or nothing.
    std::optional<std::string> Find(const std::filesystem::path& folder, std::u16string_view name);
    enum class Listed { NOT_KEPT, ABSENT, PRESENT };
    /// Looks name up only when the listing of folder is kept and still current, so that a
    /// name that does not exist there costs no look at the entry itself. NOT_KEPT otherwise;
    /// *stored receives the stored name when PRESENT.
    Listed FindIfKept(const std::filesystem::path& folder, std::u16string_view name,
                      std::string* stored);
    /// The host file system created entry (a host path).
    void Added(const std::filesystem::path& entry);
    /// The host file system removed entry (a host path).
    void Removed(const std::filesystem::path& entry);

  private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        long long modifiedSeconds = 0;
        long long modifiedNanoseconds = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    struct Folder {
        std::string path;
        Stamp stamp;
        std::unordered_map<std::u16string, std::string> names;
        /// Two stored names fold to one key; a removal then cannot tell which one is left.
        bool hasCaseTwins = false;
    };
    using Recent = std::list<Folder>;

    static std::optional<Stamp> ReadStamp(const std::filesystem::path& folder);
    static std::optional<Folder> ReadFolder(const std::filesystem::path& folder, Stamp stamp);
    Recent::iterator Lookup(const std::string& folder);
    void Forget(Recent::iterator folder);

    std::mutex mutex_;
    Recent recent_;  // Most recently used first.
    std::unordered_map<std::string, Recent::iterator> byPath_;
};

/// Device folders that paths were recently resolved into, so that the next path into one of them
/// needs one check of the folder instead of one per component. A folder is recalled only while
/// the host path it resolved to is still a real folder (not a link) with the same identity.
/// Thread-safe.
class ResolvedFolders {
  public:
    static constexpr std::size_t SIZE = 4;

    /// The host folder deviceFolder (as spelled when remembered) resolved to, or nothing.
    std::optional<std::filesystem::path> Recall(std::u16string_view deviceFolder);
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
