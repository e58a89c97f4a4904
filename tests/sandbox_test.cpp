// Confined device programs: a program on a drive reaches the device folder and reads the drive,
// and reaches nothing else of the host: no other folder, not the user's home, not the network.
#include "host/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/device_root.h"
#include "host/process_registry.h"
#include "support/device_programs.h"
#include "support/eventually.h"
#include "support/temp_device.h"
#include "support/test_platform.h"

namespace upman::test {
namespace {

namespace fs = std::filesystem;
using platform::DWORD;

/// Sets an environment variable for the life of the object and then puts back what was there.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

/// A TCP listener on the host's loopback address, to see whether a program connects.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no listener on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] int Port() const { return port_; }
    /// Whether a connection came in (the kernel completes it without an accept).
    [[nodiscard]] bool Connected() const {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return false;
        ::close(connection);
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

/// What an attempt leaves on the host when it succeeds.
enum class Trace { NONE, DEVICE_FILE, DRIVE_FILE, OUTSIDE_FILE, CONNECTION };

struct ReachCase {
    const char* name;
    /// A shell command that succeeds when the program reaches what the case is about. {DEVICE},
    /// {DRIVE}, {OUTSIDE}, {HOME_FILE} and {PORT} stand for the device folder, the drive's
    /// folder, a folder outside both, a file in the user's home and a listening port.
    std::string attempt;
    bool reachesConfined;
    Trace trace = Trace::NONE;
    /// Whether an unconfined program reaches it: all but the drive at "<root>/hdd", which only
    /// a sandbox shows there.
    bool reachesUnconfined = true;
};

std::string Substituted(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, key.size(), value);
    }
    return text;
}

/// A device with a drive inserted as `upman-device insert` does it (a link to a folder
/// outside the device), a folder outside both, a file in the user's home and a listener.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = host::SandboxUnavailable()) {
            GTEST_SKIP() << "this host cannot confine programs: " << *why;
        }
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr) << "the test needs HOME";
        homeFile = fs::path(home) / (".upman-sandbox-test-" + std::to_string(::getpid()));
        std::ofstream(homeFile) << "home-secret\n";
        std::ofstream(drive.Path() / "data.txt") << "drive-data\n";
        host::RecordInsertedDrive(device.Root(), drive.Path());
    }
    void TearDown() override {
        StopDeviceProcesses(processes);
        std::error_code error;
        if (!homeFile.empty()) fs::remove(homeFile, error);
    }

    /// Runs a program on the inserted drive that tries attempt and tells in the device folder
    /// whether it succeeded: "reached" or "refused".
    std::string Outcome(const std::string& attempt) {
        std::string command = attempt;
        command = Substituted(command, "{DEVICE}", device.Root().string());
        command = Substituted(command, "{DRIVE}", drive.Path().string());
        command = Substituted(command, "{OUTSIDE}", outside.Path().string());
        command = Substituted(command, "{HOME_FILE}", homeFile.string());
        command = Substituted(command, "{PORT}", std::to_string(listener.Port()));
        command = Substituted(command, "{TEST_PID}", std::to_string(::getpid()));
        const fs::path program = host::InsertedDriveOf(device.Root()).value() / "probe.exe";
        std::ofstream(program) << "#!/bin/bash\n"
                               << "if { " << command << "; } 2>/dev/null; then echo reached; "
                               << "else echo refused; fi > \"$UPMAN_DEVICE_ROOT/Nand/outcome\"\n";
        fs::permissions(program, fs::perms(0755));

        platform::PROCESS_INFORMATION info{};
        if (!processes.CreateProcessW(u"\\hdd\\probe.exe", nullptr, 0, &info)) {
            return "not started (error " + std::to_string(platform::GetLastError()) + ")";
        }
        processes.WaitForSingleObject(info.hProcess, platform::INFINITE);
        processes.CloseHandle(info.hThread);
        processes.CloseHandle(info.hProcess);
        return device.HostExists("Nand/outcome") ? device.ReadHostFile("Nand/outcome") : "";
    }

    [[nodiscard]] bool Left(Trace trace) const {
        switch (trace) {
            case Trace::NONE:
                return false;
            case Trace::DEVICE_FILE:
                return device.HostExists("Nand/made.txt");
            case Trace::DRIVE_FILE:
                return fs::exists(drive.Path() / "written.txt");
            case Trace::OUTSIDE_FILE:
                return fs::exists(outside.Path() / "escaped.txt");
            case Trace::CONNECTION:
                return listener.Connected();
        }
        return false;
    }

    TestPlatform device;
    platform::Processes& processes = device.Get().processes;
    TempFolder drive;
    TempFolder outside;
    fs::path homeFile;
    Listener listener;
};

class ReachTest : public SandboxTest, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(ReachTest, ConfinedProgramReachesOnlyItsDeviceAndTheDrive) {
    const ReachCase& reach = GetParam();
    EXPECT_EQ(Outcome(reach.attempt), reach.reachesConfined ? "reached\n" : "refused\n");
    if (reach.trace != Trace::NONE) {
        EXPECT_EQ(Left(reach.trace), reach.reachesConfined);
    }
}

// The same attempts run unconfined, as the user can ask for: each succeeds there, so a refusal
// above is the sandbox's doing and not a broken attempt.
TEST_P(ReachTest, UnconfinedProgramReachesWhatItTries) {
    const ReachCase& reach = GetParam();
    const ScopedVariable unconfined(host::UNCONFINED_VARIABLE, "1");
    EXPECT_EQ(Outcome(reach.attempt), reach.reachesUnconfined ? "reached\n" : "refused\n");
    if (reach.trace != Trace::NONE) {
        EXPECT_EQ(Left(reach.trace), reach.reachesUnconfined);
    }
}

const ReachCase REACH_CASES[] = {
    {.name = "WritesInTheDeviceFolder",
     .attempt = "echo made > '{DEVICE}/Nand/made.txt'",
     .reachesConfined = true,
     .trace = Trace::DEVICE_FILE},
    {.name = "ReadsTheDrive",
     .attempt = "grep -q drive-data '{DRIVE}/data.txt'",
     .reachesConfined = true},
    {.name = "ReadsTheDriveWhereTheDeviceHasIt",
     .attempt = "grep -q drive-data '{DEVICE}/hdd/data.txt'",
     .reachesConfined = true,
     .reachesUnconfined = false},
    {.name = "WritesOnTheDrive",
     .attempt = "echo x > '{DRIVE}/written.txt'",
     .reachesConfined = false,
     .trace = Trace::DRIVE_FILE},
    {.name = "WritesOutsideTheDevice",
     .attempt = "echo x > '{OUTSIDE}/escaped.txt'",
     .reachesConfined = false,
     .trace = Trace::OUTSIDE_FILE},
    {.name = "ReadsTheUsersHome",
     .attempt = "grep -q home-secret '{HOME_FILE}'",
     .reachesConfined = false},
    // The host's /proc is there; another process's root must not lead back into the host.
    {.name = "ReadsTheHomeThroughItsParentsRoot",
     .attempt = "grep -q home-secret \"/proc/$PPID/root{HOME_FILE}\"",
     .reachesConfined = false},
    {.name = "ConnectsToTheHostsLoopback",
     .attempt = "exec 3<>/dev/tcp/127.0.0.1/{PORT}",
     .reachesConfined = false,
     .trace = Trace::CONNECTION},
    // The state folder is read-only but for what programs must write.
    {.name = "WritesTheDebugLog",
     .attempt = "echo x >> '{DEVICE}/.device/debug.log'",
     .reachesConfined = false},
    {.name = "PlantsALinkInTheStateFolder",
     .attempt = "ln -s / '{DEVICE}/.device/frames'",
     .reachesConfined = false},
    {.name = "WritesThePowerCutJournal",
     .attempt = "echo x >> '{DEVICE}/.device/unflushed'",
     .reachesConfined = true},
    {.name = "PublishesAWindow",
     .attempt = "mkdir -p '{DEVICE}/.device/windows' && echo x > '{DEVICE}/.device/windows/1-0-x'",
     .reachesConfined = true},
    {.name = "ReplacesTheDriveFolder",
     .attempt = "{ rm -rf '{DEVICE}/hdd'; ln -s / '{DEVICE}/hdd'; }",
     .reachesConfined = false},
    // Only the program's own processes are in sight.
    {.name = "SignalsAHostProcess", .attempt = "kill -0 {TEST_PID}", .reachesConfined = false},
};

INSTANTIATE_TEST_SUITE_P(Sandbox, ReachTest, ::testing::ValuesIn(REACH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SandboxTest, DriveInsideTheDeviceFolderStaysReadOnly) {
    // A drive whose folder lies in the device folder: the writable device folder must not
    // cover the drive's read-only binding.
    const fs::path inside = device.HostPath("Nand/usb");
    fs::create_directories(inside);
    std::ofstream(inside / "data.txt") << "drive-data\n";
    host::RecordInsertedDrive(device.Root(), inside);

    EXPECT_EQ(Outcome("echo x > '{DEVICE}/hdd/written.txt'"), "refused\n");
    EXPECT_FALSE(fs::exists(inside / "written.txt"));
    EXPECT_EQ(Outcome("grep -q drive-data '{DEVICE}/hdd/data.txt'"), "reached\n");
}

/// Host processes whose command line names path: a program of the test's device or drive,
/// or a sandbox process around one.
std::vector<int> ProcessesNaming(const fs::path& path) {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read with plain system calls: the process may end while it is read.
        std::string line;
        const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        const auto status = host::ReadHostProcessStatus(std::stoi(name));
        if (line.find(path.string()) != std::string::npos && status && status->running) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

struct StopCase {
    const char* name;
    /// Whether the program has started its helper before it is stopped; else it is stopped
    /// at once, while its sandbox may still be making itself.
    bool running;
    int rounds;
};

class StopTest : public SandboxTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StoppingAConfinedProgramLeavesNoProcessBehind) {
    // The program starts a helper of its own and waits for it.
    std::ofstream(drive.Path() / "helper.exe") << "#!/bin/sh\nsleep 600\nexit 0\n";
    std::ofstream(drive.Path() / "stays.exe")
        << "#!/bin/sh\n\"$UPMAN_DEVICE_ROOT/hdd/helper.exe\" &\n"
        << "echo $! > \"$UPMAN_DEVICE_ROOT/Nand/helper\"\nwait\n";
    fs::permissions(drive.Path() / "helper.exe", fs::perms(0755));
    fs::permissions(drive.Path() / "stays.exe", fs::perms(0755));

    for (int round = 0; round < GetParam().rounds; ++round) {
        fs::remove(device.HostPath("Nand/helper"));
        platform::PROCESS_INFORMATION info{};
        ASSERT_TRUE(processes.CreateProcessW(u"\\hdd\\stays.exe", nullptr, 0, &info));
        if (GetParam().running) {
            // Whole once its line has ended.
            ASSERT_TRUE(Eventually([&] {
                return device.HostExists("Nand/helper") &&
                       device.ReadHostFile("Nand/helper").ends_with("\n");
            }));
            // The pid it wrote is one of its own process namespace; the host finds the helper
            // by its command line.
            ASSERT_TRUE(Eventually([&] {
                return !ProcessesNaming(device.Root() / "hdd" / "helper.exe").empty();
            })) << "the helper runs";
        }
        EXPECT_TRUE(processes.TerminateProcess(info.hProcess, 9));
        EXPECT_EQ(processes.WaitForSingleObject(info.hProcess, platform::INFINITE),
                  platform::WAIT_OBJECT_0);
        DWORD exitCode = 0;
        EXPECT_TRUE(processes.GetExitCodeProcess(info.hProcess, &exitCode));
        EXPECT_EQ(exitCode, 9u);
        processes.CloseHandle(info.hThread);
        processes.CloseHandle(info.hProcess);
    }
    // Every process of the test's device names the device folder: the sandbox process, the
    // program and its helper.
    std::vector<int> left;
    EXPECT_TRUE(Eventually(
        [&] {
            left = ProcessesNaming(device.Root());
            return left.empty();
        },
        std::chrono::seconds(5)))
        << "a confined program outlived its stopped process, pid " << left.front();
    for (const int pid : left) ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, StopTest,
                         ::testing::Values(StopCase{"OnceItRuns", true, 1},
                                           StopCase{"RightAfterItStarts", false, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SandboxTest, WithoutASandboxNothingStartsUnlessTheUserAllowsIt) {
    WriteProgram(device, "Nand Flash/Runs.exe", "echo ran > \"$UPMAN_DEVICE_ROOT/Nand/ran\"");
    const TempFolder noPrograms;
    const ScopedVariable path("PATH", noPrograms.Path().string());
    platform::PROCESS_INFORMATION info{};

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(processes.CreateProcessW(u"\\Nand Flash\\Runs.exe", nullptr, 0, &info));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Runs.exe"), std::string::npos) << said;
    EXPECT_NE(said.find("bubblewrap"), std::string::npos) << said;
    EXPECT_NE(said.find("UPMAN_UNCONFINED=1"), std::string::npos) << said;
    EXPECT_TRUE(DeviceProcesses(processes).empty());

    const ScopedVariable unconfined(host::UNCONFINED_VARIABLE, "1");
    ASSERT_TRUE(processes.CreateProcessW(u"\\Nand Flash\\Runs.exe", nullptr, 0, &info));
    EXPECT_EQ(processes.WaitForSingleObject(info.hProcess, platform::INFINITE),
              platform::WAIT_OBJECT_0);
    processes.CloseHandle(info.hThread);
    processes.CloseHandle(info.hProcess);
    EXPECT_EQ(device.ReadHostFile("Nand/ran"), "ran\n");
}

/// A stand-in for the sandbox program in a folder of its own, which ends at once with the
/// given code, as bwrap does on a host without user namespaces (1) or on one with them (0).
fs::path FakeSandboxProgram(const TempFolder& folder, int exitCode) {
    const fs::path program = folder.Path() / "bwrap";
    std::ofstream(program) << "#!/bin/sh\necho 'no user namespaces' >&2\nexit " << exitCode << "\n";
    fs::permissions(program, fs::perms(0755));
    return program;
}

struct TrustCase {
    const char* name;
    /// What the parent names as checked: "{FAKE}" for the stand-in itself, nothing for no word.
    std::optional<std::string> checked;
    bool available;
};

class SandboxTrustTest : public ::testing::TestWithParam<TrustCase> {};

// The stand-in cannot make a sandbox, so only the parent's word for that very program lets the
// process take it as working; the answers are kept per program, so each case has its own.
TEST_P(SandboxTrustTest, ParentsWordCountsOnlyForTheSameProgram) {
    const TempFolder folder;
    const fs::path fake = FakeSandboxProgram(folder, 1);
    const ScopedVariable path("PATH", folder.Path().string());
    std::optional<ScopedVariable> checked;
    if (GetParam().checked) {
        checked.emplace(host::SANDBOX_CHECKED_VARIABLE,
                        Substituted(*GetParam().checked, "{FAKE}", fake.string()));
    } else {
        ::unsetenv(host::SANDBOX_CHECKED_VARIABLE);
    }
    const auto why = host::SandboxUnavailable();
    EXPECT_EQ(!why.has_value(), GetParam().available) << why.value_or("available");
    if (why) {
        EXPECT_NE(why->find("no user namespaces"), std::string::npos) << *why;
    }
}

const TrustCase TRUST_CASES[] = {
    {.name = "NoWord", .checked = std::nullopt, .available = false},
    {.name = "WordForThisProgram", .checked = "{FAKE}", .available = true},
    {.name = "WordForAnotherProgram", .checked = "/usr/bin/bwrap", .available = false},
    {.name = "EmptyWord", .checked = "", .available = false},
};

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxTrustTest, ::testing::ValuesIn(TRUST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct VerdictCase {
    const char* name;
    int sandboxExitCode;
    /// Whether the children are told that the stand-in works.
    bool passedOn;
};

class SandboxVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

// A word left by an earlier parent must not outlive a failed probe here.
TEST_P(SandboxVerdictTest, PassesOnOnlyAProgramThatWorks) {
    const TempFolder folder;
    const fs::path fake = FakeSandboxProgram(folder, GetParam().sandboxExitCode);
    const ScopedVariable path("PATH", folder.Path().string());
    const ScopedVariable stale(host::SANDBOX_CHECKED_VARIABLE, "/elsewhere/bwrap");
    host::PassOnSandboxVerdict();
    const char* told = std::getenv(host::SANDBOX_CHECKED_VARIABLE);
    if (GetParam().passedOn) {
        ASSERT_NE(told, nullptr);
        EXPECT_EQ(fs::path(told), fake);
    } else {
        EXPECT_EQ(told, nullptr) << told;
    }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxVerdictTest,
                         ::testing::Values(VerdictCase{"Works", 0, true},
                                           VerdictCase{"CannotMakeASandbox", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman::test
