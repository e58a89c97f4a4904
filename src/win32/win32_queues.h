// Point-to-point message queues on Windows, inside the process, and the drive notifications
// that Windows announces to a window, delivered into them as the device's DEVDETAIL records.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/services.h"
#include "win32/win32_files.h"

namespace upman::win32 {

/// The class name of the hidden top-level window that hears WM_DEVICECHANGE while a queue
/// has asked for block-device notifications. Whoever inserts a drive by hand (a test, a
/// technician with upman-send-drive.exe) finds the window with FindWindowW and sends it a
/// volume's arrival or removal.
constexpr std::u16string_view DRIVE_WINDOW_CLASS = u"UpmanDriveNotifications";
// Its title is the device folder the service runs on (UPMAN_DEVICE_ROOT as given), empty on the
// device itself, so that one of several simulated consoles in a Wine prefix can be addressed.

/// The block device a USB drive appears as on the device; every notification names it.
constexpr std::u16string_view DRIVE_DEVICE_NAME = u"DSK2:";

/// Named queues of this process: CreateMsgQueue with a name that is open already opens the
/// same queue (its first creator's limits hold), an empty name makes a queue of its own. A
/// platform handle of a queue is a Windows handle of the event that is set while the queue
/// holds a message, so each open end has a value of its own. Waits on a queue are made in
/// short slices of the real wait, and a stop request of a Win32Threads thread between them
/// ends the wait with ThreadInterrupted.
///
/// RequestDeviceNotifications starts a hidden window (DRIVE_WINDOW_CLASS) with a thread and a
/// message loop of its own. On DBT_DEVICEARRIVAL of a volume, the device path "\hdd" becomes
/// the root of that volume in files, and every registered queue gets an arrival record; on
/// DBT_DEVICEREMOVECOMPLETE of that volume, "\hdd" goes back and the removal record follows.
/// The window ends with the last registration.
class Win32MessageQueues : public platform::MessageQueues {
  public:
    explicit Win32MessageQueues(Win32FileSystem& files);
    ~Win32MessageQueues() override;
    Win32MessageQueues(const Win32MessageQueues&) = delete;
    Win32MessageQueues& operator=(const Win32MessageQueues&) = delete;

    platform::HANDLE CreateMsgQueue(std::u16string_view name,
                                    const platform::MSGQUEUEOPTIONS* options) override;
    platform::BOOL CloseMsgQueue(platform::HANDLE queue) override;
    platform::DWORD WaitForSingleObject(platform::HANDLE queue, platform::DWORD ms) override;
    platform::BOOL ReadMsgQueue(platform::HANDLE queue, void* buffer, platform::DWORD size,
                                platform::DWORD* read, platform::DWORD timeoutMs,
                                platform::DWORD* flags) override;
    platform::HANDLE RequestDeviceNotifications(const platform::GUID* deviceClass,
                                                platform::HANDLE queue,
                                                platform::BOOL all) override;
    platform::BOOL StopDeviceNotifications(platform::HANDLE notifications) override;

    /// Mirrors WriteMsgQueue on a writing end (bReadAccess FALSE), without waiting for room:
    /// nothing in the service writes, this is how a second party puts a message in. FALSE with
    /// ERROR_INVALID_HANDLE for an unknown or reading end, ERROR_INSUFFICIENT_BUFFER for a
    /// message larger than the queue's cbMaxMessage, ERROR_TIMEOUT when the queue already holds
    /// dwMaxMessages (0 is no limit).
    platform::BOOL WriteMsgQueue(platform::HANDLE queue, const void* data, platform::DWORD size,
                                 platform::DWORD flags);

  private:
    struct Queue;
    struct End;
    class DriveWindow;

    /// What the window does with a volume's arrival or removal; called on the window's thread.
    void OnVolumeChange(bool attached, char16_t letter);

    /// The end a handle names, or nothing; takes the lock itself.
    [[nodiscard]] std::shared_ptr<End> Find(platform::HANDLE handle);
    /// Duplicates the queue's event as the value of a new handle; NULL_HANDLE on failure.
    platform::HANDLE NewHandle(const std::shared_ptr<Queue>& queue, bool readAccess,
                               bool notifications);
    void NotifyAll(bool attached);

    Win32FileSystem& files_;
    std::mutex mutex_;
    std::map<platform::HANDLE, std::shared_ptr<End>> ends_;
    std::map<std::u16string, std::weak_ptr<Queue>> named_;
    std::unique_ptr<DriveWindow> window_;
    char16_t driveLetter_ = 0;  // the volume "\hdd" stands for; 0 while none is inserted
};

}  // namespace upman::win32
