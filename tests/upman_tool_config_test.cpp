// upman-tool config show, run as a technician runs it: output and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Fixture(const std::string& name) {
    return std::string(UPMAN_SOURCE_DIR) + "/tests/fixtures/" + name;
}

ToolRun RunTool(const std::string& arguments) {
    const auto scratch =
        std::filesystem::temp_directory_path() / ("upman-tool-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const std::string command = std::string(UPMAN_BINARY_DIR) + "/bin/upman-tool " + arguments +
                                " >" + (scratch / "out").string() + " 2>" +
                                (scratch / "err").string();
    const int raw = std::system(command.c_str());
    ToolRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(scratch / "out"),
                ReadAll(scratch / "err")};
    std::filesystem::remove_all(scratch);
    return run;
}

TEST(UpmanToolConfig, JsonOfACompleteFileListsEveryField) {
    const ToolRun run = RunTool("config show --json " + Fixture("config/complete.config"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, ReadAll(Fixture("complete.config.json")));
    EXPECT_EQ(run.err, "");
}

TEST(UpmanToolConfig, ExitStatusAndMessages) {
    const struct {
        std::string arguments;
        int status;
        std::string inOut;
        std::string inErr;
    } cases[] = {
        {"config show --json " + Fixture("config/malformed.config"), 1, "\"loaded\": false", ""},
        {"config show " + Fixture("config/malformed.config"), 1, "NOT LOADED", ""},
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

}  // namespace
