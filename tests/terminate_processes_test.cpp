// Stopping a running program by its executable name, with real processes in a test device.
#include "actions/terminate_processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/update_service.h"
#include "support/device_programs.h"
#include "support/test_platform.h"

namespace upman::test {
namespace {

using platform::DWORD;

constexpr std::u16string_view KILLING_LINE =
    u"[UPDATE MANAGER] Found running UI application, killing...\r\n";

/// A device whose programs the test starts itself and keeps handles to, so that it can tell
/// which of them were stopped.
class TerminateByNameTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const auto& info : started_) {
            processes.CloseHandle(info.hThread);
            processes.CloseHandle(info.hProcess);
        }
        StopDeviceProcesses(processes);
        StopDeviceProcesses(otherDevice.Get().processes);
    }

    /// Starts a program that runs until it is stopped; relative is its host path in the root.
    std::size_t Start(std::string_view relative) {
        WriteProgram(device, relative, "exec sleep 600");
        std::string devicePath = "\\" + std::string(relative);
        std::replace(devicePath.begin(), devicePath.end(), '/', '\\');
        platform::PROCESS_INFORMATION info{};
        EXPECT_TRUE(processes.CreateProcessW(platform::FromUtf8(devicePath), nullptr, 0, &info));
        started_.push_back(info);
        return started_.size() - 1;
    }

    /// Whether the program was stopped by TerminateProcess (it ends with the code 0 given
    /// there; left alone it would run for minutes).
    bool WasStopped(std::size_t index) {
        const auto process = started_[index].hProcess;
        if (processes.WaitForSingleObject(process, 10000) != platform::WAIT_OBJECT_0) return false;
        DWORD exitCode = platform::STILL_ACTIVE;
        processes.GetExitCodeProcess(process, &exitCode);
        return exitCode == 0;
    }

    bool IsRunning(std::size_t index) {
        DWORD exitCode = 0;
        processes.GetExitCodeProcess(started_[index].hProcess, &exitCode);
        return exitCode == platform::STILL_ACTIVE;
    }

    TestPlatform device;
    platform::Processes& processes = device.Get().processes;
    UpdateService service{device.Get()};
    /// A second device running a program of the same name: a process of the host that is not
    /// this device's, which must never be stopped.
    TestPlatform otherDevice;

  private:
    std::vector<platform::PROCESS_INFORMATION> started_;
};

struct NameCase {
    const char* name;
    std::u16string_view path;
    /// Host path, relative to the root, of the one running program.
    std::string_view running;
    bool stopped;
};

class NameMatchTest : public TerminateByNameTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameMatchTest, StopsTheProgramWhoseNameFollowsTheLastBackslash) {
    WriteProgram(otherDevice, "Nand Flash/Console.exe", "exec sleep 600");
    const DWORD foreign = StartDetached(otherDevice.Get().processes, u"\\Nand Flash\\Console.exe");
    const std::size_t program = Start(GetParam().running);

    EXPECT_TRUE(TerminateProcessesByName(service, GetParam().path));

    if (GetParam().stopped) {
        EXPECT_TRUE(WasStopped(program));
        EXPECT_EQ(device.debug.Lines(), std::vector<std::u16string>{std::u16string(KILLING_LINE)});
    } else {
        EXPECT_TRUE(IsRunning(program));
        EXPECT_TRUE(device.debug.Lines().empty());
    }
    const auto otherRunning = DeviceProcesses(otherDevice.Get().processes);
    ASSERT_EQ(otherRunning.size(), 1u);
    EXPECT_EQ(otherRunning[0].id, foreign);
}

INSTANTIATE_TEST_SUITE_P(
    TerminateProcessesByName, NameMatchTest,
    ::testing::Values(
        NameCase{"FullPath", u"\\Nand Flash\\Console.exe", "Nand Flash/Console.exe", true},
        NameCase{"CaseIgnored", u"\\Nand Flash\\Console.exe", "Nand Flash/CONSOLE.EXE", true},
        NameCase{"OtherFolderSameName", u"\\Nand Flash\\Console.exe", "Nand/Console.exe", true},
        NameCase{"BareName", u"console.exe", "Nand Flash/Console.exe", true},
        NameCase{"OtherName", u"\\Nand Flash\\Other.exe", "Nand Flash/Console.exe", false},
        NameCase{"FolderOnly", u"\\Nand Flash\\Console.exe\\", "Nand Flash/Console.exe", false},
        NameCase{"TrailingBackslashKept", u"\\Nand Flash\\", "Nand/Nand Flash", false},
        NameCase{"Empty", u"", "Nand Flash/Console.exe", false},
        NameCase{"PrefixOnly", u"\\Nand Flash\\Console", "Nand Flash/Console.exe", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminateByNameTest, StopsOneInstancePerCallOldestFirst) {
    const std::size_t first = Start("Nand Flash/Console.exe");
    const std::size_t second = Start("Nand Flash/Console.exe");

    EXPECT_TRUE(TerminateProcessesByName(service, u"\\Nand Flash\\Console.exe"));
    EXPECT_TRUE(WasStopped(first));
    EXPECT_TRUE(IsRunning(second));

    EXPECT_TRUE(TerminateProcessesByName(service, u"\\Nand Flash\\Console.exe"));
    EXPECT_TRUE(WasStopped(second));

    EXPECT_TRUE(TerminateProcessesByName(service, u"\\Nand Flash\\Console.exe"));
    EXPECT_EQ(device.debug.Lines().size(), 2u);
}

TEST(ExecutableNameTest, IsWhatFollowsTheLastSeparatorNotCountingAFinalOne) {
    const std::pair<std::u16string_view, std::u16string_view> cases[] = {
        {u"\\Nand Flash\\Console.exe", u"Console.exe"},
        {u"Console.exe", u"Console.exe"},
        {u"\\Nand Flash\\", u"Nand Flash\\"},
        {u"\\", u"\\"},
        {u"a\\\\", u"\\"},
        {u"", u""},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(ExecutableName(path), name) << platform::ToUtf8(path);
    }
}

}  // namespace
}  // namespace upman::test
