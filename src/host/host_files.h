// The device's file system on the host: files and folders under the device root, with the
// device's semantics where Linux differs (read-only files, case-insensitive names).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/device_root.h"
#include "host/kernel_objects.h"
#include "platform/files.h"

namespace upman::host {

class HostFileSystem : public platform::FileSystem {
  public:
    HostFileSystem(const DeviceRoot& device, HandleTable& handles);

    /// Makes CreateFileW on name ("DSK1:") open a device: open() makes the object that answers
    /// its I/O controls. Names are matched ignoring case, with or without a leading "\".
    void RegisterDevice(std::u16string name, std::function<std::shared_ptr<DeviceFile>()> open);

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
    /// Resolves a device path, setting the last error on failure. Paths longer than the
    /// device's MAX_PATH fail as they do on the device.
    std::optional<ResolvedPath> Resolve(std::u16string_view path) const;

    const DeviceRoot& device_;
    HandleTable& handles_;
    std::mutex devicesMutex_;
    std::map<std::u16string, std::function<std::shared_ptr<DeviceFile>()>> devices_;
};

}  // namespace upman::host
