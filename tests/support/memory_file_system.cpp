// The in-memory device file system of the tests.
#include "support/memory_file_system.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace upman::test {

using namespace platform;

// Keeps two maps: entries_ holds files and folders under their case-folded path, and open_ holds
// one record per handle. Each path lookup goes through Key, so paths that differ only in case
// reach the same entry. CreateFileW and FindFirstFileW add a record with the entry's key, not its
// content; ReadFile looks the entry up again by that key. Find checks a handle and its kind before
// use. Failures set the last error and return the call's own failure value. Neither map is guarded
// by a lock.
std::u16string MemoryFileSystem::Key(std::u16string_view path) {
    std::u16string key(path);
    std::transform(key.begin(), key.end(), key.begin(), FoldCase);
    return key;
}

// Replaces whatever stood under the same folded path, a folder included. A handle already open on
// the path reads the new content from its old position.
void MemoryFileSystem::PutFile(std::u16string_view path, std::vector<std::uint8_t> content) {
    entries_[Key(path)] = Entry{false, std::move(content)};
}

void MemoryFileSystem::PutFolder(std::u16string_view path) {
    entries_[Key(path)] = Entry{true, {}};
}

// A path that was never put is ignored. Handles open on a removed file stay in open_, and their
// next ReadFile fails with ERROR_FILE_NOT_FOUND.
void MemoryFileSystem::Remove(std::u16string_view path) {
    entries_.erase(Key(path));
}

// Files and searches share one map, so a handle of the wrong kind is refused just as an unknown
// one is. The pointer stays good until that record is erased, since map nodes do not move.
MemoryFileSystem::Open* MemoryFileSystem::Find(HANDLE handle, bool search) {
    const auto found = open_.find(static_cast<std::uintptr_t>(handle));
    if (found == open_.end() || found->second.search != search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &found->second;
}

HANDLE MemoryFileSystem::CreateFileW(std::u16string_view path, DWORD desiredAccess, DWORD,
                                     DWORD creationDisposition, DWORD) {
    // The access must be GENERIC_READ exactly; adding a write bit to it is refused too.
    if (desiredAccess != GENERIC_READ || creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const auto found = entries_.find(Key(path));
    if (found == entries_.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A folder cannot be opened as a file, as on Windows without backup semantics.
    if (found->second.folder) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Numbers only go up, so a closed handle never comes to mean a later file.
    const auto handle = nextHandle_++;
    open_[handle] = Open{false, found->first, 0};
    return HANDLE{handle};
}

BOOL MemoryFileSystem::ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read) {
    Open* open = Find(file, false);
    if (open == nullptr) return FALSE;
    const auto found = entries_.find(open->key);
    if (found == entries_.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const auto& content = found->second.content;
    // The inner min keeps the subtraction from wrapping when the content was replaced by something
    // shorter than the position. With 10 bytes, position 8 and toRead 4, available is 2 and so is
    // count; the next read yields 0 bytes and still returns TRUE, which is how end of file shows.
    const std::size_t available = content.size() - std::min(open->position, content.size());
    const std::size_t count = std::min<std::size_t>(toRead, available);
    // An empty file's data() may be null, which memcpy must not be given even for zero bytes.
    if (count != 0) std::memcpy(buffer, content.data() + open->position, count);
    open->position += count;
    bytesRead_ += count;
    *read = static_cast<DWORD>(count);
    return TRUE;
}

DWORD MemoryFileSystem::GetFileSize(HANDLE file, DWORD* high) {
    Open* open = Find(file, false);
    if (open == nullptr) return INVALID_FILE_SIZE;
    const std::uint64_t size = entries_.at(open->key).content.size();
    if (high != nullptr) *high = static_cast<DWORD>(size >> 32);
    // INVALID_FILE_SIZE can also be the low half of a real size, so a caller tells the two apart
    // by the last error, which must be cleared here.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL MemoryFileSystem::CloseHandle(HANDLE object) {
    if (open_.erase(static_cast<std::uintptr_t>(object)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HANDLE MemoryFileSystem::FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* data) {
    // Only a plain path is looked up; the readers that use this fake search for one file.
    const auto found = entries_.find(Key(pattern));
    if (found == entries_.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes =
        found->second.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    data->nFileSizeLow = static_cast<DWORD>(found->second.content.size());
    const auto handle = nextHandle_++;
    open_[handle] = Open{true, found->first, 0};
    return HANDLE{handle};
}

// A search holds a single match, already given by FindFirstFileW, so a valid handle always ends
// here with ERROR_NO_MORE_FILES.
BOOL MemoryFileSystem::FindNextFileW(HANDLE search, WIN32_FIND_DATAW*) {
    if (Find(search, true) == nullptr) return FALSE;
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
}

BOOL MemoryFileSystem::FindClose(HANDLE search) {
    if (Find(search, true) == nullptr) return FALSE;
    open_.erase(static_cast<std::uintptr_t>(search));
    return TRUE;
}

DWORD MemoryFileSystem::GetFileAttributesW(std::u16string_view path) {
    const auto found = entries_.find(Key(path));
    if (found == entries_.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return found->second.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

namespace {
BOOL NotSupported() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
}  // namespace

BOOL MemoryFileSystem::WriteFile(HANDLE, const void*, DWORD, DWORD*) {
    return NotSupported();
}
DWORD MemoryFileSystem::SetFilePointer(HANDLE, LONG, LONG*, DWORD) {
    // The FALSE it returns is dropped: zero would be a valid file position, so failure needs its
    // own value.
    NotSupported();
    return INVALID_SET_FILE_POINTER;
}
BOOL MemoryFileSystem::CopyFileW(std::u16string_view, std::u16string_view, BOOL) {
    return NotSupported();
}
BOOL MemoryFileSystem::DeleteFileW(std::u16string_view) {
    return NotSupported();
}
BOOL MemoryFileSystem::CreateDirectoryW(std::u16string_view) {
    return NotSupported();
}
BOOL MemoryFileSystem::RemoveDirectoryW(std::u16string_view) {
    return NotSupported();
}
BOOL MemoryFileSystem::SetFileAttributesW(std::u16string_view, DWORD) {
    return NotSupported();
}

}  // namespace upman::test
