// Files, directories and the directory search of the device's file system.
#pragma once

#include <string_view>

#include "platform/signatures.h"
#include "platform/types.h"

namespace upman::platform {

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

struct FILETIME {
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;
};

/// One entry found by FindFirstFileW / FindNextFileW.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
    DWORD dwOID = 0;
    char16_t cFileName[MAX_PATH] = {};
};

/// The device's file system. Paths are device paths ("\Nand Flash\App.exe"), "\" separated,
/// matched ignoring case. Every failure sets the last error (GetLastError) to a system code.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    /// Opens or creates a file, or opens a device by its name ("DSK1:"). Returns
    /// INVALID_HANDLE_VALUE on failure.
    virtual HANDLE CreateFileW(std::u16string_view path, DWORD desiredAccess, DWORD shareMode,
                               DWORD creationDisposition, DWORD flagsAndAttributes) = 0;
    /// Reads up to toRead bytes; at the end of the file it succeeds with *read 0.
    virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read) = 0;
    virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written) = 0;
    /// Moves the file pointer; returns the new low 32 bits or INVALID_SET_FILE_POINTER.
    virtual DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) = 0;
    /// Returns the low 32 bits of the size (INVALID_FILE_SIZE on failure); high bits to *high.
    virtual DWORD GetFileSize(HANDLE file, DWORD* high) = 0;
    /// Writes what the file's handle wrote through to the disk, so that it survives a power
    /// loss. Needs GENERIC_WRITE access (ERROR_ACCESS_DENIED otherwise).
    virtual BOOL FlushFileBuffers(HANDLE file) = 0;
    /// Writes every file and folder of the volume that holds path through to the disk, as
    /// FlushFileBuffers does on a handle to the volume: after a tree of copies, one call instead
    /// of one per file. A file system that cannot flush a whole volume fails with
    /// ERROR_NOT_SUPPORTED, and the caller flushes file by file.
    virtual BOOL FlushVolumeBuffers(std::u16string_view path) = 0;
    /// Closes a handle that CreateFileW returned.
    virtual BOOL CloseHandle(HANDLE object) = 0;

    /// Starts a search: a folder followed by "\*.*" lists the folder, a plain path finds that
    /// one entry. Never reports "." or "..". INVALID_HANDLE_VALUE when nothing matches.
    virtual HANDLE FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* data) = 0;
    /// The next entry; FALSE with ERROR_NO_MORE_FILES at the end.
    virtual BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) = 0;
    virtual BOOL FindClose(HANDLE search) = 0;

    /// Copies a file's contents and attributes. With failIfExists an existing target fails
    /// with ERROR_FILE_EXISTS; a read-only target fails with ERROR_ACCESS_DENIED.
    virtual BOOL CopyFileW(std::u16string_view existingPath, std::u16string_view newPath,
                           BOOL failIfExists) = 0;
    /// Copies a file as CopyFileW(existingPath, newPath, FALSE) does, handing every byte it
    /// writes to hash, and gives the copy newPath's name only when hash's digest is expected:
    /// newPath holds the old file or the whole checked one, never a part nor unchecked bytes.
    /// The bytes are read once, so what is hashed is what is written, whatever the source does
    /// meanwhile. A digest that differs fails with CRYPT_E_HASH_VALUE and leaves newPath as it
    /// was; nothing of the copy is left behind on any failure.
    virtual BOOL CopyFileCheckedW(std::u16string_view existingPath, std::u16string_view newPath,
                                  Sha256& hash, const Sha256Digest& expected) = 0;
    /// Renames a file or a folder, moving it within the device's file system. An existing
    /// target fails with ERROR_ALREADY_EXISTS and is left as it is; a missing source fails with
    /// ERROR_FILE_NOT_FOUND. The rename is one step: after a power loss either name holds it.
    virtual BOOL MoveFileW(std::u16string_view existingPath, std::u16string_view newPath) = 0;
    /// Deletes a file; a read-only one fails with ERROR_ACCESS_DENIED.
    virtual BOOL DeleteFileW(std::u16string_view path) = 0;
    /// Creates one folder; ERROR_ALREADY_EXISTS when the name is taken.
    virtual BOOL CreateDirectoryW(std::u16string_view path) = 0;
    /// Removes an empty folder; ERROR_DIR_NOT_EMPTY otherwise.
    virtual BOOL RemoveDirectoryW(std::u16string_view path) = 0;
    /// INVALID_FILE_ATTRIBUTES when the entry does not exist.
    virtual DWORD GetFileAttributesW(std::u16string_view path) = 0;
    /// Only FILE_ATTRIBUTE_READONLY has an effect on the host; the others are accepted.
    virtual BOOL SetFileAttributesW(std::u16string_view path, DWORD attributes) = 0;
};

}  // namespace upman::platform
