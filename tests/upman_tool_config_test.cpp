// upman-tool config show, run as a technician runs it: output and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Starts the built upman-tool as a child process and checks its exit status, standard output and
// standard error. RunTool puts the arguments into a shell command, sends both streams to scratch
// files and returns them with the status in this struct; the tests are mostly tables of command
// lines with the text expected. Status 0 stands for success, 1 for an update file that does not
// load and 2 for a mistake in the command line or its input. A second fixture prepares awkward
// input such as a FIFO, and the last test generates files that exceed the parser's limits.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so a missing
// fixture shows up as a failed comparison and not as an error of its own.
std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Fixture(const std::string& name) {
    return std::string(UPMAN_SOURCE_DIR) + "/tests/fixtures/" + name;
}

/// Runs the tool with a time limit, so that a tool that blocks fails the test instead of
/// hanging it (status 124).
ToolRun RunTool(const std::string& arguments) {
    // The process number keeps test programs that run at the same time apart. Runs within one
    // process follow each other and can share the name, since the folder is removed after each.
    const auto scratch =
        std::filesystem::temp_directory_path() / ("upman-tool-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    // The shell splits the arguments at spaces, so a path with a space would need quotes from the
    // caller. "config show" becomes: timeout 20 <build>/bin/upman-tool config show ><scratch>/out
    // 2><scratch>/err.
    const std::string command = "timeout 20 " + std::string(UPMAN_BINARY_DIR) + "/bin/upman-tool " +
                                arguments + " >" + (scratch / "out").string() + " 2>" +
                                (scratch / "err").string();
    const int raw = std::system(command.c_str());
    // std::system returns a wait status and not the exit code: an exit with 2 is 512 on Linux,
    // which WEXITSTATUS turns back into 2. An end by a signal gives -1. Both files are read here,
    // before the folder is removed.
    ToolRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(scratch / "out"),
                ReadAll(scratch / "err")};
    std::filesystem::remove_all(scratch);
    return run;
}

// The output is compared byte for byte with the stored file, so a new field or another order of
// fields needs that file changed too.
TEST(UpmanToolConfig, JsonOfACompleteFileListsEveryField) {
    const ToolRun run = RunTool("config show --json " + Fixture("config/complete.config"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, ReadAll(Fixture("complete.config.json")));
    EXPECT_EQ(run.err, "");
}

TEST(UpmanToolConfig, ExitStatusAndMessages) {
    // An empty inOut leaves the output unchecked, because find of an empty string succeeds at 0;
    // an empty inErr is strict and demands silence on standard error. So the file with the wrong
    // root must say NOT LOADED and end with 1, yet print no error.
    const struct {
        std::string arguments;
        int status;
        std::string inOut;
        std::string inErr;
    } cases[] = {
        {"config show --json " + Fixture("config/malformed.config"), 1, "\"loaded\": false",
         "does not parse"},
        {"config show " + Fixture("config/malformed.config"), 1, "NOT LOADED",
         "malformed.config:1:33: does not parse: "},
        {"config show " + Fixture("config/wrong_case_root.config"), 1, "NOT LOADED", ""},
        {"config show " + Fixture("config/no-such.config"), 1, "NOT LOADED", "no such file"},
        {"config show " + Fixture("config/complete.config"), 0, "  * OS image \"nk.bin\"\n", ""},
        {"config show " + Fixture("config/complete.config"), 0,
         "when the installed \"\\Nand Flash\\Console.exe\" is older than version 2.5", ""},
        {"config show " + Fixture("config/root_only.config"), 0,
         "none: a drive with this file starts no update", ""},
        {"config show", 2, "", "no FILE given"},
        {"config show --xml x.config", 2, "", "unknown option '--xml'"},
        {"config show a.config b.config", 2, "", "more than one FILE given"},
        {"config frob", 2, "", "unknown command 'frob'"},
        {"config", 2, "", "no command given"},
        {"nothing", 2, "", "unknown command group 'nothing'"},
        {"", 2, "", "no command group given"},
    };
    for (const auto& c : cases) {
        // Adds the command line to a failure's message; without it a failure in the loop would not
        // tell which case it was.
        SCOPED_TRACE(c.arguments);
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.out.find(c.inOut), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
        if (c.inErr.empty()) {
            EXPECT_EQ(run.err, "");
        }
    }
}

/// A folder with the odd things a technician's PC can hold: a drive whose update.config is a
/// FIFO, and a simulated device whose settings file is damaged.
class UpmanToolInput : public ::testing::Test {
  protected:
    // Clears the folder first, because a run that was cut short may have left it behind and mkfifo
    // fails on a path that exists.
    void SetUp() override {
        std::filesystem::remove_all(base_);
        std::filesystem::create_directories(drive_);
        // Opening a FIFO for reading blocks until something writes to it, and nothing does. A tool
        // that opens the path without checking its type would hang until the time limit ends it.
        ASSERT_EQ(::mkfifo((drive_ / "update.config").c_str(), 0600), 0);
        std::filesystem::create_directories(device_ / ".device");
        // The first line is well formed, so the fault lies in the second, which has no equals
        // sign.
        std::ofstream(device_ / ".device" / "settings.ini")
            << "screen.width = 800\nno equals sign\n";
        std::filesystem::create_directories(goodDrive_);
        std::ofstream(goodDrive_ / "update.config") << "<update/>\n";
        std::ofstream(image_) << std::string(64, 'x');
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    // The paths below are built from this one, so it has to stay declared before them.
    std::filesystem::path base_ =
        std::filesystem::temp_directory_path() / ("upman-tool-input-" + std::to_string(::getpid()));
    std::filesystem::path drive_ = base_ / "fifo-drive";
    std::filesystem::path device_ = base_ / "damaged-device";
    std::filesystem::path goodDrive_ = base_ / "drive";
    std::filesystem::path image_ = base_ / "nk.bin";
};

// Every mistake of the command line or of its input: one line on standard error, nothing on
// standard output, exit status 2, never a hang or an abort.
TEST_F(UpmanToolInput, MistakesGiveOneLineAndStatusTwo) {
    // The first cases look for a telling part of the message, the later ones for the whole line
    // with its command group and help hint. The words k, c and -x name nothing that this test
    // creates: for the first two the mistake in the options is what must be reported, and for the
    // last that no such folder exists.
    const struct {
        std::string arguments;
        std::string inErr;
    } cases[] = {
        {"config show " + (drive_ / "update.config").string(), "is not a regular file"},
        {"drive check " + drive_.string(), "is not a regular file"},
        {"drive check --device " + device_.string() + " " + goodDrive_.string(), "settings.ini"},
        {"drive check", "no DRIVE_FOLDER given"},
        {"drive frob", "unknown command 'frob'"},
        {"config show", "no FILE given"},
        {"config frob", "unknown command 'frob'"},
        {"image crc", "no FILE given"},
        {"image crc " + (drive_ / "update.config").string(), "is not a regular file"},
        {"image sign " + image_.string(), "unknown command 'sign'"},
        {"image", "no command given"},
        {"version " + (drive_ / "update.config").string(), "is not a regular file"},
        {"nothing", "unknown command group 'nothing'"},
        // Each group's usage errors, whole: the group, the mistake and the command's help.
        {"config", "upman-tool config: no command given (see `upman-tool config show --help`)\n"},
        {"config show --xml " + image_.string(),
         "upman-tool config: unknown option '--xml' (see `upman-tool config show --help`)\n"},
        {"config show -- " + image_.string(),
         "upman-tool config: unknown option '--' (see `upman-tool config show --help`)\n"},
        {"config show --json " + image_.string() + " " + image_.string(),
         "upman-tool config: more than one FILE given (see `upman-tool config show --help`)\n"},
        {"drive", "upman-tool drive: no command given (see `upman-tool drive check --help`)\n"},
        {"drive check --json --device",
         "upman-tool drive: --device needs a ROOT (see `upman-tool drive check --help`)\n"},
        {"drive check -x " + goodDrive_.string(),
         "upman-tool drive: unknown option '-x' (see `upman-tool drive check --help`)\n"},
        {"drive check -- " + goodDrive_.string() + " --help",
         "upman-tool drive: more than one DRIVE_FOLDER given (see `upman-tool drive check "
         "--help`)\n"},
        {"drive check --",
         "upman-tool drive: no DRIVE_FOLDER given (see `upman-tool drive check "
         "--help`)\n"},
        {"drive sign --key",
         "upman-tool drive: --key needs a FILE (see `upman-tool drive sign --help`)\n"},
        {"drive sign --json " + goodDrive_.string(),
         "upman-tool drive: unknown option '--json' (see `upman-tool drive sign --help`)\n"},
        {"drive sign --key k " + goodDrive_.string(),
         "upman-tool drive: --key and --cert are both needed (see `upman-tool drive sign "
         "--help`)\n"},
        {"drive sign --key k --cert c",
         "upman-tool drive: no DRIVE_FOLDER given (see `upman-tool drive sign --help`)\n"},
        {"drive verify --trust",
         "upman-tool drive: --trust needs a FOLDER or CERT (see `upman-tool drive verify "
         "--help`)\n"},
        {"drive verify " + goodDrive_.string() + " " + goodDrive_.string(),
         "upman-tool drive: more than one DRIVE_FOLDER given (see `upman-tool drive verify "
         "--help`)\n"},
        {"image stamp --json " + image_.string(),
         "upman-tool image: unknown option '--json' (see `upman-tool image --help`)\n"},
        {"image crc " + image_.string() + " " + image_.string(),
         "upman-tool image: more than one FILE given (see `upman-tool image --help`)\n"},
        {"image crc", "upman-tool image: no FILE given (see `upman-tool image --help`)\n"},
        // After "--" a word that starts with '-' is the drive folder, not an option.
        {"drive check -- -x", "upman-tool drive: -x is not a folder\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
        // Exactly one line break: the message ends its line, and the usage text is not printed
        // after it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// --help on every command shows its usage and is never taken for a file name.
TEST_F(UpmanToolInput, HelpOnEveryCommand) {
    // A group and its commands share one usage text, which is why image stamp is expected to show
    // the usage that begins with image crc.
    const struct {
        std::string arguments;
        std::string inOut;
    } cases[] = {
        {"--help", "usage: upman-tool <group>"},
        {"config --help", "usage: upman-tool config show"},
        {"config show --help", "usage: upman-tool config show"},
        {"drive --help", "usage: upman-tool drive check"},
        {"drive check --help", "usage: upman-tool drive check"},
        {"image --help", "usage: upman-tool image crc"},
        {"image crc --help", "usage: upman-tool image crc"},
        {"image stamp --help", "usage: upman-tool image crc"},
        {"version --help", "usage: upman-tool version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = RunTool(c.arguments);
        // Help that was asked for is a success: status 0, text on standard output and nothing on
        // standard error.
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(c.inOut), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

/// A drive whose update.config has a hostile shape: both tools refuse it early and say what and
/// where, for the device would load nothing of it.
TEST(UpmanToolConfig, HostileShapesAreRefusedWithWhatAndWhere) {
    const auto base = std::filesystem::temp_directory_path() /
                      ("upman-tool-shapes-" + std::to_string(::getpid()));
    std::string attributes = "<update>\n<title";
    for (int i = 0; i < 65; ++i) attributes += "\n a" + std::to_string(i) + "=\"\"";
    attributes += "/>\n</update>\n";
    std::string deep = "<update>\n";
    for (int i = 0; i < 64; ++i) deep += "<e>";
    // With the root there are 100001 elements. The last <a/>, 4 characters long like the others,
    // is the one over the limit and starts at column 99999 * 4 + 1 = 399997.
    std::string many = "<update>\n";
    for (int i = 0; i < 100000; ++i) many += "<a/>";
    // The first case holds a well-formed root, so its size alone must cause the refusal: 16 * 1024
    // * 1024 is 16777216 bytes against a limit of 1048576. The other cases stay below that limit
    // and fail in the parser, with line and column in the message.
    const struct {
        std::string name;
        std::string content;
        /// The size the file is made, sparse, beyond its content.
        std::uintmax_t size;
        std::string inErr;
    } cases[] = {
        {"big", "<update/>", 16 * 1024 * 1024, "16777216 bytes, more than the 1048576"},
        {"attributes", attributes, 0, ":67:5: does not parse: element 'title' has more than 64"},
        {"deep", deep, 0, ":2:190: does not parse: elements nested deeper than 64"},
        {"many", many, 0, ":2:399997: does not parse: more than 100000 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto drive = base / c.name;
        std::filesystem::create_directories(drive);
        // The stream is closed at the end of the statement, so the content is written before the
        // file is resized or read.
        std::ofstream(drive / "update.config", std::ios::binary) << c.content;
        // A size of 0 means "leave the file as written"; resizing to it would cut the content
        // away.
        if (c.size > 0) std::filesystem::resize_file(drive / "update.config", c.size);

        const ToolRun show = RunTool("config show " + (drive / "update.config").string());
        EXPECT_EQ(show.status, 1);
        EXPECT_NE(show.out.find("NOT LOADED"), std::string::npos) << show.out;
        // config show gives the reason on standard error, beside NOT LOADED on standard output.
        EXPECT_NE(show.err.find(c.inErr), std::string::npos) << show.err;

        const ToolRun check = RunTool("drive check " + drive.string());
        EXPECT_EQ(check.status, 1);
        // drive check gives the same reason as part of its report on standard output, so the text
        // is looked for there.
        EXPECT_NE(check.out.find(c.inErr), std::string::npos) << check.out;
    }
    std::filesystem::remove_all(base);
}

}  // namespace
