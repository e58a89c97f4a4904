// Running the TestSuite programs.
#include "actions/launch_programs.h"

#include <string>

#include "actions/started_process.h"
#include "actions/terminate_processes.h"
#include "actions/verified_files.h"
#include "config/update_config.h"
#include "service/update_files.h"
#include "service/update_service.h"

namespace upman {

bool LaunchPrograms(UpdateService& service, const UpdateConfig& config) {
    TerminateProcessesByName(service, u"\\nand flash\\cx207.exe");
    TerminateProcessesByName(service, u"\\nand flash\\audioplayer.exe");
    TerminateProcessesByName(service, u"\\nand flash\\audioplayer.exe");

    platform::Platform& device = service.platform;
    ProgressWindow& window = service.progressWindow;
    device.windows.ShowWindow(window.WindowHandle(), platform::SW_HIDE);
    for (const std::u16string& program : config.TestSuite) {
        // Stored for when the window shows again; the font grows with the message's length.
        const std::u16string message = u"Running program " + program;
        window.SetMessage(message.c_str(), static_cast<int>(message.size()), platform::FALSE);
        // A program from a listed drive runs from its private copy, checked after it was
        // copied; one that does not match is not run.
        std::u16string path = program;
        if (DriveFilesListed(service) && DriveRelativePath(program).has_value()) {
            auto copy = PrivateCopyOf(service, program);
            if (!copy) continue;
            path = std::move(*copy);
        }
        StartedProcess started(device.processes);
        if (started.Start(path, nullptr, platform::INHERIT_CALLER_PRIORITY)) {
            device.processes.WaitForSingleObject(started.Process(), platform::INFINITE);
        }
    }
    device.windows.ShowWindow(window.WindowHandle(), platform::SW_SHOW);
    return true;
}

}  // namespace upman
