// The registry of other device processes' windows: a window file counts only while the process
// that published it runs, named by its pid and its start time together.
#include "host/window_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/process_registry.h"
#include "support/test_platform.h"

extern char** environ;

namespace upman::host {
namespace {

namespace fs = std::filesystem;

/// A host process the test starts and stops: the holder of a pid that a window file names.
class ChildProcess {
  public:
    ChildProcess() {
        char program[] = "/bin/sleep";
        char seconds[] = "600";
        char* argv[] = {program, seconds, nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ), 0);
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t Pid() const { return pid_; }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = 0;
};

struct WindowFileCase {
    const char* name;
    /// The start time the file records, relative to the child's own; nothing: no start time.
    std::optional<long long> startTimeOffset;
    bool childRuns;
    bool found;
};

class WindowFileTest : public ::testing::TestWithParam<WindowFileCase> {
  protected:
    test::TestPlatform device;
};

// The case of a pid that another process took over after a power cut is made here by naming
// a process the test started, with a start time that is not its own.
TEST_P(WindowFileTest, CountsOnlyForTheProcessThatPublishedIt) {
    const WindowFileCase& c = GetParam();
    ChildProcess child;
    const auto status = ReadHostProcessStatus(child.Pid());
    ASSERT_TRUE(status.has_value());
    const fs::path folder = device.device.StateDir() / "windows";
    fs::create_directories(folder);
    const fs::path file = folder / (std::to_string(child.Pid()) + "-0");
    {
        std::ofstream out(file);
        out << "CONSOLE_CLASS\nVLT_GUI_CONSOLE\n";
        if (c.startTimeOffset) {
            out << static_cast<long long>(status->startTime) + *c.startTimeOffset << "\n";
        }
    }
    if (!c.childRuns) child.Stop();

    EXPECT_EQ(FindPublishedWindow(device.device, nullptr, u"VLT_GUI_CONSOLE"), c.found);
    // A file that names no running publisher is cleaned away.
    EXPECT_EQ(fs::exists(file), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    WindowRegistry, WindowFileTest,
    ::testing::Values(WindowFileCase{"PublisherRuns", 0, true, true},
                      WindowFileCase{"PidTakenOverByAnotherProcess", -1, true, false},
                      WindowFileCase{"NoStartTimeRecorded", std::nullopt, true, false},
                      WindowFileCase{"PublisherEnded", 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What this process publishes carries its own start time, so that it is found by the others.
TEST(WindowRegistry, PublishedWindowRecordsThePublishersStartTime) {
    test::TestPlatform device;
    const PublishedWindow window(device.device, u"CONSOLE_CLASS", u"VLT_GUI_CONSOLE");
    const auto self = ReadHostProcessStatus(::getpid());
    ASSERT_TRUE(self.has_value());
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(device.device.StateDir() / "windows")) {
        std::ifstream in(entry.path());
        std::string className;
        std::string windowName;
        unsigned long long startTime = 0;
        ASSERT_TRUE(std::getline(in, className) && std::getline(in, windowName) && in >> startTime);
        EXPECT_EQ(startTime, self->startTime);
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace upman::host
