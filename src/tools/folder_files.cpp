// Read-only device file access to one host folder, for upman-tool.
#include "tools/folder_files.h"

#include "platform/text.h"

namespace upman::tools {

using namespace platform;

namespace {
// Lets a BOOL method set the last error and return in one statement. Methods with another failure
// value call it for the error alone and return their own.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}
}  // namespace

std::optional<std::filesystem::path> FolderFiles::HostPath(std::u16string_view path) const {
    if (path.size() < 2 || path[0] != u'\\') return std::nullopt;
    const std::u16string_view name = path.substr(1);
    if (name.find_first_of(u"\\/") != std::u16string_view::npos || name == u"." || name == u"..") {
        return std::nullopt;
    }
    return folder_ / ToUtf8(name);
}

HANDLE FolderFiles::CreateFileW(std::u16string_view path, DWORD desiredAccess, DWORD,
                                DWORD creationDisposition, DWORD) {
    // Only plain reading of an existing file is served; the share mode and flags are ignored.
    if (desiredAccess != GENERIC_READ || creationDisposition != OPEN_EXISTING) {
        Fail(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const auto hostPath = HostPath(path);
    std::error_code error;
    if (!hostPath || !std::filesystem::is_regular_file(*hostPath, error)) {
        // A folder under that name exists but cannot be opened as a file, so it gives access
        // denied. A missing or unmappable name gives file not found.
        Fail(hostPath && std::filesystem::exists(*hostPath, error) ? ERROR_ACCESS_DENIED
                                                                   : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto stream = std::make_unique<std::ifstream>(*hostPath, std::ios::binary);
    if (!*stream) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Numbers count up from 0x100 and are not reused, so a closed handle is not mistaken for a
    // later file, nor a file for SEARCH.
    const auto handle = nextHandle_++;
    files_[handle] = std::move(stream);
    return HANDLE{handle};
}

BOOL FolderFiles::ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read) {
    const auto found = files_.find(static_cast<std::uintptr_t>(file));
    if (found == files_.end()) return Fail(ERROR_INVALID_HANDLE);
    found->second->read(static_cast<char*>(buffer), toRead);
    // A short read sets the stream's eof and fail bits, which is no error here; only bad is.
    // Reading a 10-byte file 8 bytes at a time gives 8, then 2, then 0, each with TRUE, and the 0
    // marks the end.
    if (found->second->bad()) return Fail(ERROR_READ_FAULT);
    *read = static_cast<DWORD>(found->second->gcount());
    return TRUE;
}

DWORD FolderFiles::GetFileSize(HANDLE file, DWORD* high) {
    const auto found = files_.find(static_cast<std::uintptr_t>(file));
    if (found == files_.end()) {
        Fail(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    auto& stream = *found->second;
    // The size is found by seeking to the end, so the position is saved and restored for the next
    // ReadFile.
    const auto position = stream.tellg();
    stream.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(stream.tellg());
    stream.seekg(position);
    if (high != nullptr) *high = static_cast<DWORD>(size >> 32);
    // The low half of a real size can equal INVALID_FILE_SIZE, and a caller can tell the two apart
    // only by the last error. A size of 0x100000005 gives high 1 and low 5.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

// Erasing the entry destroys its stream, which closes the host file. A second close finds nothing
// and fails.
BOOL FolderFiles::CloseHandle(HANDLE object) {
    return files_.erase(static_cast<std::uintptr_t>(object)) == 1 ? TRUE
                                                                  : Fail(ERROR_INVALID_HANDLE);
}

// The pattern is looked up as one plain name, with no wildcard matching. Only the attributes are
// filled in; the other fields stay zeroed.
HANDLE FolderFiles::FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* data) {
    const DWORD attributes = GetFileAttributesW(pattern);
    if (attributes == INVALID_FILE_ATTRIBUTES) return INVALID_HANDLE_VALUE;
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = attributes;
    // A search has at most one result and keeps no state, so all searches share this handle.
    return HANDLE{SEARCH};
}

BOOL FolderFiles::FindNextFileW(HANDLE, WIN32_FIND_DATAW*) {
    return Fail(ERROR_NO_MORE_FILES);
}

BOOL FolderFiles::FindClose(HANDLE search) {
    return search == HANDLE{SEARCH} ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

// Tells only folders from everything else. The last error is set on failure alone.
DWORD FolderFiles::GetFileAttributesW(std::u16string_view path) {
    const auto hostPath = HostPath(path);
    std::error_code error;
    if (!hostPath || !std::filesystem::exists(*hostPath, error)) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return std::filesystem::is_directory(*hostPath, error) ? FILE_ATTRIBUTE_DIRECTORY
                                                           : FILE_ATTRIBUTE_NORMAL;
}

BOOL FolderFiles::WriteFile(HANDLE, const void*, DWORD, DWORD*) {
    return Fail(ERROR_NOT_SUPPORTED);
}
// Without seeking, an open file can only be read from start to end.
DWORD FolderFiles::SetFilePointer(HANDLE, LONG, LONG*, DWORD) {
    Fail(ERROR_NOT_SUPPORTED);
    return INVALID_SET_FILE_POINTER;
}
BOOL FolderFiles::CopyFileW(std::u16string_view, std::u16string_view, BOOL) {
    return Fail(ERROR_NOT_SUPPORTED);
}
BOOL FolderFiles::DeleteFileW(std::u16string_view) {
    return Fail(ERROR_NOT_SUPPORTED);
}
BOOL FolderFiles::CreateDirectoryW(std::u16string_view) {
    return Fail(ERROR_NOT_SUPPORTED);
}
BOOL FolderFiles::RemoveDirectoryW(std::u16string_view) {
    return Fail(ERROR_NOT_SUPPORTED);
}
BOOL FolderFiles::SetFileAttributesW(std::u16string_view, DWORD) {
    return Fail(ERROR_NOT_SUPPORTED);
}

}  // namespace upman::tools
