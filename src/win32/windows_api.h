// The one way src/win32 includes <windows.h>: lean, and without the min and max macros.
// Include it after every platform header, since it defines macros named like their constants.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
