// Reading the command lines of `upman-tool`'s groups.
#include "tools/command_line.h"

#include <algorithm>
#include <string>

namespace upman::tools {

// The command parameter is printed after "upman-tool ", so it has to carry the group as well:
// "drive check" gives "see `upman-tool drive check --help`".
int UsageError(std::ostream& err, std::string_view group, std::string_view command,
               std::string_view message) {
    err << "upman-tool " << group << ": " << message << " (see `upman-tool " << command
        << " --help`)\n";
    return EXIT_USAGE;
}

// An option that was not given yields nullopt, while one given an empty argument yields an empty
// view, so a caller can tell the two apart.
std::optional<std::string_view> CommandArguments::Value(std::string_view name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

// The result holds views into arguments and into the option names of syntax, so the text behind
// both must outlive it.
CommandArguments ReadCommandLine(const CommandSyntax& syntax,
                                 std::span<const std::string_view> arguments, std::ostream& out,
                                 std::ostream& err) {
    CommandArguments read;
    // What was read before the mistake stays in the result, so a caller must look at exit before
    // it uses anything else.
    const auto fail = [&](const std::string& message) {
        read.exit = UsageError(err, syntax.group, syntax.command, message);
        return read;
    };
    // Kept apart from read.operand because an empty argument counts as an operand: "" followed by
    // "x" is one too many.
    bool operand = false;
    bool operandsOnly = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const bool isOption = !operandsOnly && argument.size() > 1 && argument[0] == '-';
        if (isOption && argument == "--" && syntax.doubleDash == DoubleDash::ENDS_OPTIONS) {
            operandsOnly = true;
            continue;
        }
        if (isOption && (argument == "--help" || argument == "-h")) {
            out << syntax.usage;
            read.exit = 0;
            return read;
        }
        if (isOption) {
            if (std::ranges::find(syntax.flags, argument) != syntax.flags.end()) {
                read.flags.insert(argument);
                continue;
            }
            const auto option = std::ranges::find(syntax.options, argument, &ValueOption::name);
            if (option == syntax.options.end()) {
                return fail("unknown option '" + std::string(argument) + "'");
            }
            if (i + 1 == arguments.size()) {
                return fail(std::string(argument) + " needs " + std::string(option->wants));
            }
            // The next argument is taken whatever it looks like: in "--device --help" the value is
            // "--help" and no usage is printed. The increment keeps the loop from reading it
            // again.
            read.values[option->name] = arguments[++i];
            continue;
        }
        if (operand) return fail("more than one " + std::string(syntax.operand) + " given");
        read.operand = argument;
        operand = true;
    }
    if (!operand) return fail("no " + std::string(syntax.operand) + " given");
    return read;
}

}  // namespace upman::tools
