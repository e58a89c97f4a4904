// The application package install on a test device: real processes for the console programs
// and the installer, a real cabinet made with gcab.
#include "actions/update_application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/update_config.h"
#include "host/package_installer.h"
#include "service/update_service.h"
#include "support/device_programs.h"
#include "support/host_tree.h"
#include "support/test_platform.h"

namespace upman::test {
namespace {

namespace fs = std::filesystem;
using platform::DWORD;

// Compared whole, line break included. The line appears once for each running program the step
// goes on to stop, so two programs give two of them before LAUNCHING.
const std::u16string KILLING = u"[UPDATE MANAGER] Found running UI application, killing...\r\n";
const std::u16string LAUNCHING = u"[UPDATE MANAGER] Launching UI installer...\r\n";

/// The device's processes, except that TerminateProcess always fails as for a process that
/// may not be stopped.
class UnstoppableProcesses : public platform::Processes {
  public:
    // Keeps a reference to the wrapped object, which must outlive this one. Forwarded calls act on
    // the same processes and handles, so a program started through the inner object is found
    // through this one too.
    explicit UnstoppableProcesses(platform::Processes& inner) : inner_(inner) {}
    platform::BOOL CreateProcessW(std::u16string_view application, const char16_t* commandLine,
                                  DWORD flags, platform::PROCESS_INFORMATION* info) override {
        return inner_.CreateProcessW(application, commandLine, flags, info);
    }
    DWORD WaitForSingleObject(platform::HANDLE process, DWORD ms) override {
        return inner_.WaitForSingleObject(process, ms);
    }
    platform::BOOL GetExitCodeProcess(platform::HANDLE process, DWORD* code) override {
        return inner_.GetExitCodeProcess(process, code);
    }
    platform::HANDLE OpenProcess(DWORD access, platform::BOOL inherit, DWORD id) override {
        return inner_.OpenProcess(access, inherit, id);
    }
    // The error is set before FALSE is returned, so that the caller reads 5 as the last error;
    // BackupTest looks for it as 0x00000005 in the log. The inner object is not called, so the
    // program goes on running.
    platform::BOOL TerminateProcess(platform::HANDLE, platform::UINT) override {
        platform::SetLastError(platform::ERROR_ACCESS_DENIED);
        return platform::FALSE;
    }
    platform::BOOL CloseHandle(platform::HANDLE object) override {
        return inner_.CloseHandle(object);
    }
    platform::HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD id) override {
        return inner_.CreateToolhelp32Snapshot(flags, id);
    }
    platform::BOOL Process32First(platform::HANDLE snapshot,
                                  platform::PROCESSENTRY32W* entry) override {
        return inner_.Process32First(snapshot, entry);
    }
    platform::BOOL Process32Next(platform::HANDLE snapshot,
                                 platform::PROCESSENTRY32W* entry) override {
        return inner_.Process32Next(snapshot, entry);
    }
    platform::BOOL CloseToolhelp32Snapshot(platform::HANDLE snapshot) override {
        return inner_.CloseToolhelp32Snapshot(snapshot);
    }

  private:
    platform::Processes& inner_;
};

class UpdateApplicationTest : public ::testing::Test {
  protected:
    // Console.exe is put on disk but not started, so a test that wants a KILLING line starts it
    // itself. No installer is written either: until a test supplies one, launching it fails, as
    // the CannotStart case needs.
    void SetUp() override {
        config.title.Assign(u"Software update");
        config.titlesize = 20;
        config.ui.updatetext.Assign(u"Installing the console");
        config.ui.errortext.Assign(u"The console could not be installed");
        config.ui.textsize = 16;
        config.ui.updatefilename.Assign(u"App.cab");
        config.ui.existingfilename.Assign(u"\\Nand Flash\\Console.exe");
        device.WriteHostFile("Nand Flash/upman.exe", "service");
        device.WriteHostFile("Nand Flash/Settings.ini", "old settings");
        WriteProgram(device, "Nand Flash/Console.exe", "exec sleep 600");
    }

    // Ends what a test leaves running, such as an installer past its limit. It goes through the
    // device's own processes, so it can stop the console even after a test that used
    // UnstoppableProcesses.
    void TearDown() override { StopDeviceProcesses(processes); }

    /// A stand-in for the installer.
    void UseInstaller(std::string_view body) { WriteProgram(device, "windows/wceload.exe", body); }

    /// Runs the step. True when it returned; false when it halted on its failure path, which
    /// the clock ends after three of its sleeps.
    bool Run(UpdateService& runner) {
        // Has to be set before the step starts: a failed install does not return, and the
        // exception thrown by the clock is the way back to the test.
        device.clock.InterruptAfter(3);
        try {
            EXPECT_TRUE(UpdateApplication(runner, config));
            return true;
        } catch (const platform::ThreadInterrupted&) {
            // The whole list of sleeps is compared, so a sleep elsewhere in the step or a pause of
            // another length fails the test as well.
            EXPECT_EQ(device.clock.Sleeps(), (std::vector<DWORD>{100, 100, 100}));
            return false;
        }
    }
    bool Run() { return Run(service); }

    // Compares names exactly, case included, so callers pass the spelling of the file on the
    // device, Audio.exe and not the AUDIO.EXE of the configuration.
    [[nodiscard]] std::size_t Running(std::u16string_view exeName) {
        std::size_t count = 0;
        for (const auto& process : DeviceProcesses(processes)) {
            count += process.exeName == exeName ? 1 : 0;
        }
        return count;
    }

    // The error text has replaced the update text and is flagged as an error, and upman.exe, which
    // SetUp wrote, is gone from the application folder.
    void ExpectFailurePath() {
        EXPECT_EQ(service.progressWindow.MessageText(), config.ui.errortext.View());
        EXPECT_TRUE(service.progressWindow.MessageIsError());
        EXPECT_FALSE(device.HostExists("Nand Flash/upman.exe"));
    }

    // Members are built in this order and destroyed in reverse. The reference, the service and the
    // configuration are all made from device, so it has to stay ahead of them.
    TestPlatform device;
    platform::Processes& processes = device.Get().processes;
    UpdateService service{device.Get()};
    UpdateConfig config{device.Get().com};
};

TEST_F(UpdateApplicationTest, InstallsACabinetThroughTheDevicesInstaller) {
    host::InstallPackageInstaller(device.device, UPMAN_BINARY_DIR "/bin/wceload");
    TempFolder sources;
    std::ofstream(sources.Path() / "Console.exe") << "#!/bin/sh\nexec sleep 600\n";
    std::ofstream(sources.Path() / "Settings.ini") << "new settings";
    // The cd lets both files be given as bare names. The single quotes keep paths with blanks
    // together; a path that itself holds a single quote would break the command.
    const std::string command = "cd '" + sources.Path().string() + "' && gcab -cz '" +
                                device.HostPath("hdd/App.cab").string() +
                                "' Console.exe Settings.ini";
    fs::create_directories(device.HostPath("hdd"));
    ASSERT_EQ(std::system(command.c_str()), 0);
    StartDetached(processes, u"\\Nand Flash\\Console.exe");
    config.ui.extraappname[0].Assign(u"\\Nand Flash\\Helper.exe");
    // The count decides how many name slots are used; with slot 0 filled but a count of 0,
    // Helper.exe would keep running.
    config.ui.extraappcount = 1;
    WriteProgram(device, "Nand Flash/Helper.exe", "exec sleep 600");
    StartDetached(processes, u"\\Nand Flash\\Helper.exe");

    ASSERT_TRUE(Run());

    EXPECT_EQ(device.ReadHostFile("Nand Flash/Settings.ini"), "new settings");
    EXPECT_EQ(device.ReadHostFile("Nand Flash/Console.exe"), "#!/bin/sh\nexec sleep 600\n");
    // The backup holds the application as it was before the install.
    EXPECT_EQ(device.ReadHostFile("Nand/Backup/Settings.ini"), "old settings");
    EXPECT_EQ(device.ReadHostFile("Nand/Backup/upman.exe"), "service");
    // Both programs were stopped, the installer has ended and the step starts nothing afterwards:
    // the newly installed console is on disk but not running.
    EXPECT_TRUE(DeviceProcesses(processes).empty());
    EXPECT_EQ(device.debug.Lines(),
              (std::vector<std::u16string>{
                  KILLING, KILLING, LAUNCHING,
                  u"[UPDATE MANAGER] UI install complete with exit code 0\r\n"}));
    EXPECT_EQ(service.progressWindow.TitleText(), u"Software update");
    EXPECT_EQ(service.progressWindow.MessageText(), u"Installing the console");
    EXPECT_FALSE(service.progressWindow.MessageIsError());
}

struct InstallerCase {
    const char* name;
    /// The installer's script; nullptr: there is no installer.
    const char* installer;
    std::u16string package;
    bool installed;
    std::vector<std::u16string> lines;
};

class InstallerOutcomeTest : public UpdateApplicationTest,
                             public ::testing::WithParamInterface<InstallerCase> {};

TEST_P(InstallerOutcomeTest, OnlyAnInstallerThatEndsInTimeCounts) {
    // An installer that never ends meets its limit of 140 s in 14 ms; the others end long
    // before the limit whatever the host's load.
    if (GetParam().lines.back() == u"Failed to wait for install process!\r\n") {
        SetTimeScale(device, 0.0001);
    }
    // With nullptr there is no wceload.exe on the device, so the launch fails and LAUNCHING stays
    // the last line of the log.
    if (GetParam().installer != nullptr) UseInstaller(GetParam().installer);
    config.ui.updatefilename.Assign(GetParam().package);

    // Counted just before the step, so the comparison covers what the step itself opens. It is
    // made for failed runs too, where the failure path is left by an exception: the handles must
    // be closed by then.
    const std::size_t openBefore = device.handles.OpenCount();

    EXPECT_EQ(Run(), GetParam().installed);

    EXPECT_EQ(device.handles.OpenCount(), openBefore) << "a process or thread handle left open";

    EXPECT_EQ(device.debug.Lines(), GetParam().lines);
    if (GetParam().installed) {
        EXPECT_FALSE(service.progressWindow.MessageIsError());
        EXPECT_TRUE(device.HostExists("Nand Flash/upman.exe"));
    } else {
        ExpectFailurePath();
    }
}

// The command takes 46 units up to the name, counting the options, the opening quote and \hdd\,
// and one more for the closing quote. With 212 letters that makes 259, which with a terminating
// zero fills 260; a 213th letter is one too many and the package is refused.
const std::u16string LONGEST_NAME(212, u'a');
const std::u16string TOO_LONG_NAME(213, u'a');

// Success depends on the installer ending within its limit, not on its exit code: exit 1 still
// counts as installed. The three failing cases also log LAUNCHING first, so that line does not
// show that an installer ran.
INSTANTIATE_TEST_SUITE_P(
    UpdateApplication, InstallerOutcomeTest,
    ::testing::Values(
        InstallerCase{"ExitCodeOnlyLogged",
                      "exit 1",
                      u"App.cab",
                      true,
                      {LAUNCHING, u"[UPDATE MANAGER] UI install complete with exit code 1\r\n"}},
        InstallerCase{"NeverEnds",
                      "exec sleep 600",
                      u"App.cab",
                      false,
                      {LAUNCHING, u"Failed to wait for install process!\r\n"}},
        InstallerCase{"CannotStart", nullptr, u"App.cab", false, {LAUNCHING}},
        InstallerCase{"LongestName",
                      "exit 0",
                      LONGEST_NAME,
                      true,
                      {LAUNCHING, u"[UPDATE MANAGER] UI install complete with exit code 0\r\n"}},
        InstallerCase{"NameTooLong",
                      "exit 0",
                      TOO_LONG_NAME,
                      false,
                      {LAUNCHING,
                       u"Package name " + TOO_LONG_NAME + u" is too long for the installer!\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateApplicationTest, InstallerGetsThePackageOnTheDrive) {
    // The installer receives its whole command line as one argument, and this printf adds no line
    // break, so the comparison below covers the blanks and quotes as well.
    UseInstaller("printf '%s' \"$1\" > \"$UPMAN_DEVICE_ROOT/Nand/command.txt\"");
    config.ui.updatefilename.Assign(LONGEST_NAME);

    ASSERT_TRUE(Run());

    EXPECT_EQ(device.ReadHostFile("Nand/command.txt"),
              "/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\" + platform::ToUtf8(LONGEST_NAME) +
                  "\"");
}

// From a drive that lists its files, the installer gets a private copy of the package that was
// checked after it was copied; a package that changed since the drive's check is not installed.
struct ListedPackageCase {
    const char* name;
    std::string listed;  // the package as the list names it
    bool installed;
};

class ListedPackageTest : public UpdateApplicationTest,
                          public ::testing::WithParamInterface<ListedPackageCase> {};

TEST_P(ListedPackageTest, InstallerGetsTheCheckedCopyOrNothing) {
    // The second command copies the package out while the installer runs, so the test sees the
    // contents the installer could read. command.txt is written first, and its absence shows that
    // the script did not start.
    UseInstaller(
        "printf '%s' \"$1\" > \"$UPMAN_DEVICE_ROOT/Nand/command.txt\"\n"
        "cat \"$UPMAN_DEVICE_ROOT/Nand/VerifiedUpdate/drive/pkg/App.cab\" > "
        "\"$UPMAN_DEVICE_ROOT/Nand/package.txt\"");
    device.WriteHostFile("hdd/pkg/App.cab", "the package");
    config.ui.updatefilename.Assign(u"pkg\\App.cab");
    // The presence of a manifest is what switches the step to a checked copy under
    // \Nand\VerifiedUpdate\drive; without one, the installer is given the path on \hdd.
    service.driveManifest.emplace();
    // The digest is made from the listed contents while the drive holds "the package" in both
    // cases. Changed therefore lists the digest of "another package", and the check fails.
    service.driveManifest->entries.push_back(
        {FakeSignatures::Digest(GetParam().listed), std::u16string(u"pkg\\App.cab")});

    if (!GetParam().installed) {
        EXPECT_FALSE(Run());
        ExpectFailurePath();
        EXPECT_FALSE(device.HostExists("Nand/command.txt")) << "the installer ran";
        EXPECT_TRUE(
            device.debug.Contains(u"[UPDATE MANAGER] Update file does not match "
                                  u"its signed list: \\hdd\\pkg\\App.cab\r\n"));
        return;
    }
    // Stops the test on failure, since the two files read below are written by the installer's
    // script.
    ASSERT_TRUE(Run());
    EXPECT_EQ(device.ReadHostFile("Nand/command.txt"),
              "/noaskdest /delete 0 /noui /nouninstall "
              "\"\\Nand\\VerifiedUpdate\\drive\\pkg\\App.cab\"");
    EXPECT_EQ(device.ReadHostFile("Nand/package.txt"), "the package");
}

INSTANTIATE_TEST_SUITE_P(Packages, ListedPackageTest,
                         ::testing::Values(ListedPackageCase{"Unchanged", "the package", true},
                                           ListedPackageCase{"Changed", "another package", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateApplicationTest, NeverEndingInstallerIsLeftRunning) {
    SetTimeScale(device, 0.0001);
    UseInstaller("exec sleep 600");

    EXPECT_FALSE(Run());

    // Running out of time ends the wait, not the installer: the step gives up without terminating
    // it and leaves that to TearDown.
    EXPECT_EQ(Running(u"wceload.exe"), 1u);
}

TEST_F(UpdateApplicationTest, TooLongNameStartsNoInstaller) {
    // The marker file is needed because the log cannot tell: LAUNCHING is written before the name
    // is reported as too long.
    UseInstaller("touch \"$UPMAN_DEVICE_ROOT/Nand/started\"");
    config.ui.updatefilename.Assign(TOO_LONG_NAME);

    EXPECT_FALSE(Run());

    EXPECT_FALSE(device.HostExists("Nand/started"));
}

struct BackupCase {
    const char* name;
    bool backupExists;
    bool consoleStoppable;
    /// What "\Nand\Backup" holds afterwards; nothing when it is not there.
    std::optional<std::vector<std::string>> backup;
};

class BackupTest : public UpdateApplicationTest,
                   public ::testing::WithParamInterface<BackupCase> {};

TEST_P(BackupTest, IsMadeOnceAndOnlyOfAStoppedApplication) {
    UseInstaller("exit 0");
    // The folder is made empty, so a backup written into it would show up as files in the list
    // below.
    if (GetParam().backupExists) fs::create_directories(device.HostPath("Nand/Backup"));
    StartDetached(processes, u"\\Nand Flash\\Console.exe");
    UnstoppableProcesses unstoppable(processes);
    platform::Platform& real = device.Get();
    // Only the processes differ; every other service is the device's.
    platform::Platform withUnstoppable{real.files,     real.windows, real.messages,  real.clock,
                                       real.debug,     real.threads, real.queues,    real.com,
                                       unstoppable,    real.devices, real.libraries, real.versions,
                                       real.signatures};
    // Both operands are lvalues of one type, so the conditional picks one of the platforms without
    // a copy; both are declared before runner and outlive it. The fixture's own service cannot be
    // used, as it is tied to the real platform.
    UpdateService runner(GetParam().consoleStoppable ? real : withUnstoppable);

    // Holds for the unstoppable console too: it prevents the backup, but the installer is still
    // started and its end still counts.
    EXPECT_TRUE(Run(runner));

    // Three outcomes are kept apart: nullopt means no folder at all, an empty list means an
    // existing folder left as it was, and names mean a fresh copy.
    if (!GetParam().backup) {
        EXPECT_FALSE(device.HostExists("Nand/Backup"));
    } else {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(device.HostPath("Nand/Backup"))) {
            names.push_back(entry.path().filename().string());
        }
        // The directory iterator gives entries in no fixed order, while the list of the case is
        // sorted.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, *GetParam().backup);
    }
    if (!GetParam().consoleStoppable) {
        // at(1) throws when the log is too short, which fails the test instead of reading beyond
        // the vector.
        EXPECT_EQ(device.debug.Lines().at(1),
                  u"Failed to terminate process \\Nand Flash\\Console.exe! Error = 0x00000005\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    UpdateApplication, BackupTest,
    ::testing::Values(BackupCase{"Made", false, true,
                                 std::vector<std::string>{"Console.exe", "Settings.ini",
                                                          "upman.exe"}},
                      BackupCase{"ExistingOneKept", true, true, std::vector<std::string>{}},
                      BackupCase{"NoneOfARunningApplication", false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateApplicationTest, StopsTheNamedCompanionProgramsOnly) {
    UseInstaller("exit 0");
    for (const char* name : {"Helper.exe", "Audio.exe", "Third.exe"}) {
        WriteProgram(device, std::string("Nand Flash/") + name, "exec sleep 600");
        StartDetached(processes, u"\\Nand Flash\\" + platform::FromUtf8(name));
    }
    config.ui.extraappname[0].Assign(u"\\Nand Flash\\Helper.exe");
    // A bare name in other letters still finds Audio.exe, since matching ignores case and needs no
    // folder.
    config.ui.extraappname[1].Assign(u"AUDIO.EXE");
    config.ui.extraappname[2].Assign(u"\\Nand Flash\\Third.exe");
    // Slot 2 is filled as well, but a count of 2 covers slots 0 and 1, so Third.exe has to keep
    // running.
    config.ui.extraappcount = 2;

    EXPECT_TRUE(Run());

    EXPECT_EQ(Running(u"Helper.exe"), 0u);
    EXPECT_EQ(Running(u"Audio.exe"), 0u);
    EXPECT_EQ(Running(u"Third.exe"), 1u);
}

// A backup that cannot be made whole is not kept (a later restore would bring back half an
// application); it is reported, and the install goes on.
TEST_F(UpdateApplicationTest, FailedBackupLeavesNoBackupAndTheInstallGoesOn) {
    UseInstaller("touch \"$UPMAN_DEVICE_ROOT/Nand/installed\"");
    // Copying one file of the three fails, so the backup cannot become whole. ERROR_DISK_FULL is
    // 112, the 0x00000070 of the log line.
    device.files.FailOnPath(FileOp::CopyFile, u"Settings.ini", platform::ERROR_DISK_FULL);

    EXPECT_TRUE(Run());

    // Both names are looked at, because a partial copy left under either one would be a leftover
    // of the failed backup.
    EXPECT_FALSE(device.HostExists("Nand/Backup"));
    EXPECT_FALSE(device.HostExists("Nand/Backup.new"));
    EXPECT_TRUE(device.HostExists("Nand/installed"));
    EXPECT_TRUE(device.debug.Contains(
        u"[UPDATE MANAGER] Application backup failed! Error = 0x00000070\r\n"))
        << device.debug.Text();
}

struct InstallUnitCase {
    const char* name;
    bool restoreUnfinished;
    int exitCode;
    bool installMarkKept;
    // The counter file starts at 2 in each case: a clean install brings it to 0, a failed one
    // leaves it at 2.
    DWORD counterAfter;
};

class InstallUnitTest : public UpdateApplicationTest,
                        public ::testing::WithParamInterface<InstallUnitCase> {};

// The installer runs under the install mark, set before it starts. Only an install that ended
// cleanly removes it, with an unfinished restore's mark, and starts the counter again; after
// any other end the next start-up puts the backup back.
TEST_P(InstallUnitTest, InstallerRunsMarkedUntilItEndsCleanly) {
    const InstallUnitCase& c = GetParam();
    // The exit stands on a line of its own, so the script ends with the chosen code whether or not
    // it found the mark; the file "marked" alone reports that.
    UseInstaller(
        "[ -e \"$UPMAN_DEVICE_ROOT/Nand/Install.unfinished\" ] && "
        "touch \"$UPMAN_DEVICE_ROOT/Nand/marked\"\nexit " +
        std::to_string(c.exitCode));
    // The length is given because the bytes after the first are zeros, and a plain C string would
    // end at the first of them. The four bytes are the number 2, lowest byte first.
    device.WriteHostFile("Nand/UpdateLog.TXT", std::string("\x02\0\0\0", 4));
    if (c.restoreUnfinished) device.WriteHostFile("Nand/Restore.unfinished", "");

    // True for exit code 3 as well: the step returns normally, and the mark left behind is what
    // records the failed install.
    EXPECT_TRUE(Run());

    EXPECT_TRUE(device.HostExists("Nand/marked")) << "the installer ran unmarked";
    EXPECT_EQ(device.HostExists("Nand/Install.unfinished"), c.installMarkKept);
    EXPECT_FALSE(device.HostExists("Nand/Restore.unfinished"));
    const std::string counter = device.ReadHostFile("Nand/UpdateLog.TXT");
    ASSERT_EQ(counter.size(), 4u);
    // The cast to unsigned char comes first so that a byte of 0x80 or more could not turn into a
    // huge DWORD. The lowest byte is enough to tell 0 from 2.
    EXPECT_EQ(static_cast<DWORD>(static_cast<unsigned char>(counter[0])), c.counterAfter);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateApplication, InstallUnitTest,
    ::testing::Values(InstallUnitCase{"CleanInstall", false, 0, false, 0},
                      InstallUnitCase{"FailedInstall", false, 3, true, 2},
                      InstallUnitCase{"CleanInstallOverUnfinishedRestore", true, 0, false, 0},
                      // The backup is back whole before the installer starts, so only the
                      // install's own mark stays.
                      InstallUnitCase{"FailedInstallOverUnfinishedRestore", true, 3, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a backup nothing could be put back, so the install is not marked.
TEST_F(UpdateApplicationTest, InstallWithoutBackupIsNotMarked) {
    // Exit code 3 matters: a clean exit would remove the mark anyway, and with a backup this one
    // would keep it, as FailedInstall shows. Its absence afterwards therefore comes from the
    // missing backup.
    UseInstaller(
        "[ -e \"$UPMAN_DEVICE_ROOT/Nand/Install.unfinished\" ] && "
        "touch \"$UPMAN_DEVICE_ROOT/Nand/marked\"\nexit 3");
    device.files.FailOnPath(FileOp::CreateDirectory, u"\\Nand\\Backup", platform::ERROR_DISK_FULL);

    EXPECT_TRUE(Run());

    EXPECT_FALSE(device.HostExists("Nand/Backup"));
    EXPECT_FALSE(device.HostExists("Nand/marked"));
    EXPECT_FALSE(device.HostExists("Nand/Install.unfinished"));
}

/// The files below a folder of the device as "path=contents", sorted.
std::vector<std::string> FilesBelow(const TestPlatform& device, std::string_view folder) {
    return HostTree(device.HostPath(folder));
}

// Restores cut short left the application half restored (a file missing, one of a package
// beside it) under the restore mark. An install then starts from the backup whole: the
// package goes over the backup's tree, not over what the restores left.
TEST_F(UpdateApplicationTest, InstallOverAnUnfinishedRestorePutsTheBackupBackFirst) {
    device.WriteHostFile("Nand Flash/Fonts/big.ttf", "font");
    // The backup is copied while the application is whole, before the damage below. As it already
    // exists, the step keeps it and does not make a new one from the damaged files.
    fs::copy(device.HostPath("Nand Flash"), device.HostPath("Nand/Backup"),
             fs::copy_options::recursive);
    const std::vector<std::string> backup = FilesBelow(device, "Nand/Backup");
    // The damage goes both ways: a file and a folder are missing, and half.txt is one too many.
    // Merely copying the backup over the folder would leave half.txt there, and the comparison
    // below would show it.
    fs::remove(device.HostPath("Nand Flash/Settings.ini"));
    fs::remove_all(device.HostPath("Nand Flash/Fonts"));
    device.WriteHostFile("Nand Flash/half.txt", "part of another package");
    device.WriteHostFile("Nand/Restore.unfinished", "");
    device.WriteHostFile("Nand/UpdateLog.TXT", std::string("\x03\0\0\0", 4));
    // Adds a file the backup does not have, so the result shows the restored tree with the package
    // on top. The path is quoted for the blank in Nand Flash.
    UseInstaller("printf new > \"$UPMAN_DEVICE_ROOT/Nand Flash/Package.txt\"");

    EXPECT_TRUE(Run());

    std::vector<std::string> expected = backup;
    expected.push_back("Package.txt=new");
    // Package.txt was added at the end of the list, so it is sorted again to match the sorted
    // result of FilesBelow.
    EXPECT_EQ(FilesBelow(device, "Nand Flash"), Sorted(expected));
    EXPECT_EQ(FilesBelow(device, "Nand/Backup"), backup) << "the backup is not refreshed";
    EXPECT_FALSE(device.HostExists("Nand/Restore.unfinished"));
    EXPECT_FALSE(device.HostExists("Nand/Install.unfinished"));
    // The counter goes from 3 back to 0 as four zero bytes. The strings are compared with their
    // lengths, so a shorter or empty file would not pass.
    EXPECT_EQ(device.ReadHostFile("Nand/UpdateLog.TXT"), std::string(4, '\0'));
    EXPECT_EQ(device.ReadHostFile("Nand/UpdateLog.TXT").size(), 4u);
}

}  // namespace
}  // namespace upman::test
