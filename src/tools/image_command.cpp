// "upman-tool image crc" and "upman-tool image stamp".
#include "tools/image_command.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "formats/image_crc.h"
#include "formats/json_writer.h"
#include "tools/command_line.h"
#include "tools/pc_files.h"

namespace upman::tools {

namespace {

// Compares the CRC stored in an OS image with the computed one, or writes the computed one into
// the file. RunImageCommand picks the subcommand, has the remaining arguments parsed and passes
// the path to Crc or Stamp. Both begin with ReadHead, which loads no more than the first CRC
// block, so a large image is not read whole. Results go to the out stream and refusals to err, and
// the returned numbers serve as exit statuses.
constexpr int EXIT_MATCH = 0;
constexpr int EXIT_MISMATCH = 1;
constexpr int EXIT_BAD_INPUT = 2;

constexpr char USAGE[] =
    "usage: upman-tool image crc [--json] FILE\n"
    "       upman-tool image stamp FILE\n"
    "  crc: compares the CRC stored in bytes 16-19 of the OS image FILE with the one computed\n"
    "  over its first 128 KiB. Exit status: 0 match, 1 mismatch, 2 usage or input error.\n"
    "  stamp: writes the computed CRC into FILE.\n";

// A named array with static storage, because the span that RunImageCommand makes of it only points
// here and owns nothing.
constexpr std::string_view JSON_FLAG[] = {"--json"};

/// A command line of the group that cannot be carried out: one line on err.
int UsageError(std::ostream& err, std::string_view message) {
    // Qualified, because the unqualified name would find this three-parameter function first and
    // hide the four-parameter one of the enclosing namespace.
    return tools::UsageError(err, "image", "image", message);
}

std::string Hex(std::uint32_t value) {
    // Room for "0x", eight digits and the terminating zero: 2 + 8 + 1 = 11. The value 0x1A becomes
    // "0x0000001A".
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

/// The image's first CRC block, or nothing (with the reason on err) when it cannot be used.
bool ReadHead(const std::string& path, std::vector<std::byte>& head, std::ostream& err) {
    // Looked at before it is opened: opening a FIFO would block for good.
    std::error_code error;
    // The overload with an error code does not throw. A path that does not exist passes this check
    // and is reported by the failed open below.
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        err << "upman-tool: " << path << " is not a regular file\n";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err << "upman-tool: cannot open " << path << "\n";
        return false;
    }
    head.resize(formats::IMAGE_CRC_BLOCK);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // Only bad() counts as a read error. A file shorter than the block also sets the end and fail
    // bits, which is allowed here.
    if (in.bad()) {
        err << "upman-tool: cannot read " << path << "\n";
        return false;
    }
    // Cut to what was really read: a file of 1000 bytes leaves 1000 bytes in head, one larger than
    // the block leaves the full block.
    head.resize(static_cast<std::size_t>(in.gcount()));
    // The minimum of 24 bytes takes in the CRC field at bytes 16-19, so callers can read the
    // stored CRC from any head accepted here.
    if (head.size() < formats::IMAGE_MIN_SIZE) {
        err << "upman-tool: " << path << " is " << head.size() << " bytes long; an OS image has "
            << "at least " << formats::IMAGE_MIN_SIZE << " bytes\n";
        return false;
    }
    return true;
}

int Crc(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
    std::vector<std::byte> head;
    if (!ReadHead(path, head, err)) return EXIT_BAD_INPUT;
    const std::uint32_t stored = formats::StoredImageCrc(head);
    const std::uint32_t computed = formats::ComputeImageCrc(head);
    // The image area of a simulated device's flash: its CRC covers only the first 128 KiB, so
    // a torn image (a new start over an old tail) can match. Only the driver's mark says that
    // the whole image was written.
    const std::optional<bool> marked = SimulatedFlashImageMarked(path);
    // For an ordinary file marked is empty and the CRCs alone decide. For a flash area without the
    // mark the result is a mismatch even when both CRCs are equal.
    const bool match = stored == computed && marked.value_or(true);
    if (json) {
        formats::JsonWriter document;
        document.BeginObject();
        document.Key("stored").Number(stored);
        document.Key("computed").Number(computed);
        // The key is left out for an ordinary file, so that a reader can tell "not a flash area"
        // from "not marked".
        if (marked) document.Key("marked").Bool(*marked);
        document.Key("match").Bool(match);
        document.EndObject();
        out << document.TextLine();
    } else {
        out << "stored   " << Hex(stored) << "\ncomputed " << Hex(computed) << "\n";
        if (marked && !*marked) out << "unmarked: the flash holds no whole image here\n";
        out << (match ? "match" : "MISMATCH") << "\n";
    }
    return match ? EXIT_MATCH : EXIT_MISMATCH;
}

int Stamp(const std::string& path, std::ostream& out, std::ostream& err) {
    std::vector<std::byte> head;
    if (!ReadHead(path, head, err)) return EXIT_BAD_INPUT;
    const std::uint32_t computed = formats::ComputeImageCrc(head);
    char bytes[4];
    // Lowest byte first, whatever the byte order of the PC: 0x12345678 is written as 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((computed >> (8 * i)) & 0xFF);
    // Opened for reading and writing so that the existing content stays; with out alone the stream
    // would truncate the image to nothing.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(formats::IMAGE_CRC_OFFSET));
    file.write(bytes, sizeof bytes);
    // Flushed before the check, so that an error in writing the buffered bytes is seen before
    // success is printed. A failed open or seek leaves the stream failed too, so the one check
    // below covers all steps.
    file.flush();
    if (!file) {
        err << "upman-tool: cannot write " << path << "\n";
        return EXIT_BAD_INPUT;
    }
    out << "stamped " << Hex(computed) << " into " << path << "\n";
    return EXIT_MATCH;
}

}  // namespace

int RunImageCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return UsageError(err, "no command given");
    const std::string_view command = args[0];
    if (command == "--help" || command == "-h") {
        out << USAGE;
        return EXIT_MATCH;
    }
    // Must come before the lines below: they treat every command other than crc as stamp, which
    // writes to FILE.
    if (command != "crc" && command != "stamp") {
        return UsageError(err, "unknown command '" + std::string(command) + "' of group 'image'");
    }
    // Only crc takes --json.
    const CommandSyntax syntax{.group = "image",
                               .command = "image",
                               .usage = USAGE,
                               .operand = "FILE",
                               .flags = command == "crc"
                                            ? std::span<const std::string_view>(JSON_FLAG)
                                            : std::span<const std::string_view>()};
    const CommandArguments read = ReadCommandLine(syntax, args.subspan(1), out, err);
    // A status set by the parser ends the command before any file is opened.
    if (read.exit) return *read.exit;
    const std::string file(read.operand);
    return command == "crc" ? Crc(file, read.Flag("--json"), out, err) : Stamp(file, out, err);
}

int RunImageCommand(std::span<const std::string_view> args) {
    return RunImageCommand(args, std::cout, std::cerr);
}

}  // namespace upman::tools
