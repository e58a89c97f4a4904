// "upman-tool image": checks and stamps the CRC of an OS image before it goes onto a drive.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

namespace upman::tools {

/// Runs "image crc [--json] FILE" or "image stamp FILE"; args start after "image". Exit codes:
/// 0 done (crc: the stored CRC matches), 1 crc: it does not match, 2 bad usage or input (missing
/// file, file shorter than 24 bytes).
int RunImageCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
/// The same on standard output and standard error, as upman-tool runs it.
int RunImageCommand(std::span<const std::string_view> args);

}  // namespace upman::tools
