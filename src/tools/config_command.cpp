// `upman-tool config show [--json] FILE`: loads FILE as a device would load update.config from a
// drive and prints the record.
#include "tools/config_command.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "config/xml_document.h"
#include "platform/text.h"
#include "tools/config_report.h"
#include "tools/pc_files.h"

namespace upman::tools {

namespace {

constexpr std::string_view USAGE =
    "usage: upman-tool config show [--json] FILE\n"
    "  Loads FILE as the device loads update.config from a USB drive and prints what it\n"
    "  read: a summary, or with --json every field of the record.\n"
    "  Exit status: 0 loaded, 1 not loaded, 2 usage error.\n";

constexpr std::string_view JSON_FLAG[] = {"--json"};

constexpr CommandSyntax SHOW{.group = "config",
                             .command = "config show",
                             .usage = USAGE,
                             .operand = "FILE",
                             .flags = JSON_FLAG};

/// A command line of the group that cannot be carried out: one line on standard error.
int UsageError(std::string_view message) {
    return tools::UsageError(std::cerr, SHOW.group, SHOW.command, message);
}

/// Debug lines of the reader go to standard error, where a technician sees them.
class StandardErrorDebugOutput final : public platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view text) override { std::cerr << platform::ToUtf8(text); }
};

/// Where a file the device does not load fails to parse, as `drive check` names it: one line
/// on standard error, "FILE:LINE:COLUMN: does not parse: WHY"; nothing for a file that parses.
/// A file over the reader's size limit is named by its size, without reading it.
void SayWhereItDoesNotParse(const std::filesystem::path& path, std::string_view name) {
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
    if (!sizeError && size > xml::MAX_DOCUMENT_BYTES) {
        std::cerr << "upman-tool config: " << name << ": " << size << " bytes, more than the "
                  << xml::MAX_DOCUMENT_BYTES << " (1 MiB) the device reads\n";
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    char buffer[65536];
    while (in && bytes.size() <= xml::MAX_DOCUMENT_BYTES) {
        in.read(buffer, sizeof buffer);
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    }
    if (bytes.size() > xml::MAX_DOCUMENT_BYTES) return;
    auto parser = xml::Parser::Create();
    if (!parser || parser->Parse(bytes)) return;
    const xml::ParseError& error = parser->LastError();
    std::cerr << "upman-tool config: " << name << ":" << error.line << ":" << error.column
              << ": does not parse: " << error.message << "\n";
}

int Show(std::span<const std::string_view> arguments) {
    const CommandArguments read = ReadCommandLine(SHOW, arguments, std::cout, std::cerr);
    if (read.exit) return *read.exit;
    const bool json = read.Flag("--json");
    const std::string_view file = read.operand;

    // The device reads "\hdd\update.config"; here the file's folder stands for the drive.
    const std::filesystem::path path = std::filesystem::absolute(std::string(file));
    std::error_code error;
    // The status of the entry itself, before anything opens it: opening a FIFO blocks for good.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
        std::cerr << "upman-tool config: " << file << ": no such file\n";
    } else if (!std::filesystem::is_regular_file(status)) {
        std::cerr << "upman-tool config: " << file << " is not a regular file\n";
        return EXIT_USAGE;
    }
    StandardErrorDebugOutput debug;
    UpdateConfig config(ToolCom());
    bool loaded = false;
    try {
        loaded = LoadConfigFile(path, debug, config);
    } catch (const std::exception& failure) {
        std::cerr << "upman-tool config: " << failure.what() << "\n";
        return 1;
    }
    std::cout << (json ? UpdateConfigJson(config, loaded)
                       : UpdateConfigSummary(config, loaded, file));
    if (!loaded && std::filesystem::is_regular_file(status)) SayWhereItDoesNotParse(path, file);
    return loaded ? 0 : 1;
}

}  // namespace

int RunConfigCommand(std::span<const std::string_view> arguments) {
    if (arguments.empty()) return UsageError("no command given");
    if (arguments[0] == "--help" || arguments[0] == "-h") {
        std::cout << USAGE;
        return 0;
    }
    if (arguments[0] == "show") return Show(arguments.subspan(1));
    return UsageError("unknown command '" + std::string(arguments[0]) + "' of group 'config'");
}

}  // namespace upman::tools
