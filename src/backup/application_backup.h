// The backup of the application folder, the recovery counter, and the restore that runs when
// the console application does not come up.
#pragma once

#include "platform/files.h"
#include "platform/types.h"

namespace upman {

class UpdateService;

constexpr char16_t APPLICATION_FOLDER[] = u"\\Nand Flash";
constexpr char16_t BACKUP_FOLDER[] = u"\\Nand\\Backup";
/// The recovery counter: its first 4 bytes, little endian, count the restore attempts since a
/// start-up last found the console application. Bytes beyond them are kept as they are.
constexpr char16_t RECOVERY_COUNTER_FILE[] = u"\\Nand\\UpdateLog.TXT";
/// Counters below this allow one more restore attempt.
constexpr platform::DWORD MAX_RECOVERY_ATTEMPTS = 3;

/// Makes the backup once: creates the backup folder and, only when that succeeds (it did not
/// exist), copies the application folder into it. An existing backup is never refreshed.
void MakeApplicationBackup(platform::FileSystem& files);

/// Reads the recovery counter. When the counter file is missing, makes the backup (see
/// MakeApplicationBackup) and creates the file holding 0. Returns the counter; 0 when the file
/// was created just now or could not be opened.
platform::DWORD EnsureBackup(UpdateService& service);

/// Writes the counter into the first 4 bytes of the counter file, creating it when missing and
/// never truncating it. False when the file cannot be opened.
bool WriteRecoveryCounter(UpdateService& service, platform::DWORD counter);

/// One restore attempt while the counter allows it: raises the counter first, shows the
/// recovering text, renames the backup's "updatemanager.exe" to "upman.exe", drops its
/// "RegCalibrate.dat" and copies the backup over the application folder. True when that copy
/// finished; false (after 10 s with an error text) when it failed or no attempt was left. The
/// progress window is left open in every case.
bool RecoverApplication(UpdateService& service);

}  // namespace upman
