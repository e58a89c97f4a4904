// The device services the update service uses, handed around together.
#pragma once

#include "platform/com.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/signatures.h"
#include "platform/text.h"
#include "platform/version.h"
#include "platform/windowing.h"

namespace upman::platform {

/// Every device service the service logic talks to. The host implementation (the simulated
/// device) and the test doubles fill it; the service logic sees nothing else of the system.
struct Platform {
    FileSystem& files;
    Windowing& windows;
    MessageLoop& messages;
    Clock& clock;
    DebugOutput& debug;
    Threads& threads;
    MessageQueues& queues;
    Com& com;
    Processes& processes;
    DeviceIo& devices;
    Libraries& libraries;
    VersionInfo& versions;
    Signatures& signatures;

    /// Writes one formatted line to the debug output.
    template <typename... Args>
    void Debug(std::u16string_view format, const Args&... args) {
        debug.NKDbgPrintfW(Format(format, args...));
    }
};

}  // namespace upman::platform
