// Backup and restore of the application folder, limited by the recovery counter.
#include "backup/application_backup.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/device_layout.h"
#include "platform/owned_handle.h"
#include "service/directory_tree.h"
#include "service/update_service.h"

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
// Calibration belongs to the machine, not to the backup: a restore must never overwrite it,
// nor remove it from the application folder.
constexpr char16_t BACKUP_CALIBRATION[] = u"\\Nand\\Backup\\RegCalibrate.dat";
constexpr char16_t CALIBRATION_NAME[] = u"RegCalibrate.dat";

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

/// Sets a mark: an empty file, whose being there is all it says. It is flushed before anything
/// it guards changes.
bool SetMark(FileSystem& files, std::u16string_view path) {
    OwnedFile mark(files,
                   files.CreateFileW(path, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                                     platform::FILE_ATTRIBUTE_NORMAL));
    return mark.Valid() && files.FlushFileBuffers(mark.Get()) != 0 && mark.Close() != 0;
}

/// Reads the counter file's first bytes into bytes. Returns how many were read, or nothing when
/// the file could not be opened.
std::optional<DWORD> ReadCounterFile(FileSystem& files, std::array<BYTE, COUNTER_BYTES>& bytes) {
    OwnedFile file = OpenCounterFile(files, RECOVERY_COUNTER_FILE, platform::OPEN_ALWAYS);
    if (!file.Valid()) return std::nullopt;
    files.SetFilePointer(file.Get(), 0, nullptr, platform::FILE_BEGIN);
    DWORD read = 0;
    if (files.ReadFile(file.Get(), bytes.data(), COUNTER_BYTES, &read) == 0) read = 0;
    return read;
}

/// What a restore attempt changes in the backup before it copies: the service program comes
/// back under its new name, and the machine's calibration is left out.
void PrepareBackupForRestore(FileSystem& files) {
    files.CopyFileW(BACKUP_SERVICE_PROGRAM, RESTORED_SERVICE_PROGRAM, platform::TRUE);
    files.DeleteFileW(BACKUP_SERVICE_PROGRAM);
    files.DeleteFileW(BACKUP_CALIBRATION);
}

/// Removes from the application's folder every entry that the backup's folder does not hold
/// under the same name and of the same kind, depth first, so that the backup copied over it
/// leaves the backup's tree and nothing else. The machine's calibration at the top stays.
/// Failures are ignored: the copy that follows reports what matters.
void RemoveWhatBackupLacks(FileSystem& files, const std::u16string& folder,
                           const std::u16string& backup, bool top) {
    std::vector<std::pair<std::u16string, bool>> entries;  // name, is a folder
    {
        platform::WIN32_FIND_DATAW found{};
        OwnedSearch search(files, files.FindFirstFileW(folder + u"\\*.*", &found));
        if (!search.Valid()) return;
        do {
            entries.emplace_back(found.cFileName, (found.dwFileAttributes &
                                                   platform::FILE_ATTRIBUTE_DIRECTORY) != 0);
        } while (files.FindNextFileW(search.Get(), &found) != 0);
    }
    for (const auto& [name, isFolder] : entries) {
        if (top && SamePath(name, CALIBRATION_NAME)) continue;
        const std::u16string path = folder + u"\\" + name;
        const std::u16string kept = backup + u"\\" + name;
        const DWORD keptAttributes = files.GetFileAttributesW(kept);
        if (keptAttributes != platform::INVALID_FILE_ATTRIBUTES &&
            ((keptAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) == isFolder) {
            if (isFolder) RemoveWhatBackupLacks(files, path, kept, false);
            continue;
        }
        if (isFolder) {
            RemoveDirectoryTree(files, path);
        } else {
            files.SetFileAttributesW(path, platform::FILE_ATTRIBUTE_NORMAL);
            files.DeleteFileW(path);
        }
    }
}

/// What a copy of the backup does with entries of the application folder the backup lacks.
enum class Extras {
    Keep,    // a restore copies over them, as the copy merges
    Remove,  // the folder becomes the backup's tree exactly
};

/// Copies the backup over the application folder under the restore mark, which comes off (with
/// an install mark) only once every file of the backup is back. True when the copy is whole.
bool PutBackupBack(platform::Platform& platform, Extras extras) {
    FileSystem& files = platform.files;
    // Without a backup nothing is copied, so nothing is marked.
    if (!IsFolder(files, BACKUP_FOLDER)) {
        platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (!SetMark(files, RESTORE_MARK_FILE)) {
        platform.Debug(u"[UPDATE MANAGER] Cannot mark the restore as begun! Error = 0x%08X\r\n",
                       platform::GetLastError());
        return false;
    }
    if (extras == Extras::Remove) {
        RemoveWhatBackupLacks(files, std::u16string(layout::APPLICATION_FOLDER), BACKUP_FOLDER,
                              true);
    }
    // A read-only file of the application is replaced like any other, as the copy the backup
    // was made with would have replaced it.
    // The restored files are on the disk before the marks come off.
    if (!CopyWholeDirectoryTree(files, BACKUP_PREFIX, layout::APPLICATION_FOLDER,
                                ReadOnlyTargets::Overwrite) ||
        !FlushDirectoryTree(files, layout::APPLICATION_FOLDER)) {
        return false;
    }
    // The install mark first: without it, a restore mark left by a cut here only makes the
    // next start-up copy the same files again.
    files.DeleteFileW(INSTALL_MARK_FILE);
    files.DeleteFileW(RESTORE_MARK_FILE);
    return true;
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
    // The stage's files are on the disk before the rename vouches for them.
    if (!CopyWholeDirectoryTree(files, layout::APPLICATION_FOLDER, BACKUP_STAGE_PREFIX,
                                ReadOnlyTargets::Refuse) ||
        !FlushDirectoryTree(files, BACKUP_STAGE_FOLDER) ||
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
    // A stage a power loss left behind is never a counter.
    files.DeleteFileW(RECOVERY_COUNTER_STAGE);
    platform::WIN32_FIND_DATAW found{};
    OwnedSearch search(files, files.FindFirstFileW(RECOVERY_COUNTER_FILE, &found));
    if (search.Valid()) {
        std::array<BYTE, COUNTER_BYTES> bytes{};
        const std::optional<DWORD> read = ReadCounterFile(files, bytes);
        search.Close();
        // A backup whose copy a power loss cut short, after the counter file was made (by an
        // earlier start-up, before a package install's backup), is made again now.
        if (Exists(files, BACKUP_STAGE_FOLDER)) MakeApplicationBackup(service.platform);
        if (!read || *read == COUNTER_BYTES) return DecodeCounter(bytes);
        // Fewer bytes than the counter's are a write a power loss tore, not a small count.
        // During a restore the count it held is unknown, and no further attempt is made;
        // otherwise the file is made again as if it were missing.
        if (Exists(files, RESTORE_MARK_FILE)) return MAX_RECOVERY_ATTEMPTS;
        files.DeleteFileW(RECOVERY_COUNTER_FILE);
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
        // On the disk before the rename makes it the counter; closed before the rename, as the
        // file is opened without sharing.
        staged = staged && files.FlushFileBuffers(file.Get()) != 0;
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
    // On the disk before whatever the count is for begins.
    files.FlushFileBuffers(file.Get());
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
    PrepareBackupForRestore(files);

    // The mark goes down before the first file is copied and comes off only once every file
    // of the backup is back: the console program may be back long before the rest, and its
    // window must not make a half-restored application count as healthy. After an install
    // that did not finish, what the package brought goes too.
    const bool restored = PutBackupBack(
        service.platform, Exists(files, INSTALL_MARK_FILE) ? Extras::Remove : Extras::Keep);
    if (restored) return true;
    service.progressWindow.SetMessage(RECOVERY_ERROR_TEXT, RECOVERY_TEXT_SIZE, platform::TRUE);
    WaitWithErrorShown(service);
    return false;
}

bool ApplicationLeftUnfinished(platform::Platform& platform) {
    if (Exists(platform.files, INSTALL_MARK_FILE)) {
        platform.Debug(
            u"[UPDATE MANAGER] Last application install did not finish, restoring the "
            u"backup...\r\n");
        return true;
    }
    if (Exists(platform.files, RESTORE_MARK_FILE)) {
        platform.Debug(
            u"[UPDATE MANAGER] Last application restore did not finish, restoring again...\r\n");
        return true;
    }
    return false;
}

void BeginPackageInstall(UpdateService& service) {
    platform::Platform& platform = service.platform;
    FileSystem& files = platform.files;
    // Without a backup there is nothing to fall back on: the install runs unmarked, as the
    // next start-up could not put anything back.
    if (!IsFolder(files, BACKUP_FOLDER)) return;
    // A folder a restore or an install left half done is made the backup's tree again first,
    // so that the package goes over a whole application. Not an attempt: the counter stays.
    if (ApplicationLeftUnfinished(platform)) {
        PrepareBackupForRestore(files);
        if (!PutBackupBack(platform, Extras::Remove)) {
            platform.Debug(u"[UPDATE MANAGER] Application restore failed! Error = 0x%08X\r\n",
                           platform::GetLastError());
        }
    }
    if (!SetMark(files, INSTALL_MARK_FILE)) {
        platform.Debug(u"[UPDATE MANAGER] Cannot mark the install as begun! Error = 0x%08X\r\n",
                       platform::GetLastError());
    }
}

void FinishPackageInstall(UpdateService& service) {
    FileSystem& files = service.platform.files;
    // What the installer wrote is on the disk before the mark comes off, whatever the installer
    // flushed itself; a folder that cannot be flushed keeps the mark, and the next start-up puts
    // the backup back.
    if (!FlushDirectoryTree(files, layout::APPLICATION_FOLDER)) {
        service.platform.Debug(
            u"[UPDATE MANAGER] Cannot write the installed application to the disk! Error = "
            u"0x%08X\r\n",
            platform::GetLastError());
        return;
    }
    files.DeleteFileW(INSTALL_MARK_FILE);
    files.DeleteFileW(RESTORE_MARK_FILE);
    // The console application the package brought is judged afresh by its window.
    std::array<BYTE, COUNTER_BYTES> bytes{};
    if (Exists(files, RECOVERY_COUNTER_FILE) && ReadCounterFile(files, bytes) &&
        DecodeCounter(bytes) != 0) {
        WriteRecoveryCounter(service, 0);
    }
}

}  // namespace upman
