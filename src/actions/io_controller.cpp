// The I/O controller firmware update through the boot-strap-loader library.
#include "actions/io_controller.h"

#include <iterator>

#include "actions/halt.h"
#include "actions/terminate_processes.h"
#include "actions/verified_files.h"
#include "config/config_schema.h"
#include "config/update_config.h"
#include "platform/msp430_bsl.h"
#include "service/update_service.h"

namespace upman {

namespace {

// Deleted by FailIoUpdate once the error text is up, before the endless sleep.
constexpr std::u16string_view SERVICE_EXECUTABLE = u"\\Nand Flash\\upman.exe";

// Common end of each failure in UpdateIoController. It never returns, so a caller must free the
// library first. Only the message line is set here, which leaves a progress text shown earlier,
// such as the BSL error number, in place.
[[noreturn]] void FailIoUpdate(UpdateService& service, const UpdateConfig& config) {
    service.progressWindow.SetMessage(config.io.errortext.CStr(), config.io.textsize,
                                      platform::TRUE);
    service.platform.files.DeleteFileW(SERVICE_EXECUTABLE);
    HaltUpdates(service.platform.clock);
}

}  // namespace

// The library passes nothing but the number, so the window is reached through CurrentService. A
// percent of 42 is shown as "42%" followed by two spaces.
void ReportPercent(std::int32_t percent) {
    UpdateService* service = CurrentService.load();
    if (service == nullptr) return;
    const std::u16string text = platform::Format(u"%d%%  ", percent);
    service->progressWindow.SetProgress(text.c_str());
}

bool UpdateIoController(UpdateService& service, const UpdateConfig& config) {
    platform::Platform& platform = service.platform;
    ProgressWindow& window = service.progressWindow;
    window.SetProgress(nullptr);
    window.SetTitle(config.title.CStr(), config.titlesize);
    window.SetMessage(config.io.updatetext.CStr(), config.io.textsize, platform::FALSE);

    TerminateProcessesByName(service, config.ui.existingfilename.View());
    // The configured count is capped by the array's size, so a larger count cannot read past the
    // last slot; zero or a negative count stops no extra program.
    const auto slots = static_cast<std::int32_t>(std::size(config.ui.extraappname));
    for (std::int32_t slot = 0; slot < config.ui.extraappcount && slot < slots; ++slot) {
        TerminateProcessesByName(service, config.ui.extraappname[slot].View());
    }

    const platform::HMODULE library = platform.libraries.LoadLibraryW(platform::MSP430_BSL_LIBRARY);
    if (library == platform::NULL_MODULE) FailIoUpdate(service, config);
    const auto setPort = reinterpret_cast<platform::Msp430SetPortProc>(
        platform.libraries.GetProcAddressW(library, platform::MSP430_BSL_SET_PORT));
    const auto update = reinterpret_cast<platform::Msp430UpdateProc>(
        platform.libraries.GetProcAddressW(library, platform::MSP430_BSL_UPDATE));
    // Both entry points are needed before the controller is touched; if either is missing, the
    // library is unloaded and the step fails.
    if (setPort == nullptr || update == nullptr) {
        platform.libraries.FreeLibrary(library);
        FailIoUpdate(service, config);
    }

    // From a listed drive the library is given a private copy of the firmware, checked after it
    // was copied, in a folder of its own.
    std::u16string driveFolder(DRIVE_FOLDER_PREFIX);
    // This has to come before the update call, because it decides which folder the library reads
    // from. The file name stays the same in both cases.
    if (DriveFilesListed(service)) {
        if (!PrivateCopyOf(service, DriveFilePath(config.io.updatefilename.View()))) {
            platform.libraries.FreeLibrary(library);
            FailIoUpdate(service, config);
        }
        driveFolder = VERIFIED_DRIVE_PREFIX;
    }
    setPort(config.io.port);
    // The library gets folder and file name separately and calls ReportPercent with its progress.
    // Zero means success; other values are shown and logged as the error.
    const std::int32_t result =
        update(driveFolder.c_str(), config.io.updatefilename.CStr(), ReportPercent);
    platform.libraries.FreeLibrary(library);
    if (result == 0) return true;

    const std::u16string progress = platform::Format(u"BSL Error = %d ", result);
    window.SetProgress(progress.c_str());
    platform.Debug(u"MSP430 update error! Error = %d\r\n", result);
    FailIoUpdate(service, config);
}

}  // namespace upman
