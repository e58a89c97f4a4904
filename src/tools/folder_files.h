// Read-only device file access to one host folder, for upman-tool: "\name" is the file name in
// that folder. Stands in until the simulated device's own host file system serves the tool.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "platform/files.h"

namespace upman::tools {

class FolderFiles final : public platform::FileSystem {
  public:
    explicit FolderFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

    platform::HANDLE CreateFileW(std::u16string_view path, platform::DWORD desiredAccess,
                                 platform::DWORD shareMode, platform::DWORD creationDisposition,
                                 platform::DWORD flagsAndAttributes) override;
    platform::BOOL ReadFile(platform::HANDLE file, void* buffer, platform::DWORD toRead,
                            platform::DWORD* read) override;
    platform::BOOL WriteFile(platform::HANDLE, const void*, platform::DWORD,
                             platform::DWORD*) override;
    platform::DWORD SetFilePointer(platform::HANDLE, platform::LONG, platform::LONG*,
                                   platform::DWORD) override;
    platform::DWORD GetFileSize(platform::HANDLE file, platform::DWORD* high) override;
    platform::BOOL CloseHandle(platform::HANDLE object) override;
    platform::HANDLE FindFirstFileW(std::u16string_view pattern,
                                    platform::WIN32_FIND_DATAW* data) override;
    platform::BOOL FindNextFileW(platform::HANDLE, platform::WIN32_FIND_DATAW*) override;
    platform::BOOL FindClose(platform::HANDLE search) override;
    platform::BOOL CopyFileW(std::u16string_view, std::u16string_view, platform::BOOL) override;
    platform::BOOL DeleteFileW(std::u16string_view) override;
    platform::BOOL CreateDirectoryW(std::u16string_view) override;
    platform::BOOL RemoveDirectoryW(std::u16string_view) override;
    platform::DWORD GetFileAttributesW(std::u16string_view path) override;
    platform::BOOL SetFileAttributesW(std::u16string_view, platform::DWORD) override;

  private:
    /// The host path of "\name"; nothing for a deeper or odd path.
    std::optional<std::filesystem::path> HostPath(std::u16string_view path) const;

    std::filesystem::path folder_;
    std::map<std::uintptr_t, std::unique_ptr<std::ifstream>> files_;
    std::uintptr_t nextHandle_ = 0x100;
    static constexpr std::uintptr_t SEARCH = 0x1;
};

}  // namespace upman::tools
