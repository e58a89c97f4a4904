// A device file system held in memory, with just the operations that reading a file needs. For
// tests of readers that must not depend on the host's file system.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"

namespace upman::test {

/// Files and folders by their full device path (matched ignoring case). Opening is read-only;
/// operations that change the file system fail with ERROR_NOT_SUPPORTED.
class MemoryFileSystem final : public platform::FileSystem {
  public:
    void PutFile(std::u16string_view path, std::vector<std::uint8_t> content);
    void PutFolder(std::u16string_view path);
    void Remove(std::u16string_view path);

    /// Bytes handed out by ReadFile so far, over all files.
    [[nodiscard]] std::uint64_t BytesRead() const { return bytesRead_; }
    /// Handles opened and not yet closed (files and searches).
    [[nodiscard]] std::size_t OpenHandles() const { return open_.size(); }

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
    platform::BOOL CloseHandle(platform::HANDLE object) override;
    platform::HANDLE FindFirstFileW(std::u16string_view pattern,
                                    platform::WIN32_FIND_DATAW* data) override;
    platform::BOOL FindNextFileW(platform::HANDLE search,
                                 platform::WIN32_FIND_DATAW* data) override;
    platform::BOOL FindClose(platform::HANDLE search) override;
    platform::BOOL CopyFileW(std::u16string_view existingPath, std::u16string_view newPath,
                             platform::BOOL failIfExists) override;
    platform::BOOL DeleteFileW(std::u16string_view path) override;
    platform::BOOL CreateDirectoryW(std::u16string_view path) override;
    platform::BOOL RemoveDirectoryW(std::u16string_view path) override;
    platform::DWORD GetFileAttributesW(std::u16string_view path) override;
    platform::BOOL SetFileAttributesW(std::u16string_view path,
                                      platform::DWORD attributes) override;

  private:
    struct Entry {
        bool folder = false;
        std::vector<std::uint8_t> content;
    };
    struct Open {
        bool search = false;
        std::u16string key;
        std::size_t position = 0;
    };
    static std::u16string Key(std::u16string_view path);
    Open* Find(platform::HANDLE handle, bool search);

    std::map<std::u16string, Entry> entries_;
    std::map<std::uintptr_t, Open> open_;
    std::uintptr_t nextHandle_ = 0x100;
    std::uint64_t bytesRead_ = 0;
};

}  // namespace upman::test
