// The device's processes on the host: real programs in a test device, listed, waited for,
// stopped and reaped.
#include "host/host_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/interrupt.h"
#include "support/device_programs.h"
#include "support/eventually.h"
#include "support/test_platform.h"

namespace upman::test {
namespace {

using platform::DWORD;
using platform::HANDLE;

// With exec the shell becomes the sleep itself, so the process id the test holds is the sleeping
// one and stopping it leaves no child behind. Its 600 seconds far outlast the waits here.
constexpr std::string_view NEVER_ENDS = "exec sleep 600";

class HostProcessesTest : public ::testing::Test {
  protected:
    // Runs after a failed assertion too, and before the device is destroyed, so that no sleeping
    // program outlives its test.
    void TearDown() override { StopDeviceProcesses(processes); }

    // Counts the entries kept for started processes, one file per process id. A folder that is
    // missing or can't be opened sets the error code instead of throwing, and counts as empty.
    [[nodiscard]] std::size_t RegistryEntries() const {
        std::size_t count = 0;
        std::error_code error;
        for (auto it =
                 std::filesystem::directory_iterator(device.device.StateDir() / "proc", error);
             !error && it != std::filesystem::directory_iterator(); ++it) {
            ++count;
        }
        return count;
    }

    TestPlatform device;
    // Refers into the device above, which therefore has to be declared first.
    platform::Processes& processes = device.Get().processes;
};

// A null commandLine means the caller passes none; expectedArgument is what the program should
// receive, in UTF-8.
struct CommandLineCase {
    const char* name;
    const char16_t* commandLine;
    std::string expectedArgument;
};

class CommandLineTest : public HostProcessesTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

// The program writes its argument count, its first argument and the device root, split by bars,
// then exits with 7. For "Blanks" the file starts with "1|  two  words |", so the line is neither
// split at blanks nor trimmed.
TEST_P(CommandLineTest, ProgramGetsItAsOneArgumentWithItsDevice) {
    WriteProgram(device, "Nand Flash/Args.exe",
                 "printf '%s|%s|%s' \"$#\" \"$1\" \"$UPMAN_DEVICE_ROOT\" > "
                 "\"$UPMAN_DEVICE_ROOT/Nand Flash/args.txt\"\nexit 7");
    // Taken before the start, so that the comparison at the end shows a handle left open by the
    // start, the wait or the closing.
    const std::size_t openBefore = device.handles.OpenCount();

    platform::PROCESS_INFORMATION info{};
    ASSERT_TRUE(
        processes.CreateProcessW(u"\\NAND FLASH\\args.exe", GetParam().commandLine, 0, &info));
    // The wait has to come before the exit code and the output file are read; until the program
    // ends, the code isn't final and the file may be incomplete.
    EXPECT_EQ(processes.WaitForSingleObject(info.hProcess, platform::INFINITE),
              platform::WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(processes.GetExitCodeProcess(info.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 7u);
    EXPECT_TRUE(processes.CloseHandle(info.hThread));
    EXPECT_TRUE(processes.CloseHandle(info.hProcess));

    // The count is 1 even for the null command line: the program then gets one empty argument, not
    // none.
    EXPECT_EQ(device.ReadHostFile("Nand Flash/args.txt"),
              "1|" + GetParam().expectedArgument + "|" + device.Root().string());
    EXPECT_EQ(device.handles.OpenCount(), openBefore);
    EXPECT_EQ(RegistryEntries(), 0u);
}

// In "NonAscii", U+00FC becomes C3 BC, U+00DF becomes C3 9F and U+20AC becomes E2 82 AC. The
// literal is split before the "e" because that letter would otherwise be read as another digit of
// the hex escape.
INSTANTIATE_TEST_SUITE_P(
    HostProcesses, CommandLineTest,
    ::testing::Values(CommandLineCase{"Installer", u"/noaskdest /delete 0 /noui \"\\hdd\\App.cab\"",
                                      "/noaskdest /delete 0 /noui \"\\hdd\\App.cab\""},
                      CommandLineCase{"Blanks", u"  two  words ", "  two  words "},
                      CommandLineCase{"NonAscii", u"Gr\u00FC\u00DFe \u20AC",
                                      "Gr\xC3\xBC\xC3\x9F"
                                      "e \xE2\x82\xAC"},
                      CommandLineCase{"None", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartFailureCase {
    const char* name;
    std::u16string_view program;
    DWORD expectedError;
};

class StartFailureTest : public HostProcessesTest,
                         public ::testing::WithParamInterface<StartFailureCase> {
  protected:
    void SetUp() override {
        device.WriteHostFile("Nand Flash/Plain.txt", "not a program\n");
        device.WriteHostFile("Nand Flash/Data.exe", "not a program either\n");
        // The execute permission sets this file apart from Plain.txt: that one is refused with
        // access denied, while this one gets as far as having its format rejected.
        std::filesystem::permissions(device.HostPath("Nand Flash/Data.exe"),
                                     std::filesystem::perms(0755));
        // Written as a program first and then given other text, so the case relies on the rewrite
        // keeping the file executable. Without that permission the error would be access denied,
        // not file not found.
        WriteProgram(device, "Nand Flash/Orphan.exe", "exit 0");
        // A script whose interpreter the device does not have.
        device.WriteHostFile("Nand Flash/Orphan.exe", "#!/no/such/shell\nexit 0\n");
    }
};

// A failed start must leave nothing behind: both handles in info stay null, the handle table is as
// large as before and no process is listed.
TEST_P(StartFailureTest, NothingStartsAndTheCauseIsReported) {
    const std::size_t openBefore = device.handles.OpenCount();
    platform::PROCESS_INFORMATION info{};
    EXPECT_FALSE(processes.CreateProcessW(GetParam().program, u"", 0, &info));
    EXPECT_EQ(platform::GetLastError(), GetParam().expectedError);
    EXPECT_EQ(info.hProcess, platform::NULL_HANDLE);
    EXPECT_EQ(info.hThread, platform::NULL_HANDLE);
    EXPECT_EQ(device.handles.OpenCount(), openBefore);
    EXPECT_TRUE(DeviceProcesses(processes).empty());
}

// A missing file and a missing folder have different errors. A path that climbs out of the device
// and one into its .device state folder are both answered with access denied.
INSTANTIATE_TEST_SUITE_P(
    HostProcesses, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"Missing", u"\\Nand Flash\\none.exe", platform::ERROR_FILE_NOT_FOUND},
        StartFailureCase{"MissingFolder", u"\\Nope\\none.exe", platform::ERROR_PATH_NOT_FOUND},
        StartFailureCase{"Folder", u"\\Nand Flash", platform::ERROR_ACCESS_DENIED},
        StartFailureCase{"NotExecutable", u"\\Nand Flash\\Plain.txt",
                         platform::ERROR_ACCESS_DENIED},
        StartFailureCase{"NotAProgram", u"\\Nand Flash\\Data.exe", platform::ERROR_BAD_EXE_FORMAT},
        StartFailureCase{"NoInterpreter", u"\\Nand Flash\\Orphan.exe",
                         platform::ERROR_FILE_NOT_FOUND},
        StartFailureCase{"OutsideTheDevice", u"\\..\\bin\\sh", platform::ERROR_ACCESS_DENIED},
        StartFailureCase{"HostState", u"\\.device\\settings.ini", platform::ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.name); });

// Both devices run a program of the same name at the same time, so the listing can't pass by
// comparing names; it has to tell the devices apart.
TEST_F(HostProcessesTest, SnapshotListsOnlyThisDevicesProcessesByTheirStoredNames) {
    WriteProgram(device, "Nand Flash/Console.exe", NEVER_ENDS);
    TestPlatform otherDevice;
    WriteProgram(otherDevice, "Nand Flash/Console.exe", NEVER_ENDS);
    platform::Processes& otherProcesses = otherDevice.Get().processes;
    const DWORD foreign = StartDetached(otherProcesses, u"\\Nand Flash\\Console.exe");

    // Started as CONSOLE.EXE but listed as Console.exe: the name comes from the stored file, not
    // from the caller's spelling.
    const DWORD own = StartDetached(processes, u"\\nand flash\\CONSOLE.EXE");
    const auto listed = DeviceProcesses(processes);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, own);
    EXPECT_EQ(listed[0].exeName, u"Console.exe");

    // Neither the other device's process nor this test's own process can be opened.
    for (const DWORD id : {foreign, static_cast<DWORD>(::getpid())}) {
        EXPECT_EQ(processes.OpenProcess(0, platform::FALSE, id), platform::NULL_HANDLE);
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    }
    // TearDown stops just the fixture's own device, so the second device's program has to be
    // stopped here, while that device still exists.
    StopDeviceProcesses(otherProcesses);
    EXPECT_TRUE(DeviceProcesses(otherProcesses).empty());
}

TEST_F(HostProcessesTest, EntryOfAPidTheHostGaveToAnotherProcessIsDropped) {
    // An entry whose pid now belongs to another process (this test's own), started at another
    // time than the entry says.
    const auto entry = device.device.StateDir() / "proc" / std::to_string(::getpid());
    std::filesystem::create_directories(entry.parent_path());
    // The first line of an entry is the process's start time, the second its program name. A start
    // time of 1 doesn't match this test's process.
    std::ofstream(entry) << "1\nConsole.exe";

    // Listing is what removes the stale entry, so this call has to come before the check that the
    // file is gone.
    EXPECT_TRUE(DeviceProcesses(processes).empty());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(processes.OpenProcess(0, platform::FALSE, static_cast<DWORD>(::getpid())),
              platform::NULL_HANDLE);
}

// The start time matches here, so the comparison that drops the stale entry in the test above
// can't be what refuses this one.
TEST_F(HostProcessesTest, MadeUpEntryForAProcessTheDeviceDidNotStartIsNotOpened) {
    // An entry with the right start time for a process that no program of this device started
    // (this test's own), as a program that can write the device folder could make one up.
    const auto status = host::ReadHostProcessStatus(::getpid());
    ASSERT_TRUE(status);
    const auto entry = device.device.StateDir() / "proc" / std::to_string(::getpid());
    std::filesystem::create_directories(entry.parent_path());
    std::ofstream(entry) << status->startTime << "\nConsole.exe";

    const HANDLE opened = processes.OpenProcess(0, platform::FALSE, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(opened, platform::NULL_HANDLE);
    // The check above is an EXPECT, so a wrongly opened handle is still closed and the entry below
    // still removed.
    if (opened != platform::NULL_HANDLE) processes.CloseHandle(opened);
    // Has to go before TearDown, which stops the device's processes and could otherwise come upon
    // this test's own process id.
    std::filesystem::remove(entry);
}

struct TerminateCase {
    const char* name;
    /// Whether the process is opened by its id after its starter's handles are closed, as
    /// TerminateProcessesByName does, rather than through CreateProcessW's handle.
    bool openedById;
};

class TerminateTest : public HostProcessesTest,
                      public ::testing::WithParamInterface<TerminateCase> {};

// Either way of getting the handle must give the same result: the exit code is the one passed in,
// 42, and a second attempt on the ended process fails and can't change it to 0.
TEST_P(TerminateTest, StopsTheProcessWithTheGivenExitCode) {
    WriteProgram(device, "Nand Flash/Console.exe", NEVER_ENDS);
    platform::PROCESS_INFORMATION info{};
    HANDLE process = platform::NULL_HANDLE;
    if (GetParam().openedById) {
        process = processes.OpenProcess(0, platform::FALSE,
                                        StartDetached(processes, u"\\Nand Flash\\Console.exe"));
    } else {
        ASSERT_TRUE(processes.CreateProcessW(u"\\Nand Flash\\Console.exe", nullptr, 0, &info));
        process = info.hProcess;
    }
    ASSERT_NE(process, platform::NULL_HANDLE);

    EXPECT_TRUE(processes.TerminateProcess(process, 42));
    // Waits for the end before asking for the exit code, which would be STILL_ACTIVE while the
    // process runs.
    EXPECT_EQ(processes.WaitForSingleObject(process, platform::INFINITE), platform::WAIT_OBJECT_0);
    DWORD exitCode = 0;
    EXPECT_TRUE(processes.GetExitCodeProcess(process, &exitCode));
    EXPECT_EQ(exitCode, 42u);
    EXPECT_FALSE(processes.TerminateProcess(process, 0));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
    // The process is gone from the listing although its handle is still open.
    EXPECT_TRUE(DeviceProcesses(processes).empty());

    processes.CloseHandle(process);
    // Stays null when the process was opened by its id, because info is filled in only by
    // CreateProcessW.
    if (info.hThread != platform::NULL_HANDLE) processes.CloseHandle(info.hThread);
}

INSTANTIATE_TEST_SUITE_P(HostProcesses, TerminateTest,
                         ::testing::Values(TerminateCase{"OwnHandle", false},
                                           TerminateCase{"OpenedById", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostProcessesTest, TimeLimitFollowsTheDeviceTimeScale) {
    // 140 s of device time pass in 14 ms of host time.
    SetTimeScale(device, 0.0001);
    WriteProgram(device, "windows/wceload.exe", NEVER_ENDS);
    platform::PROCESS_INFORMATION info{};
    ASSERT_TRUE(processes.CreateProcessW(u"\\windows\\wceload.exe", nullptr, 0, &info));

    // The program sleeps for 600 s of host time, so only the scaled limit can end this wait.
    // Running out of time doesn't stop the process: its exit code is still STILL_ACTIVE, and
    // TearDown ends it.
    EXPECT_EQ(processes.WaitForSingleObject(info.hProcess, 140000), platform::WAIT_TIMEOUT);
    DWORD exitCode = 0;
    EXPECT_TRUE(processes.GetExitCodeProcess(info.hProcess, &exitCode));
    EXPECT_EQ(exitCode, platform::STILL_ACTIVE);
    processes.CloseHandle(info.hThread);
    processes.CloseHandle(info.hProcess);
}

// The request may arrive before the waiter has begun to wait or while it is waiting, as nothing
// orders the two threads; the wait has to end in both cases.
TEST_F(HostProcessesTest, StopRequestEndsAnEndlessWait) {
    WriteProgram(device, "Nand Flash/Console.exe", NEVER_ENDS);
    platform::PROCESS_INFORMATION info{};
    ASSERT_TRUE(processes.CreateProcessW(u"\\Nand Flash\\Console.exe", nullptr, 0, &info));

    platform::InterruptFlag flag;
    bool interrupted = false;
    std::thread waiter([&] {
        // The flag belongs to the calling thread, so it is set inside the waiter and not by the
        // test's main thread.
        platform::SetCurrentInterruptFlag(&flag);
        try {
            processes.WaitForSingleObject(info.hProcess, platform::INFINITE);
        } catch (const platform::ThreadInterrupted&) {
            interrupted = true;
        }
    });
    flag.Request();
    waiter.join();

    // A plain bool is enough because it is read only after the join.
    EXPECT_TRUE(interrupted);
    DWORD exitCode = 0;
    EXPECT_TRUE(processes.GetExitCodeProcess(info.hProcess, &exitCode));
    // The interruption ends the wait, not the process waited for.
    EXPECT_EQ(exitCode, platform::STILL_ACTIVE);
    processes.CloseHandle(info.hThread);
    processes.CloseHandle(info.hProcess);
}

TEST_F(HostProcessesTest, ChildEndedBeforeItsHandlesCloseIsReapedOnClose) {
    WriteProgram(device, "Nand Flash/Quick.exe", "exit 0");
    platform::PROCESS_INFORMATION info{};
    ASSERT_TRUE(processes.CreateProcessW(u"\\Nand Flash\\Quick.exe", nullptr, 0, &info));
    const int pid = static_cast<int>(info.dwProcessId);
    // Waits for the state in between: the child has ended but still has a status, as it hasn't
    // been reaped. Were it reaped while its handles are open, there would be no status and this
    // would fail.
    ASSERT_TRUE(Eventually([pid] {
        const auto status = host::ReadHostProcessStatus(pid);
        return status && !status->running;
    }));

    processes.CloseHandle(info.hThread);
    processes.CloseHandle(info.hProcess);
    // Checked at once, without Eventually: closing the last handle has to reap the child before it
    // returns.
    EXPECT_FALSE(host::ReadHostProcessStatus(pid).has_value()) << "left as a zombie";
    EXPECT_EQ(RegistryEntries(), 0u);
}

TEST_F(HostProcessesTest, ChildStillRunningWhenItsHandlesCloseIsReapedWhenItEnds) {
    WriteProgram(device, "Nand Flash/Console.exe", NEVER_ENDS);
    // The starter's handles are already closed when this returns, so no later close can do the
    // reaping as in the test above.
    const DWORD id = StartDetached(processes, u"\\Nand Flash\\Console.exe");
    const int pid = static_cast<int>(id);
    EXPECT_TRUE(host::ReadHostProcessStatus(pid).has_value());

    StopDeviceProcesses(processes);
    // Reaping and the removal of the entry may come some time after the stop, so both are polled
    // for instead of being checked once.
    EXPECT_TRUE(Eventually([pid] { return !host::ReadHostProcessStatus(pid).has_value(); }))
        << "left as a zombie";
    EXPECT_TRUE(Eventually([this] { return RegistryEntries() == 0; }));
}

}  // namespace
}  // namespace upman::test
