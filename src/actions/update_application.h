// The application package install: the console application's cabinet file from the USB drive,
// installed by the device's cabinet installer.
#pragma once

#include <string_view>

#include "config/config_schema.h"
#include "platform/types.h"

namespace upman {

class UpdateService;
struct UpdateConfig;

/// The device's cabinet installer.
inline constexpr std::u16string_view PACKAGE_INSTALLER = u"\\windows\\wceload.exe";
/// How long the installer may run, in milliseconds.
inline constexpr unsigned INSTALLER_TIME_LIMIT_MS = 140000;

/// Runs the installer on folder ("\hdd\", or the private folder the package was copied to)
/// followed by packageName and waits for it. True when it was
/// started and ended within the time limit, whatever its exit code (which is only logged: the
/// installer shows its own errors). False when it could not be started, did not end in time
/// (it is left running) or the package name does not fit the installer's command line.
/// *exitCode, when given, receives the installer's exit code on true (ERROR_GEN_FAILURE when it
/// could not be read).
bool RunPackageInstaller(UpdateService& service, std::u16string_view packageName,
                         platform::DWORD* exitCode = nullptr,
                         std::u16string_view folder = DRIVE_FOLDER_PREFIX);

/// Installs the `ui` package: shows the step's texts, stops the console application and the
/// companion programs the configuration names, makes the backup of "\Nand Flash" unless
/// "\Nand\Backup" exists already (see MakeApplicationBackup), and runs the installer. Returns
/// true once the package is installed; an install that ended with exit code 0 also forgets an
/// unfinished restore. On failure shows the error text, deletes "\Nand Flash\upman.exe" and sleeps
/// in 100 ms steps for ever; it never returns then.
bool UpdateApplication(UpdateService& service, const UpdateConfig& config);

}  // namespace upman
