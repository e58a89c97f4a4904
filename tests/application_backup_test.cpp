// Backup and restore of the application folder at start-up: each case is the device's state
// before one start-up check, whether the console application came up, and what the device holds
// and shows afterwards.
#include "backup/application_backup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "service/update_service.h"
#include "support/host_tree.h"
#include "support/test_platform.h"
#include "ui/progress_window.h"

namespace upman {
namespace {

using platform::DWORD;
using test::FileOp;

constexpr char COUNTER_FILE[] = "Nand/UpdateLog.TXT";
constexpr char RESTORE_MARK[] = "Nand/Restore.unfinished";
constexpr char INSTALL_MARK[] = "Nand/Install.unfinished";
const std::u16string BACKUP_FAILED_DISK_FULL =
    u"[UPDATE MANAGER] Application backup failed! Error = 0x00000070\r\n";
const std::u16string RESTORING_AGAIN =
    u"[UPDATE MANAGER] Last application restore did not finish, restoring again...\r\n";
const std::u16string INSTALL_UNFINISHED =
    u"[UPDATE MANAGER] Last application install did not finish, restoring the backup...\r\n";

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
    if (!consoleRunning || ApplicationLeftUnfinished(service.platform)) {
        return RecoverApplication(service);
    }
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
    DWORD code = platform::ERROR_DISK_FULL;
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
    std::vector<std::u16string> debug;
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
    if (c.fault) device.files.FailOnPath(c.fault->op, c.fault->pathPart, c.fault->code);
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
    EXPECT_EQ(device.debug.Lines(), c.debug);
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
     0,
     {}},
    {"CounterZeroIsLeftAlone",
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(0, "tail")}),
     true,
     false,
     {},
     std::nullopt,
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(0, "tail")}),
     std::nullopt,
     0,
     {}},
    {"CounterIsResetKeepingItsTail",
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(2, "tail")}),
     true,
     false,
     {},
     std::nullopt,
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(0, "tail")}),
     std::nullopt,
     0,
     {}},
    {"ExistingBackupIsNotRefreshed",
     Join(GOOD_APP, {"Nand/Backup/old.txt=old"}),
     true,
     false,
     {},
     std::nullopt,
     Join(GOOD_APP, {"Nand/Backup/", "Nand/Backup/old.txt=old", CounterEntry(0)}),
     std::nullopt,
     0,
     {}},
    {"AttemptRestoresTheApplication",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(2)}),
     false,
     false,
     {},
     true,
     Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(3)}),
     Screen{RECOVERING, false},
     0,
     {}},
    // A counter file shorter than its 4 bytes is a write a power loss tore, not a small count:
    // made again as a missing one (here before attempt 1, not 3).
    {"ShortCounterFileIsMadeAgain",
     Join(Join(BROKEN_APP, BACKUP), {"Nand/UpdateLog.TXT=\x02"}),
     false,
     false,
     {},
     true,
     Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(1)}),
     Screen{RECOVERING, false},
     0,
     {}},
    // The stage of a new counter file that a power loss left beside the counter goes.
    {"LeftCounterStageIsRemoved",
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(0), "Nand/UpdateLog.TXT.new=\x02"}),
     true,
     false,
     {},
     std::nullopt,
     Join(Join(GOOD_APP, BACKUP), {CounterEntry(0)}),
     std::nullopt,
     0,
     {}},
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
     0,
     {}},
    {"ExistingUpmanIsKept",
     Join(Join(BROKEN_APP, BACKUP), {"Nand/Backup/upman.exe=older", CounterEntry(0)}),
     false,
     false,
     {},
     true,
     Join(GOOD_APP, {"Nand Flash/upman.exe=older", "Nand/Backup/", "Nand/Backup/App.exe=good",
                     "Nand/Backup/upman.exe=older", CounterEntry(1)}),
     Screen{RECOVERING, false},
     0,
     {}},
    {"NoAttemptLeftAtThree",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3)}),
     false,
     false,
     {},
     false,
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3)}),
     Screen{APPLICATION_ERROR, true},
     100,
     {}},
    {"NoAttemptLeftAtMaximum",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(4294967295U)}),
     false,
     false,
     {},
     false,
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(4294967295U)}),
     Screen{APPLICATION_ERROR, true},
     100,
     {}},
    {"FailedRestoreShowsErrorAndStillCounts",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(0)}),
     false,
     false,
     Fault{FileOp::CopyFile, u"\\Nand\\Backup\\"},
     false,
     Join(BROKEN_APP, {"Nand/Backup/", "Nand/Backup/App.exe=good", CounterEntry(1),
                       std::string(RESTORE_MARK) + "="}),
     Screen{RECOVERY_ERROR, true},
     100,
     {}},
    {"NoWindowNoAttemptLeft",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3)}),
     false,
     true,
     {},
     false,
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3)}),
     std::nullopt,
     0,
     {}},
    {"NoWindowAttemptStillRuns",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(1)}),
     false,
     true,
     {},
     true,
     Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(2)}),
     std::nullopt,
     0,
     {}},
    // A counter that cannot be opened reads as 0 and cannot be raised: each start-up attempts.
    {"UnopenableCounterStillAttempts",
     Join(Join(BROKEN_APP, BACKUP), {CounterEntry(3) + " [ro]"}),
     false,
     false,
     {},
     true,
     Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(3) + " [ro]"}),
     Screen{RECOVERING, false},
     0,
     {}},

    // A backup that cannot be made whole (here a file deep in the tree) is not kept: a later
    // restore from it would bring back half an application and call it done.
    {.name = "FailedBackupLeavesNoBackup",
     .start = Join(GOOD_APP, {"Nand Flash/Fonts/big.ttf=font"}),
     .consoleRunning = true,
     .windowFails = false,
     .fault = Fault{FileOp::CopyFile, u"\\Fonts\\"},
     .recovered = std::nullopt,
     .expected =
         Join(GOOD_APP, {"Nand Flash/Fonts/", "Nand Flash/Fonts/big.ttf=font", CounterEntry(0)}),
     .screen = std::nullopt,
     .errorWaits = 0,
     .debug = {BACKUP_FAILED_DISK_FULL}},
    // The stage of a backup that a power loss cut short, before the counter file was made: it
    // is thrown away and the backup made anew from the whole application folder.
    {.name = "LeftoverStageIsMadeAgain",
     .start = Join(GOOD_APP, {"Nand/Backup.new/App.exe=go", "Nand/Backup.new/old.txt=x [ro]"}),
     .consoleRunning = true,
     .windowFails = false,
     .fault = std::nullopt,
     .recovered = std::nullopt,
     .expected = Join(GOOD_APP, {"Nand/Backup/", "Nand/Backup/App.exe=good",
                                 "Nand/Backup/RegCalibrate.dat=mine", CounterEntry(0)}),
     .screen = std::nullopt,
     .errorWaits = 0,
     .debug = {}},
    // The same after the counter file was there already (a package install's backup cut
    // short): the counter keeps its value and its tail.
    {.name = "LeftoverStageBesideCounterIsMadeAgain",
     .start = Join(GOOD_APP, {"Nand/Backup.new/App.exe=go", CounterEntry(0, "tail")}),
     .consoleRunning = true,
     .windowFails = false,
     .fault = std::nullopt,
     .recovered = std::nullopt,
     .expected = Join(GOOD_APP, {"Nand/Backup/", "Nand/Backup/App.exe=good",
                                 "Nand/Backup/RegCalibrate.dat=mine", CounterEntry(0, "tail")}),
     .screen = std::nullopt,
     .errorWaits = 0,
     .debug = {}},
    // A read-only file of the application is replaced like the others.
    {.name = "ReadOnlyFileIsRestored",
     .start =
         Join(Join({"Nand Flash/App.exe=broken [ro]", "Nand Flash/RegCalibrate.dat=mine"}, BACKUP),
              {CounterEntry(0)}),
     .consoleRunning = false,
     .windowFails = false,
     .fault = std::nullopt,
     .recovered = true,
     .expected = Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(1)}),
     .screen = Screen{RECOVERING, false},
     .errorWaits = 0,
     .debug = {}},
    // A restore that a power loss cut short once the console program was back: its window comes
    // up, but the mark says the folder is half restored, so the restore is made again.
    {.name = "UnfinishedRestoreIsMadeAgain",
     .start = Join(Join(BROKEN_APP, BACKUP_AFTER_ATTEMPT),
                   {CounterEntry(1), std::string(RESTORE_MARK) + "="}),
     .consoleRunning = true,
     .windowFails = false,
     .fault = std::nullopt,
     .recovered = true,
     .expected = Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(2)}),
     .screen = Screen{RECOVERING, false},
     .errorWaits = 0,
     .debug = {RESTORING_AGAIN}},
    {.name = "UnfinishedRestoreWithNoAttemptLeft",
     .start = Join(Join(BROKEN_APP, BACKUP_AFTER_ATTEMPT),
                   {CounterEntry(3), std::string(RESTORE_MARK) + "="}),
     .consoleRunning = true,
     .windowFails = false,
     .fault = std::nullopt,
     .recovered = false,
     .expected = Join(Join(BROKEN_APP, BACKUP_AFTER_ATTEMPT),
                      {CounterEntry(3), std::string(RESTORE_MARK) + "="}),
     .screen = Screen{APPLICATION_ERROR, true},
     .errorWaits = 100,
     .debug = {RESTORING_AGAIN}},
    // A torn counter during a restore: the count it held is unknown, so no attempt is left.
    {.name = "ShortCounterDuringRestoreIsTheLimit",
     .start = Join(Join(BROKEN_APP, BACKUP_AFTER_ATTEMPT),
                   {"Nand/UpdateLog.TXT=\x01", std::string(RESTORE_MARK) + "="}),
     .consoleRunning = true,
     .windowFails = false,
     .fault = std::nullopt,
     .recovered = false,
     .expected = Join(Join(BROKEN_APP, BACKUP_AFTER_ATTEMPT),
                      {"Nand/UpdateLog.TXT=\x01", std::string(RESTORE_MARK) + "="}),
     .screen = Screen{APPLICATION_ERROR, true},
     .errorWaits = 100,
     .debug = {RESTORING_AGAIN}},
    // An install a power loss cut short: the console runs, but the folder holds a part of the
    // package beside the old application. The backup comes back whole and counts as an
    // attempt; what only the package brought goes, the machine's calibration stays.
    {.name = "UnfinishedInstallPutsTheBackupBack",
     .start = Join(Join({"Nand Flash/App.exe=new", "Nand Flash/RegCalibrate.dat=mine",
                         "Nand Flash/extra.txt=new", "Nand Flash/Data/new.bin=new [ro]",
                         "Nand Flash/upman.exe=svc"},
                        BACKUP),
                   {CounterEntry(0), std::string(INSTALL_MARK) + "="}),
     .consoleRunning = true,
     .windowFails = false,
     .fault = std::nullopt,
     .recovered = true,
     .expected = Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT), {CounterEntry(1)}),
     .screen = Screen{RECOVERING, false},
     .errorWaits = 0,
     .debug = {INSTALL_UNFINISHED}},
    // The backup's own subfolders stay; only what it lacks inside them goes.
    {.name = "UnfinishedInstallKeepsTheBackupsFolders",
     .start =
         Join(Join(BROKEN_APP, BACKUP),
              {"Nand Flash/Fonts/new.ttf=new", "Nand/Backup/Fonts/old.ttf=old", CounterEntry(2),
               std::string(INSTALL_MARK) + "=", std::string(RESTORE_MARK) + "="}),
     .consoleRunning = false,
     .windowFails = false,
     .fault = std::nullopt,
     .recovered = true,
     .expected = Join(Join(RESTORED_APP, BACKUP_AFTER_ATTEMPT),
                      {"Nand Flash/Fonts/", "Nand Flash/Fonts/old.ttf=old", "Nand/Backup/Fonts/",
                       "Nand/Backup/Fonts/old.ttf=old", CounterEntry(3)}),
     .screen = Screen{RECOVERING, false},
     .errorWaits = 0,
     .debug = {}},
    // A file deep in the tree that cannot be restored fails the attempt, which counts, and
    // leaves the mark for the next start-up.
    {.name = "RestoreFailingInSubfolderFailsAndKeepsMark",
     .start = Join(BROKEN_APP, {"Nand/Backup/Fonts/big.ttf=font", CounterEntry(0)}),
     .consoleRunning = false,
     .windowFails = false,
     .fault = Fault{FileOp::CopyFile, u"\\Fonts\\", platform::ERROR_READ_FAULT},
     .recovered = false,
     .expected = Join(BROKEN_APP, {"Nand Flash/Fonts/", "Nand/Backup/", "Nand/Backup/Fonts/",
                                   "Nand/Backup/Fonts/big.ttf=font", CounterEntry(1),
                                   std::string(RESTORE_MARK) + "="}),
     .screen = Screen{RECOVERY_ERROR, true},
     .errorWaits = 100,
     .debug = {}},
    // Without a backup nothing is copied, so nothing is marked.
    {.name = "RestoreWithoutBackupMarksNothing",
     .start = Join(BROKEN_APP, {CounterEntry(0)}),
     .consoleRunning = false,
     .windowFails = false,
     .fault = std::nullopt,
     .recovered = false,
     .expected = Join(BROKEN_APP, {CounterEntry(1)}),
     .screen = Screen{RECOVERY_ERROR, true},
     .errorWaits = 100,
     .debug = {}},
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

// Power cuts: the device stops at its nth file-system call (which does not happen) and starts
// again. Whatever n, the start-ups that follow end with a whole application, a whole backup,
// a 4-byte counter and nothing half-done left behind.
struct PowerCut {};

class PowerCutTest : public ::testing::TestWithParam<int> {};

/// Cuts the power at the nth file-system call from now; 0 never cuts. Returns the number of
/// calls the run made.
template <class Run>
int RunCutAt(test::TestPlatform& device, int nth, Run run) {
    int calls = 0;
    device.files.OnCall([&calls, nth](FileOp, std::u16string_view) {
        if (++calls == nth) throw PowerCut{};
    });
    try {
        run();
    } catch (const PowerCut&) {
    }
    device.files.OnCall({});
    return calls;
}

const std::vector<std::string> APP_TREE = {"Nand Flash/App.exe=good", "Nand Flash/Lib/",
                                           "Nand Flash/Lib/a.dll=a",  "Nand Flash/Lib/b.dll=b",
                                           "Nand Flash/Lib/Deep/",    "Nand Flash/Lib/Deep/c.dat=c",
                                           "Nand Flash/z.txt=z"};

std::vector<std::string> UnderBackup(const std::vector<std::string>& app) {
    std::vector<std::string> backup = {"Nand/Backup/"};
    for (const std::string& entry : app) backup.push_back("Nand/Backup" + entry.substr(10));
    return backup;
}

/// The entries of tree whose paths start with prefix.
std::vector<std::string> Under(const std::vector<std::string>& tree, std::string_view prefix) {
    std::vector<std::string> found;
    for (const std::string& entry : tree) {
        if (entry.starts_with(prefix)) found.push_back(entry);
    }
    return found;
}

TEST(PowerCut, DuringFirstBackupEndsWithWholeBackupAndCounter) {
    const auto firstStartUp = [](test::TestPlatform& device) {
        UpdateService service(device.Get());
        StartUpCheck(service, true);
    };
    int total = 0;
    {
        test::TestPlatform device;
        test::MakeHostTree(device.Root(), APP_TREE);
        total = RunCutAt(device, 0, [&] { firstStartUp(device); });
    }
    ASSERT_GT(total, 10);
    for (int nth = 1; nth <= total; ++nth) {
        SCOPED_TRACE(nth);
        test::TestPlatform device;
        test::MakeHostTree(device.Root(), APP_TREE);
        RunCutAt(device, nth, [&] { firstStartUp(device); });
        const auto backup = Under(test::HostTree(device.Root()), "Nand/Backup/");
        EXPECT_TRUE(backup.empty() || backup == test::Sorted(UnderBackup(APP_TREE)))
            << "a backup that exists is whole";

        firstStartUp(device);
        EXPECT_EQ(test::HostTree(device.Root()),
                  test::Sorted(Join(Join(APP_TREE, UnderBackup(APP_TREE)), {CounterEntry(0)})));
    }
}

/// Makes the start-up backup in a child process whose power is cut, as a real power loss cuts
/// it, at the nth change (of the backup, or the first one after it when nth is one more than
/// the backup's changes): whatever the child wrote and did not flush is cut back as the seed
/// picks. With nth 0 the power stays on. Returns the changes the backup made.
std::uint64_t BackUpLosingUnflushedData(test::TestPlatform& device, int nth, unsigned seed) {
    std::ofstream(device.Root() / ".device" / "settings.ini")
        << "power.cut_after_writes = " << (nth == 0 ? 1000000 : nth)
        << "\npower.cut_mode = lose-unflushed\npower.cut_seed = " << seed << "\n";
    const pid_t child = ::fork();
    if (child == 0) {
        // The switch is read as the file system is made.
        const host::DeviceRoot root(device.Root());
        host::HostFileSystem files(root, device.handles);
        platform::Platform platform{files,
                                    device.windows,
                                    device.messages,
                                    device.clock,
                                    device.debug,
                                    device.threads,
                                    device.queues,
                                    device.com,
                                    device.processes,
                                    device.devices,
                                    device.libraries,
                                    device.versions,
                                    device.signatures};
        MakeApplicationBackup(platform);
        for (int i = 0; nth != 0; ++i) {
            files.CreateDirectoryW(u"\\Nand\\After" + platform::FromUtf8(std::to_string(i)));
        }
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(nth == 0, WIFEXITED(status)) << "status " << status;
    std::uint64_t changes = 0;
    std::ifstream(device.Root() / ".device" / "power-count", std::ios::binary)
        .read(reinterpret_cast<char*>(&changes), sizeof changes);
    std::filesystem::remove(device.Root() / ".device" / "power-count");
    std::filesystem::remove(device.Root() / ".device" / "unflushed");
    return changes;
}

TEST(PowerCut, ALossOfUnflushedDataLeavesNoBackupOrAWholeOne) {
    // Files of a few bytes each, so that a cut back is seen in the tree.
    std::vector<std::string> app;
    for (const std::string& entry : APP_TREE) {
        app.push_back(entry.ends_with('/') ? entry : entry + " of the application");
    }
    std::uint64_t total = 0;
    {
        test::TestPlatform device;
        test::MakeHostTree(device.Root(), app);
        total = BackUpLosingUnflushedData(device, 0, 0);
        ASSERT_EQ(Under(test::HostTree(device.Root()), "Nand/Backup/"),
                  test::Sorted(UnderBackup(app)));
    }
    ASSERT_GT(total, 5u);
    // The last point cuts right after the rename that makes the stage the backup.
    for (int nth = 1; nth <= static_cast<int>(total) + 1; ++nth) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE("cut at change " + std::to_string(nth) + ", seed " + std::to_string(seed));
            test::TestPlatform device;
            test::MakeHostTree(device.Root(), app);
            BackUpLosingUnflushedData(device, nth, seed);
            const auto backup = Under(test::HostTree(device.Root()), "Nand/Backup/");
            EXPECT_TRUE(backup.empty() || backup == test::Sorted(UnderBackup(app)))
                << "a backup that exists is whole";
        }
    }
}

TEST(PowerCut, DuringRestoreIsRestoredAgainUntilWhole) {
    // The broken application: an old console program that still opens its window, and an old
    // library; the backup holds the whole good application.
    const std::vector<std::string> broken = {"Nand Flash/App.exe=old", "Nand Flash/Lib/",
                                             "Nand Flash/Lib/a.dll=old"};
    const auto start = Join(Join(broken, UnderBackup(APP_TREE)), {CounterEntry(0)});
    const auto restore = [](test::TestPlatform& device) {
        UpdateService service(device.Get());
        StartUpCheck(service, false);
    };
    int total = 0;
    {
        test::TestPlatform device;
        test::MakeHostTree(device.Root(), start);
        total = RunCutAt(device, 0, [&] { restore(device); });
    }
    ASSERT_GT(total, 10);
    for (int nth = 1; nth <= total; ++nth) {
        SCOPED_TRACE(nth);
        test::TestPlatform device;
        test::MakeHostTree(device.Root(), start);
        RunCutAt(device, nth, [&] { restore(device); });
        // The good console program's window comes up whether the rest of the application is
        // back or not; the old one's does not. The device reboots after each restore.
        int startUps = 0;
        for (;;) {
            ASSERT_LT(++startUps, 4) << "start-ups until the application is judged healthy";
            UpdateService service(device.Get());
            const bool consoleUp = device.HostExists("Nand Flash/App.exe") &&
                                   device.ReadHostFile("Nand Flash/App.exe") == "good";
            if (!StartUpCheck(service, consoleUp).has_value()) break;
        }
        EXPECT_EQ(test::HostTree(device.Root()),
                  test::Sorted(Join(Join(APP_TREE, UnderBackup(APP_TREE)), {CounterEntry(0)})));
    }
}

}  // namespace
}  // namespace upman
