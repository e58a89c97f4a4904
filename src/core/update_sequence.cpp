// The update sequence.
#include "core/update_sequence.h"

#include "actions/file_operations.h"
#include "actions/io_controller.h"
#include "actions/launch_programs.h"
#include "actions/os_image.h"
#include "actions/update_application.h"
#include "config/update_config.h"
#include "core/update_service.h"

namespace upman {

void RunUpdateSequence(UpdateService& service, const UpdateConfig& config, MonitorState& state) {
    ProgressWindow& window = service.progressWindow;
    if ((state.pendingUpdates & PENDING_UI) != 0) UpdateApplication(service, config);
    if ((state.pendingUpdates & PENDING_IO) != 0) UpdateIoController(service, config);
    if ((state.pendingUpdates & PENDING_OS) != 0) UpdateOsImage(service, config);
    if ((state.pendingUpdates & PENDING_TESTSUITE) != 0) LaunchPrograms(service, config);
    window.SetTitle(config.title.CStr(), config.titlesize);
    window.SetMessage(FILE_OPERATIONS_MESSAGE, FILE_OPERATIONS_MESSAGE_SIZE, platform::FALSE);
    // The file operations run whatever the pending set says: with empty lists they do nothing.
    RunFileOperations(service, config);
    window.SetTitle(config.title.CStr(), config.titlesize);
    window.SetMessage(config.removetext.CStr(), config.removetextsize, platform::FALSE);
    state.updateDone = true;
}

void HandleDriveRemoval(UpdateService& service, MonitorState& state) {
    if (!state.updateDone || state.pendingUpdates == 0) return;
    RebootDevice(service.platform);
    service.progressWindow.Destroy();
}

}  // namespace upman
