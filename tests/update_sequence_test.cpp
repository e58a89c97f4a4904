// The update sequence on a test device with a real cabinet, the real controller library, the
// flash, device programs and file operations: what the screen shows step by step, what each step
// leaves behind, the halt of a failing step, and a drive pulled out while the sequence runs.
#include "core/update_sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/file_operations.h"
#include "config/update_config.h"
#include "core/drive_monitor.h"
#include "core/service_entry.h"
#include "host/bsl_install.h"
#include "host/device_root.h"
#include "host/notifications.h"
#include "host/package_installer.h"
#include "platform/interrupt.h"
#include "support/device_programs.h"
#include "support/eventually.h"
#include "support/observed_windowing.h"
#include "support/test_platform.h"
#include "support/update_drive.h"

namespace upman {
namespace {

using namespace platform;
using test::Eventually;
namespace fs = std::filesystem;

// Runs the whole update sequence against a simulated device whose drive holds a cabinet,
// controller firmware, an OS image and a file to copy. The fixture writes a configuration that
// selects some of the update kinds, then a test calls the arrival and removal handlers directly or
// lets the monitor thread call them. A windowing wrapper reports repaints, from which the fixture
// builds the list of messages shown; results are otherwise read from the device's files, debug
// lines and reboot count. The texts below must match those PutConfig writes or the service derives
// from that configuration.
constexpr char16_t APPLICATION_TEXT[] = u"Installing the console";
constexpr char16_t CONTROLLER_TEXT[] = u"Updating the controller";
constexpr char16_t CONTROLLER_ERROR[] = u"Controller update failed";
constexpr char16_t OS_TEXT[] = u"Writing the OS image";
constexpr char16_t PROGRAM_TEXT[] = u"Running program \\Nand Flash\\Check.exe";
constexpr char16_t COPY_TEXT[] = u"Copying file \\hdd\\a.txt to \\Nand Flash\\a.txt";
constexpr char16_t REMOVE_TEXT[] = u"Remove the drive";
// Area2 is compared over this many bytes from its start, so what the flash file holds beyond the
// image does not matter.
constexpr std::size_t IMAGE_SIZE = 300000;

/// The device's services with the window manager replaced.
Platform WithWindows(Platform& device, Windowing& windows) {
    // The initializers are positional, in the order of Platform's members; the second one is the
    // replacement. Both arguments must outlive the result.
    return {device.files,     windows,         device.messages,  device.clock,     device.debug,
            device.threads,   device.queues,   device.com,       device.processes, device.devices,
            device.libraries, device.versions, device.signatures};
}

/// A device whose drive carries something for every kind of update; the configuration decides
/// which of them are pending. Every message the progress window shows after a repaint is noted.
class UpdateSequenceTest : public ::testing::Test {
  protected:
    UpdateSequenceTest() {
        // The controller library finds the device, and its drive, through the environment.
        ::setenv("UPMAN_DEVICE_ROOT", device.Root().c_str(), 1);
        // The callback reads service, a member declared after screen. It is set in the
        // constructor's body, when all members exist, so a repaint cannot reach a service that is
        // not built yet.
        screen.OnUpdateWindow([this](HWND) { NoteMessage(); });
        // Stands for the service's own program. Later checks look at its backup copy and at
        // whether it is still in place.
        device.WriteHostFile("Nand Flash/upman.exe", "service");
    }
    // This body runs before the members are destroyed, so programs started on the device are
    // stopped while its folder and process table still exist.
    ~UpdateSequenceTest() override { test::StopDeviceProcesses(device.Get().processes); }

    // The cabinet is checked with ASSERT, which cannot be used in a constructor, so this
    // preparation is done here.
    void SetUp() override {
        host::InstallPackageInstaller(device.device, UPMAN_BINARY_DIR "/bin/wceload");
        host::InstallBootStrapLoader(device.device, UPMAN_MSP430_BSL);
        // Console.exe is a shell script that exits with 0, so it can really be started.
        // Settings.ini is the mark by which a test sees that the cabinet was unpacked.
        ASSERT_TRUE(test::WriteCabinet(
            drive.Path() / "App.cab",
            {{"Console.exe", "#!/bin/sh\nexit 0\n"}, {"Settings.ini", "new settings"}}));
        PutOnDrive("fw.txt", test::FIRMWARE_TEXT);
        PutOnDrive("nk.bin", image);
        PutOnDrive("a.txt", "copied");
        // The program appends a line, so a file holding exactly "ran\n" proves a single run. The
        // shell expands the device root from the environment when the program runs.
        test::WriteProgram(device, "Nand Flash/Check.exe",
                           "echo ran >> \"$UPMAN_DEVICE_ROOT/Nand/check.txt\"");
        // Records the drive without telling the service; each test then calls the arrival handler
        // or delivers a notification itself.
        host::RecordInsertedDrive(device.Root(), drive.Path());
    }

    // Creates missing folders first, because a stream does not, so a name such as dir/x.txt works.
    void PutOnDrive(const std::string& name, std::string_view contents) const {
        fs::create_directories((drive.Path() / name).parent_path());
        std::ofstream(drive.Path() / name, std::ios::binary) << contents;
    }

    /// A configuration with the sections of the given kinds.
    void PutConfig(std::uint32_t kinds) const {
        // The argument is a bit mask: PENDING_IO | PENDING_FILEIO gives an <io> and a <FileIO>
        // section and leaves the other three out. The tests take the same mask as the expected
        // value of state.pendingUpdates.
        std::string body;
        // The section forces the update, so the installed version is not looked up and the debug
        // output lacks that line.
        if ((kinds & PENDING_UI) != 0) {
            body +=
                "<ui><updatetext>Installing the console</updatetext>"
                "<errortext>The console could not be installed</errortext>"
                "<updatefilename>App.cab</updatefilename>"
                "<existingfilename>\\Nand Flash\\Console.exe</existingfilename>"
                "<textsize>16</textsize><forceupdate>1</forceupdate></ui>";
        }
        if ((kinds & PENDING_IO) != 0) {
            body +=
                "<io><updatetext>Updating the controller</updatetext>"
                "<errortext>Controller update failed</errortext>"
                "<updatefilename>fw.txt</updatefilename><textsize>14</textsize></io>";
        }
        if ((kinds & PENDING_OS) != 0) {
            body +=
                "<os><updatetext>Writing the OS image</updatetext>"
                "<errortext>OS update failed</errortext>"
                "<updatefilename>nk.bin</updatefilename><textsize>15</textsize></os>";
        }
        if ((kinds & PENDING_TESTSUITE) != 0) {
            body += "<TestSuite><TestApp app=\"\\Nand Flash\\Check.exe\"/></TestSuite>";
        }
        if ((kinds & PENDING_FILEIO) != 0) {
            body +=
                "<FileIO><CopyFile src=\"\\hdd\\a.txt\" dest=\"\\Nand Flash\\a.txt\"/></FileIO>";
        }
        PutConfigBody(body);
    }
    // Wraps the sections in the parts each configuration shares. The title and the removal text
    // with its size of 18 are what the tests expect on the screen at the end.
    void PutConfigBody(const std::string& body) const {
        PutOnDrive("update.config",
                   "<?xml version=\"1.0\"?>\n<update>\n"
                   "<title>Console update</title><titlesize>20</titlesize>\n"
                   "<removetext>Remove the drive</removetext>"
                   "<removetextsize>18</removetextsize>\n" +
                       body + "\n</update>\n");
    }

    // Called on repaints, which can be more frequent than changes of text. Repaints showing A, A,
    // B, A are noted as A, B, A: a repeat is dropped while it directly follows itself, and a
    // window without a message adds nothing.
    void NoteMessage() {
        // Read before the lock is taken, so shownMutex is not held while the window's own code
        // runs.
        const std::optional<std::u16string> text = service.progressWindow.MessageText();
        const std::lock_guard lock(shownMutex);
        if (text && (shown.empty() || shown.back() != *text)) shown.push_back(*text);
    }
    /// The messages shown, in order, each once for as long as it stayed.
    [[nodiscard]] std::vector<std::u16string> Shown() {
        // Returns a copy made under the lock, since the monitor thread may still be adding
        // messages.
        const std::lock_guard lock(shownMutex);
        return shown;
    }
    // A missing flash file reads as an empty string, so a test can compare without asking first
    // whether the OS step ran.
    [[nodiscard]] std::string Area2() const {
        return device.HostExists(".device/flash/area2.bin")
                   ? device.ReadHostFile(".device/flash/area2.bin")
                   : std::string();
    }

    // The order of the members matters: screen wraps the device's windows, observed is built with
    // screen, and service is built with observed. Destruction runs in reverse, so the service goes
    // before anything it uses.
    test::TestPlatform device;
    test::TempFolder drive;
    const std::string image = test::StampedImage(IMAGE_SIZE);
    std::mutex shownMutex;
    std::vector<std::u16string> shown;
    test::ObservedWindowing screen{device.Get().windows};
    Platform observed = WithWindows(device.Get(), screen);
    UpdateService service{observed};
    UpdateConfig config{device.Get().com};
    MonitorState state;
};

struct KindsCase {
    const char* name;
    std::uint32_t kinds;
};

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class UpdateSequenceKindsTest : public UpdateSequenceTest,
                                public ::testing::WithParamInterface<KindsCase> {};

TEST_P(UpdateSequenceKindsTest, AppliesThePendingKindsInTheirOrderThenTheRemovalReboots) {
    const std::uint32_t kinds = GetParam().kinds;
    const auto pending = [kinds](std::uint32_t kind) { return (kinds & kind) != 0; };
    PutConfig(kinds);

    // Runs on the test's own thread, so the whole sequence has ended when the call returns and no
    // waiting is needed.
    HandleDriveArrival(service, config, state);

    EXPECT_EQ(state.pendingUpdates, kinds);
    EXPECT_TRUE(state.updateDone);
    std::vector<std::u16string> texts;
    // Texts and debug lines are collected side by side below, in the order the steps run:
    // application, controller, OS, programs, file operations.
    std::vector<std::u16string> lines{
        u"[UPDATE MANAGER] Found USB Drive. Looking for update files after brief delay...\r\n"};
    // The application, controller and OS steps each start by clearing the progress line; the
    // controller's last percentage stays under the closing message unless a later step cleared it.
    std::optional<std::u16string> progress;
    if (pending(PENDING_UI)) {
        texts.emplace_back(APPLICATION_TEXT);
        lines.emplace_back(u"[UPDATE MANAGER] Launching UI installer...\r\n");
        lines.emplace_back(u"[UPDATE MANAGER] UI install complete with exit code 0\r\n");
    } else {
        // Not forced, so the installed version was looked for, under the section's empty name.
        lines.emplace_back(u"Failed to extract file version from !\r\n");
    }
    if (pending(PENDING_IO)) {
        texts.emplace_back(CONTROLLER_TEXT);
        progress = u"100%  ";
    }
    if (pending(PENDING_OS)) {
        texts.emplace_back(OS_TEXT);
        lines.emplace_back(u"NK Rom CRC Check Successful ...");
        progress.reset();
    }
    if (pending(PENDING_TESTSUITE)) texts.emplace_back(PROGRAM_TEXT);
    // Expected for every mask, even without a <FileIO> section; the copy's own message follows
    // only when there is something to copy.
    texts.emplace_back(FILE_OPERATIONS_MESSAGE);
    if (pending(PENDING_FILEIO)) texts.emplace_back(COPY_TEXT);
    texts.emplace_back(REMOVE_TEXT);
    EXPECT_EQ(Shown(), texts);
    EXPECT_EQ(device.debug.Lines(), lines);
    EXPECT_EQ(service.progressWindow.TitleText(), u"Console update");
    // The size of the removal text, the last message shown, and not the 14 to 16 of the steps
    // before it.
    EXPECT_EQ(service.progressWindow.MessageSize(), 18);
    EXPECT_FALSE(service.progressWindow.MessageIsError());
    // With ControllerAndFiles the line still reads "100%  "; with AllFive the OS step has cleared
    // it, so no text is expected.
    EXPECT_EQ(service.progressWindow.ProgressText(), progress);

    // What each step leaves behind, and nothing of the steps that were not pending.
    EXPECT_EQ(device.HostExists("Nand Flash/Settings.ini"), pending(PENDING_UI));
    if (pending(PENDING_UI)) {
        EXPECT_EQ(device.ReadHostFile("Nand Flash/Settings.ini"), "new settings");
        // The application step also puts a copy of the service's program into the backup folder.
        EXPECT_EQ(device.ReadHostFile("Nand/Backup/upman.exe"), "service");
    }
    EXPECT_EQ(device.HostExists(".device/msp430/memory.bin"), pending(PENDING_IO));
    if (pending(PENDING_IO)) {
        // The memory file is compared from the firmware's address on. A file shorter than that
        // address makes substr throw, which fails the test too.
        EXPECT_EQ(device.ReadHostFile(".device/msp430/memory.bin")
                      .substr(test::FIRMWARE_ADDRESS, test::FIRMWARE_BYTES.size()),
                  test::FIRMWARE_BYTES);
    }
    // Without the OS step Area2 is empty, and substr(0, n) of an empty string is empty again, so
    // one comparison serves both cases.
    EXPECT_EQ(Area2().substr(0, image.size()), pending(PENDING_OS) ? image : std::string());
    EXPECT_EQ(device.HostExists("Nand/check.txt"), pending(PENDING_TESTSUITE));
    if (pending(PENDING_TESTSUITE)) {
        EXPECT_EQ(device.ReadHostFile("Nand/check.txt"), "ran\n");
    }
    EXPECT_EQ(device.HostExists("Nand Flash/a.txt"), pending(PENDING_FILEIO));
    if (pending(PENDING_FILEIO)) {
        EXPECT_EQ(device.ReadHostFile("Nand Flash/a.txt"), "copied");
    }
    EXPECT_TRUE(device.HostExists("Nand Flash/upman.exe"));

    // The record is cleared before the handler runs, so the drive is already gone when the service
    // reacts.
    host::RecordInsertedDrive(device.Root(), std::nullopt);
    HandleDriveRemoval(service, state);
    EXPECT_EQ(device.rebootRequests, 1);
    EXPECT_EQ(service.progressWindow.WindowHandle(), nullptr);
}

// AllFive fixes the full order, OnlyTestSuite shows the file message without file operations,
// ControllerAndFiles leaves the percentage standing, and ApplicationAndOs skips the controller
// step between the two.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UpdateSequenceKindsTest,
    ::testing::Values(KindsCase{"AllFive", PENDING_UI | PENDING_IO | PENDING_OS | PENDING_FILEIO |
                                               PENDING_TESTSUITE},
                      KindsCase{"OnlyTestSuite", PENDING_TESTSUITE},
                      KindsCase{"ControllerAndFiles", PENDING_IO | PENDING_FILEIO},
                      KindsCase{"ApplicationAndOs", PENDING_UI | PENDING_OS}),
    [](const auto& info) { return std::string(info.param.name); });

// The application kind is left out, so the controller step is the first to run and nothing an
// earlier step did can blur the result.
TEST_F(UpdateSequenceTest, FailingControllerHaltsBeforeTheLaterStepsAndTheRemovalDoesNotReboot) {
    // Makes the simulated boot loader fail with code 5, the number expected in the progress line
    // and the debug output.
    device.WriteHostFile(".device/settings.ini", "msp430.fail_code = 5\n");
    PutConfig(PENDING_IO | PENDING_OS | PENDING_TESTSUITE | PENDING_FILEIO);
    device.clock.InterruptAfter(4);  // the arrival's wait and three of the halt

    ::testing::internal::CaptureStderr();
    // The halt keeps sleeping in a loop, so here the interrupt is what brings control back to the
    // test, as an exception.
    EXPECT_THROW(HandleDriveArrival(service, config, state), ThreadInterrupted);
    ::testing::internal::GetCapturedStderr();

    // The arrival's delay followed by three turns of the halt, 100 ms each; the fourth sleep is
    // the one that is interrupted.
    EXPECT_EQ(device.clock.Sleeps(), (std::vector<DWORD>{ARRIVAL_DELAY_MS, 100, 100, 100}));
    // Still false, and the removal handler below makes no reboot with it, in contrast to a
    // finished sequence.
    EXPECT_FALSE(state.updateDone);
    EXPECT_EQ(Shown(), (std::vector<std::u16string>{CONTROLLER_TEXT, CONTROLLER_ERROR}));
    EXPECT_TRUE(service.progressWindow.MessageIsError());
    EXPECT_EQ(service.progressWindow.ProgressText(), u"BSL Error = 5 ");
    EXPECT_TRUE(device.debug.Contains(u"MSP430 update error! Error = 5\r\n"));
    EXPECT_FALSE(device.HostExists(".device/msp430/memory.bin"));
    EXPECT_FALSE(device.HostExists(".device/flash/area2.bin"));
    EXPECT_FALSE(device.HostExists("Nand/check.txt"));
    EXPECT_FALSE(device.HostExists("Nand Flash/a.txt"));
    // The service's program is gone from its folder after the failure, while a complete sequence
    // leaves it there.
    EXPECT_FALSE(device.HostExists("Nand Flash/upman.exe"));

    HandleDriveRemoval(service, state);
    EXPECT_EQ(device.rebootRequests, 0);
    EXPECT_NE(service.progressWindow.WindowHandle(), nullptr) << "the error stays on the screen";
}

/// The service's own monitor thread, driven by notifications as on the device.
class UpdateSequenceMonitorTest : public UpdateSequenceTest {
  protected:
    // The callback uses members of this class, which are destroyed before the service in the base
    // class. It is taken off first, so a monitor thread that still sleeps cannot reach them.
    void TearDown() override { device.clock.OnSleep(nullptr); }

    // Noted by the monitor thread when it delivers the removal.
    std::atomic<int> removalsDelivered{-1};
    // Plain fields written on the monitor thread. The test reads them after it has seen the atomic
    // reboot count reach 1, which the same thread raises later, so the writes are visible by then.
    std::u16string messageAtRemoval;
    int rebootsAtRemoval = -1;
};

TEST_F(UpdateSequenceMonitorTest, DriveRemovedDuringTheSequenceRebootsOnlyAfterItsEnd) {
    PutOnDrive("dir/x.txt", "in a folder");
    PutConfigBody("<FileIO><CopyDir src=\"\\hdd\\dir\" dest=\"\\Nand Flash\\dir\"/></FileIO>");
    // The drive goes while the service waits after copying the folder.
    device.clock.OnSleep([this](DWORD ms) {
        // Other waits pass at once, and a count of 0 or more means the removal was delivered
        // already. The starting value of -1 tells "not yet" from "delivered to nobody".
        if (ms != COPY_DIR_WAIT_MS || removalsDelivered.load() >= 0) return;
        messageAtRemoval = service.progressWindow.MessageText().value_or(u"<none>");
        rebootsAtRemoval = device.rebootRequests.load();
        host::RecordInsertedDrive(device.Root(), std::nullopt);
        // Stored last, after the plain fields. The notification can only wait in the queue,
        // because the thread that would read it is the one running this callback inside the
        // sequence.
        removalsDelivered.store(host::DeliverDeviceNotification(device.device, false));
    });
    ASSERT_NE(device.ShowConsoleWindow(), nullptr);
    ASSERT_EQ(CreateMonitorThread(service, HINSTANCE{1}), 0U);
    // Tried again until the monitor listens: deliveries before that reach no receiver, and a
    // result of 1 means that one queue took the arrival.
    ASSERT_TRUE(
        Eventually([&] { return host::DeliverDeviceNotification(device.device, true) == 1; }));

    ASSERT_TRUE(Eventually([&] { return device.rebootRequests.load() == 1; }));
    EXPECT_EQ(removalsDelivered.load(), 1);
    EXPECT_EQ(rebootsAtRemoval, 0);
    EXPECT_EQ(messageAtRemoval, u"Copying directory \\hdd\\dir to \\Nand Flash\\dir");
    // The removal text is still shown although the drive left during the copy, so the sequence ran
    // to its end before the removal was handled.
    EXPECT_EQ(Shown(), (std::vector<std::u16string>{
                           FILE_OPERATIONS_MESSAGE,
                           u"Copying directory \\hdd\\dir to \\Nand Flash\\dir", REMOVE_TEXT}));
    EXPECT_EQ(device.ReadHostFile("Nand Flash/dir/x.txt"), "in a folder");

    // The monitor waits again with nothing left queued: a further drive without an update is
    // looked at, and the one removal made one reboot.
    ASSERT_EQ(host::DeliverDeviceNotification(device.device, true), 1);
    // The drive's record is still empty from the removal, so this arrival finds no update file.
    ASSERT_TRUE(Eventually([&] { return device.debug.Contains(u"No update files founded\r\n"); }));
    EXPECT_EQ(device.rebootRequests.load(), 1);
}

}  // namespace
}  // namespace upman
