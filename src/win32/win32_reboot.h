// Rebooting on Windows: the device's kernel module "coredll.dll", built into the backend, whose
// KernelIoControl answers IOCTL_HAL_REBOOT.
#pragma once

#include <functional>
#include <string_view>

#include "platform/devices.h"

namespace upman::win32 {

/// The exit status with which the service, run on a simulated device, ends its process for a
/// reboot. `upman-device boot` reads this status from whichever build of the service it runs
/// and then boots the device again, so it is the same number as the Linux build's
/// REBOOT_EXIT_STATUS (src/host/reboot.h); the two builds share no header for it.
constexpr int REBOOT_EXIT_STATUS = 75;

/// Whether a library path names the kernel module (its name, in any case).
bool IsKernelModule(std::u16string_view path);

/// The kernel module's handle: an address inside this program, which no loaded library has.
platform::HMODULE KernelModule();

/// The kernel module's entry point of that name ("KernelIoControl"), or null.
platform::FARPROC KernelEntryPoint(std::u16string_view name);

/// How a reboot request is answered from now on: a simulated device (deviceRoot true) ends
/// the process at once with REBOOT_EXIT_STATUS, as the device goes down; the device itself
/// asks Windows to restart (ExitWindowsEx with EWX_REBOOT, after enabling the shutdown
/// privilege), and the request comes back to its caller while Windows shuts down.
void SetRebootsSimulatedDevice(bool deviceRoot);

/// What a reboot request does in this process instead: a handler that returns makes the
/// request come back to its caller (tests use this). An empty handler restores the default.
void SetRebootHandler(std::function<void()> handler);

}  // namespace upman::win32
