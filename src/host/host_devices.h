// Device I/O controls on the host: the handle names a DeviceFile in the kernel's object table,
// whose driver answers.
#pragma once

#include "host/kernel_objects.h"
#include "platform/devices.h"

namespace upman::host {

class HostDeviceIo : public platform::DeviceIo {
  public:
    explicit HostDeviceIo(HandleTable& handles) : handles_(handles) {}

    platform::BOOL DeviceIoControl(platform::HANDLE device, platform::DWORD code, const void* in,
                                   platform::DWORD inSize, void* out, platform::DWORD outSize,
                                   platform::DWORD* returned) override;

  private:
    HandleTable& handles_;
};

}  // namespace upman::host
