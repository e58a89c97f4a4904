// The one table that turns a Linux errno into the device's system error code.
#pragma once

#include "platform/types.h"

namespace upman::host {

platform::DWORD SystemErrorFromErrno(int error);

/// Sets the calling thread's last error from errno and returns FALSE, for `return Fail();`.
platform::BOOL FailFromErrno(int error);

}  // namespace upman::host
