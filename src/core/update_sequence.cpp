// The update sequence.
#include "core/update_sequence.h"

#include "actions/file_operations.h"
#include "actions/io_controller.h"
#include "actions/launch_programs.h"
#include "actions/os_image.h"
#include "actions/update_application.h"
#include "config/update_config.h"
#include "service/update_service.h"

namespace upman {

// Runs the steps a drive calls for and, once it is pulled out, the reboot that completes them.
// HandleDriveArrival stores the pending bits in the shared state before RunUpdateSequence walks
// UPDATE_STEP_ORDER, so that table and not the switch decides the order. HandleDriveRemoval later
// reads the same state.
void RunUpdateSequence(UpdateService& service, const UpdateConfig& config, MonitorState& state) {
    ProgressWindow& window = service.progressWindow;
    for (const UpdateKind& step : UPDATE_STEP_ORDER) {
        // With only PENDING_OS set, for example, the application, controller and test suite cases
        // do nothing.
        const bool pending = (state.pendingUpdates & step.bit) != 0;
        switch (step.bit) {
            case PENDING_UI:
                if (pending) UpdateApplication(service, config);
                break;
            case PENDING_IO:
                if (pending) UpdateIoController(service, config);
                break;
            case PENDING_OS:
                if (pending) UpdateOsImage(service, config);
                break;
            case PENDING_TESTSUITE:
                if (pending) LaunchPrograms(service, config);
                break;
            case PENDING_FILEIO:
                window.SetTitle(config.title.CStr(), config.titlesize);
                window.SetMessage(FILE_OPERATIONS_MESSAGE, FILE_OPERATIONS_MESSAGE_SIZE,
                                  platform::FALSE);
                // The file operations run whatever the pending set says: with empty lists they
                // do nothing.
                RunFileOperations(service, config);
                break;
            default:
                break;
        }
    }
    window.SetTitle(config.title.CStr(), config.titlesize);
    window.SetMessage(config.removetext.CStr(), config.removetextsize, platform::FALSE);
    // Marks that the walk ended, not that each step succeeded, as no step's result is looked at.
    state.updateDone = true;
}

void HandleDriveRemoval(UpdateService& service, MonitorState& state) {
    // Neither field is cleared here, so a later drive without an update still leads to the reboot
    // when it is removed.
    if (!state.updateDone || state.pendingUpdates == 0) return;
    RebootDevice(service.platform);
    // Reached only if the reboot request came back; the removal prompt must not stay on screen
    // then.
    service.progressWindow.Destroy();
}

}  // namespace upman
