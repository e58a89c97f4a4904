// upman-version-block: writes the version block that a simulator program carries in its
// ".upman_version" ELF section, so the device reads a version from it as from a PE file's
// version resource. Used by upman_embed_version (embed_version.cmake) at build time, and by
// anything that stamps a program with another version later:
//
//   upman-version-block --version 2,3,0,0 block.bin
//   objcopy --remove-section .upman_version --add-section .upman_version=block.bin program
#include <array>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/version_block_writer.h"
#include "platform/text.h"

namespace {

// Turns the command line into one binary version block on disk. The arguments are read in a single
// pass, the version text is parsed into four 16-bit numbers, and those numbers with four texts go
// to BuildVersionBlock, whose bytes are written unchanged. Everything is checked before the output
// file is opened, so a refused call leaves an existing file as it was. The exit status is 2 for
// bad arguments or contents, 1 when writing fails.
constexpr const char* USAGE =
    "usage: upman-version-block --version A,B,C,D [--file-version TEXT] [--string-block "
    "LLLLCCCC] OUTPUT\n"
    "  Writes a version block: FILEVERSION A,B,C,D, and the texts FileVersion (TEXT, by default\n"
    "  \"A,B,C,D\"), CompanyName, FileDescription and ProductName in the string block LLLLCCCC\n"
    "  (by default 040904b0, US English in Unicode).\n";

// Accepts exactly four comma-separated decimal numbers: "2,3,0,0" gives {2, 3, 0, 0}, while
// "2,3,0" fails at the missing comma and "2,3,0,65536" at the range check. On failure, version may
// already hold the numbers read so far.
bool ParseVersion(const std::string& text, std::array<upman::platform::WORD, 4>& version) {
    std::istringstream in(text);
    for (std::size_t i = 0; i < version.size(); ++i) {
        unsigned long number = 0;
        if (i > 0 && in.get() != ',') return false;
        // The digit test comes first because >> alone would skip spaces and take a sign, wrapping
        // a negative number into an unsigned one.
        if (!std::isdigit(in.peek()) || !(in >> number) || number > 0xFFFF) return false;
        version[i] = static_cast<upman::platform::WORD>(number);
    }
    // Refuses trailing text, such as a fifth number.
    return in.peek() == std::char_traits<char>::eof();
}

}  // namespace

int main(int argc, char** argv) {
    std::string version;
    std::string fileVersion;
    std::string stringBlock = "040904b0";
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // The next argument counts as the value whatever it looks like, even if it starts with
        // "--".
        const bool hasValue = i + 1 < argc;
        if (argument == "--help" || argument == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (argument == "--version" && hasValue) {
            version = argv[++i];
        } else if (argument == "--file-version" && hasValue) {
            fileVersion = argv[++i];
        } else if (argument == "--string-block" && hasValue) {
            stringBlock = argv[++i];
        } else if (output.empty() && !argument.starts_with("--")) {
            output = argument;
        } else {
            // Also reached by an option that lacks its value and by a second output name.
            std::cerr << "upman-version-block: unexpected '" << argument
                      << "' (--help tells more)\n";
            return 2;
        }
    }
    upman::formats::VersionBlockContents contents;
    if (output.empty()) {
        std::cerr << "upman-version-block: no OUTPUT file given (--help tells more)\n";
        return 2;
    }
    // A missing --version leaves the text empty, which fails here too.
    if (!ParseVersion(version, contents.fileVersion)) {
        std::cerr << "upman-version-block: --version wants four numbers A,B,C,D up to 65535, not '"
                  << version << "' (--help tells more)\n";
        return 2;
    }
    if (fileVersion.empty()) fileVersion = version;
    contents.stringBlock = upman::platform::FromUtf8(stringBlock);
    contents.strings = {{u"CompanyName", u"upman simulator"},
                        {u"FileDescription", u"Simulated device program"},
                        {u"FileVersion", upman::platform::FromUtf8(fileVersion)},
                        {u"ProductName", u"upman simulator"}};
    std::vector<std::byte> block;
    try {
        block = upman::formats::BuildVersionBlock(contents);
    } catch (const std::length_error& error) {
        std::cerr << "upman-version-block: " << error.what() << "\n";
        return 2;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
    // Flushing brings out buffered write errors while the exit status can still report them; a
    // failed open shows here as well.
    if (!out.flush()) {
        std::cerr << "upman-version-block: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
