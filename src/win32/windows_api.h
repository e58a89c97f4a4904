// The one way src/win32 includes <windows.h>: lean, and without the min and max macros.
// Include it after every platform header, since it defines macros named like their constants.
#pragma once

#include <cstdint>

#include "platform/types.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace upman::win32 {

/// A platform HANDLE carries the Windows handle's value.
inline ::HANDLE AsWindowsHandle(platform::HANDLE handle) {
    return reinterpret_cast<::HANDLE>(static_cast<std::uintptr_t>(handle));
}

inline platform::HANDLE AsPlatformHandle(::HANDLE handle) {
    return static_cast<platform::HANDLE>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace upman::win32
