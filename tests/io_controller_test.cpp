// The I/O controller update through the simulated boot-strap-loader library: the controller's
// memory, the progress line, the debug output and the failure path.
#include "actions/io_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/update_config.h"
#include "host/bsl_install.h"
#include "platform/interrupt.h"
#include "service/update_service.h"
#include "sim/msp430_bsl_results.h"
#include "support/device_programs.h"
#include "support/test_platform.h"

namespace upman {
namespace {

using platform::DWORD;

// Sets up a simulated device with a firmware file and a service program, and a service and
// configuration on top of it. The derived fixtures add only their parameters. Each update test
// installs a library first, unless its absence is the case, and then calls UpdateIoController
// directly or through RunToHalt.
class IoControllerTest : public ::testing::Test {
  protected:
    IoControllerTest() : service(device.Get()), config(device.com) {
        ::setenv("UPMAN_DEVICE_ROOT", device.Root().c_str(), 1);
        config.title.Assign(u"Software update");
        config.io.updatetext.Assign(u"Updating the controller");
        config.io.errortext.Assign(u"Controller update failed");
        config.io.updatefilename.Assign(u"fw.txt");
        // Firmware text: @F000 sets the load address, the hex bytes follow, and q ends the file.
        // It loads four bytes at 0xF000.
        device.WriteHostFile("hdd/fw.txt", "@F000\n31 40 00 03\nq\n");
        // Stands in for the service's own program. The failure path deletes it and a successful
        // update keeps it, so its presence tells the two apart.
        device.WriteHostFile("Nand Flash/upman.exe", "service");
    }

    void Install(const char* library) { host::InstallBootStrapLoader(device.device, library); }

    // After a failure UpdateIoController does not return but keeps sleeping 100 at a time. The
    // clock must be armed before the call: it breaks the wait with ThreadInterrupted, leaving
    // three recorded sleeps to check.
    void RunToHalt() {
        device.clock.InterruptAfter(3);
        EXPECT_THROW(UpdateIoController(service, config), platform::ThreadInterrupted);
        EXPECT_EQ(device.clock.Sleeps(), (std::vector<DWORD>{100, 100, 100}));
        EXPECT_EQ(service.progressWindow.MessageText(), u"Controller update failed");
        EXPECT_TRUE(service.progressWindow.MessageIsError());
        EXPECT_FALSE(device.HostExists("Nand Flash/upman.exe"));
    }

    // Must stay the first member, because service and config are built from it.
    test::TestPlatform device;
    UpdateService service;
    UpdateConfig config;
};

TEST_F(IoControllerTest, LoadsTheFirmwareAndShowsTheLastPercentage) {
    Install(UPMAN_MSP430_BSL);
    ASSERT_TRUE(UpdateIoController(service, config));
    const std::string memory = device.ReadHostFile(".device/msp430/memory.bin");
    ASSERT_EQ(memory.size(), sim::MSP430_MEMORY_SIZE);
    // The length is passed because the bytes contain a zero, at which a plain literal would end.
    // The fifth byte, 0xFF, shows that nothing was written beyond the four firmware bytes.
    EXPECT_EQ(memory.substr(0xF000, 5), std::string("\x31\x40\x00\x03\xFF", 5));
    EXPECT_EQ(service.progressWindow.ProgressText(), u"100%  ");
    EXPECT_EQ(service.progressWindow.MessageText(), u"Updating the controller");
    EXPECT_FALSE(service.progressWindow.MessageIsError());
    EXPECT_TRUE(device.HostExists("Nand Flash/upman.exe"));
    EXPECT_TRUE(device.debug.Lines().empty());
}

struct LoadFailureCase {
    const char* name;
    const char* library;  // installed as the controller library; none when null
};

// IoControllerTest is not parameterized itself, so WithParamInterface adds the parameter; the
// fixtures below do the same.
class IoControllerLoadFailureTest : public IoControllerTest,
                                    public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(IoControllerLoadFailureTest, TakesTheFailurePathWithoutDebugOutput) {
    if (GetParam().library != nullptr) Install(GetParam().library);
    RunToHalt();
    EXPECT_TRUE(device.debug.Lines().empty()) << device.debug.Text();
    // No update ran, so there is neither a percentage nor an error code, and the progress line was
    // never set.
    EXPECT_FALSE(service.progressWindow.ProgressText().has_value());
}

INSTANTIATE_TEST_SUITE_P(Libraries, IoControllerLoadFailureTest,
                         ::testing::Values(LoadFailureCase{"Missing", nullptr},
                                           LoadFailureCase{"WithoutUpdate",
                                                           UPMAN_BSL_SET_PORT_ONLY}),
                         [](const auto& info) { return std::string(info.param.name); });

// The settings go into the simulated device's settings file, port into the configuration, and code
// is what the library is expected to return.
struct ResultCase {
    const char* name;
    std::string settings;
    std::int32_t port;
    std::int32_t code;
};

class IoControllerResultTest : public IoControllerTest,
                               public ::testing::WithParamInterface<ResultCase> {};

TEST_P(IoControllerResultTest, ShowsTheLibrarysCodeAndHalts) {
    const ResultCase& c = GetParam();
    Install(UPMAN_MSP430_BSL);
    // Must be written before the update starts, since the simulated library takes its failure code
    // from here.
    device.WriteHostFile(".device/settings.ini", c.settings);
    config.io.port = c.port;
    ::testing::internal::CaptureStderr();
    RunToHalt();
    ::testing::internal::GetCapturedStderr();
    // The code is followed by one blank, while a percentage is followed by two.
    EXPECT_EQ(service.progressWindow.ProgressText(),
              u"BSL Error = " + platform::Format(u"%d", c.code) + u" ");
    EXPECT_EQ(device.debug.Lines(), std::vector<std::u16string>{platform::Format(
                                        u"MSP430 update error! Error = %d\r\n", c.code)});
    EXPECT_FALSE(device.HostExists(".device/msp430/memory.bin"));
}

// Five gets its code from the settings on a port that works. WrongPort leaves the settings empty,
// so its code comes from the port alone.
INSTANTIATE_TEST_SUITE_P(Codes, IoControllerResultTest,
                         ::testing::Values(ResultCase{"Five", "msp430.fail_code = 5\n", 1, 5},
                                           ResultCase{"WrongPort", "", 2, sim::BSL_WRONG_PORT}),
                         [](const auto& info) { return std::string(info.param.name); });

// From a drive that lists its files, the library gets a private copy of the firmware, checked
// after it was copied; a firmware that changed since the drive's check is not loaded.
struct ListedFirmwareCase {
    const char* name;
    std::string listed;  // the firmware as the list names it
    bool loaded;
};

class ListedFirmwareTest : public IoControllerTest,
                           public ::testing::WithParamInterface<ListedFirmwareCase> {};

TEST_P(ListedFirmwareTest, TheLibraryGetsTheCheckedCopyOrNothing) {
    Install(UPMAN_MSP430_BSL);
    // Creating the manifest makes this a drive that lists its files; the other tests leave it
    // unset and load the firmware without a list.
    service.driveManifest.emplace();
    // The digest is taken from the case's text, while the drive holds the fixture's firmware.
    // Changed lists 04 as its last byte where the file has 03, so the digests differ.
    service.driveManifest->entries.push_back(
        {test::FakeSignatures::Digest(GetParam().listed), std::u16string(u"fw.txt")});
    // Once the copy is being checked the drive's file turns to something the library refuses,
    // so a library that read the drive would fail.
    device.files.OnCall([this](test::FileOp op, std::u16string_view path) {
        // The hook may fire more than once without harm, as it writes the same text each time.
        if (op == test::FileOp::CreateFile && path.find(u"VerifiedUpdate") != path.npos)
            device.WriteHostFile("hdd/fw.txt", "not firmware");
    });
    if (!GetParam().loaded) {
        RunToHalt();
        EXPECT_FALSE(device.HostExists(".device/msp430/memory.bin"));
        EXPECT_TRUE(device.debug.Contains(
            u"[UPDATE MANAGER] Update file does not match its signed list: \\hdd\\fw.txt\r\n"));
        // The checks below hold for loaded firmware only.
        return;
    }
    // Success shows that the library read the copy, because the drive's own file no longer holds
    // firmware by then.
    ASSERT_TRUE(UpdateIoController(service, config)) << device.debug.Text();
    EXPECT_EQ(device.ReadHostFile(".device/msp430/memory.bin").substr(0xF000, 4),
              std::string("\x31\x40\x00\x03", 4));
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, ListedFirmwareTest,
    ::testing::Values(ListedFirmwareCase{"Unchanged", "@F000\n31 40 00 03\nq\n", true},
                      ListedFirmwareCase{"Changed", "@F000\n31 40 00 04\nq\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PercentCase {
    std::int32_t percent;
    std::u16string text;
};

class ReportPercentTest : public IoControllerTest,
                          public ::testing::WithParamInterface<PercentCase> {};

// ReportPercent takes no service. It finds the window through CurrentService, so the fixture's
// service has to be the current one.
TEST_P(ReportPercentTest, ShowsThePercentageWithTwoBlanks) {
    ReportPercent(GetParam().percent);
    EXPECT_EQ(service.progressWindow.ProgressText(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Percentages, ReportPercentTest,
                         ::testing::Values(PercentCase{0, u"0%  "}, PercentCase{42, u"42%  "},
                                           PercentCase{100, u"100%  "}),
                         [](const auto& info) {
                             // The case has no name of its own. Test names allow only letters,
                             // digits and underscores, so a negative percentage would not work
                             // here.
                             return "Percent" + std::to_string(info.param.percent);
                         });

TEST_F(IoControllerTest, StopsTheUiSectionsProgramsBeforeTheUpdate) {
    for (const char* program : {"Nand Flash/Console.exe", "Nand Flash/Helper.exe",
                                "Nand Flash/Tray.exe", "Nand Flash/Kept.exe"}) {
        // With exec the sleep replaces the shell, so stopping the process leaves no child behind.
        test::WriteProgram(device, program, "exec sleep 600");
    }
    auto& processes = device.Get().processes;
    for (const char16_t* program : {u"\\Nand Flash\\Console.exe", u"\\Nand Flash\\Helper.exe",
                                    u"\\Nand Flash\\Tray.exe", u"\\Nand Flash\\Kept.exe"}) {
        test::StartDetached(processes, program);
    }
    // The three programs to stop are given as a full path, a bare file name and a path in other
    // letter case, and each must still find its process.
    config.ui.existingfilename.Assign(u"\\Nand Flash\\Console.exe");
    config.ui.extraappname[0].Assign(u"Helper.exe");
    config.ui.extraappname[1].Assign(u"\\Nand Flash\\TRAY.EXE");
    config.ui.extraappname[2].Assign(u"Kept.exe");  // beyond extraappcount: left running
    config.ui.extraappcount = 2;
    Install(UPMAN_MSP430_BSL);

    // EXPECT and not ASSERT, so that a failure still reaches the cleanup below.
    EXPECT_TRUE(UpdateIoController(service, config));
    // The list is taken before the cleanup, which ends the surviving program too. The cleanup in
    // turn comes before the ASSERT, which could leave the test early.
    const auto running = test::DeviceProcesses(processes);
    test::StopDeviceProcesses(processes);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].exeName, u"Kept.exe");
}

TEST_F(IoControllerTest, APercentageWithoutALiveServiceChangesNothing) {
    service.progressWindow.SetProgress(u"before");
    // With no current service the call must return without touching a window. The pointer is put
    // back before the check, so the fixture is torn down in its usual state.
    CurrentService.store(nullptr);
    ReportPercent(42);
    CurrentService.store(&service);
    EXPECT_EQ(service.progressWindow.ProgressText(), u"before");
}

}  // namespace
}  // namespace upman
