// upman-tool version: what the device reads of an executable's version resource.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace upman::tools {

/// upman-tool version [--json] FILE, given the arguments after "version". Prints the
/// FileVersion text of string block 040904b0 and the major and minor the service parses from
/// it (both starting at 0, as the service presets them); with --json as an object with the
/// keys fileVersion, major and minor. Returns 0, or 1 when the file has no such entry (also a
/// file that is no executable or a damaged one: the device reads no version from it either),
/// or EXIT_USAGE (2) for a usage error or a file that cannot be read.
int RunVersionCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

/// The same on standard output and standard error, as upman-tool runs it.
int RunVersionCommand(std::span<const std::string_view> args);

}  // namespace upman::tools
