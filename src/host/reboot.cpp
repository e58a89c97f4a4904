// The kernel module of the simulated device.
#include "host/reboot.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "host/screen_recorder.h"
#include "platform/devices.h"

namespace upman::host {

using namespace platform;

namespace {

std::mutex handlerMutex;
std::function<void()> rebootHandler;

BOOL KernelIoControl(DWORD code, void*, DWORD, void*, DWORD, DWORD* returned) {
    if (returned != nullptr) *returned = 0;
    if (code != IOCTL_HAL_REBOOT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::function<void()> handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = rebootHandler;
    }
    if (handler) {
        handler();
        return TRUE;
    }
    // The device goes down at once: no destructor runs, as no code runs on a device that
    // restarts. What was written so far is flushed, and the screen files are brought up to
    // the last repaint, which the device showed before it went down.
    DrainScreenRecorders();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(REBOOT_EXIT_STATUS);
}

}  // namespace

void SetRebootHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex);
    rebootHandler = std::move(handler);
}

void AddKernelModule(HostLibraries& libraries) {
    libraries.AddBuiltInModule(u"coredll.dll",
                               {{u"KernelIoControl", reinterpret_cast<FARPROC>(&KernelIoControl)}});
}

}  // namespace upman::host
