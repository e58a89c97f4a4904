// The device's file system on Windows: each operation is the Win32 call of the same name, on a
// device path placed below a folder of the PC (the device root) when one is given.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace upman::win32 {

class Win32FlashDevices;

/// The value of the process's environment variable name (empty when it is set to nothing), or
/// nothing when it is not set.
std::optional<std::u16string> EnvironmentVariable(std::u16string_view name);

/// The device root named by UPMAN_DEVICE_ROOT (a Windows path), or nothing when it is not set
/// or empty.
std::optional<std::u16string> DeviceRootFromEnvironment();

/// A file of a device root's state folder ("<root>\.device\<name>"), where the simulator keeps
/// what is not the device's own (the debug log, the flash areas, the record of drawn texts).
std::u16string StateFileOf(std::u16string_view deviceRoot, std::u16string_view name);

class Win32FileSystem : public platform::FileSystem {
  public:
    /// deviceRoot is a Windows folder ("C:\devices\console") that device paths ("\Nand
    /// Flash\App.exe") lie below; empty, device paths are used as Windows paths as they are.
    /// With a device root, "DSK1:" opens the root's flash stand-in (win32_flash.h).
    explicit Win32FileSystem(std::u16string deviceRoot = {});
    ~Win32FileSystem() override;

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
    /// Made of the backend's own calls, as the device would make it: the source is read once,
    /// each piece hashed and written to a temporary file beside the target, which takes the
    /// target's name (MoveFileW, or CopyFileW over an existing target) only on a match.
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

    /// The Windows path a device path stands for; nothing (with the last error set) for a path
    /// the device refuses (formats/device_path.h: MAX_PATH units or more, a ".." component, a
    /// drive or network path, the simulator's state folder) and, with a device root, for a name
    /// Windows cannot hold as it is ("nul", "COM1.txt", a trailing '.': ERROR_INVALID_NAME).
    [[nodiscard]] std::optional<std::wstring> WindowsPath(std::u16string_view devicePath) const;

    /// Whether device paths lie below a folder of the PC (a simulated device).
    [[nodiscard]] bool HasDeviceRoot() const { return !root_.empty(); }
    /// That folder, as UPMAN_DEVICE_ROOT named it; empty on the device itself.
    [[nodiscard]] const std::u16string& DeviceRoot() const { return root_; }

    /// Where the device path "\hdd" (the USB drive) lies while a drive is inserted: the root of
    /// its volume ("U:\"). Empty, "\hdd" is a folder like any other. The drive notifications
    /// set it from their own thread while the service reads files, hence the lock.
    void SetDriveRoot(std::u16string driveRoot);
    [[nodiscard]] std::u16string DriveRoot() const;
    /// The flash devices of the device root; nullptr without a root.
    [[nodiscard]] Win32FlashDevices* FlashDevices() const { return flash_.get(); }

  private:
    /// The Windows path of a device path below "\hdd" while a drive is inserted.
    [[nodiscard]] std::optional<std::wstring> OnDrive(std::u16string_view devicePath) const;
    /// Whether a top component of a device path is a short alias of the state folder.
    [[nodiscard]] bool IsStateFolderAlias(std::u16string_view component) const;

    std::u16string root_;
    mutable std::mutex driveMutex_;
    std::u16string driveRoot_;
    std::unique_ptr<Win32FlashDevices> flash_;
};

}  // namespace upman::win32
