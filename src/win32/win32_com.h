// COM on Windows: the per-thread initialisation of ole32.
#pragma once

#include "platform/com.h"

namespace upman::win32 {

/// CoInitializeEx and CoUninitialize of ole32, for the calling thread.
class Win32Com final : public platform::Com {
  public:
    platform::HRESULT CoInitializeEx(platform::DWORD coInit) override;
    void CoUninitialize() override;
};

}  // namespace upman::win32
