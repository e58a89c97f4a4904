// The service object.
#include "service/update_service.h"

namespace upman {

using namespace platform;

std::atomic<UpdateService*> CurrentService{nullptr};

UpdateService::UpdateService(Platform& platform)
    : platform(platform), progressWindow(platform.windows) {
    CurrentService = this;
}

UpdateService::~UpdateService() {
    if (monitorThread != NULL_HANDLE) {
        platform.threads.InterruptThread(monitorThread);
        platform.threads.WaitForSingleObject(monitorThread, INFINITE);
        platform.threads.CloseHandle(monitorThread);
    }
    if (messageQueue != NULL_HANDLE) platform.queues.CloseMsgQueue(messageQueue);
    CurrentService = nullptr;
    // progressWindow is destroyed after this body: window first, then its texts.
}

}  // namespace upman
