// Stopping a running program of the device by the name of its executable.
#pragma once

#include <string_view>

namespace upman {

class UpdateService;

/// The executable name a path stands for: what follows its last "\", where a "\" in the last
/// position does not count as a separator. A path without a separator is the name itself.
std::u16string_view ExecutableName(std::u16string_view path);

/// Stops the first running process, in snapshot order, whose executable name equals
/// ExecutableName(path) ignoring case. One process per call: a second instance needs a second
/// call. Does not wait for the process to end. Returns false only when the process was found
/// and opened but could not be terminated; no snapshot, no match or a process that cannot be
/// opened all return true.
bool TerminateProcessesByName(UpdateService& service, std::u16string_view path);

}  // namespace upman
