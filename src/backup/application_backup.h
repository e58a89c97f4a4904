// The backup of the application folder, the recovery counter, and the restore that runs when
// the console application does not come up.
#pragma once

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/types.h"

namespace upman {

class UpdateService;

constexpr char16_t APPLICATION_FOLDER[] = u"\\Nand Flash";
constexpr char16_t BACKUP_FOLDER[] = u"\\Nand\\Backup";
/// The backup is copied here first and renamed to BACKUP_FOLDER only once the copy is whole, so
/// that the backup folder, whenever it exists, is a complete copy of the application folder.
constexpr char16_t BACKUP_STAGE_FOLDER[] = u"\\Nand\\Backup.new";
/// Present from just before a restore starts copying until that copy is whole: while it is
/// there, the application folder may hold a part of the backup only, whatever runs from it.
constexpr char16_t RESTORE_MARK_FILE[] = u"\\Nand\\Restore.unfinished";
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
/// the counter; 0 when the file was created just now or could not be opened.
platform::DWORD EnsureBackup(UpdateService& service);

/// Writes the counter into the first 4 bytes of the counter file, creating it when missing and
/// never truncating it. False when the file cannot be opened.
bool WriteRecoveryCounter(UpdateService& service, platform::DWORD counter);

/// One restore attempt while the counter allows it: raises the counter first, shows the
/// recovering text, renames the backup's "updatemanager.exe" to "upman.exe", drops its
/// "RegCalibrate.dat", sets RESTORE_MARK_FILE and copies the backup over the application
/// folder, clearing the read-only attribute of files it replaces. True when every file of the
/// backup arrived (the mark is then removed); false (after 10 s with an error text) when the
/// copy failed anywhere or no attempt was left. The progress window is left open in every case.
bool RecoverApplication(UpdateService& service);

/// Whether a restore was left unfinished (RESTORE_MARK_FILE is there), noted on the debug
/// output when so. The start-up check then counts a running console application as not come
/// up, so that the restore is made again, within the same limit of attempts.
bool RestoreLeftUnfinished(platform::Platform& platform);

/// Forgets an unfinished restore once a package install has replaced the application folder
/// (the installer ended with exit code 0).
void ForgetUnfinishedRestore(platform::FileSystem& files);

}  // namespace upman
