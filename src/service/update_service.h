// The service object: the one place that holds what every update step draws through.
#pragma once

#include <atomic>
#include <optional>

#include "formats/update_manifest.h"
#include "platform/platform.h"
#include "ui/progress_window.h"

namespace upman {

/// The service, built once on the main thread's stack by StartUpdateService. The drive
/// monitor thread and every update step reach the device and the progress window through it.
class UpdateService {
  public:
    explicit UpdateService(platform::Platform& platform);
    /// Stops and joins the drive monitor first, so that it never uses a destroyed object; then
    /// closes the queue, clears CurrentService and destroys the progress window.
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    platform::Platform& platform;
    /// Read end of "EVENT_MESSAGE_QUEUE_NAME"; NULL until CreateMonitorThread has run.
    platform::HANDLE messageQueue = platform::NULL_HANDLE;
    /// The module instance, used as the progress window's class and window instance.
    platform::HINSTANCE instance{};
    ProgressWindow progressWindow;
    /// The drive monitor thread. The device keeps no handle to it; the host keeps one so that
    /// destruction can stop the thread before the object goes away.
    platform::HANDLE monitorThread = platform::NULL_HANDLE;
    /// The manifest of the drive being applied, when it carries one that the check before the
    /// first step found good: every file the steps read from the drive is checked against it
    /// again at use. Empty for a drive without a manifest, which is applied as it always was.
    std::optional<formats::Manifest> driveManifest;
};

/// The live service, for callbacks that get no context (the controller library's progress
/// callback). Null while no service exists.
extern std::atomic<UpdateService*> CurrentService;

}  // namespace upman
