// A file system wrapper that makes chosen calls fail with chosen error codes, and counts what
// passes through it (searches left open, calls per operation).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace upman::test {

enum class FileOp {
    CreateFile,
    ReadFile,
    WriteFile,
    SetFilePointer,
    GetFileSize,
    FindFirstFile,
    FindNextFile,
    CopyFile,
    CopyFileChecked,
    MoveFile,
    DeleteFile,
    CreateDirectory,
    RemoveDirectory,
    GetFileAttributes,
    SetFileAttributes,
    FlushFileBuffers,
    FlushVolumeBuffers,
    Count
};

class FaultyFileSystem : public platform::FileSystem {
  public:
    explicit FaultyFileSystem(platform::FileSystem& inner) : inner_(inner) {}

    /// The nth call (1-based, counted from now) of op fails with code.
    void FailNth(FileOp op, int nth, platform::DWORD code);
    /// Every call of op whose (first) path contains pathPart, ignoring case, fails with code.
    void FailOnPath(FileOp op, std::u16string pathPart, platform::DWORD code);
    void ClearFaults();
    /// Runs hook(op, first path) as each call begins, before any fault: lets a test see what
    /// else the device showed at the moment of each file-system action.
    void OnCall(std::function<void(FileOp, std::u16string_view)> hook);

    [[nodiscard]] int Calls(FileOp op) const;
    /// Searches started and not yet closed.
    [[nodiscard]] int OpenSearches() const;
    /// Handles from CreateFileW not yet closed.
    [[nodiscard]] int OpenFiles() const;

    platform::HANDLE CreateFileW(std::u16string_view path, platform::DWORD desiredAccess,
                                 platform::DWORD shareMode, platform::DWORD creationDisposition,
                                 platform::DWORD flagsAndAttributes) override;
    platform::BOOL ReadFile(platform::HANDLE file, void* buffer, platform::DWORD toRead,
                            platform::DWORD* read) override;
    platform::BOOL WriteFile(platform::HANDLE file, const void* buffer, platform::DWORD toWrite,
                             platform::DWORD* written) override;
    platform::DWORD SetFilePointer(platform::HANDLE file, platform::LONG distance,
                                   platform::LONG* distanceHigh, platform::DWORD method) override;
    platform::DWORD GetFileSize(platform::HANDLE file, platform::DWORD* high) override;
    platform::BOOL FlushFileBuffers(platform::HANDLE file) override;
    platform::BOOL FlushVolumeBuffers(std::u16string_view path) override;
    platform::BOOL CloseHandle(platform::HANDLE object) override;
    platform::HANDLE FindFirstFileW(std::u16string_view pattern,
                                    platform::WIN32_FIND_DATAW* data) override;
    platform::BOOL FindNextFileW(platform::HANDLE search,
                                 platform::WIN32_FIND_DATAW* data) override;
    platform::BOOL FindClose(platform::HANDLE search) override;
    platform::BOOL CopyFileW(std::u16string_view existingPath, std::u16string_view newPath,
                             platform::BOOL failIfExists) override;
    platform::BOOL CopyFileCheckedW(std::u16string_view existingPath, std::u16string_view newPath,
                                    platform::Sha256& hash,
                                    const platform::Sha256Digest& expected) override;
    platform::BOOL MoveFileW(std::u16string_view existingPath,
                             std::u16string_view newPath) override;
    platform::BOOL DeleteFileW(std::u16string_view path) override;
    platform::BOOL CreateDirectoryW(std::u16string_view path) override;
    platform::BOOL RemoveDirectoryW(std::u16string_view path) override;
    platform::DWORD GetFileAttributesW(std::u16string_view path) override;
    platform::BOOL SetFileAttributesW(std::u16string_view path,
                                      platform::DWORD attributes) override;

  private:
    /// Counts the call; true (with the last error set) when it is to fail.
    bool ShouldFail(FileOp op, std::u16string_view path = {});

    struct PathFault {
        FileOp op;
        std::u16string pathPart;
        platform::DWORD code;
    };
    struct NthFault {
        FileOp op;
        int callNumber;
        platform::DWORD code;
    };

    platform::FileSystem& inner_;
    mutable std::mutex mutex_;
    std::array<int, static_cast<std::size_t>(FileOp::Count)> calls_{};
    std::vector<PathFault> pathFaults_;
    std::vector<NthFault> nthFaults_;
    std::function<void(FileOp, std::u16string_view)> hook_;
    int openSearches_ = 0;
    int openFiles_ = 0;
};

}  // namespace upman::test
