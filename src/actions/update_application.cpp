// The application package install.
#include "actions/update_application.h"

#include <algorithm>

#include "actions/halt.h"
#include "actions/started_process.h"
#include "actions/terminate_processes.h"
#include "actions/verified_files.h"
#include "backup/application_backup.h"
#include "config/config_schema.h"
#include "config/update_config.h"
#include "platform/text.h"
#include "service/update_service.h"

namespace upman {

using platform::TextField;

bool RunPackageInstaller(UpdateService& service, std::u16string_view packageName,
                         platform::DWORD* exitCodeOut, std::u16string_view folder) {
    platform::Platform& device = service.platform;
    device.Debug(u"[UPDATE MANAGER] Launching UI installer...\r\n");

    // The installer's command line has room for MAX_PATH units with its terminator, which
    // leaves 212 for the package name; a longer one is refused rather than cut short.
    TextField commandLine;
    if (!commandLine.Assign(InstallerCommandLine(packageName, folder))) {
        device.Debug(u"Package name %s is too long for the installer!\r\n", packageName);
        return false;
    }

    StartedProcess installer(device.processes);
    if (!installer.Start(PACKAGE_INSTALLER, commandLine.CStr(), 0)) return false;
    if (device.processes.WaitForSingleObject(installer.Process(), INSTALLER_TIME_LIMIT_MS) !=
        platform::WAIT_OBJECT_0) {
        device.Debug(u"Failed to wait for install process!\r\n");
        return false;
    }
    platform::DWORD exitCode = 0;
    const bool known = device.processes.GetExitCodeProcess(installer.Process(), &exitCode) != 0;
    if (known) {
        device.Debug(u"[UPDATE MANAGER] UI install complete with exit code %d\r\n",
                     static_cast<std::int32_t>(exitCode));
    }
    // An exit code that could not be read is not taken for a clean install.
    if (exitCodeOut != nullptr) *exitCodeOut = known ? exitCode : platform::ERROR_GEN_FAILURE;
    return true;
}

bool UpdateApplication(UpdateService& service, const UpdateConfig& config) {
    const UpdateSection& ui = config.ui;
    ProgressWindow& window = service.progressWindow;
    window.SetProgress(nullptr);
    window.SetTitle(config.title.CStr(), config.titlesize);
    window.SetMessage(ui.updatetext.CStr(), ui.textsize, platform::FALSE);

    // The backup is made once: an existing "\Nand\Backup" is never refreshed here, and none is
    // made of an application that could not be stopped.
    platform::FileSystem& files = service.platform.files;
    if (TerminateProcessesByName(service, ui.existingfilename.View())) {
        MakeApplicationBackup(service.platform);
    }
    // A second instance, or the application itself when the first attempt failed.
    TerminateProcessesByName(service, ui.existingfilename.View());
    const auto extraApps = static_cast<std::size_t>(
        std::clamp<std::int32_t>(ui.extraappcount, 0, static_cast<std::int32_t>(EXTRA_APP_SLOTS)));
    for (std::size_t slot = 0; slot < extraApps; ++slot) {
        TerminateProcessesByName(service, ui.extraappname[slot].View());
    }

    // From a listed drive the installer is given a private copy of the package, checked after
    // it was copied, as the drive can change under an installer that reads it.
    std::u16string_view packageFolder = DRIVE_FOLDER_PREFIX;
    bool packageReady = true;
    if (DriveFilesListed(service)) {
        packageFolder = VERIFIED_DRIVE_PREFIX;
        packageReady = PrivateCopyOf(service, DriveFilePath(ui.updatefilename.View())).has_value();
    }

    // From here until the installer ends cleanly, the install is one unit on the device: a
    // power loss inside it, whatever the installer does, brings the backup back at start-up.
    platform::DWORD exitCode = 0;
    if (packageReady) BeginPackageInstall(service);
    if (packageReady &&
        RunPackageInstaller(service, ui.updatefilename.View(), &exitCode, packageFolder)) {
        // A package installed whole replaces the application folder; the console application
        // it brings is judged by its window again.
        if (exitCode == 0) FinishPackageInstall(service);
        return true;
    }

    window.SetMessage(ui.errortext.CStr(), ui.textsize, platform::TRUE);
    files.DeleteFileW(u"\\Nand Flash\\upman.exe");
    HaltUpdates(service.platform.clock);
}

}  // namespace upman
