// Whole directory trees: the recursive copy and delete shared by the file operations, the
// application package install and the backup and restore of the application folder.
#pragma once

#include <string_view>

#include "platform/files.h"

namespace upman {

/// Copies the contents of folder src into the existing folder dest, creating the subfolders
/// below dest and overwriting files of the same name; entries that exist only in dest stay, so
/// the copy merges. Either path may end in "\". Returns true when the top level of src was
/// enumerated to its end; false when src has no entry (empty, missing, not a folder) or when a
/// file of the top level failed to copy, which ends the copy of that level. A failure inside a
/// subfolder ends that subfolder's copy only. When dest lies inside src, dest's own subtree is
/// left out of the copy, so the result is one copy of src as it was.
bool CopyDirectoryTree(platform::FileSystem& files, std::u16string_view src,
                       std::u16string_view dest);

/// Deletes folder path with everything in it, depth first, clearing read-only attributes
/// before each deletion. Failures are ignored: what cannot be deleted stays, with the folders
/// above it. Returns true when the folder held at least one entry; false when its search found
/// nothing, and then nothing is deleted (an empty folder stays).
bool DeleteDirectoryTree(platform::FileSystem& files, std::u16string_view path);

/// Whether two device paths name the same entry as the file system resolves them: ignoring
/// case, empty and "." components.
bool SamePath(std::u16string_view a, std::u16string_view b);

/// Whether path names an entry below folder, compared as SamePath compares.
bool LiesInside(std::u16string_view path, std::u16string_view folder);

}  // namespace upman
