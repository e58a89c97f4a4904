// The drive monitor: the service's worker thread.
#pragma once

#include "platform/types.h"

namespace upman {

class UpdateService;

/// Milliseconds the monitor waits after start-up before it looks for the console application.
constexpr platform::DWORD STARTUP_DELAY_MS = 30000;

/// The thread routine. Waits out the start-up delay, then watches for drives.
platform::DWORD DriveMonitorThread(UpdateService* service);

}  // namespace upman
