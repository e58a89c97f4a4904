// The recursive directory copy and delete. Each level of the recursion holds one open search and
// one search record; the path strings are shared by all levels and cut back after each child, so
// a walk allocates nothing per entry once the paths have grown to their longest.
#include "service/directory_tree.h"

#include <string>

#include "platform/interrupt.h"
#include "platform/owned_handle.h"
#include "platform/text.h"

namespace upman {

using platform::DWORD;
using platform::FileSystem;
using platform::HANDLE;
using platform::WIN32_FIND_DATAW;

namespace {

constexpr std::u16string_view ALL_ENTRIES = u"*.*";

/// Closes a search when its level ends, on every path out of it.
class SearchGuard {
  public:
    SearchGuard(FileSystem& files, HANDLE search) : files_(files), search_(search) {}
    SearchGuard(const SearchGuard&) = delete;
    SearchGuard& operator=(const SearchGuard&) = delete;
    ~SearchGuard() { Close(); }

    [[nodiscard]] bool Found() const { return search_ != platform::INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE Handle() const { return search_; }
    void Close() {
        if (Found()) files_.FindClose(search_);
        search_ = platform::INVALID_HANDLE_VALUE;
    }

  private:
    FileSystem& files_;
    HANDLE search_;
};

/// Turns a folder path into the prefix of its children: one "\" appended unless it ends in one.
void MakePrefix(std::u16string& path) {
    if (path.empty() || path.back() != u'\\') path.push_back(u'\\');
}

bool IsSelfOrParent(const char16_t* name) {
    return (name[0] == u'.' && name[1] == 0) ||
           (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

/// A device path in the form in which two spellings of one entry compare equal: components
/// folded to one case, empty and "." components dropped, as the file system resolves them.
std::u16string ComparableKey(std::u16string_view path) {
    std::u16string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        const auto component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == u".") continue;
        key.push_back(u'\\');
        for (const char16_t unit : component) key.push_back(platform::FoldCase(unit));
    }
    return key;
}

class TreeCopy {
  public:
    /// What the walk does on a failure: CopyDirectoryTree's rule (the failing level ends, the
    /// levels above go on) or a whole copy's (everything stops, and the failure is kept).
    enum class Rule { EndLevel, StopAll };

    TreeCopy(FileSystem& files, std::u16string_view src, std::u16string_view dest, Rule rule,
             ReadOnlyTargets readOnlyTargets, TreeFileCopier* copier = nullptr)
        : files_(files),
          src_(src),
          dest_(dest),
          rule_(rule),
          readOnlyTargets_(readOnlyTargets),
          copier_(copier) {
        // A destination inside the source would be met again by the walk, which would then copy
        // its own output into itself until the paths grow too long. Its key lets the walk pass
        // over it; the comparison is only needed when dest lies below src at all.
        if (LiesInside(dest, src)) excludedKey_ = ComparableKey(dest);
    }

    bool Run() { return CopyLevel(); }

    /// The whole-copy answer: true when nothing failed. Sets the failing call's last error.
    bool RunWhole() {
        CopyLevel();
        if (failure_ == platform::ERROR_SUCCESS) return true;
        platform::SetLastError(failure_);
        return false;
    }

  private:
    /// Copies the folder at src_ into the folder at dest_; both are restored before returning.
    bool CopyLevel() {
        MakePrefix(src_);
        MakePrefix(dest_);
        const std::size_t srcPrefix = src_.size();
        const std::size_t destPrefix = dest_.size();

        WIN32_FIND_DATAW found{};
        src_.append(ALL_ENTRIES);
        SearchGuard search(files_, files_.FindFirstFileW(src_, &found));
        src_.resize(srcPrefix);
        if (!search.Found()) {
            // An empty folder has nothing to copy; a missing or unreadable one is a failure.
            const DWORD error = platform::GetLastError();
            if (error != platform::ERROR_NO_MORE_FILES && error != platform::ERROR_FILE_NOT_FOUND) {
                Failed(error);
            }
            return false;
        }

        do {
            // A stop request (the service shutting down) ends a long copy between two files;
            // the open searches close as the levels unwind.
            platform::ThrowIfInterrupted();
            if (IsSelfOrParent(found.cFileName)) continue;
            const std::u16string_view name = platform::TerminatedView(found.cFileName);
            src_.append(name);
            dest_.append(name);
            if ((found.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
                if (!IsExcluded()) {
                    // An existing folder is reused; a missing one makes the copies below fail.
                    if (!files_.CreateDirectoryW(dest_) && rule_ == Rule::StopAll) {
                        const DWORD error = platform::GetLastError();
                        if (!IsFolder(dest_)) Failed(error);
                    }
                    if (!Stopped()) CopyLevel();
                }
            } else if (!CopyFile()) {
                Failed(platform::GetLastError());
                src_.resize(srcPrefix);
                dest_.resize(destPrefix);
                return false;
            }
            src_.resize(srcPrefix);
            dest_.resize(destPrefix);
            if (Stopped()) return false;
        } while (files_.FindNextFileW(search.Handle(), &found));
        // A search that ends in anything but its end left entries unread.
        if (const DWORD error = platform::GetLastError(); error != platform::ERROR_NO_MORE_FILES) {
            Failed(error);
        }
        return true;
    }

    bool CopyFile() {
        // A file the copier passes over on purpose is no failure of the level.
        if (copier_ != nullptr) return copier_->CopyFile(src_, dest_) != FileCopyResult::FAILED;
        if (files_.CopyFileW(src_, dest_, platform::FALSE)) return true;
        if (readOnlyTargets_ != ReadOnlyTargets::Overwrite ||
            platform::GetLastError() != platform::ERROR_ACCESS_DENIED) {
            return false;
        }
        const DWORD attributes = files_.GetFileAttributesW(dest_);
        if (attributes == platform::INVALID_FILE_ATTRIBUTES ||
            (attributes & platform::FILE_ATTRIBUTE_READONLY) == 0 ||
            (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
            platform::SetLastError(platform::ERROR_ACCESS_DENIED);
            return false;
        }
        return files_.SetFileAttributesW(dest_, attributes & ~platform::FILE_ATTRIBUTE_READONLY) &&
               files_.CopyFileW(src_, dest_, platform::FALSE);
    }

    bool IsFolder(const std::u16string& path) {
        const DWORD attributes = files_.GetFileAttributesW(path);
        return attributes != platform::INVALID_FILE_ATTRIBUTES &&
               (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    /// Notes a failure; only a whole copy keeps it (the first one) and stops.
    void Failed(DWORD error) {
        if (rule_ != Rule::StopAll || failure_ != platform::ERROR_SUCCESS) return;
        failure_ = error != platform::ERROR_SUCCESS ? error : platform::ERROR_GEN_FAILURE;
    }
    [[nodiscard]] bool Stopped() const { return failure_ != platform::ERROR_SUCCESS; }

    [[nodiscard]] bool IsExcluded() const {
        return !excludedKey_.empty() && ComparableKey(src_) == excludedKey_;
    }

    FileSystem& files_;
    std::u16string src_;
    std::u16string dest_;
    std::u16string excludedKey_;
    const Rule rule_;
    const ReadOnlyTargets readOnlyTargets_;
    TreeFileCopier* const copier_;
    DWORD failure_ = platform::ERROR_SUCCESS;
};

/// Which folders a deletion removes: only those it found something in (DeleteDirectoryTree's
/// rule), or empty ones as well.
enum class EmptyFolders { Stay, Go };

/// Clears the read-only attribute of the folder at path, as given, and removes it.
bool RemoveFolder(FileSystem& files, const std::u16string& path) {
    const DWORD attributes = files.GetFileAttributesW(path);
    files.SetFileAttributesW(path, attributes & ~platform::FILE_ATTRIBUTE_READONLY);
    return files.RemoveDirectoryW(path) != 0;
}

bool DeleteLevel(FileSystem& files, std::u16string& path, EmptyFolders emptyFolders) {
    const std::size_t given = path.size();
    MakePrefix(path);
    const std::size_t prefix = path.size();

    WIN32_FIND_DATAW found{};
    path.append(ALL_ENTRIES);
    SearchGuard search(files, files.FindFirstFileW(path, &found));
    path.resize(prefix);
    if (!search.Found()) {
        path.resize(given);
        const DWORD error = platform::GetLastError();
        if (emptyFolders == EmptyFolders::Go &&
            (error == platform::ERROR_NO_MORE_FILES || error == platform::ERROR_FILE_NOT_FOUND)) {
            RemoveFolder(files, path);
        }
        return false;
    }

    do {
        platform::ThrowIfInterrupted();  // as in the copy: a stop ends it between two entries
        if (IsSelfOrParent(found.cFileName)) continue;
        path.append(platform::TerminatedView(found.cFileName));
        files.SetFileAttributesW(path, found.dwFileAttributes & ~platform::FILE_ATTRIBUTE_READONLY);
        if ((found.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
            DeleteLevel(files, path, emptyFolders);
        } else {
            files.DeleteFileW(path);
        }
        path.resize(prefix);
    } while (files.FindNextFileW(search.Handle(), &found));
    search.Close();

    // The folder itself, under the path as the caller gave it.
    path.resize(given);
    RemoveFolder(files, path);
    return true;
}

/// Flushes the file at path, which the search found with attributes.
bool FlushFile(FileSystem& files, const std::u16string& path, DWORD attributes) {
    // Only a handle that may write can flush; a read-only file is made writable for as long.
    const bool readOnly = (attributes & platform::FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly &&
        !files.SetFileAttributesW(path, attributes & ~platform::FILE_ATTRIBUTE_READONLY)) {
        return false;
    }
    platform::OwnedFile file(
        files, files.CreateFileW(path, platform::GENERIC_WRITE, 0, platform::OPEN_EXISTING,
                                 platform::FILE_ATTRIBUTE_NORMAL));
    // A program that runs holds its file against writers; a copy replaces a file under a new
    // one, so what is held was not written by a copy and has nothing of it to flush.
    if (!file.Valid() && platform::GetLastError() == platform::ERROR_SHARING_VIOLATION) {
        if (readOnly) files.SetFileAttributesW(path, attributes);
        return true;
    }
    bool flushed = file.Valid() && files.FlushFileBuffers(file.Get()) != 0;
    const DWORD error = platform::GetLastError();
    flushed = file.Close() != 0 && flushed;
    if (readOnly) files.SetFileAttributesW(path, attributes);
    if (!flushed)
        platform::SetLastError(error != platform::ERROR_SUCCESS ? error
                                                                : platform::ERROR_GEN_FAILURE);
    return flushed;
}

bool FlushLevel(FileSystem& files, std::u16string& path) {
    MakePrefix(path);
    const std::size_t prefix = path.size();
    WIN32_FIND_DATAW found{};
    path.append(ALL_ENTRIES);
    SearchGuard search(files, files.FindFirstFileW(path, &found));
    path.resize(prefix);
    if (!search.Found()) {
        const DWORD error = platform::GetLastError();
        return error == platform::ERROR_NO_MORE_FILES || error == platform::ERROR_FILE_NOT_FOUND;
    }
    do {
        platform::ThrowIfInterrupted();
        if (IsSelfOrParent(found.cFileName)) continue;
        path.append(platform::TerminatedView(found.cFileName));
        const bool flushed = (found.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0
                                 ? FlushLevel(files, path)
                                 : FlushFile(files, path, found.dwFileAttributes);
        path.resize(prefix);
        if (!flushed) return false;
    } while (files.FindNextFileW(search.Handle(), &found));
    return platform::GetLastError() == platform::ERROR_NO_MORE_FILES;
}

}  // namespace

bool FlushDirectoryTree(FileSystem& files, std::u16string_view path) {
    // One flush of the volume writes the tree out with one commit of the file system's journal;
    // a flush per file commits it once for each file. Only a file system that cannot flush a
    // volume is walked; any other failure of the flush stands.
    if (files.FlushVolumeBuffers(path)) return true;
    if (platform::GetLastError() != platform::ERROR_NOT_SUPPORTED) return false;
    std::u16string walk(path);
    return FlushLevel(files, walk);
}

bool CopyDirectoryTree(FileSystem& files, std::u16string_view src, std::u16string_view dest,
                       TreeFileCopier* copier) {
    return TreeCopy(files, src, dest, TreeCopy::Rule::EndLevel, ReadOnlyTargets::Refuse, copier)
        .Run();
}

bool CopyWholeDirectoryTree(FileSystem& files, std::u16string_view src, std::u16string_view dest,
                            ReadOnlyTargets readOnlyTargets) {
    return TreeCopy(files, src, dest, TreeCopy::Rule::StopAll, readOnlyTargets).RunWhole();
}

bool DeleteDirectoryTree(FileSystem& files, std::u16string_view path) {
    std::u16string walk(path);
    return DeleteLevel(files, walk, EmptyFolders::Stay);
}

bool RemoveDirectoryTree(FileSystem& files, std::u16string_view path) {
    std::u16string walk(path);
    DeleteLevel(files, walk, EmptyFolders::Go);
    return files.GetFileAttributesW(path) == platform::INVALID_FILE_ATTRIBUTES;
}

bool SamePath(std::u16string_view a, std::u16string_view b) {
    return ComparableKey(a) == ComparableKey(b);
}

bool LiesInside(std::u16string_view path, std::u16string_view folder) {
    const std::u16string folderKey = ComparableKey(folder);
    const std::u16string pathKey = ComparableKey(path);
    return pathKey.size() > folderKey.size() && pathKey.starts_with(folderKey) &&
           pathKey[folderKey.size()] == u'\\';
}

}  // namespace upman
