// `upman-tool config ...`: shows what a device would read from an update.config file.
#pragma once

#include <span>
#include <string_view>

#include "tools/command_line.h"

namespace upman::tools {

/// Runs `config <command> [arguments]` (the arguments after the group name). `config show
/// [--json] FILE` exits 0 when the device would load the file, 1 when not, EXIT_USAGE for a
/// command line it does not understand.
int RunConfigCommand(std::span<const std::string_view> arguments);

}  // namespace upman::tools
