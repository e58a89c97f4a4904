// Backup and restore of the application folder at start-up: each case is the device's state
// before one start-up check, whether the console application came up, and what the device holds
// and shows afterwards.
#include "backup/application_backup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/update_service.h"
#include "support/host_tree.h"
#include "support/test_platform.h"
#include "ui/progress_window.h"

namespace upman {
namespace {

using platform::DWORD;
using test::FileOp;

constexpr char COUNTER_FILE[] = "Nand/UpdateLog.TXT";

std::string CounterBytes(DWORD value, std::string tail = "") {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(value >> shift));
    return bytes + tail;
}

std::string CounterEntry(DWORD value, std::string tail = "") {
    return std::string(COUNTER_FILE) + "=" + CounterBytes(value, std::move(tail));
}

/// The start-up check of the drive monitor, as far as it concerns the backup.
std::optional<bool> StartUpCheck(UpdateService& service, bool consoleRunning) {
    if (!consoleRunning) return RecoverApplication(service);
    if (EnsureBackup(service) != 0) WriteRecoveryCounter(service, 0);
    return std::nullopt;
}

/// Makes the progress window's creation fail: a class of its name whose windows refuse to be
/// created is there first, and the progress window's own registration then serves it.
void RefuseProgressWindows(test::TestPlatform& device) {
    platform::WNDCLASSW refusing;
    refusing.lpszClassName = ProgressWindow::CLASS_NAME;
    refusing.lpfnWndProc = [](platform::HWND window, platform::UINT message, platform::WPARAM w,
                              platform::LPARAM l) -> platform::LRESULT {
        (void)window, (void)w, (void)l;
        return message == platform::WM_CREATE ? -1 : 0;
    };
    ASSERT_NE(device.windows.RegisterClassW(refusing), 0);
}

const std::u16string RECOVERING =
    u"Recovering application. DO NOT power down the equipment during this recovering. Please "
    u"allow several minutes for the recovering to complete. The equipment will reboot "
    u"automatically after this recovering.If Failed it will try 3 times!";
const std::u16string RECOVERY_ERROR =
    u"There has been an error recovering the application! Please reboot and try again.You can "
    u"try to update the application. Contact technical support if this error persists.";
const std::u16string APPLICATION_ERROR =
    u"There has been an error in the application! You can try tobupdate the application by "
    u"U-disk. Please contact technical support if this error persists.";

struct Fault {
    FileOp op;
    std::u16string pathPart;
};

struct Screen {
    std::u16string message;
    bool isError;
};

struct StartUpCase {
    const char* name;
    std::vector<std::string> start;  // the counter file included, when there is one
    bool consoleRunning;
    bool windowFails;
    std::optional<Fault> fault;
    std::optional<bool> recovered;
    std::vector<std::string> expected;
    std::optional<Screen> screen;  // nothing: no text shown
    std::size_t errorWaits;        // 100 ms waits
};

class StartUp : public ::testing::TestWithParam<StartUpCase> {
  protected:
    test::TestPlatform device;
};

TEST_P(StartUp, LeavesDeviceAndScreenAsExpected) {
    const StartUpCase& c = GetParam();
    test::MakeHostTree(device.Root(), c.start);
    const std::string counterBefore =
        device.HostExists(COUNTER_FILE) ? device.ReadHostFile(COUNTER_FILE) : "";
    if (c.windowFails) RefuseProgressWindows(device);
    if (c.fault) device.files.FailOnPath(c.fault->op, c.fault->pathPart, platform::ERROR_DISK_FULL);
    UpdateService service(device.Get());

    EXPECT_EQ(StartUpCheck(service, c.consoleRunning), c.recovered);

    EXPECT_EQ(test::HostTree(device.Root()), test::Sorted(c.expected));
    if (device.HostExists(COUNTER_FILE) && device.ReadHostFile(COUNTER_FILE) == counterBefore) {
        EXPECT_EQ(device.files.Calls(FileOp::WriteFile), 0)
            << "an unchanged counter is not written";
    }
    const ProgressWindow& window = service.progressWindow;
    if (c.screen) {
        ASSERT_NE(window.WindowHandle(), nullptr);
        EXPECT_EQ(window.TitleText(), u"Velantor Update Manager");
        EXPECT_EQ(window.TitleSize(), 40);
        EXPECT_EQ(window.MessageText(), c.screen->message);
        EXPECT_EQ(window.MessageSize(), 20);
        EXPECT_EQ(window.MessageIsError() != 0, c.screen->isError);
        EXPECT_EQ(window.ProgressText(), std::nullopt);
    } else {
        EXPECT_EQ(window.MessageText(), std::nullopt);
    }
    EXPECT_EQ(device.clock.Sleeps(), std::vector<DWORD>(c.errorWaits, 100));
    EXPECT_EQ(device.files.OpenSearches(), 0);
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> GOOD_APP = {"Nand Flash/App.exe=good",
                                           "Nand Flash/RegCalibrate.dat=mine"};
const std::vector<std::string> BROKEN_APP = {"Nand Flash/App.exe=broken",
                                             "Nand Flash/RegCalibrate.dat=mine"};
// The application folder restored from BACKUP: the calibration stays the machine's own.
const std::vector<std::string> RESTORED_APP = {
    "Nand Flash/App.exe=good", "Nand Flash/RegCalibrate.dat=mine", "Nand Flash/upman.exe=svc"};
const std::vector<std::string> BACKUP = {"Nand/Backup/", "Nand/Backup/App.exe=good",
                                         "Nand/Backup/updatemanager.exe=svc",
                                         "Nand/Backup/RegCalibrate.dat=factory"};
// The backup after a restore attempt: the service program renamed, the calibration gone.
const std::vector<std::string> BACKUP_AFTER_ATTEMPT = {"Nand/Backup/", "Nand/Backup/App.exe=good",
                                                       "Nand/Backup/upman.exe=svc"};

const StartUpCase START_UP_CASES[] = {
    {"FirstStartUpMakesBackupAndCounter",
     GOOD_APP,
     true,
     false,
     {},
     std::nullopt,
     Join(GOOD_APP, {"Nand/Backup/", "Nand/Backup/App.exe=good",
                     "Nand/Backup/RegCalibrate.dat=mine", CounterEntry(0)}),
     std::nullopt,
     0},
    {"CounterZeroIsLeftAlone",
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(0, "tail")}),
     true,
     false,
     {},
     std::nullopt,
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(0, "tail")}),
     std::nullopt,
     0},
    {"CounterIsResetKeepingItsTail",
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(2, "tail")}),
     true,
     false,
     {},
     std::nullopt,
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(0, "tail")}),
     std::nullopt,
     0},
    {"ExistingBackupIsNotRefreshed",
     Join(GOOD_APP, {"Nand/Backup/old.txt=old"}),
     true,
     false,
     {},
     std::nullopt,
     Join(GOOD_APP, {"Nand/Backup/", "Nand/Backup/old.txt=old", CounterEntry(0)}),
     std::nullopt,
     0},
    {"AttemptRestoresTheApplication",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(2)}),
     false,
     false,
     {},
     true,
     Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(3)}),
     Screen{RECOVERING, false},
     0},
    {"ShortCounterFileGivesLowBytes",
     Join(Join(BROKEN_APP, BACKUP), {"Nand/UpdateLog.TXT=\x01"}),
     false,
     false,
     {},
     true,
     Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(2)}),
     Screen{RECOVERING, false},
     0},
    // Without a counter file the backup is made first, from the folder as it is now (and the
    // restore then copies back unchanged).
    {"AttemptWithoutCounterFileBacksUpFirst",
     BROKEN_APP,
     false,
     false,
     {},
     true,
     Join(BROKEN_APP, {"Nand/Backup/", "Nand/Backup/App.exe=broken", CounterEntry(1)}),
     Screen{RECOVERING, false},
     0},
    {"ExistingUpmanIsKept",
     Join(Join(BROKEN_APP, BACKUP), {"Nand/Backup/upman.exe=older", CounterEntry(0)}),
     false,
     false,
     {},
     true,
     Join(GOOD_APP, {"Nand Flash/upman.exe=older", "Nand/Backup/", "Nand/Backup/App.exe=good",
                     "Nand/Backup/upman.exe=older", CounterEntry(1)}),
     Screen{RECOVERING, false},
     0},
    {"NoAttemptLeftAtThree",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3)}),
     false,
     false,
     {},
     false,
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3)}),
     Screen{APPLICATION_ERROR, true},
     100},
    {"NoAttemptLeftAtMaximum",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(4294967295U)}),
     false,
     false,
     {},
     false,
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(4294967295U)}),
     Screen{APPLICATION_ERROR, true},
     100},
    {"FailedRestoreShowsErrorAndStillCounts", Join(Join(BROKEN_APP, BACKUP), {CounterEntry(0)}),
     false, false, Fault{FileOp::CopyFile, u"\\Nand\\Backup\\"}, false,
     Join(BROKEN_APP, {"Nand/Backup/", "Nand/Backup/App.exe=good", CounterEntry(1)}),
     Screen{RECOVERY_ERROR, true}, 100},
    {"NoWindowNoAttemptLeft",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3)}),
     false,
     true,
     {},
     false,
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3)}),
     std::nullopt,
     0},
    {"NoWindowAttemptStillRuns",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(1)}),
     false,
     true,
     {},
     true,
     Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(2)}),
     std::nullopt,
     0},
    // A counter that cannot be opened reads as 0 and cannot be raised: each start-up attempts.
    {"UnopenableCounterStillAttempts",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3) + " [ro]"}),
     false,
     false,
     {},
     true,
     Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(3) + " [ro]"}),
     Screen{RECOVERING, false},
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartUp, ::testing::ValuesIn(START_UP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The counter over successive start-ups: three attempts in a row, then none until a start-up
// finds the console application, which makes attempts possible again.
TEST(StartUpSequence, CounterLimitsAttemptsInARow) {
    struct Step {
        bool consoleRunning;
        std::optional<bool> recovered;
        DWORD counterAfter;
    };
    const Step steps[] = {{false, true, 1},  {false, true, 2},        {false, true, 3},
                          {false, false, 3}, {true, std::nullopt, 0}, {false, true, 1}};
    test::TestPlatform device;
    test::MakeHostTree(device.Root(), BROKEN_APP);
    int number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(++number);
        UpdateService service(device.Get());
        EXPECT_EQ(StartUpCheck(service, step.consoleRunning), step.recovered);
        EXPECT_EQ(device.ReadHostFile(COUNTER_FILE), CounterBytes(step.counterAfter));
    }
}

}  // namespace
}  // namespace upman
