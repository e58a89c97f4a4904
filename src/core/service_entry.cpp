// The process entry.
#include "core/service_entry.h"

#include "core/drive_monitor.h"

namespace upman {

using namespace platform;

// Sets up the notification queue, the monitor thread and the message loop that keeps the process
// running. StartUpdateService owns the service object on its stack and passes it to
// CreateMonitorThread, which fills in the instance and queue before starting the thread that reads
// them. Drive notifications then reach the monitor through the queue, while window messages are
// dispatched here.
MSGQUEUEOPTIONS NotificationQueueOptions() {
    MSGQUEUEOPTIONS options;
    options.dwSize = sizeof(MSGQUEUEOPTIONS);
    options.dwFlags = MSGQUEUE_NOPRECOMMIT;
    options.dwMaxMessages = 0;
    options.cbMaxMessage = 64;
    // The handle is for reading: DriveMonitorThread takes its notifications from it with
    // ReadMsgQueue.
    options.bReadAccess = TRUE;
    return options;
}

DWORD CreateMonitorThread(UpdateService& service, HINSTANCE instance) {
    service.instance = instance;
    const MSGQUEUEOPTIONS options = NotificationQueueOptions();
    // A queue that cannot be made shows itself later, when the monitor's notification request
    // fails on it.
    service.messageQueue =
        service.platform.queues.CreateMsgQueue(EVENT_MESSAGE_QUEUE_NAME, &options);
    service.monitorThread = service.platform.threads.CreateThread(
        [](void* parameter) -> DWORD {
            return DriveMonitorThread(static_cast<UpdateService*>(parameter));
        },
        &service);
    if (service.monitorThread != NULL_HANDLE) return 0;
    const DWORD error = GetLastError();
    service.platform.Debug(u"Failed to create monitor thread! Error = 0X%08X", error);
    return error;
}

int StartUpdateService(Platform& platform, HINSTANCE instance) {
    // The monitor thread keeps a pointer to this local, so this frame must not return while that
    // thread still uses it.
    UpdateService service(platform);
    if (CreateMonitorThread(service, instance) != 0) {
        platform.Debug(u"Failed to start update manager!\r\n");
        return 0;
    }
    MSG message;
    BOOL result = FALSE;
    while ((result = platform.messages.GetMessageW(&message, nullptr, 0, 0)) != 0) {
        // GetMessageW gives 0 for WM_QUIT but -1 on failure, which the loop condition alone would
        // take for a message to dispatch.
        if (result == -1) break;
        platform.messages.DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

}  // namespace upman
