// Device I/O controls on the host.
#include "host/host_devices.h"

namespace upman::host {

// Looks the handle up in the shared object table and passes the control on to the driver found
// there, whose result is returned unchanged; without a DeviceFile the call fails and *returned is
// not written.
platform::BOOL HostDeviceIo::DeviceIoControl(platform::HANDLE device, platform::DWORD code,
                                             const void* in, platform::DWORD inSize, void* out,
                                             platform::DWORD outSize, platform::DWORD* returned) {
    const auto driver = handles_.Get<DeviceFile>(device);
    if (!driver) {
        platform::SetLastError(platform::ERROR_INVALID_HANDLE);
        return platform::FALSE;
    }
    return driver->IoControl(code, in, inSize, out, outSize, returned);
}

}  // namespace upman::host
