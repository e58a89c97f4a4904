// The small files a device keeps in its state folder, opened so that whatever the device's
// programs left there (a link out of the folder, a FIFO, a device node, a huge file) can neither
// lead a host-side reader outside the folder nor keep it waiting.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/owned_fd.h"

namespace upman::host {

/// A state file that is a link, not a regular file, or larger than its reader takes.
struct UnsafeStateFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The most a state file's reader takes unless it says otherwise.
constexpr std::size_t STATE_FILE_LIMIT = 1024 * 1024;

/// Opens a state file for reading without following a link in its last component and without
/// waiting on a FIFO; an empty descriptor when there is no such file, UnsafeStateFile when it is
/// a link or not a regular file.
OwnedFd OpenStateFile(const std::filesystem::path& file);

/// Opens a folder of the state folder (a path with a `.device` component), as OpenStateFile
/// opens a file: no link followed from `.device` on; an empty descriptor when there is none.
OwnedFd OpenStateFolder(const std::filesystem::path& folder);

/// The whole text of a state file, opened as OpenStateFile does; nothing when there is no such
/// file, UnsafeStateFile when it is not a regular file or holds more than `limit` bytes.
std::optional<std::string> ReadStateFile(const std::filesystem::path& file,
                                         std::size_t limit = STATE_FILE_LIMIT);

/// What an open below the device folder expects to find.
enum class FileKind { Regular, Folder };

/// Opens `relative` below `root` (the device folder as its user named it) without following a
/// link in any of its components and without waiting on a FIFO: `openat2` with RESOLVE_BENEATH
/// and RESOLVE_NO_SYMLINKS where the kernel has it, otherwise one component at a time with
/// O_NOFOLLOW. `flags` are open(2)'s (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, ...). An empty
/// descriptor when the file or a folder on the way does not exist; UnsafeStateFile when a
/// component is a link, `..` or absolute, or the file is not of the kind wanted.
OwnedFd OpenBelow(const std::filesystem::path& root, const std::filesystem::path& relative,
                  FileKind kind, int flags = 0, unsigned mode = 0644);

}  // namespace upman::host
