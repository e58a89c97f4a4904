// Whole directory trees: the recursive copy and delete shared by the file operations, the
// application package install and the backup and restore of the application folder.
#pragma once

#include <string_view>

#include "platform/files.h"

namespace upman {

/// What became of one file that a TreeFileCopier copied.
enum class FileCopyResult {
    COPIED,   // dest holds the file
    SKIPPED,  // dest was left as it was, on purpose: the walk goes on with the next entry
    FAILED,   // as a failed CopyFileW: the copy of that level ends (the last error says why)
};

/// Copies the files of a tree in place of CopyFileW(src, dest, FALSE), for a tree whose files
/// are checked as they are copied.
class TreeFileCopier {
  public:
    virtual ~TreeFileCopier() = default;
    virtual FileCopyResult CopyFile(std::u16string_view src, std::u16string_view dest) = 0;
};

/// Copies the contents of folder src into the existing folder dest, creating the subfolders
/// below dest and overwriting files of the same name; entries that exist only in dest stay, so
/// the copy merges. Either path may end in "\". Returns true when the top level of src was
/// enumerated to its end; false when src has no entry (empty, missing, not a folder) or when a
/// file of the top level failed to copy, which ends the copy of that level. A failure inside a
/// subfolder ends that subfolder's copy only. When dest lies inside src, dest's own subtree is
/// left out of the copy, so the result is one copy of src as it was. With a copier, each file
/// is copied by it instead of by CopyFileW.
bool CopyDirectoryTree(platform::FileSystem& files, std::u16string_view src,
                       std::u16string_view dest, TreeFileCopier* copier = nullptr);

/// What a whole copy does with a read-only file of dest that it is to copy over.
enum class ReadOnlyTargets {
    Refuse,     // the copy of that file fails, as CopyFileW does
    Overwrite,  // the attribute is cleared first, so the file is replaced
};

/// Copies as CopyDirectoryTree does, in the same order, but stops at the first failure anywhere
/// and answers whether the copy is whole: true only when every file and folder of src, at every
/// depth, arrived in dest. A missing src, a subfolder that cannot be made, a file that cannot be
/// copied and a search that ends in an error are failures; an empty src is a whole copy of
/// nothing. On false the last error is the failing call's.
bool CopyWholeDirectoryTree(platform::FileSystem& files, std::u16string_view src,
                            std::u16string_view dest, ReadOnlyTargets readOnlyTargets);

/// Writes every file below folder path, at every depth, through to the disk, so that what
/// commits a copied tree (a rename of its stage, a mark taken away) never reaches the disk before
/// the files it vouches for. Flushes the volume that holds path in one call
/// (FlushVolumeBuffers); where the file system cannot (ERROR_NOT_SUPPORTED), each file with
/// FlushFileBuffers: a read-only file then loses its attribute while it is open for the flush,
/// and a file held by a running program (ERROR_SHARING_VIOLATION) is passed over, as no copy
/// wrote it. Stops at the first failure and answers whether every file was flushed; on false
/// the last error is the failing call's.
bool FlushDirectoryTree(platform::FileSystem& files, std::u16string_view path);

/// The copies and deletions below look at the calling thread's stop request before each entry:
/// a thread asked to stop leaves them with platform::ThreadInterrupted, between two files.

/// Deletes folder path with everything in it, depth first, clearing read-only attributes
/// before each deletion. Failures are ignored: what cannot be deleted stays, with the folders
/// above it. Returns true when the folder held at least one entry; false when its search found
/// nothing, and then nothing is deleted (an empty folder stays).
bool DeleteDirectoryTree(platform::FileSystem& files, std::u16string_view path);

/// Deletes folder path as DeleteDirectoryTree does, but removes empty folders too, path itself
/// included, so that nothing of it is left. True when path is gone afterwards.
bool RemoveDirectoryTree(platform::FileSystem& files, std::u16string_view path);

/// Whether two device paths name the same entry as the file system resolves them: ignoring
/// case, empty and "." components.
bool SamePath(std::u16string_view a, std::u16string_view b);

/// Whether path names an entry below folder, compared as SamePath compares.
bool LiesInside(std::u16string_view path, std::u16string_view folder);

}  // namespace upman
