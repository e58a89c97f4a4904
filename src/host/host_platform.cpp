// The simulated device's services, put together.
#include "host/host_platform.h"

#include "host/host_flash.h"
#include "host/reboot.h"

namespace upman::host {

// Members are built in the order the class declares them, not the order written here: device_ and
// handles_ must stay ahead of the services constructed from them, and platform_ last, after
// everything it gathers.
HostPlatform::HostPlatform(const std::filesystem::path& root, HostOptions options)
    : device_(root),
      files_(device_, handles_),
      debug_(device_, options.echoDebug, options.keepLog),
      windows_(device_, debug_),
      clock_(device_.Settings().TimeScale(), device_.StateDir() / HALT_MARK_FILE,
             device_.Settings().Number(formats::setting::DRIVE_PAUSE_AFTER_CHECK) != 0
                 ? device_.StateDir() / PAUSE_MARK_FILE
                 : std::filesystem::path()),
      threads_(handles_),
      queues_(device_, handles_),
      processes_(device_, handles_),
      devices_(handles_),
      libraries_(device_),
      versions_(files_),
      platform_{files_, windows_,   messages_, clock_,     debug_,    threads_,   queues_,
                com_,   processes_, devices_,  libraries_, versions_, signatures_} {
    AddKernelModule(libraries_);
    // CreateProcessW runs this hook just before it spawns the program, after its checks have
    // passed. The hooks capture this, so the object must stay at one address.
    processes_.SetBeforeStart([this] { windows_.FlushScreen(); });
    clock_.SetBeforeHaltMark([this] { windows_.FlushScreen(); });
    // Every call of the factory builds a new FlashDevice, with its own area descriptors and flush
    // thread.
    files_.RegisterDevice(std::u16string(FlashDevice::NAME),
                          [this] { return std::make_shared<FlashDevice>(device_); });
}

void HostPlatform::PrepareScreensForDrives() {
    queues_.SetOnDriveNotification([this](bool attached) {
        if (attached) {
            windows_.PrepareScreens();
        } else {
            windows_.ReleaseScreens();
        }
    });
}

}  // namespace upman::host
