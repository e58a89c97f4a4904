// The command lines of `upman-tool`'s groups: how each command reads its options and its one
// operand, and the one line a command line that cannot be carried out gets.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string_view>

namespace upman::tools {

/// Exit code of a command line that cannot be carried out as written.
constexpr int EXIT_USAGE = 2;

/// Says on err, in one line, why the command line of `upman-tool <group> ...` cannot be carried
/// out and where its help is ("see `upman-tool <command> --help`"); returns EXIT_USAGE.
int UsageError(std::ostream& err, std::string_view group, std::string_view command,
               std::string_view message);

/// An option that takes the next argument as its value, e.g. "--device" needing "a ROOT".
struct ValueOption {
    std::string_view name;
    std::string_view wants;
};

/// What "--" is to a command.
enum class DoubleDash {
    /// An unknown option, like any other word starting with '-'.
    UNKNOWN_OPTION,
    /// The end of the options: every argument after it is the operand, whatever it starts with.
    ENDS_OPTIONS,
};

/// How one command reads its arguments.
struct CommandSyntax {
    /// The group, as named at the start of an error line ("upman-tool drive: ...").
    std::string_view group;
    /// What the error line points to for help ("drive check").
    std::string_view command;
    /// Printed on standard output for --help or -h.
    std::string_view usage;
    /// The one operand's name in the messages ("FILE", "DRIVE_FOLDER").
    std::string_view operand;
    std::span<const std::string_view> flags = {};
    std::span<const ValueOption> options = {};
    DoubleDash doubleDash = DoubleDash::UNKNOWN_OPTION;
};

/// A command line as read: the flags given, each option's last value, the operand; or the exit
/// status when the command ends here (0 after --help, EXIT_USAGE after a usage error).
struct CommandArguments {
    std::optional<int> exit;
    std::set<std::string_view> flags;
    std::map<std::string_view, std::string_view> values;
    std::string_view operand;

    [[nodiscard]] bool Flag(std::string_view name) const { return flags.contains(name); }
    [[nodiscard]] std::optional<std::string_view> Value(std::string_view name) const;
};

/// Reads arguments from left to right: --help or -h prints the usage on out and ends; a word
/// starting with '-' (but "-" alone) must be a flag or an option of the syntax; one operand, no
/// more and no fewer. The first mistake is said on err.
CommandArguments ReadCommandLine(const CommandSyntax& syntax,
                                 std::span<const std::string_view> arguments, std::ostream& out,
                                 std::ostream& err);

}  // namespace upman::tools
