// upman-tool version: the version block found as the platform's version library finds it, parsed
// as the service parses it.
#include "tools/version_command.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/file_version.h"
#include "formats/json_writer.h"
#include "platform/text.h"
#include "tools/config_command.h"
#include "tools/pc_files.h"

namespace upman::tools {

namespace {

// Prints an executable's FileVersion text with the major and minor numbers scanned from it, as
// plain lines or as JSON. RunVersionCommand settles the arguments, checks that the file can be
// opened, fetches its version block and has the text and numbers taken from that. Each step
// returns early on failure, so the output is written only once everything has been found.
constexpr std::string_view USAGE = "usage: upman-tool version [--json] FILE\n";

}  // namespace

int RunVersionCommand(std::span<const std::string_view> args, std::ostream& out,
                      std::ostream& err) {
    bool json = false;
    std::string_view file;
    for (const std::string_view arg : args) {
        // Help wins as soon as it is reached, even after a file name, but an invalid argument
        // before it ends in the usage error first.
        if (arg == "--help" || arg == "-h") {
            out << USAGE;
            return 0;
        }
        if (arg == "--json" && !json) {
            json = true;
        } else if (file.empty() && !arg.empty() && !arg.starts_with("-")) {
            file = arg;
        } else {
            // Takes in unknown options, empty arguments, a second file and a repeated --json,
            // which the first condition lets through only once.
            err << USAGE;
            return EXIT_USAGE;
        }
    }
    if (file.empty()) {
        err << USAGE;
        return EXIT_USAGE;
    }

    const std::string path(file);
    // Looked at before it is opened: opening a FIFO would block for good.
    std::error_code statusError;
    const auto status = std::filesystem::status(path, statusError);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        err << "upman-tool version: " << path << " is not a regular file\n";
        return EXIT_USAGE;
    }
    // A trial open, closed again at once, so that a missing or unreadable file gets a message with
    // the system's reason.
    if (!std::ifstream(path, std::ios::binary)) {
        err << "upman-tool version: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return EXIT_USAGE;
    }
    std::vector<std::byte> block;
    const platform::DWORD error = ReadProgramVersionBlock(path, &block);
    // Kept apart from the other errors: an unreadable file is an input error, while the rest mean
    // that there is no version resource and lead to status 1 below.
    if (error == platform::ERROR_READ_FAULT) {
        err << "upman-tool version: cannot read " << path << "\n";
        return EXIT_USAGE;
    }
    // The block is parsed only after a successful read. Otherwise the text is empty, so a missing
    // resource and a missing FileVersion share one message.
    const auto text = error == platform::ERROR_SUCCESS ? FileVersionText(block) : std::nullopt;
    if (!text) {
        err << "upman-tool version: " << path << " has no FileVersion in string block 040904b0";
        if (error != platform::ERROR_SUCCESS)
            err << " (no version resource, error " << error << ")";
        err << "\n";
        return 1;
    }

    // The service presets both and keeps them where the text supplies no number.
    int major = 0;
    int minor = 0;
    // Scanned along with the others, but not printed.
    int build = 0;
    int revision = 0;
    ScanVersionNumbers(*text, {&major, &minor, &build, &revision});
    const std::string utf8 = platform::ToUtf8(*text);
    if (json) {
        formats::JsonWriter document(formats::JsonControls::NUMBERED);
        document.BeginObject();
        document.Key("fileVersion").String(utf8);
        document.Key("major").Number(major);
        document.Key("minor").Number(minor);
        document.EndObject();
        out << document.TextLine();
    } else {
        out << "FileVersion: " << utf8 << "\nmajor: " << major << "\nminor: " << minor << "\n";
    }
    return 0;
}

int RunVersionCommand(std::span<const std::string_view> args) {
    return RunVersionCommand(args, std::cout, std::cerr);
}

}  // namespace upman::tools
