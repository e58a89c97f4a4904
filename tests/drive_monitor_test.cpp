// The drive monitor and the update sequence: what a drive's arrival and removal do on a device,
// and the start-up health check.
#include "core/drive_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "config/update_config.h"
#include "core/service_entry.h"
#include "core/update_sequence.h"
#include "formats/image_crc.h"
#include "host/device_root.h"
#include "host/notifications.h"
#include "platform/interrupt.h"
#include "support/eventually.h"
#include "support/test_platform.h"

namespace upman {
namespace {

using namespace platform;
using test::Eventually;
namespace fs = std::filesystem;

/// A device with a service object and a USB drive folder that can be inserted and removed.
class DriveMonitorTest : public ::testing::Test {
  protected:
    // Only records which folder is the inserted drive; no notification is sent. Tests then call
    // HandleDriveArrival themselves or, with the monitor thread running, deliver the notification.
    void InsertDrive() { host::RecordInsertedDrive(device.Root(), drive.Path()); }
    void RemoveDrive() { host::RecordInsertedDrive(device.Root(), std::nullopt); }
    // An existing file of that name is replaced, which the tests use to give the same drive
    // another configuration.
    void PutOnDrive(const std::string& name, std::string_view contents) const {
        std::ofstream(drive.Path() / name, std::ios::binary) << contents;
    }
    // Supplies the title, the removal text and its size 18 that the tests look for in the window,
    // so body holds only the elements a test is about.
    void PutConfig(std::string_view body) const {
        PutOnDrive("update.config", std::string("<?xml version=\"1.0\"?>\n<update>\n") +
                                        "<title>Console update</title><titlesize>20</titlesize>\n"
                                        "<removetext>Remove the drive</removetext>"
                                        "<removetextsize>18</removetextsize>\n" +
                                        std::string(body) + "</update>\n");
    }
    [[nodiscard]] bool Logged(std::u16string_view line) const {
        return device.debug.Contains(line);
    }
    // The replacement text makes a comparison fail readably when the window shows no message.
    [[nodiscard]] std::u16string Message() const {
        return service.progressWindow.MessageText().value_or(u"<none>");
    }

    // Must stay above service and config: both are built from it, and members are destroyed in
    // reverse order, so the platform outlives them.
    test::TestPlatform device;
    test::TempFolder drive;
    UpdateService service{device.Get()};
    UpdateConfig config{device.Get().com};
    // Carries what an arrival found and did over to the removal, which decides from it whether to
    // reboot.
    MonitorState state;
};

TEST_F(DriveMonitorTest, DriveWithoutConfigurationChangesNothing) {
    InsertDrive();
    HandleDriveArrival(service, config, state);
    EXPECT_TRUE(Logged(
        u"[UPDATE MANAGER] Found USB Drive. Looking for update files after brief delay...\r\n"));
    EXPECT_TRUE(Logged(u"No update files founded\r\n"));
    // Exactly one sleep: the short delay after the arrival, and nothing after the search came up
    // empty.
    EXPECT_EQ(device.clock.Sleeps(), std::vector<DWORD>{ARRIVAL_DELAY_MS});
    EXPECT_EQ(service.progressWindow.WindowHandle(), nullptr);
    EXPECT_EQ(state.pendingUpdates, 0U);
    HandleDriveRemoval(service, state);
    EXPECT_EQ(device.rebootRequests, 0) << "a removal before any update does nothing";
}

TEST_F(DriveMonitorTest, FileOperationsOnlyRunInASizedWindowAndTheRemovalReboots) {
    PutOnDrive("a.txt", "new settings");
    PutConfig(
        "<window><width>640</width><height>480</height><FullScreen>0</FullScreen></window>"
        "<FileIO><CopyFile src=\"\\hdd\\a.txt\" dest=\"\\Nand Flash\\a.txt\"/></FileIO>");
    InsertDrive();

    HandleDriveArrival(service, config, state);

    // Only the file operations are pending, so the sequence has to open the window for them alone,
    // with no other update before them.
    EXPECT_EQ(state.pendingUpdates, PENDING_FILEIO);
    EXPECT_TRUE(state.updateDone);
    EXPECT_EQ(device.ReadHostFile("Nand Flash/a.txt"), "new settings");
    ASSERT_NE(service.progressWindow.WindowHandle(), nullptr);
    RECT client;
    device.windows.GetClientRect(service.progressWindow.WindowHandle(), &client);
    EXPECT_EQ(client, (RECT{0, 0, 640, 480}));
    EXPECT_EQ(service.progressWindow.TitleText(), u"Console update");
    EXPECT_EQ(Message(), u"Remove the drive");
    EXPECT_EQ(service.progressWindow.MessageSize(), 18);
    EXPECT_FALSE(service.progressWindow.MessageIsError());

    // The record is cleared first, so the drive is already gone when the removal is handled, as on
    // a device.
    RemoveDrive();
    HandleDriveRemoval(service, state);
    EXPECT_EQ(device.rebootRequests, 1);
    // The reboot request came back here, so the window goes and the monitor waits again.
    EXPECT_EQ(service.progressWindow.WindowHandle(), nullptr);

    // A later drive without an update runs nothing again, and its removal still reboots.
    device.clock.ClearSleeps();
    PutOnDrive("update.config", "not xml");
    // The copy is deleted so that a repeated run of the old operations would show by bringing the
    // file back.
    fs::remove(device.HostPath("Nand Flash/a.txt"));
    InsertDrive();
    HandleDriveArrival(service, config, state);
    EXPECT_TRUE(Logged(u"No update files founded\r\n"));
    EXPECT_FALSE(device.HostExists("Nand Flash/a.txt"));
    HandleDriveRemoval(service, state);
    EXPECT_EQ(device.rebootRequests, 2);
}

// The width tells the two sizes apart: the screen is 800 by 480, while the configured 640 by 480
// has the same height.
TEST_F(DriveMonitorTest, FullScreenWindowTakesTheScreenSize) {
    PutConfig(
        "<window><width>640</width><height>480</height><FullScreen>1</FullScreen></window>"
        "<TestSuite><TestApp app=\"\\Nand Flash\\missing.exe\"/></TestSuite>");
    InsertDrive();
    HandleDriveArrival(service, config, state);
    EXPECT_EQ(state.pendingUpdates, PENDING_TESTSUITE);
    EXPECT_TRUE(state.updateDone) << "a program that cannot start does not stop the sequence";
    RECT client;
    ASSERT_TRUE(device.windows.GetClientRect(service.progressWindow.WindowHandle(), &client));
    EXPECT_EQ(client, (RECT{0, 0, 800, 480}));
    EXPECT_EQ(Message(), u"Remove the drive");
}

TEST_F(DriveMonitorTest, FailingOsImageHaltsOnItsErrorAndTheRemovalNoLongerReboots) {
    std::string image(200000, '\x5A');
    image[16] = 1;  // a stored CRC that does not match
    PutOnDrive("nk.bin", image);
    PutConfig(
        "<os><updatetext>Writing the OS</updatetext><errortext>OS update failed</errortext>"
        "<updatefilename>nk.bin</updatefilename><textsize>15</textsize></os>"
        "<FileIO><DeleteFile name=\"\\Nand Flash\\keep.txt\"/></FileIO>");
    // The deletion comes after the OS image in the sequence, so this file must survive if the
    // failure really stops it.
    device.WriteHostFile("Nand Flash/keep.txt", "kept");
    InsertDrive();
    // After a failure the sequence sleeps in a loop that does not end by itself. The clock is told
    // to interrupt it, which surfaces below as ThreadInterrupted and gives the test its control
    // back.
    device.clock.InterruptAfter(50);

    EXPECT_THROW(HandleDriveArrival(service, config, state), ThreadInterrupted);

    // Both bits are set, since the pending updates are worked out before the first of them runs,
    // and the failure does not clear them.
    EXPECT_EQ(state.pendingUpdates, PENDING_OS | PENDING_FILEIO);
    EXPECT_FALSE(state.updateDone);
    EXPECT_EQ(Message(), u"OS update failed");
    EXPECT_TRUE(service.progressWindow.MessageIsError());
    EXPECT_EQ(device.ReadHostFile("Nand Flash/keep.txt"), "kept") << "steps after a failure ran";
    // The mismatch is found before anything is written, so the flash area's file is not even
    // created.
    EXPECT_FALSE(device.HostExists(".device/flash/area2.bin"));
    const auto sleeps = device.clock.Sleeps();
    EXPECT_EQ(sleeps.back(), 100U) << "the halt sleeps in 100 ms steps";
    HandleDriveRemoval(service, state);
    // updateDone stayed false, and without it the removal asks for no reboot.
    EXPECT_EQ(device.rebootRequests, 0);
}

struct VersionCase {
    const char* name;
    const char* installedFile;  // a file of the build's test data, or "" for none
    // The version in the configuration; the update is pending if it is higher than the installed
    // one and both can be compared.
    int major;
    int minor;
    int forceupdate;
    bool pending;
    // Whether the log must say that no version could be read from the installed file.
    bool failureLogged;
};

class PendingApplicationTest : public DriveMonitorTest,
                               public ::testing::WithParamInterface<VersionCase> {};

TEST_P(PendingApplicationTest, FollowsTheInstalledVersion) {
    const VersionCase& c = GetParam();
    if (*c.installedFile != '\0') {
        fs::copy_file(std::string(UPMAN_BINARY_DIR) + "/tests/data/" + c.installedFile,
                      device.HostPath("Nand Flash/Console.exe"));
    }
    config.ui.existingfilename.Assign(u"\\Nand Flash\\Console.exe");
    config.ui.major = c.major;
    config.ui.minor = c.minor;
    config.ui.forceupdate = c.forceupdate;

    // Only the application's bit is looked at, so other pending updates would not disturb the
    // comparison.
    EXPECT_EQ((PendingUpdatesOf(device.Get(), config) & PENDING_UI) != 0, c.pending);
    EXPECT_EQ(Logged(u"Failed to extract file version from \\Nand Flash\\Console.exe!\r\n"),
              c.failureLogged);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, PendingApplicationTest,
    ::testing::Values(VersionCase{"OlderMinor", "version_comma.exe", 2, 4, 0, true, false},
                      VersionCase{"Same", "version_comma.exe", 2, 3, 0, false, false},
                      VersionCase{"Newer", "version_comma.exe", 1, 9, 0, false, false},
                      VersionCase{"OlderMajor", "version_comma.exe", 3, 0, 0, true, false},
                      VersionCase{"DottedReadsMinorZero", "version_dotted.exe", 2, 1, 0, true,
                                  false},
                      VersionCase{"DottedSameMajor", "version_dotted.exe", 2, 0, 0, false, false},
                      VersionCase{"OtherLanguage", "version_german.exe", 9, 9, 0, false, true},
                      VersionCase{"NoFile", "", 9, 9, 0, false, true},
                      VersionCase{"Forced", "", 0, 0, 1, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

/// Runs the monitor thread as the service does and waits (bounded) for a condition.
class MonitorThreadTest : public DriveMonitorTest {
  protected:
    // Counts the ".fifo" files that stand for registered listeners. It is polled while the monitor
    // thread starts; with the error code, a folder that does not exist yet counts as 0 instead of
    // throwing.
    [[nodiscard]] int Registrations() const {
        int count = 0;
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator(host::NotificationFolder(device.device), error)) {
            count += entry.path().extension() == ".fifo" ? 1 : 0;
        }
        return count;
    }
    // The file holds the counter as four bytes, lowest first, whatever the machine's own order: 2
    // becomes 02 00 00 00.
    void WriteCounter(std::uint32_t counter) {
        const char bytes[4] = {static_cast<char>(counter), static_cast<char>(counter >> 8),
                               static_cast<char>(counter >> 16), static_cast<char>(counter >> 24)};
        device.WriteHostFile("Nand/UpdateLog.TXT", std::string_view(bytes, 4));
    }
    [[nodiscard]] std::uint32_t Counter() const {
        const std::string bytes = device.ReadHostFile("Nand/UpdateLog.TXT");
        std::uint32_t value = 0;
        // Builds the number from the highest byte down. The cast keeps bytes from 0x80 up from
        // being extended with a sign, and at() throws if the file has fewer than four bytes.
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(i));
        return value;
    }
};

TEST_F(MonitorThreadTest, ConsoleRunningClearsTheCounterThenDrivesAreNoticed) {
    ASSERT_NE(device.ShowConsoleWindow(), nullptr);
    WriteCounter(2);
    device.WriteHostFile("Nand/Backup/App.exe", "app");
    ASSERT_EQ(CreateMonitorThread(service, HINSTANCE{1}), 0U);
    ASSERT_TRUE(Eventually([&] { return Registrations() == 1; }));
    // Read without waiting, so the test also requires that the health check is finished by the
    // time the registration shows.
    EXPECT_EQ(Counter(), 0U);

    InsertDrive();
    // The result is the number of listeners reached, here the one registration of the monitor
    // thread.
    EXPECT_EQ(host::DeliverDeviceNotification(device.device, true), 1);
    EXPECT_TRUE(Eventually([&] { return Logged(u"No update files founded\r\n"); }));
    EXPECT_EQ(device.clock.Sleeps().front(), STARTUP_DELAY_MS);
}

// A halt or a power loss can leave private copies of a drive's files; the next start removes
// them before anything else.
TEST_F(MonitorThreadTest, StartUpRemovesPrivateCopiesLeftBehind) {
    ASSERT_NE(device.ShowConsoleWindow(), nullptr);
    device.WriteHostFile("Nand/Backup/App.exe", "app");
    device.WriteHostFile("Nand/VerifiedUpdate/drive/console.cab", "left by a halted update");
    device.WriteHostFile("Nand/VerifiedUpdate/copy.tmp", "left by a power loss");
    ASSERT_EQ(CreateMonitorThread(service, HINSTANCE{1}), 0U);
    ASSERT_TRUE(Eventually([&] { return Registrations() == 1; }));
    EXPECT_FALSE(device.HostExists("Nand/VerifiedUpdate"));
}

TEST_F(MonitorThreadTest, MissingConsoleIsRecoveredAndTheDeviceRebootsWithoutWatching) {
    device.WriteHostFile("Nand/Backup/App.exe", "app");
    WriteCounter(0);
    const MSGQUEUEOPTIONS options = NotificationQueueOptions();
    // The test calls the thread's function directly to see its result, so it has to create the
    // message queue itself before the call.
    service.messageQueue = device.queues.CreateMsgQueue(EVENT_MESSAGE_QUEUE_NAME, &options);
    const DWORD result = DriveMonitorThread(&service);

    EXPECT_EQ(result, static_cast<DWORD>(TRUE));
    EXPECT_EQ(device.rebootRequests, 1);
    // Each restore is counted before the reboot, here from 0 to 1, so that a console that never
    // comes up cannot make the device restore and reboot for ever.
    EXPECT_EQ(Counter(), 1U);
    EXPECT_EQ(device.ReadHostFile("Nand Flash/App.exe"), "app");
    EXPECT_EQ(service.progressWindow.WindowHandle(), nullptr);
    EXPECT_EQ(Registrations(), 0) << "notifications were requested and stopped again";
}

TEST_F(MonitorThreadTest, RecoveryThatIsUsedUpIsReportedAndDrivesAreStillWatched) {
    device.WriteHostFile("Nand/Backup/App.exe", "app");
    // With 3 the attempts are used up. The backup is there, but it is not copied and no reboot is
    // requested.
    WriteCounter(3);
    ASSERT_EQ(CreateMonitorThread(service, HINSTANCE{1}), 0U);
    ASSERT_TRUE(Eventually([&] { return Registrations() == 1; }));
    EXPECT_TRUE(Logged(u"Resotre File Failed! \r\n"));
    EXPECT_EQ(device.rebootRequests, 0);
    EXPECT_FALSE(device.HostExists("Nand Flash/App.exe"));
}

// A restore cut short after the console program was back: its window is there, but the mark
// the restore left makes the start-up restore again and reboot instead of taking it as healthy.
TEST_F(MonitorThreadTest, ConsoleWindowBesideAnUnfinishedRestoreIsRestoredAgain) {
    ASSERT_NE(device.ShowConsoleWindow(), nullptr);
    device.WriteHostFile("Nand/Backup/App.exe", "app");
    // Missing below "Nand Flash", while App.exe is already there: this is the part the interrupted
    // restore did not reach.
    device.WriteHostFile("Nand/Backup/Lib/a.dll", "lib");
    device.WriteHostFile("Nand Flash/App.exe", "app");
    device.WriteHostFile("Nand/Restore.unfinished", "");
    WriteCounter(1);
    const MSGQUEUEOPTIONS options = NotificationQueueOptions();
    service.messageQueue = device.queues.CreateMsgQueue(EVENT_MESSAGE_QUEUE_NAME, &options);
    const DWORD result = DriveMonitorThread(&service);

    EXPECT_EQ(result, static_cast<DWORD>(TRUE));
    EXPECT_EQ(device.rebootRequests, 1);
    // Counted up from 1 to 2 like any other restore, and not cleared as it would be for a console
    // that runs without the mark.
    EXPECT_EQ(Counter(), 2U);
    EXPECT_EQ(device.ReadHostFile("Nand Flash/Lib/a.dll"), "lib");
    // The mark goes once the restore is complete; if it stayed, the next start would restore
    // again.
    EXPECT_FALSE(device.HostExists("Nand/Restore.unfinished"));
    EXPECT_TRUE(Logged(
        u"[UPDATE MANAGER] Last application restore did not finish, restoring again...\r\n"));
}

// The host hears of each drive notification as the service reads it, in order: the resident
// service makes its screens when a drive arrives and frees them when it goes.
TEST(DriveNotificationHook, SeesEachArrivalAndRemovalAsItIsRead) {
    test::TestPlatform device;
    std::vector<bool> heard;
    // The hook only appends what it hears, so the list shows the order and the number of calls.
    device.queues.SetOnDriveNotification([&](bool attached) { heard.push_back(attached); });
    const MSGQUEUEOPTIONS options = NotificationQueueOptions();
    const HANDLE queue = device.queues.CreateMsgQueue(u"hook-test", &options);
    ASSERT_NE(queue, platform::NULL_HANDLE);
    const HANDLE notifications =
        device.queues.RequestDeviceNotifications(&platform::BLOCK_DRIVER_GUID, queue, TRUE);
    ASSERT_NE(notifications, platform::NULL_HANDLE);
    ASSERT_EQ(host::DeliverDeviceNotification(device.device, true), 1);
    // Both notifications are delivered before the first is read, so they wait in the queue
    // together and the hook has to follow the reads, not the deliveries.
    ASSERT_EQ(host::DeliverDeviceNotification(device.device, false), 1);
    EXPECT_TRUE(heard.empty()) << "heard before the service read it";
    std::vector<bool> expected;
    for (const bool attached : {true, false}) {
        platform::DEVDETAIL record;
        DWORD read = 0;
        DWORD flags = 0;
        // The time limit of 5000 ms keeps a lost notification from hanging the test.
        ASSERT_TRUE(device.queues.ReadMsgQueue(queue, &record, sizeof record, &read, 5000, &flags));
        EXPECT_EQ(record.fAttached != FALSE, attached);
        expected.push_back(attached);
        // Compared after each read: first the arrival alone, then the arrival and the removal. A
        // hook that ran ahead for both messages would fail in the first round.
        EXPECT_EQ(heard, expected);
    }
    // The notifications are stopped before the queue they write to is closed.
    device.queues.StopDeviceNotifications(notifications);
    device.queues.CloseMsgQueue(queue);
}

}  // namespace
}  // namespace upman
