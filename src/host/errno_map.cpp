// errno to system error codes.
#include "host/errno_map.h"

#include <cerrno>

namespace upman::host {

using namespace platform;

// Scans the table for the first equal entry. Several errno values share a code (EACCES, EPERM and
// EROFS all become ERROR_ACCESS_DENIED), so the errno cannot be recovered from the result.
DWORD SystemErrorFromErrno(int error) {
    struct Entry {
        int errnoValue;
        DWORD code;
    };
    static constexpr Entry TABLE[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},
        {EBUSY, ERROR_BUSY},
        {ETXTBSY, ERROR_SHARING_VIOLATION},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {EFBIG, ERROR_DISK_FULL},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {ELOOP, ERROR_ACCESS_DENIED},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EBADF, ERROR_INVALID_HANDLE},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EIO, ERROR_GEN_FAILURE},
        {EXDEV, ERROR_NOT_SUPPORTED},
        {ENOSYS, ERROR_NOT_SUPPORTED},
        {EPIPE, ERROR_BROKEN_PIPE},
        {ETIMEDOUT, ERROR_TIMEOUT},
    };
    for (const auto& entry : TABLE) {
        if (entry.errnoValue == error) return entry.code;
    }
    // An errno without an entry, such as EINTR, still reports a failure and never ERROR_SUCCESS.
    return ERROR_GEN_FAILURE;
}

// Takes the errno as an argument, so a caller can save it before cleanup calls overwrite it.
// Passing 0 still returns FALSE, but with ERROR_SUCCESS as the last error.
BOOL FailFromErrno(int error) {
    SetLastError(SystemErrorFromErrno(error));
    return FALSE;
}

}  // namespace upman::host
