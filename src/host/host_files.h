// The device's file system on the host: files and folders under the device root, with the
// device's semantics where Linux differs (read-only files, case-insensitive names).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/device_capacity.h"
#include "host/device_root.h"
#include "host/kernel_objects.h"
#include "host/power_cut.h"
#include "platform/files.h"

namespace upman::host {

class HostSearch;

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
    /// Resolves a device path, setting the last error on failure. Paths longer than the
    /// device's MAX_PATH fail as they do on the device.
    std::optional<ResolvedPath> Resolve(std::u16string_view path) const;

    enum class Replace { NEVER, ALLOWED };
    /// What a checked copy hands its bytes to, and the digest they must have for the copy to
    /// take its name.
    struct ContentCheck {
        platform::Sha256& hash;
        const platform::Sha256Digest& expected;
    };
    /// CopyFileW and CopyFileCheckedW: with a check, the copy goes into place only when its
    /// bytes have the expected digest.
    platform::BOOL CopyFile(std::u16string_view existingPath, std::u16string_view newPath,
                            Replace replace, const ContentCheck* check);
    /// Copies size bytes of in into a new file with mode and puts it at target whole (with a
    /// check, only when what it wrote has the expected digest).
    platform::BOOL CopyIntoPlace(int in, off_t size, mode_t mode, const ResolvedPath& target,
                                 Replace replace, const ContentCheck* check);

    /// The entry a search reported last, as the search saw it. A tree walk acts on each entry
    /// right after its search reports it (clears its attributes, then deletes or copies it);
    /// such a call on the entry's path finds it through the search's open folder instead of
    /// resolving the path and looking at the entry again. Every other call that changes
    /// something forgets it, as does the end of its search.
    struct ReportedEntry {
        std::shared_ptr<HostSearch> search;
        std::string name;  // In the search's folder on the host.
        struct stat info {};
    };
    void Report(std::shared_ptr<HostSearch> search, const char16_t* deviceName, std::string name,
                const struct stat& info);
    /// The reported entry when path is the one it was reported under.
    [[nodiscard]] std::optional<ReportedEntry> Reported(std::u16string_view path) const;
    /// Forgets the reported entry; with a search given, only one that search reported.
    void Forget(const HostSearch* search = nullptr);

    const DeviceRoot& device_;
    HandleTable& handles_;
    PowerSwitch power_;
    DeviceCapacity capacity_;
    mutable std::mutex reportedMutex_;
    struct {
        std::u16string devicePath;
        ReportedEntry entry;
    } reported_;
    std::mutex devicesMutex_;
    std::map<std::u16string, std::function<std::shared_ptr<DeviceFile>()>> devices_;
};

}  // namespace upman::host
