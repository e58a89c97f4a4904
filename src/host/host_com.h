// COM on the simulated device: the configuration reader needs no COM runtime on the host.
#pragma once

#include "platform/com.h"

namespace upman::host {

/// Initialisation that does nothing and succeeds, so that the service's calls balance as on
/// the device.
class HostCom final : public platform::Com {
  public:
    platform::HRESULT CoInitializeEx(platform::DWORD coInit) override;
    void CoUninitialize() override;
};

}  // namespace upman::host
