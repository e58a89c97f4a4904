// The rules every device path obeys before any file system sees it, one set for the simulated
// device on Linux, the Windows backend and the drive check: which components a path walks and
// which paths the device refuses. Where a backend puts the path (a host folder, a Windows folder)
// is the backend's own business; what may reach it is decided here.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "formats/device_layout.h"
#include "platform/types.h"

namespace upman::formats {

/// Why the device refuses a path.
enum class DevicePathFault {
    NONE,
    TOO_LONG,       // MAX_PATH units or more
    UNC,            // starts with two separators ("\\server\share", "\\?\C:\")
    DRIVE,          // a ':' in a component: a drive letter ("Z:\etc") or a stream
    SLASH,          // a '/' in a component: the device separates with '\' only
    BAD_CHARACTER,  // a control character, NUL among them
    PARENT,         // a ".." component
    STATE_FOLDER,   // the simulator's state folder ".device" at the top
};

/// A device path taken apart: the components it walks from the root, without the empty and "."
/// ones, or the reason the device refuses it.
struct DevicePathCheck {
    DevicePathFault fault = DevicePathFault::NONE;
    std::vector<std::u16string_view> components;

    [[nodiscard]] bool Refused() const { return fault != DevicePathFault::NONE; }
};

/// Takes a device path apart ("\Nand Flash\.\App.exe" walks "Nand Flash", "App.exe"). A path
/// without a leading "\" starts at the root too. The components point into path.
DevicePathCheck CheckDevicePath(std::u16string_view path);

/// The error a file system call reports for a refused path: ERROR_ACCESS_DENIED for a path that
/// would leave the root or reach the state folder, ERROR_FILENAME_EXCED_RANGE for a long one,
/// ERROR_INVALID_NAME otherwise.
platform::DWORD DevicePathError(DevicePathFault fault);

/// What is wrong with a refused path, in words ("'..' would leave the folder it names").
std::string_view DevicePathFaultText(DevicePathFault fault);

/// Why a Windows file system cannot hold a component as the device names it, or nothing when it
/// can: a name Windows reserves for a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9,
/// with or without an extension, in any case) or a name ending in '.' or ' ', which Windows
/// drops. On the device these are ordinary names (its devices are "COM1:").
std::optional<std::string_view> WindowsNameProblem(std::u16string_view component);

}  // namespace upman::formats
