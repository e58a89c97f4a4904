// Backup and restore of the application folder, limited by the recovery counter.
#include "backup/application_backup.h"

#include <array>

#include "actions/directory_tree.h"
#include "core/update_service.h"

namespace upman {

using platform::BYTE;
using platform::DWORD;
using platform::FileSystem;
using platform::HANDLE;

namespace {

constexpr char16_t BACKUP_PREFIX[] = u"\\Nand\\Backup\\";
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

HANDLE OpenCounterFile(FileSystem& files, DWORD disposition) {
    return files.CreateFileW(RECOVERY_COUNTER_FILE,
                             platform::GENERIC_READ | platform::GENERIC_WRITE, 0, disposition,
                             platform::FILE_ATTRIBUTE_NORMAL);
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

void WaitWithErrorShown(UpdateService& service) {
    for (int step = 0; step < ERROR_WAIT_STEPS; ++step) {
        service.platform.clock.Sleep(ERROR_WAIT_STEP_MS);
    }
}

}  // namespace

void MakeApplicationBackup(FileSystem& files) {
    if (files.CreateDirectoryW(BACKUP_FOLDER)) {
        CopyDirectoryTree(files, APPLICATION_FOLDER, BACKUP_PREFIX);
    }
}

DWORD EnsureBackup(UpdateService& service) {
    FileSystem& files = service.platform.files;
    platform::WIN32_FIND_DATAW found{};
    const HANDLE search = files.FindFirstFileW(RECOVERY_COUNTER_FILE, &found);
    if (search != platform::INVALID_HANDLE_VALUE) {
        std::array<BYTE, COUNTER_BYTES> bytes{};
        const HANDLE file = OpenCounterFile(files, platform::OPEN_ALWAYS);
        if (file != platform::INVALID_HANDLE_VALUE) {
            files.SetFilePointer(file, 0, nullptr, platform::FILE_BEGIN);
            DWORD read = 0;
            files.ReadFile(file, bytes.data(), COUNTER_BYTES, &read);
            files.CloseHandle(file);
        }
        files.FindClose(search);
        return DecodeCounter(bytes);
    }

    MakeApplicationBackup(files);
    const HANDLE file = OpenCounterFile(files, platform::CREATE_ALWAYS);
    if (file != platform::INVALID_HANDLE_VALUE) {
        const auto zero = EncodeCounter(0);
        DWORD written = 0;
        files.WriteFile(file, zero.data(), COUNTER_BYTES, &written);
        files.CloseHandle(file);
    }
    return 0;
}

bool WriteRecoveryCounter(UpdateService& service, DWORD counter) {
    FileSystem& files = service.platform.files;
    const HANDLE file = OpenCounterFile(files, platform::OPEN_ALWAYS);
    if (file == platform::INVALID_HANDLE_VALUE) return false;
    files.SetFilePointer(file, 0, nullptr, platform::FILE_BEGIN);
    const auto bytes = EncodeCounter(counter);
    DWORD written = 0;
    files.WriteFile(file, bytes.data(), COUNTER_BYTES, &written);
    files.CloseHandle(file);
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

    if (CopyDirectoryTree(files, BACKUP_PREFIX, APPLICATION_FOLDER)) return true;
    service.progressWindow.SetMessage(RECOVERY_ERROR_TEXT, RECOVERY_TEXT_SIZE, platform::TRUE);
    WaitWithErrorShown(service);
    return false;
}

}  // namespace upman
