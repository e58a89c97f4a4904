// The fault-injecting file system wrapper.
#include "support/faulty_file_system.h"

#include <algorithm>

#include "platform/text.h"

namespace upman::test {

using namespace platform;

namespace {

// Nearly every file call goes through ShouldFail first, which runs the hook, counts the call and
// looks for a matching fault. On a fault the override returns that operation's failure value and
// inner_ is never reached; otherwise the call is forwarded unchanged. CloseHandle and FindClose
// take no faults and only keep the open counts right. One mutex guards counts, faults and hook,
// but it is not held while the hook or inner_ runs.
bool ContainsIgnoringCase(std::u16string_view text, std::u16string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (EqualsIgnoreCase(text.substr(i, part.size()), part)) return true;
    }
    return false;
}

}  // namespace

void FaultyFileSystem::FailNth(FileOp op, int nth, DWORD code) {
    std::lock_guard lock(mutex_);
    // Stored as an absolute call number: after 3 calls, nth 2 becomes 5. The count only rises, so
    // each such fault strikes once, though it stays in the list.
    nthFaults_.push_back({op, calls_[static_cast<std::size_t>(op)] + nth, code});
}

void FaultyFileSystem::FailOnPath(FileOp op, std::u16string pathPart, DWORD code) {
    std::lock_guard lock(mutex_);
    pathFaults_.push_back({op, std::move(pathPart), code});
}

void FaultyFileSystem::ClearFaults() {
    std::lock_guard lock(mutex_);
    // Only the faults go; the call counts, open counts and hook stay as they are.
    pathFaults_.clear();
    nthFaults_.clear();
}

int FaultyFileSystem::Calls(FileOp op) const {
    std::lock_guard lock(mutex_);
    return calls_[static_cast<std::size_t>(op)];
}

int FaultyFileSystem::OpenSearches() const {
    std::lock_guard lock(mutex_);
    return openSearches_;
}

int FaultyFileSystem::OpenFiles() const {
    std::lock_guard lock(mutex_);
    return openFiles_;
}

void FaultyFileSystem::OnCall(std::function<void(FileOp, std::u16string_view)> hook) {
    std::lock_guard lock(mutex_);
    // An empty function switches the hook off.
    hook_ = std::move(hook);
}

bool FaultyFileSystem::ShouldFail(FileOp op, std::u16string_view path) {
    std::function<void(FileOp, std::u16string_view)> hook;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and run outside it, because the mutex is not recursive: a hook
        // that calls Calls or FailOnPath would otherwise deadlock. A hook that makes file calls
        // here is entered again for each of them.
        hook = hook_;
    }
    if (hook) hook(op, path);
    // Faults are looked up after the hook, so one that the hook adds can already strike this call.
    std::lock_guard lock(mutex_);
    // Raised before the comparison, so the first call is number 1. Failed calls count too.
    const int call = ++calls_[static_cast<std::size_t>(op)];
    // Faults by number come before faults by path, and the first match supplies the error code.
    for (const auto& fault : nthFaults_) {
        if (fault.op == op && fault.callNumber == call) {
            SetLastError(fault.code);
            return true;
        }
    }
    // Calls that work on a handle pass an empty path, so a fault with a non-empty pathPart never
    // strikes them.
    for (const auto& fault : pathFaults_) {
        if (fault.op == op && ContainsIgnoringCase(path, fault.pathPart)) {
            SetLastError(fault.code);
            return true;
        }
    }
    return false;
}

HANDLE FaultyFileSystem::CreateFileW(std::u16string_view path, DWORD desiredAccess, DWORD shareMode,
                                     DWORD creationDisposition, DWORD flagsAndAttributes) {
    if (ShouldFail(FileOp::CreateFile, path)) return INVALID_HANDLE_VALUE;
    const HANDLE file =
        inner_.CreateFileW(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
    // Only a successful open is counted, as a failed one leaves nothing to close.
    if (file != INVALID_HANDLE_VALUE) {
        std::lock_guard lock(mutex_);
        ++openFiles_;
    }
    return file;
}

BOOL FaultyFileSystem::ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read) {
    if (ShouldFail(FileOp::ReadFile)) {
        // A failed read reports zero bytes, so the caller does not see a stale count.
        if (read != nullptr) *read = 0;
        return FALSE;
    }
    return inner_.ReadFile(file, buffer, toRead, read);
}

BOOL FaultyFileSystem::WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written) {
    if (ShouldFail(FileOp::WriteFile)) {
        if (written != nullptr) *written = 0;
        return FALSE;
    }
    return inner_.WriteFile(file, buffer, toWrite, written);
}

DWORD FaultyFileSystem::SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh,
                                       DWORD method) {
    // In Win32 this value can also be the low half of a real position, and callers tell the two
    // apart by the last error. The fault's code should therefore not be 0; the same goes for
    // GetFileSize.
    if (ShouldFail(FileOp::SetFilePointer)) return INVALID_SET_FILE_POINTER;
    return inner_.SetFilePointer(file, distance, distanceHigh, method);
}

BOOL FaultyFileSystem::FlushFileBuffers(HANDLE file) {
    if (ShouldFail(FileOp::FlushFileBuffers)) return FALSE;
    return inner_.FlushFileBuffers(file);
}

BOOL FaultyFileSystem::FlushVolumeBuffers(std::u16string_view path) {
    if (ShouldFail(FileOp::FlushVolumeBuffers, path)) return FALSE;
    return inner_.FlushVolumeBuffers(path);
}

DWORD FaultyFileSystem::GetFileSize(HANDLE file, DWORD* high) {
    if (ShouldFail(FileOp::GetFileSize)) return INVALID_FILE_SIZE;
    return inner_.GetFileSize(file, high);
}

BOOL FaultyFileSystem::CloseHandle(HANDLE object) {
    const BOOL closed = inner_.CloseHandle(object);
    // Lowered only when the close succeeded, so a refused close does not hide a file that is still
    // open.
    if (closed) {
        std::lock_guard lock(mutex_);
        --openFiles_;
    }
    return closed;
}

HANDLE FaultyFileSystem::FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* data) {
    if (ShouldFail(FileOp::FindFirstFile, pattern)) return INVALID_HANDLE_VALUE;
    const HANDLE search = inner_.FindFirstFileW(pattern, data);
    if (search != INVALID_HANDLE_VALUE) {
        std::lock_guard lock(mutex_);
        ++openSearches_;
    }
    return search;
}

BOOL FaultyFileSystem::FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
    // FALSE is also how a listing normally ends; only the last error separates a fault from that
    // end.
    if (ShouldFail(FileOp::FindNextFile)) return FALSE;
    return inner_.FindNextFileW(search, data);
}

BOOL FaultyFileSystem::FindClose(HANDLE search) {
    const BOOL closed = inner_.FindClose(search);
    if (closed) {
        std::lock_guard lock(mutex_);
        --openSearches_;
    }
    return closed;
}

BOOL FaultyFileSystem::CopyFileW(std::u16string_view existingPath, std::u16string_view newPath,
                                 BOOL failIfExists) {
    // Only the source is matched against path faults; a pathPart found just in newPath does not
    // strike. CopyFileCheckedW and MoveFileW work the same way.
    if (ShouldFail(FileOp::CopyFile, existingPath)) return FALSE;
    return inner_.CopyFileW(existingPath, newPath, failIfExists);
}

BOOL FaultyFileSystem::CopyFileCheckedW(std::u16string_view existingPath,
                                        std::u16string_view newPath, platform::Sha256& hash,
                                        const platform::Sha256Digest& expected) {
    // On a fault, hash has not been fed anything.
    if (ShouldFail(FileOp::CopyFileChecked, existingPath)) return FALSE;
    return inner_.CopyFileCheckedW(existingPath, newPath, hash, expected);
}

BOOL FaultyFileSystem::MoveFileW(std::u16string_view existingPath, std::u16string_view newPath) {
    if (ShouldFail(FileOp::MoveFile, existingPath)) return FALSE;
    return inner_.MoveFileW(existingPath, newPath);
}

BOOL FaultyFileSystem::DeleteFileW(std::u16string_view path) {
    if (ShouldFail(FileOp::DeleteFile, path)) return FALSE;
    return inner_.DeleteFileW(path);
}

BOOL FaultyFileSystem::CreateDirectoryW(std::u16string_view path) {
    if (ShouldFail(FileOp::CreateDirectory, path)) return FALSE;
    return inner_.CreateDirectoryW(path);
}

BOOL FaultyFileSystem::RemoveDirectoryW(std::u16string_view path) {
    if (ShouldFail(FileOp::RemoveDirectory, path)) return FALSE;
    return inner_.RemoveDirectoryW(path);
}

DWORD FaultyFileSystem::GetFileAttributesW(std::u16string_view path) {
    // A missing path gives this value as well, so the fault's code decides what the caller takes
    // it for.
    if (ShouldFail(FileOp::GetFileAttributes, path)) return INVALID_FILE_ATTRIBUTES;
    return inner_.GetFileAttributesW(path);
}

BOOL FaultyFileSystem::SetFileAttributesW(std::u16string_view path, DWORD attributes) {
    if (ShouldFail(FileOp::SetFileAttributes, path)) return FALSE;
    return inner_.SetFileAttributesW(path, attributes);
}

}  // namespace upman::test
