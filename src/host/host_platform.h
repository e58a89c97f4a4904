// Every host implementation of the device's services over one device root, and the aggregate
// the service logic is given.
#pragma once

#include <filesystem>
#include <optional>

#include "host/device_root.h"
#include "host/host_com.h"
#include "host/host_devices.h"
#include "host/host_files.h"
#include "host/host_libraries.h"
#include "host/host_processes.h"
#include "host/host_services.h"
#include "host/host_version.h"
#include "host/host_windowing.h"
#include "host/kernel_objects.h"
#include "host/openssl_signatures.h"
#include "platform/platform.h"

namespace upman::host {

struct HostOptions {
    /// Echo debug output to standard error as well as the log.
    bool echoDebug = true;
    /// Keep debug output in the device's log; a look at the device that must change nothing
    /// (a dry run) keeps none.
    bool keepLog = true;
};

/// The simulated device as the service process sees it.
class HostPlatform {
  public:
    explicit HostPlatform(const std::filesystem::path& root, HostOptions options = {});
    HostPlatform(const HostPlatform&) = delete;
    HostPlatform& operator=(const HostPlatform&) = delete;

    platform::Platform& Get() { return platform_; }
    DeviceRoot& Device() { return device_; }
    HandleTable& Handles() { return handles_; }
    HostFileSystem& Files() { return files_; }
    HostWindowing& Windows() { return windows_; }
    HostMessageLoop& Messages() { return messages_; }
    /// Keeps the screens repaints compose into ready while a drive is in (made when one
    /// arrives, freed when it goes), so that an update's first repaints find their memory
    /// ready and the idle service holds none of it. For the resident service.
    void PrepareScreensForDrives();

  private:
    DeviceRoot device_;
    HandleTable handles_;
    HostFileSystem files_;
    HostDebugOutput debug_;
    HostWindowing windows_;
    HostMessageLoop messages_;
    HostClock clock_;
    HostThreads threads_;
    HostMessageQueues queues_;
    HostCom com_;
    HostProcesses processes_;
    HostDeviceIo devices_;
    HostLibraries libraries_;
    HostVersionInfo versions_;
    OpenSslSignatures signatures_;
    platform::Platform platform_;
};

}  // namespace upman::host
