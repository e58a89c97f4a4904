// An index of the names in recently used folders of the device root, so that a name given in
// another case than it is stored in is found without reading the whole folder each time.
#pragma once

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

namespace upman::host {

/// Case-insensitive lookup of folder entries. A folder that is read is summed up in a filter of
/// its names folded to one case: a name the filter does not hold is surely not there, so a name
/// that is new to the folder (the next file of a tree being copied into it) is known to be new
/// without reading the folder again. A name the filter may hold is looked up by reading the
/// folder, which also makes the filter anew. The filter stays valid while the folder's
/// modification stamp is the one it was read at; the host file system reports its own creations
/// and removals so that they do not force a new read, and changes made by anyone else change the
/// stamp. The filter takes a few bytes per name, not the names. A folder in which a name was
/// asked for in another case than it is stored in (a tree from a drive merged into one whose
/// names differ in case) keeps its names as well, from folded to stored, so that the next such
/// name costs no read either. Only the most recently used folders are kept. Thread-safe.
class FolderNames {
  public:
    static constexpr std::size_t MAX_FOLDERS = 32;

    /// The stored name of the entry of folder whose name equals name ignoring case (the first
    /// one the folder lists when several do), or nothing.
    std::optional<std::string> Find(const std::filesystem::path& folder, std::u16string_view name);
    /// Whether folder's filter is kept, still current, and says that no entry is named name
    /// ignoring case. Never reads the folder.
    bool SurelyAbsent(const std::filesystem::path& folder, std::u16string_view name);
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
        Stamp stamp;
        NameFilter filter;
        /// Only in a folder where a name was found in another case than asked.
        std::optional<std::unordered_map<std::u16string, std::string>> names;
        /// Two stored names fold to one key; a removal then cannot tell which one is left.
        bool hasCaseTwins = false;
    };
    using Recent = std::list<Folder>;

    static std::optional<Stamp> ReadStamp(const std::filesystem::path& folder);
    /// Reads folder, making its filter; *stored receives the first entry that folds to key.
    /// When there is one, the folder keeps its names too.
    static std::optional<Folder> ReadFolder(const std::filesystem::path& folder, Stamp stamp,
                                            std::u16string_view key,
                                            std::optional<std::string>* stored);
    /// The kept folder at path, most recently used from now on, when it is still current.
    Recent::iterator Current(const std::string& path, const std::optional<Stamp>& stamp);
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
