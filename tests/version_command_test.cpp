// upman-tool version: what the device reads of a file's version, and the exit status.
#include "tools/version_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace upman {
namespace {

// Defined ahead of COMMAND_CASES because that table builds its paths from DATA during static
// initialization, which runs in order within one source file. The trailing slash lets names be
// appended directly, and DATA alone serves as the path of a folder.
const std::string DATA = std::string(UPMAN_BINARY_DIR) + "/tests/data/";

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
};

class VersionCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(VersionCommandTest, PrintsWhatTheServiceParses) {
    const CommandCase& c = GetParam();
    // The views point into the strings of the test parameter, so they stay valid throughout the
    // call.
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(tools::RunVersionCommand(args, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    // Every failure says why on the error output, and nothing else goes there.
    EXPECT_EQ(err.str().empty(), c.status == 0) << err.str();
}

const CommandCase COMMAND_CASES[] = {
    {"Commas", {DATA + "version_comma.exe"}, 0, "FileVersion: 2,3,0,0\nmajor: 2\nminor: 3\n"},
    {"Blanks", {DATA + "version_spaced.exe"}, 0, "FileVersion:  2, 3, 0, 0\nmajor: 2\nminor: 3\n"},
    {"DotsLeaveMinorAtZero",
     {DATA + "version_dotted.exe"},
     0,
     "FileVersion: 2.3.0.0\nmajor: 2\nminor: 0\n"},
    {"Json",
     {"--json", DATA + "version_wide.exe"},
     0,
     "{\"fileVersion\": \"5,7,1,2\", \"major\": 5, \"minor\": 7}\n"},
    {"JsonAfterTheFile",
     {UPMAN_VERSIONED_PROGRAM, "--json"},
     0,
     "{\"fileVersion\": \"4,5,6,7\", \"major\": 4, \"minor\": 5}\n"},
    {"OtherLanguageOnly", {DATA + "version_german.exe"}, 1, ""},
    {"NoResource", {DATA + "version_none.exe"}, 1, ""},
    {"NotAnExecutable", {std::string(UPMAN_SOURCE_DIR) + "/tests/data/version_body.rc"}, 1, ""},
    {"MissingFile", {DATA + "no_such_file.exe"}, 2, ""},
    {"Folder", {DATA}, 2, ""},
    {"NoFile", {"--json"}, 2, ""},
    {"TwoFiles", {DATA + "version_comma.exe", DATA + "version_wide.exe"}, 2, ""},
    {"UnknownOption", {"--xml", DATA + "version_comma.exe"}, 2, ""},
};

INSTANTIATE_TEST_SUITE_P(Files, VersionCommandTest, ::testing::ValuesIn(COMMAND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman
