// Running the TestSuite programs on a test device, with real programs that record what they
// saw.
#include "actions/launch_programs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/update_config.h"
#include "service/update_service.h"
#include "support/device_programs.h"
#include "support/test_platform.h"

namespace upman::test {
namespace {

/// A program that logs its start, whether the screen showed no window while it ran, and its
/// end, in "\Nand\log.txt".
std::string LoggingProgram(std::string_view name) {
    const std::string log = "\"$UPMAN_DEVICE_ROOT/Nand/log.txt\"";
    const std::string tag(name);
    return "echo '" + tag + " start' >> " + log +
           "\ngrep -q '\"visible\": false' \"$UPMAN_DEVICE_ROOT/.device/screen.json\" && echo '" +
           tag + " hidden' >> " + log + "\necho '" + tag + " end' >> " + log;
}

class LaunchProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service.progressWindow.Create(service.instance, 800, 480));
        WriteProgram(device, "Nand Flash/A.exe", LoggingProgram("A"));
        WriteProgram(device, "Nand Flash/B.exe", LoggingProgram("B"));
    }
    void TearDown() override { StopDeviceProcesses(processes); }

    [[nodiscard]] std::size_t Running(std::u16string_view exeName) {
        std::size_t count = 0;
        for (const auto& process : DeviceProcesses(processes)) {
            count += process.exeName == exeName ? 1 : 0;
        }
        return count;
    }

    TestPlatform device;
    platform::Processes& processes = device.Get().processes;
    UpdateService service{device.Get()};
    UpdateConfig config{device.Get().com};
};

TEST_F(LaunchProgramsTest, RunsEachProgramToItsEndWithTheWindowHidden) {
    config.TestSuite = {u"\\Nand Flash\\A.exe", u"\\Nand Flash\\B.exe"};

    EXPECT_TRUE(LaunchPrograms(service, config));

    EXPECT_EQ(device.ReadHostFile("Nand/log.txt"),
              "A start\nA hidden\nA end\nB start\nB hidden\nB end\n");
    device.windows.FlushScreen();
    const std::string screen = device.ReadHostFile(".device/screen.json");
    EXPECT_NE(screen.find("\"visible\": true"), std::string::npos) << screen;
    EXPECT_EQ(service.progressWindow.MessageText(), u"Running program \\Nand Flash\\B.exe");
    EXPECT_TRUE(device.debug.Lines().empty());
}

// From a drive that lists its files, a program runs from a private copy checked after it was
// copied; one that changed since the drive's check does not run. Programs on the console are
// started as they are.
TEST_F(LaunchProgramsTest, ListedDriveProgramsRunFromTheirCheckedCopies) {
    const std::string log = " >> \"$UPMAN_DEVICE_ROOT/Nand/log.txt\"";
    WriteProgram(device, "hdd/tools/Good.exe", "echo \"good $0\"" + log);
    WriteProgram(device, "hdd/Changed.exe", "echo changed" + log);
    config.TestSuite = {u"\\hdd\\tools\\Good.exe", u"\\hdd\\Changed.exe", u"\\Nand Flash\\A.exe"};
    service.driveManifest.emplace();
    service.driveManifest->entries = {
        {FakeSignatures::Digest(device.ReadHostFile("hdd/tools/Good.exe")), u"tools\\Good.exe"},
        {FakeSignatures::Digest("what was listed"), u"Changed.exe"}};

    EXPECT_TRUE(LaunchPrograms(service, config));

    EXPECT_EQ(device.ReadHostFile("Nand/log.txt"),
              "good " + device.HostPath("Nand/VerifiedUpdate/drive/tools/Good.exe").string() +
                  "\nA start\nA hidden\nA end\n");
    EXPECT_EQ(device.debug.Lines(),
              std::vector<std::u16string>{u"[UPDATE MANAGER] Update file does not match its "
                                          u"signed list: \\hdd\\Changed.exe\r\n"});
}

TEST_F(LaunchProgramsTest, ProgramThatCannotStartIsPassedOver) {
    // The last entry names no program; its message still replaces the one before, with a
    // font height of its length: "Running program \nand flash\Test.exe" has 36 characters.
    config.TestSuite = {u"\\Nand Flash\\A.exe", u"\\Nand Flash\\None.exe", u"\\Nand Flash\\B.exe",
                        u"\\nand flash\\Test.exe"};
    const std::size_t openBefore = device.handles.OpenCount();

    EXPECT_TRUE(LaunchPrograms(service, config));

    EXPECT_EQ(device.handles.OpenCount(), openBefore) << "a process or thread handle left open";

    EXPECT_EQ(device.ReadHostFile("Nand/log.txt"),
              "A start\nA hidden\nA end\nB start\nB hidden\nB end\n");
    EXPECT_EQ(service.progressWindow.MessageText(), u"Running program \\nand flash\\Test.exe");
    EXPECT_EQ(service.progressWindow.MessageSize(), 36);
    EXPECT_FALSE(service.progressWindow.MessageIsError());
    EXPECT_TRUE(device.debug.Lines().empty());
}

TEST_F(LaunchProgramsTest, StopsTheConsoleProgramsFirst) {
    WriteProgram(device, "Nand Flash/cx207.exe", "exec sleep 600");
    WriteProgram(device, "Nand Flash/AudioPlayer.exe", "exec sleep 600");
    StartDetached(processes, u"\\Nand Flash\\cx207.exe");
    StartDetached(processes, u"\\Nand Flash\\cx207.exe");
    for (int i = 0; i < 3; ++i) StartDetached(processes, u"\\Nand Flash\\AudioPlayer.exe");
    config.TestSuite = {u"\\Nand Flash\\A.exe"};

    EXPECT_TRUE(LaunchPrograms(service, config));

    // One call for cx207.exe and two for audioplayer.exe, each stopping one process.
    EXPECT_EQ(Running(u"cx207.exe"), 1u);
    EXPECT_EQ(Running(u"AudioPlayer.exe"), 1u);
    EXPECT_EQ(device.ReadHostFile("Nand/log.txt"), "A start\nA hidden\nA end\n");
}

}  // namespace
}  // namespace upman::test
