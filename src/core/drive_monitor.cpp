// The drive monitor thread.
#include "core/drive_monitor.h"

#include "core/update_service.h"

namespace upman {

using namespace platform;

DWORD DriveMonitorThread(UpdateService* service) {
    if (service == nullptr) return FALSE;
    Platform& platform = service->platform;
    platform.clock.Sleep(STARTUP_DELAY_MS);
    // Watching for drives comes next; until then the monitor idles until it is stopped.
    platform.clock.Sleep(INFINITE);
    return FALSE;
}

}  // namespace upman
