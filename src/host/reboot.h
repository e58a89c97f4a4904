// Rebooting the simulated device: the kernel module "coredll.dll" and its KernelIoControl.
#pragma once

#include <functional>

#include "host/host_libraries.h"

namespace upman::host {

/// The exit status with which the service process asks its supervisor (upman-device boot) to
/// reboot the device. Run without the supervisor, the service simply ends with it.
constexpr int REBOOT_EXIT_STATUS = 75;

/// What a reboot request does in this process. Without a handler the process ends at once with
/// REBOOT_EXIT_STATUS, as the device goes down; a handler that returns makes the request come
/// back to its caller (tests use this). An empty handler restores the default.
void SetRebootHandler(std::function<void()> handler);

/// Makes "coredll.dll" loadable, with "KernelIoControl", which answers IOCTL_HAL_REBOOT.
void AddKernelModule(HostLibraries& libraries);

}  // namespace upman::host
