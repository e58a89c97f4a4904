// Running the TestSuite programs.
#include "actions/launch_programs.h"

#include <string>

#include "actions/started_process.h"
#include "actions/terminate_processes.h"
#include "config/update_config.h"
#include "core/update_service.h"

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
        StartedProcess started(device.processes);
        if (started.Start(program, nullptr, platform::INHERIT_CALLER_PRIORITY)) {
            device.processes.WaitForSingleObject(started.Process(), platform::INFINITE);
        }
    }
    device.windows.ShowWindow(window.WindowHandle(), platform::SW_SHOW);
    return true;
}

}  // namespace upman
