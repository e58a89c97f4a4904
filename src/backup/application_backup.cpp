// Backup and restore of the application folder, limited by the recovery counter.
#include "backup/application_backup.h"

#include <array>

#include "actions/directory_tree.h"
#include "core/update_service.h"
#include "platform/owned_handle.h"

namespace upman {

using platform::BYTE;
using platform::DWORD;
using platform::FileSystem;
using platform::OwnedFile;
using platform::OwnedSearch;

namespace {

constexpr char16_t BACKUP_PREFIX[] = u"\\Nand\\Backup\\";
constexpr char16_t BACKUP_STAGE_PREFIX[] = u"\\Nand\\Backup.new\\";
// A new counter file is written here and renamed into place, so that it never exists with
// fewer than its 4 bytes.
constexpr char16_t RECOVERY_COUNTER_STAGE[] = u"\\Nand\\UpdateLog.TXT.new";
constexpr char16_t BACKUP_SERVICE_PROGRAM[] = u"\\Nand\\Backup\\updatemanager.exe";
constexpr char16_t RESTORED_SERVICE_PROGRAM[] = u"\\Nand\\Backup\\upman.exe";
// Calibration belongs to the machine, not to the backup: a restore must never overwrite it.
constexpr char16_t BACKUP_CALIBRATION[] = u"\\Nand\\Backup\\RegCalibrate.dat";

constexpr char16_t RECOVERY_TITLE[] = u"Velantor Update Manager";
constexpr int RECOVERY_TITLE_SIZE = 40;
constexpr int RECOVERY_TEXT_SIZE = 20;
constexpr char16_t RECOVERING_TEXT[] =
    u"Recovering application. DO NOT power down the equipment during this recovering. Please "
    u"allow several minutes for the recovering to complete. The equipment will reboot "
    u"automatically after this recovering.If Failed it will try 3 times!";
constexpr char16_t RECOVERY_ERROR_TEXT[] =
    u"There has been an error recovering the application! Please reboot and try again.You can "
    u"try to update the application. Contact technical support if this error persists.";
constexpr char16_t APPLICATION_ERROR_TEXT[] =
    u"There has been an error in the application! You can try tobupdate the application by "
    u"U-disk. Please contact technical support if this error persists.";

// The error texts stay on the screen this long (in steps, so the thread can be stopped).
constexpr int ERROR_WAIT_STEPS = 100;
constexpr DWORD ERROR_WAIT_STEP_MS = 100;

constexpr DWORD COUNTER_BYTES = 4;

OwnedFile OpenCounterFile(FileSystem& files, std::u16string_view path, DWORD disposition) {
    return OwnedFile(files,
                     files.CreateFileW(path, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                       disposition, platform::FILE_ATTRIBUTE_NORMAL));
}

bool Exists(FileSystem& files, std::u16string_view path) {
    return files.GetFileAttributesW(path) != platform::INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(FileSystem& files, std::u16string_view path) {
    const DWORD attributes = files.GetFileAttributesW(path);
    return attributes != platform::INVALID_FILE_ATTRIBUTES &&
           (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

/// Removes a backup stage with everything in it, read-only entries and empty folders included.
void RemoveBackupStage(FileSystem& files) {
    RemoveDirectoryTree(files, BACKUP_STAGE_FOLDER);
}

std::array<BYTE, COUNTER_BYTES> EncodeCounter(DWORD counter) {
    return {static_cast<BYTE>(counter), static_cast<BYTE>(counter >> 8),
            static_cast<BYTE>(counter >> 16), static_cast<BYTE>(counter >> 24)};
}

/// A file shorter than 4 bytes leaves the high-order bytes 0.
DWORD DecodeCounter(const std::array<BYTE, COUNTER_BYTES>& bytes) {
    return static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) |
           (static_cast<DWORD>(bytes[2]) << 16) | (static_cast<DWORD>(bytes[3]) << 24);
}

/// Opens the progress window over the whole screen with the recovery title. False when the
/// window cannot be created; then nothing is shown.
bool OpenRecoveryWindow(UpdateService& service, int width, int height) {
    if (!service.progressWindow.Create(service.instance, width, height)) return false;
    service.progressWindow.SetProgress(nullptr);
    service.progressWindow.SetTitle(RECOVERY_TITLE, RECOVERY_TITLE_SIZE);
    return true;
}

/// Sets the restore mark: an empty file, whose being there is all it says.
bool SetRestoreMark(FileSystem& files) {
    OwnedFile mark(files,
                   files.CreateFileW(RESTORE_MARK_FILE, platform::GENERIC_WRITE, 0,
                                     platform::CREATE_ALWAYS, platform::FILE_ATTRIBUTE_NORMAL));
    return mark.Valid() && mark.Close() != 0;
}

void WaitWithErrorShown(UpdateService& service) {
    for (int step = 0; step < ERROR_WAIT_STEPS; ++step) {
        service.platform.clock.Sleep(ERROR_WAIT_STEP_MS);
    }
}

}  // namespace

bool MakeApplicationBackup(platform::Platform& platform) {
    FileSystem& files = platform.files;
    if (Exists(files, BACKUP_FOLDER)) {
        // A stage beside a finished backup serves nothing and only takes room.
        if (Exists(files, BACKUP_STAGE_FOLDER)) RemoveBackupStage(files);
        return true;
    }
    // A stage that is still there was cut short by a power loss, or could not be removed after
    // a failure: its copy is never trusted, and is made again from the start.
    if (Exists(files, BACKUP_STAGE_FOLDER)) RemoveBackupStage(files);
    if (!files.CreateDirectoryW(BACKUP_STAGE_FOLDER)) {
        platform.Debug(u"[UPDATE MANAGER] Application backup failed! Error = 0x%08X\r\n",
                       platform::GetLastError());
        return false;
    }
    if (!CopyWholeDirectoryTree(files, APPLICATION_FOLDER, BACKUP_STAGE_PREFIX,
                                ReadOnlyTargets::Refuse) ||
        !files.MoveFileW(BACKUP_STAGE_FOLDER, BACKUP_FOLDER)) {
        const DWORD error = platform::GetLastError();
        RemoveBackupStage(files);
        platform.Debug(u"[UPDATE MANAGER] Application backup failed! Error = 0x%08X\r\n", error);
        return false;
    }
    return true;
}

DWORD EnsureBackup(UpdateService& service) {
    FileSystem& files = service.platform.files;
    platform::WIN32_FIND_DATAW found{};
    OwnedSearch search(files, files.FindFirstFileW(RECOVERY_COUNTER_FILE, &found));
    if (search.Valid()) {
        std::array<BYTE, COUNTER_BYTES> bytes{};
        if (OwnedFile file = OpenCounterFile(files, RECOVERY_COUNTER_FILE, platform::OPEN_ALWAYS);
            file.Valid()) {
            files.SetFilePointer(file.Get(), 0, nullptr, platform::FILE_BEGIN);
            DWORD read = 0;
            files.ReadFile(file.Get(), bytes.data(), COUNTER_BYTES, &read);
        }
        search.Close();
        // A backup whose copy a power loss cut short, after the counter file was made (by an
        // earlier start-up, before a package install's backup), is made again now.
        if (Exists(files, BACKUP_STAGE_FOLDER)) MakeApplicationBackup(service.platform);
        return DecodeCounter(bytes);
    }

    // The backup comes first and the counter file after it: a power loss in between leaves no
    // counter file, so the next start-up comes back here and finds the backup made or its
    // stage to make again.
    MakeApplicationBackup(service.platform);
    bool staged = false;
    if (OwnedFile file = OpenCounterFile(files, RECOVERY_COUNTER_STAGE, platform::CREATE_ALWAYS);
        file.Valid()) {
        const auto zero = EncodeCounter(0);
        DWORD written = 0;
        staged = files.WriteFile(file.Get(), zero.data(), COUNTER_BYTES, &written) != 0 &&
                 written == COUNTER_BYTES;
        // Closed before the rename: the file is opened without sharing.
        staged = file.Close() != 0 && staged;
    }
    if (!staged || !files.MoveFileW(RECOVERY_COUNTER_STAGE, RECOVERY_COUNTER_FILE)) {
        files.DeleteFileW(RECOVERY_COUNTER_STAGE);
    }
    return 0;
}

bool WriteRecoveryCounter(UpdateService& service, DWORD counter) {
    FileSystem& files = service.platform.files;
    OwnedFile file = OpenCounterFile(files, RECOVERY_COUNTER_FILE, platform::OPEN_ALWAYS);
    if (!file.Valid()) return false;
    files.SetFilePointer(file.Get(), 0, nullptr, platform::FILE_BEGIN);
    const auto bytes = EncodeCounter(counter);
    DWORD written = 0;
    files.WriteFile(file.Get(), bytes.data(), COUNTER_BYTES, &written);
    return true;
}

bool RecoverApplication(UpdateService& service) {
    platform::Windowing& windows = service.platform.windows;
    FileSystem& files = service.platform.files;
    const int width = windows.GetSystemMetrics(platform::SM_CXSCREEN);
    const int height = windows.GetSystemMetrics(platform::SM_CYSCREEN);

    const DWORD counter = EnsureBackup(service);
    if (counter >= MAX_RECOVERY_ATTEMPTS) {
        if (OpenRecoveryWindow(service, width, height)) {
            service.progressWindow.SetMessage(APPLICATION_ERROR_TEXT, RECOVERY_TEXT_SIZE,
                                              platform::TRUE);
            WaitWithErrorShown(service);
        }
        return false;
    }

    // Counted before anything is shown or copied, so that an attempt cut short by a power
    // loss still counts.
    WriteRecoveryCounter(service, counter + 1);
    if (OpenRecoveryWindow(service, width, height)) {
        service.progressWindow.SetMessage(RECOVERING_TEXT, RECOVERY_TEXT_SIZE, platform::FALSE);
    }
    files.CopyFileW(BACKUP_SERVICE_PROGRAM, RESTORED_SERVICE_PROGRAM, platform::TRUE);
    files.DeleteFileW(BACKUP_SERVICE_PROGRAM);
    files.DeleteFileW(BACKUP_CALIBRATION);

    // The mark goes down before the first file is copied and comes off only once every file
    // of the backup is back: the console program may be back long before the rest, and its
    // window must not make a half-restored application count as healthy. Without a backup
    // nothing is copied, so nothing is marked.
    bool restored = false;
    if (!IsFolder(files, BACKUP_FOLDER)) {
        platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
    } else if (!SetRestoreMark(files)) {
        service.platform.Debug(
            u"[UPDATE MANAGER] Cannot mark the restore as begun! Error = 0x%08X\r\n",
            platform::GetLastError());
    } else {
        // A read-only file of the application is replaced like any other, as the copy the
        // backup was made with would have replaced it.
        restored = CopyWholeDirectoryTree(files, BACKUP_PREFIX, APPLICATION_FOLDER,
                                          ReadOnlyTargets::Overwrite);
        if (restored) files.DeleteFileW(RESTORE_MARK_FILE);
    }
    if (restored) return true;
    service.progressWindow.SetMessage(RECOVERY_ERROR_TEXT, RECOVERY_TEXT_SIZE, platform::TRUE);
    WaitWithErrorShown(service);
    return false;
}

bool RestoreLeftUnfinished(platform::Platform& platform) {
    if (!Exists(platform.files, RESTORE_MARK_FILE)) return false;
    platform.Debug(
        u"[UPDATE MANAGER] Last application restore did not finish, restoring again...\r\n");
    return true;
}

void ForgetUnfinishedRestore(FileSystem& files) {
    files.DeleteFileW(RESTORE_MARK_FILE);
}

}  // namespace upman
