// The service object and the process entry.
#include "core/update_service.h"

#include "core/drive_monitor.h"

namespace upman {

using namespace platform;

// Builds the service object, starts the monitor thread and then dispatches window messages until
// the loop ends. StartUpdateService keeps the UpdateService on its stack and CreateMonitorThread
// hands its address to the thread, so the object has to outlive the thread. The destructor ensures
// this by waiting for the thread before it closes the queue. CurrentService points to the object
// between construction and destruction.
std::atomic<UpdateService*> CurrentService{nullptr};

UpdateService::UpdateService(Platform& platform)
    : platform(platform), progressWindow(platform.windows) {
    CurrentService = this;
}

UpdateService::~UpdateService() {
    if (monitorThread != NULL_HANDLE) {
        // The wait has no timeout: destruction lasts until DriveMonitorThread returns, and the
        // interrupt comes first to wake it.
        platform.threads.InterruptThread(monitorThread);
        platform.threads.WaitForSingleObject(monitorThread, INFINITE);
        platform.threads.CloseHandle(monitorThread);
    }
    if (messageQueue != NULL_HANDLE) platform.queues.CloseMsgQueue(messageQueue);
    CurrentService = nullptr;
    // progressWindow is destroyed after this body: window first, then its texts.
}

MSGQUEUEOPTIONS NotificationQueueOptions() {
    MSGQUEUEOPTIONS options;
    options.dwSize = sizeof(MSGQUEUEOPTIONS);
    options.dwFlags = MSGQUEUE_NOPRECOMMIT;
    options.dwMaxMessages = 0;
    options.cbMaxMessage = 64;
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
    // The instance and the queue are stored before this call, because the new thread can run at
    // once and works on the same object.
    service.monitorThread = service.platform.threads.CreateThread(
        [](void* parameter) -> DWORD {
            return DriveMonitorThread(static_cast<UpdateService*>(parameter));
        },
        &service);
    if (service.monitorThread != NULL_HANDLE) return 0;
    // Read before Debug is called, since further calls could replace the thread's last error.
    const DWORD error = GetLastError();
    service.platform.Debug(u"Failed to create monitor thread! Error = 0X%08X", error);
    return error;
}

int StartUpdateService(Platform& platform, HINSTANCE instance) {
    UpdateService service(platform);
    if (CreateMonitorThread(service, instance) != 0) {
        platform.Debug(u"Failed to start update manager!\r\n");
        return 0;
    }
    MSG message;
    BOOL result = FALSE;
    while ((result = platform.messages.GetMessageW(&message, nullptr, 0, 0)) != 0) {
        if (result == -1) break;
        platform.messages.DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

}  // namespace upman
