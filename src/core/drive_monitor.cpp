// The drive monitor thread.
#include "core/drive_monitor.h"

#include <optional>

#include "actions/verified_files.h"
#include "backup/application_backup.h"
#include "config/config_reader.h"
#include "config/update_config.h"
#include "core/file_version.h"
#include "core/update_sequence.h"
#include "platform/devices.h"
#include "service/drive_signature.h"
#include "service/update_service.h"

namespace upman {

using namespace platform;

namespace {

/// Stops the device notifications when the thread is stopped by the host. On the device the
/// monitor never ends while watching, so the registration lives as long as the process.
class NotificationRegistration {
  public:
    NotificationRegistration(MessageQueues& queues, HANDLE handle)
        : queues_(queues), handle_(handle) {}
    ~NotificationRegistration() {
        if (handle_ != NULL_HANDLE) queues_.StopDeviceNotifications(handle_);
    }
    NotificationRegistration(const NotificationRegistration&) = delete;
    NotificationRegistration& operator=(const NotificationRegistration&) = delete;

  private:
    MessageQueues& queues_;
    HANDLE handle_;
};

/// The start-up health check. Returns true when the application was restored, so the monitor
/// does not go on to watch for drives.
bool CheckConsoleApplication(UpdateService& service) {
    Platform& platform = service.platform;
    // A window that runs from a half-restored or half-installed application folder is not a
    // healthy application.
    if (platform.windows.FindWindowW(nullptr, CONSOLE_WINDOW_NAME) != nullptr &&
        !ApplicationLeftUnfinished(platform)) {
        if (EnsureBackup(service) != 0) WriteRecoveryCounter(service, 0);
        return false;
    }
    if (RecoverApplication(service)) {
        RebootDevice(platform);
        // The reboot request came back: the device goes on without watching for drives.
        service.progressWindow.Destroy();
        return true;
    }
    platform.Debug(u"Resotre File Failed! \r\n");
    return false;
}

/// The record's default title and text sizes (titlesize, removetextsize).
constexpr int DEFAULT_TEXT_SIZE = 14;

/// Shows why a drive was refused. The drive's own configuration is not trusted, so the window
/// takes nothing of it: it covers the screen (the record's default size, 0 by 0, would show
/// nothing), with the default title and text size and the refusal as an error.
void ShowRefusal(UpdateService& service, const DriveCheck& check) {
    Platform& platform = service.platform;
    platform.Debug(u"[UPDATE MANAGER] Update files refused: %s: %s\r\n", check.reason, check.file);
    const int width = platform.windows.GetSystemMetrics(SM_CXSCREEN);
    const int height = platform.windows.GetSystemMetrics(SM_CYSCREEN);
    if (!service.progressWindow.Create(service.instance, width, height)) return;
    const std::u16string text(RefusalText(check.trust));
    service.progressWindow.SetTitle(u"", DEFAULT_TEXT_SIZE);
    service.progressWindow.SetMessage(text.c_str(), DEFAULT_TEXT_SIZE, TRUE);
}

}  // namespace

std::uint32_t PendingUpdatesOf(Platform& platform, const UpdateConfig& config) {
    std::optional<InstalledVersion> installed;
    if (config.ui.forceupdate == 0) {
        int installedMajor = 0;
        int installedMinor = 0;
        if (ReadFileVersion(platform, config.ui.existingfilename.View(), installedMajor,
                            installedMinor, nullptr, nullptr)) {
            installed = InstalledVersion{installedMajor, installedMinor};
        }
    }
    return PendingKinds(config, installed);
}

void HandleDriveArrival(UpdateService& service, UpdateConfig& config, MonitorState& state) {
    Platform& platform = service.platform;
    platform.Debug(
        u"[UPDATE MANAGER] Found USB Drive. Looking for update files after brief delay...\r\n");
    platform.clock.Sleep(ARRIVAL_DELAY_MS);
    // Each drive is judged on its own configuration: one without an update never re-runs an
    // earlier drive's update. What an earlier update left pending stays, so that pulling the
    // drive out after it still reboots the device.
    std::uint32_t pending = 0;
    if (LoadUpdateConfig(platform, config, UPDATE_CONFIG_PATH))
        pending = PendingUpdatesOf(platform, config);
    if (pending == 0) {
        platform.Debug(u"No update files founded\r\n");
        return;
    }
    // Before any step: a console that trusts certificates runs only a drive signed by one of
    // their keys, and any drive that lists its files runs only when they are the listed ones.
    const DriveCheck check =
        CheckUpdateDrive(platform.files, platform.signatures, DRIVE_FOLDER_PREFIX, config, pending,
                         ReadTrustAnchors(platform.files, UPDATE_TRUST_FOLDER));
    if (check.Refused()) {
        // Nothing ran, so the drive's removal owes no reboot.
        ShowRefusal(service, check);
        return;
    }
    if (check.trust == DriveTrust::VERIFIED) {
        platform.Debug(u"[UPDATE MANAGER] Update files match their list%s%s\r\n",
                       check.signedByTrustedKey ? u", signed by " : u"", check.signer);
        platform.clock.NoteDriveChecked();
    }
    state.pendingUpdates = pending;
    int width = config.width;
    int height = config.height;
    if (config.FullScreen != 0) {
        width = platform.windows.GetSystemMetrics(SM_CXSCREEN);
        height = platform.windows.GetSystemMetrics(SM_CYSCREEN);
    }
    if (!service.progressWindow.Create(service.instance, width, height)) return;
    // The steps check every file they read from a listed drive again, as the drive can change
    // between this check and their use; the private copies go when the update ends.
    if (check.trust == DriveTrust::VERIFIED) service.driveManifest = check.manifest;
    RunUpdateSequence(service, config, state);
    service.driveManifest.reset();
    RemoveVerifiedFiles(platform.files);
}

void RebootDevice(Platform& platform) {
    using KernelIoControlRoutine = BOOL (*)(DWORD, void*, DWORD, void*, DWORD, DWORD*);
    const HMODULE core = platform.libraries.LoadLibraryW(u"coredll.dll");
    if (core == NULL_MODULE) return;
    if (const FARPROC entry = platform.libraries.GetProcAddressW(core, u"KernelIoControl")) {
        const auto kernelIoControl = reinterpret_cast<KernelIoControlRoutine>(entry);
        kernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
    }
    platform.libraries.FreeLibrary(core);
}

DWORD DriveMonitorThread(UpdateService* service) {
    if (service == nullptr) return FALSE;
    Platform& platform = service->platform;
    UpdateConfig config(platform.com);
    MonitorState state;

    // Private copies of a drive's files that an update ended by a halt or a power loss left.
    RemoveVerifiedFiles(platform.files);
    platform.clock.Sleep(STARTUP_DELAY_MS);
    const bool recovered = CheckConsoleApplication(*service);

    const HANDLE notifications = platform.queues.RequestDeviceNotifications(
        &BLOCK_DRIVER_GUID, service->messageQueue, FALSE);
    if (notifications == NULL_HANDLE) {
        platform.Debug(u"Failed to request device notification for U-disk! Error = 0X%08X%\r\n",
                       GetLastError());
        return FALSE;
    }
    NotificationRegistration registration(platform.queues, notifications);
    if (recovered) return TRUE;

    for (;;) {
        DEVDETAIL detail{};  // zeroed before every wait
        if (platform.queues.WaitForSingleObject(service->messageQueue, INFINITE) != WAIT_OBJECT_0) {
            platform.clock.Sleep(FAILED_WAIT_PAUSE_MS);
            continue;
        }
        DWORD read = 0;
        DWORD flags = 0;
        if (!platform.queues.ReadMsgQueue(service->messageQueue, &detail, sizeof detail, &read,
                                          INFINITE, &flags)) {
            continue;
        }
        if (detail.fAttached != FALSE) {
            HandleDriveArrival(*service, config, state);
        } else {
            HandleDriveRemoval(*service, state);
        }
    }
}

}  // namespace upman
