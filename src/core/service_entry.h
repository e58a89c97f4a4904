// The process entry: builds the service, starts the drive monitor and runs the message loop.
#pragma once

#include "platform/platform.h"
#include "service/update_service.h"

namespace upman {

constexpr char16_t EVENT_MESSAGE_QUEUE_NAME[] = u"EVENT_MESSAGE_QUEUE_NAME";

/// The queue options the service creates its notification queue with.
platform::MSGQUEUEOPTIONS NotificationQueueOptions();

/// Creates the notification queue and starts DriveMonitorThread. 0 or a system error code.
platform::DWORD CreateMonitorThread(UpdateService& service, platform::HINSTANCE instance);

/// The process entry after start-up: builds the service, starts the monitor and runs the
/// message loop until WM_QUIT; returns the exit code.
int StartUpdateService(platform::Platform& platform, platform::HINSTANCE instance);

}  // namespace upman
