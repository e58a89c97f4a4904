// COM on the simulated device.
#include "host/host_com.h"

namespace upman::host {

platform::HRESULT HostCom::CoInitializeEx(platform::DWORD /*coInit*/) {
    return platform::S_OK;
}

void HostCom::CoUninitialize() {}

}  // namespace upman::host
