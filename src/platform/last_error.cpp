// The per-thread last error code that every platform operation sets on failure.
#include "platform/types.h"

namespace upman::platform {

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}

}  // namespace upman::platform
