// The backup of the application folder, the recovery counter, and the restore that runs when
// the console application does not come up.
#pragma once

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/types.h"

namespace upman {

class UpdateService;

constexpr char16_t BACKUP_FOLDER[] = u"\\Nand\\Backup";
/// The backup is copied here first and renamed to BACKUP_FOLDER only once the copy is whole, so
/// that the backup folder, whenever it exists, is a complete copy of the application folder.
constexpr char16_t BACKUP_STAGE_FOLDER[] = u"\\Nand\\Backup.new";
/// Present from just before a restore starts copying until that copy is whole: while it is
/// there, the application folder may hold a part of the backup only, whatever runs from it.
constexpr char16_t RESTORE_MARK_FILE[] = u"\\Nand\\Restore.unfinished";
/// Present from just before the package installer starts until it ended with exit code 0:
/// while it is there, the application folder may hold a part of a package beside the old
/// application, whatever the installer does inside, so the next start-up puts the backup back.
constexpr char16_t INSTALL_MARK_FILE[] = u"\\Nand\\Install.unfinished";
/// The recovery counter: its first 4 bytes, little endian, count the restore attempts since a
/// start-up last found the console application. Bytes beyond them are kept as they are.
constexpr char16_t RECOVERY_COUNTER_FILE[] = u"\\Nand\\UpdateLog.TXT";
/// Counters below this allow one more restore attempt.
constexpr platform::DWORD MAX_RECOVERY_ATTEMPTS = 3;

/// Makes the backup once, unless BACKUP_FOLDER exists already (it is never refreshed): copies the
/// application folder into BACKUP_STAGE_FOLDER, after removing one left by a copy cut short,
/// and renames it to BACKUP_FOLDER when the copy is whole. A failed copy is removed again and
/// reported on the debug output; then there is no backup. True when a backup exists afterwards.
bool MakeApplicationBackup(platform::Platform& platform);

/// Reads the recovery counter. When the counter file is missing, makes the backup (see
/// MakeApplicationBackup) and then creates the file holding 0. When the file is there but a
/// backup stage was left behind (a backup cut short), makes the backup again as well. Returns
/// the counter; 0 when the file was created just now or could not be opened. A file shorter
/// than the counter's 4 bytes is a write a power loss tore: while RESTORE_MARK_FILE is there it
/// counts as MAX_RECOVERY_ATTEMPTS (no further attempt), otherwise as a missing file.
platform::DWORD EnsureBackup(UpdateService& service);

/// Writes the counter into the first 4 bytes of the counter file, creating it when missing and
/// never truncating it, and flushes it. False when the file cannot be opened.
bool WriteRecoveryCounter(UpdateService& service, platform::DWORD counter);

/// One restore attempt while the counter allows it: raises the counter first, shows the
/// recovering text, renames the backup's "updatemanager.exe" to "upman.exe", drops its
/// "RegCalibrate.dat", sets RESTORE_MARK_FILE and copies the backup over the application
/// folder, clearing the read-only attribute of files it replaces. After an unfinished install
/// (INSTALL_MARK_FILE) it first removes what the backup does not hold, so that the folder is
/// the backup's tree again and no part of the package stays. True when every file of the
/// backup arrived (the marks are then removed); false (after 10 s with an error text) when the
/// copy failed anywhere or no attempt was left. The progress window is left open in every case.
bool RecoverApplication(UpdateService& service);

/// Whether a package install or a restore was left unfinished (INSTALL_MARK_FILE or
/// RESTORE_MARK_FILE is there), noted on the debug output when so. The start-up check then
/// counts a running console application as not come up, so that the backup is put back, within
/// the same limit of attempts.
bool ApplicationLeftUnfinished(platform::Platform& platform);

/// Opens the package install as one unit, before the installer starts: when a restore or an
/// install was left unfinished, first puts the backup back whole (no attempt is counted), then
/// sets INSTALL_MARK_FILE, flushed. Without a backup nothing can be put back, and nothing is
/// marked. A mark that cannot be set is noted on the debug output; the install goes on.
void BeginPackageInstall(UpdateService& service);

/// Closes the package install once the installer ended with exit code 0: the package replaced
/// the application folder, so both marks go and the recovery counter starts again at 0. After
/// any other outcome the install mark stays, and the next start-up puts the backup back.
void FinishPackageInstall(UpdateService& service);

}  // namespace upman
