// upman-tool: what a technician runs on a PC to look at update files. A small dispatcher:
// `upman-tool <group> <command> [arguments]`, one file per group.
#include <exception>
#include <iostream>
#include <span>
#include <string_view>
#include <vector>

#include "tools/config_command.h"
#include "tools/drive_check.h"
#include "tools/image_command.h"
#include "tools/pc_files.h"
#include "tools/version_command.h"

namespace {

// Passes a command line to the command group it names and turns the outcome into the exit status.
// After preparing the standard streams, main calls Run, which answers help and version requests
// itself and looks up other first arguments in GROUPS. The group's function gets the arguments
// after its name, and its return value becomes the exit status unchanged.
constexpr char VERSION[] = "upman-tool 0.1.0";

struct CommandGroup {
    std::string_view name;
    std::string_view summary;
    int (*run)(std::span<const std::string_view> arguments);
};

// Both the usage text and the lookup in Run are made from this table, so a new group needs only a
// row here. The type of the run member picks the overload that takes the arguments alone.
constexpr CommandGroup GROUPS[] = {
    {"config", "look at an update.config file", &upman::tools::RunConfigCommand},
    {"drive", "check an update drive before it goes to the field", &upman::tools::RunDriveCommand},
    {"image", "check and stamp the CRC of an OS image", &upman::tools::RunImageCommand},
    {"version", "what the device reads of an executable's version",
     &upman::tools::RunVersionCommand},
};

void PrintUsage(std::ostream& out) {
    out << "usage: upman-tool <group> <command> [arguments]\n\ngroups:\n";
    for (const auto& group : GROUPS) out << "  " << group.name << "  " << group.summary << "\n";
    out << "\n`upman-tool <group> --help` lists the commands of a group; `upman-tool --version`\n"
           "prints the version.\n";
}

int Run(const std::vector<std::string_view>& arguments) {
    if (arguments.empty()) {
        std::cerr << "upman-tool: no command group given (see `upman-tool --help`)\n";
        return upman::tools::EXIT_USAGE;
    }
    if (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help") {
        PrintUsage(std::cout);
        return 0;
    }
    if (arguments[0] == "--version") {
        std::cout << VERSION << "\n";
        return 0;
    }
    // Names must match exactly. For "image crc disk.bin" the image group receives "crc" and
    // "disk.bin".
    for (const auto& group : GROUPS) {
        if (arguments[0] == group.name) {
            return group.run(std::span(arguments).subspan(1));
        }
    }
    std::cerr << "upman-tool: unknown command group '" << arguments[0]
              << "' (see `upman-tool --help`)\n";
    return upman::tools::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before any output, so that all of it is written in the same mode.
    upman::tools::PrepareStandardStreams();
    // The program's name is skipped. The views point into argv, which lasts as long as the
    // process, so groups may use them without copying.
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    // Whatever goes wrong below ends in one line and a status, never in an abort.
    try {
        return Run(arguments);
    } catch (const std::exception& failure) {
        std::cerr << "upman-tool: " << failure.what() << "\n";
    } catch (...) {
        std::cerr << "upman-tool: an unexpected failure\n";
    }
    // Reached only after an exception was caught above.
    return upman::tools::EXIT_USAGE;
}
