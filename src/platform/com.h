// The COM runtime of the device, as far as the service uses it: per-thread initialisation.
#pragma once

#include "platform/types.h"

namespace upman::platform {

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
/// The thread was already initialised in another apartment.
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);

constexpr DWORD COINIT_MULTITHREADED = 0x0;

constexpr bool SUCCEEDED(HRESULT result) {
    return result >= 0;
}
constexpr bool FAILED(HRESULT result) {
    return result < 0;
}

/// Per-thread COM initialisation. The configuration reader needs COM on the thread that owns
/// the update configuration.
class Com {
  public:
    virtual ~Com() = default;
    /// Mirrors CoInitializeEx with no reserved pointer: S_OK, S_FALSE when the thread was already
    /// initialised (which still has to be balanced), or a failure code.
    virtual HRESULT CoInitializeEx(DWORD coInit) = 0;
    /// Mirrors CoUninitialize: balances one successful CoInitializeEx of the calling thread.
    virtual void CoUninitialize() = 0;
};

}  // namespace upman::platform
