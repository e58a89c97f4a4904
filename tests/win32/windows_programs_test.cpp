// The device's programs built for Windows, run under Wine on a device root of their own:
// wceload.exe on packages gcab made at build time, console.exe's window and version resources,
// and selftest.exe's report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/file_version.h"
#include "platform/text.h"
#include "platform/types.h"
#include "platform/version.h"
#include "win32/version_info.h"
#include "win32/win32_files.h"
#include "win32/win32_processes.h"
#include "win32/win32_windowing.h"

namespace upman {
namespace test {
// tests/win32/post_close_message.cpp: a window of another process is asked to close as a user
// would close it (WM_CLOSE); the platform has no call for that, the device does not do it.
bool PostCloseMessage(platform::HWND window);
}  // namespace test

namespace {

namespace fs = std::filesystem;
using platform::DWORD;

/// The folder the test programs and the programs under test were built into (ctest runs each
/// program in its own folder).
fs::path BuildFolder() {
    return fs::current_path();
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

/// A fresh device root in the Windows temporary folder, named by UPMAN_DEVICE_ROOT for the
/// programs this test starts; removed at the end.
class DeviceRoot {
  public:
    DeviceRoot() {
        static int next = 0;
        const auto base = fs::temp_directory_path() / "upman-programs-test";
        do path_ = base / std::to_string(next++);
        while (!fs::create_directories(path_));
        const std::wstring setting = L"UPMAN_DEVICE_ROOT=" + path_.wstring();
        _wputenv(setting.c_str());
    }
    ~DeviceRoot() {
        _wputenv(L"UPMAN_DEVICE_ROOT=");
        std::error_code error;
        fs::remove_all(path_, error);
    }
    DeviceRoot(const DeviceRoot&) = delete;
    DeviceRoot& operator=(const DeviceRoot&) = delete;

    [[nodiscard]] const fs::path& Path() const { return path_; }
    [[nodiscard]] std::u16string Text() const { return path_.u16string(); }

    /// Puts a program of the build folder on the device.
    void Place(const char* program, const fs::path& devicePath) const {
        fs::create_directories((path_ / devicePath).parent_path());
        fs::copy_file(BuildFolder() / program, path_ / devicePath);
    }

  private:
    fs::path path_;
};

/// The exit code and what a program wrote on its standard error.
struct Finished {
    int exitCode = -1;
    std::string output;
};

/// Runs program with the argument text after its name, its standard error sent to errorFile
/// (the C runtime's spawn hands a child its standard streams, which a process the platform
/// starts does not get); whileRunning, when given, runs before the wait for its end.
Finished RunCaptured(const fs::path& program, const std::wstring& arguments,
                     const fs::path& errorFile, const std::function<void()>& whileRunning = {}) {
    std::fflush(stderr);
    const int saved = _dup(2);
    const int file = _wopen(errorFile.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                            _S_IREAD | _S_IWRITE);
    _dup2(file, 2);
    _close(file);
    // The runtime joins the arguments with blanks and quotes nothing itself.
    const std::wstring name = L"\"" + program.wstring() + L"\"";
    const wchar_t* argv[] = {name.c_str(), arguments.c_str(), nullptr};
    const intptr_t process = _wspawnv(_P_NOWAIT, program.c_str(), argv);
    std::fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
    if (process == -1) return {-1, "cannot start " + program.string()};
    if (whileRunning) whileRunning();
    int code = -1;
    _cwait(&code, process, 0);
    return {code, ReadFile(errorFile)};
}

/// A device with the installer at "\windows\wceload.exe" and an application folder that
/// already holds files, as the Linux installer test lays it out.
class InstallerTest : public ::testing::Test {
  protected:
    InstallerTest() {
        device.Place("wceload.exe", "windows/wceload.exe");
        WriteFile(device.Path() / "Nand Flash/readme.txt", "old readme");
        WriteFile(device.Path() / "Nand Flash/keep.txt", "kept");
        WriteFile(device.Path() / "Nand Flash/DATA/old.bin", "old data");
        WriteFile(device.Path() / "Nand Flash/console.exe", "old console");
        fs::create_directories(device.Path() / "hdd");
    }

    /// Puts a package made at build time on the drive as "\hdd\App.cab", with one name
    /// replaced by another of the same length, or cut short to three quarters, when asked.
    void PlacePackage(const char* cabinet, std::string_view from = {}, std::string_view to = {},
                      bool truncated = false) {
        std::string bytes = ReadFile(BuildFolder() / "test-cabinets" / cabinet);
        ASSERT_FALSE(bytes.empty()) << cabinet;
        if (!from.empty()) {
            const auto at = bytes.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            bytes.replace(at, from.size(), to);
        }
        if (truncated) bytes.resize(bytes.size() * 3 / 4);
        WriteFile(device.Path() / "hdd/App.cab", bytes);
    }

    Finished Install(const std::wstring& arguments = INSTALL_APP_CAB,
                     const std::function<void()>& whileRunning = {}) {
        return RunCaptured(device.Path() / "windows/wceload.exe", arguments,
                           device.Path() / "stderr.txt", whileRunning);
    }

    [[nodiscard]] std::string Installed(const char* relative) const {
        return ReadFile(device.Path() / "Nand Flash" / relative);
    }

    void ExpectApplicationFolderUntouched() const {
        EXPECT_EQ(Installed("console.exe"), "old console");
        EXPECT_EQ(Installed("readme.txt"), "old readme");
        EXPECT_EQ(Installed("keep.txt"), "kept");
        EXPECT_EQ(Installed("DATA/old.bin"), "old data");
        EXPECT_FALSE(fs::exists(device.Path() / "Nand Flash/App.exe"));
        EXPECT_FALSE(fs::exists(device.Path() / "Nand Flash/DATA/Big.bin"));
        EXPECT_FALSE(fs::exists(device.Path() / "Nand Flash/xa"));
        EXPECT_FALSE(fs::exists(device.Path() / "evil.txt"));
        EXPECT_FALSE(fs::exists(device.Path() / "a/evil.txt"));
    }

    /// The unpacking folders left in the device's state folder.
    [[nodiscard]] std::vector<fs::path> Stages() const {
        std::vector<fs::path> stages;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(device.Path() / ".device", error)) {
            if (entry.path().filename().string().starts_with("wceload.")) {
                stages.push_back(entry.path());
            }
        }
        return stages;
    }

    static inline const std::wstring INSTALL_APP_CAB =
        L"/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\App.cab\"";

    DeviceRoot device;
};

struct PackageCase {
    const char* name;
    const char* cabinet;
    /// A name in the package and the one put in its place; empty leaves the package as made.
    std::string_view from;
    std::string_view to;
    int exitCode;
    /// Part of the line on standard error; empty when the install succeeds.
    std::string_view reason;
    /// Whether the package is cut short, as a copy to the drive that did not end.
    bool truncated = false;
};

class InstallerPackages : public InstallerTest,
                          public ::testing::WithParamInterface<PackageCase> {};

TEST_P(InstallerPackages, InstallWholeOrNothing) {
    const PackageCase& c = GetParam();
    PlacePackage(c.cabinet, c.from, c.to, c.truncated);

    const Finished finished = Install();

    EXPECT_EQ(finished.exitCode, c.exitCode) << finished.output;
    if (c.reason.empty()) {
        EXPECT_EQ(finished.output, "");
        EXPECT_EQ(Installed("console.exe"), "new console");
        EXPECT_EQ(Installed("App.exe"), "new app");
        EXPECT_EQ(Installed("readme.txt"), "new readme");
        EXPECT_EQ(Installed("keep.txt"), "kept");
        // The package's "data" lands in the folder "DATA" the device already has.
        EXPECT_EQ(Installed("DATA/old.bin"), "old data");
        EXPECT_EQ(Installed("DATA/Big.bin"), ReadFile(BuildFolder() / "test-cabinets/Big.bin"));
    } else {
        EXPECT_NE(finished.output.find("wceload: "), std::string::npos) << finished.output;
        EXPECT_NE(finished.output.find(c.reason), std::string::npos) << finished.output;
        ExpectApplicationFolderUntouched();
    }
    EXPECT_EQ(Stages(), std::vector<fs::path>{});
}

// Each bad name sits in the middle of its package, after entries that would install.
INSTANTIATE_TEST_SUITE_P(
    Wceload, InstallerPackages,
    ::testing::ValuesIn(std::vector<PackageCase>{
        {"Stored", "app.cab", {}, {}, 0, {}},
        {"Compressed", "app-z.cab", {}, {}, 0, {}},
        {"EntryInParentFolder", "app-patched.cab", "xx\\evil.txt", "..\\evil.txt", 1,
         "entry '..\\evil.txt' leaves the application folder"},
        {"EntryWithAbsolutePath", "app-patched.cab", "xa\\evil.txt", "\\a\\evil.txt", 1,
         "leaves the application folder"},
        {"EntryUnderAFile", "app-patched.cab", "keep.txx\\inner.txt", "keep.txt\\inner.txt", 1,
         "'\\Nand Flash\\keep.txt' is a file, not a folder"},
        {"NameWithAUnitTheDeviceRefuses", "app-patched.cab", "xb\\evil.txt", "xb\\ev?l.txt", 1,
         "cannot reach '\\Nand Flash\\xb\\ev?l.txt' on the device (error 123)"},
        {"PathLongerThanTheDeviceHolds", "app-long.cab", {}, {}, 1, "the device holds 259"},
        {"DamagedData", "app.cab", "new readme", "new_readme", 1, "damaged cabinet data"},
        {"StoredTruncated", "app.cab", {}, {}, 1, "damaged cabinet data", true},
        {"CompressedTruncated", "app-z.cab", {}, {}, 1, "damaged cabinet data", true},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct CallCase {
    const char* name;
    std::wstring arguments;
    int exitCode;
    std::string_view reason;
};

TEST_F(InstallerTest, RefusesACallItCannotCarryOut) {
    WriteFile(device.Path() / "hdd/NotACab.cab", "plain text, no cabinet");
    const CallCase cases[] = {
        {"MissingPackage", L"/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\None.cab\"", 1,
         "package '\\hdd\\None.cab' not found"},
        {"NotACabinet", L"/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\NotACab.cab\"", 1,
         "cannot read the package: not a cabinet file"},
        {"PackageOutsideTheDevice", L"/noaskdest /delete 0 /noui /nouninstall \"\\..\\x.cab\"", 1,
         "cannot reach"},
        {"Unquoted", L"/noaskdest /delete 0 /noui /nouninstall \\hdd\\App.cab", 2, "double quotes"},
        {"UnknownOption", L"/askdest \"\\hdd\\App.cab\"", 2, "unknown option '/askdest'"},
    };
    for (const CallCase& call : cases) {
        SCOPED_TRACE(call.name);
        const Finished finished = Install(call.arguments);
        EXPECT_EQ(finished.exitCode, call.exitCode) << finished.output;
        EXPECT_NE(finished.output.find(call.reason), std::string::npos) << finished.output;
        ExpectApplicationFolderUntouched();
    }
}

TEST_F(InstallerTest, UnpackingFoldersOfInstallersThatNoLongerRunGoAtTheNextStart) {
    // No process has this id; the name that is no id is none of the installer's.
    WriteFile(device.Path() / ".device/wceload.4000000000/0", "half unpacked");
    WriteFile(device.Path() / ".device/wceload.notapid/0", "not an installer's");
    // An id a running program took over that is no installer: this test's own.
    const std::string takenOver = ".device/wceload." + std::to_string(_getpid());
    WriteFile(device.Path() / takenOver / "0", "half unpacked");
    PlacePackage("app-z.cab");
    EXPECT_EQ(Install().exitCode, 0);
    EXPECT_FALSE(fs::exists(device.Path() / ".device/wceload.4000000000"));
    EXPECT_FALSE(fs::exists(device.Path() / takenOver));
    EXPECT_TRUE(fs::exists(device.Path() / ".device/wceload.notapid/0"));
}

TEST_F(InstallerTest, RunsAsTheServiceStartsIt) {
    PlacePackage("app-z.cab");
    win32::Win32FileSystem files(device.Text());
    win32::Win32Processes processes(files, device.Text());
    platform::PROCESS_INFORMATION started{};
    ASSERT_TRUE(processes.CreateProcessW(
        u"\\windows\\wceload.exe", u"/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\App.cab\"", 0,
        &started));
    EXPECT_EQ(processes.WaitForSingleObject(started.hProcess, 60000), platform::WAIT_OBJECT_0);
    DWORD code = platform::STILL_ACTIVE;
    EXPECT_TRUE(processes.GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, 0U);
    processes.CloseHandle(started.hThread);
    processes.CloseHandle(started.hProcess);
    EXPECT_EQ(Installed("console.exe"), "new console");
}

TEST_F(InstallerTest, ReplacesTheConsoleProgramOnceItHasEnded) {
    // The service stops the running console and starts the installer without waiting for the
    // console's end; Windows refuses to replace the program of a running process meanwhile.
    fs::remove(device.Path() / "Nand Flash/console.exe");
    device.Place("console.exe", "Nand Flash/console.exe");
    PlacePackage("app-z.cab");
    win32::Win32FileSystem files(device.Text());
    win32::Win32Processes processes(files, device.Text());
    platform::PROCESS_INFORMATION console{};
    ASSERT_TRUE(processes.CreateProcessW(u"\\Nand Flash\\console.exe", nullptr, 0, &console));

    const Finished finished = Install(INSTALL_APP_CAB, [&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(processes.TerminateProcess(console.hProcess, 0));
    });

    EXPECT_EQ(finished.exitCode, 0) << finished.output;
    // Compared as a truth: the old console is a program, not a text to print.
    EXPECT_TRUE(Installed("console.exe") == "new console");
    EXPECT_EQ(Installed("App.exe"), "new app");
    processes.WaitForSingleObject(console.hProcess, 20000);
    processes.CloseHandle(console.hThread);
    processes.CloseHandle(console.hProcess);
}

/// Polls until what is looked for holds, for at most 20 s.
template <typename Check>
bool Eventually(Check check) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

enum class ConsoleEnd { TERMINATED, CLOSED };

struct ConsoleCase {
    const char* name;
    ConsoleEnd end;
    DWORD exitCode;
};

class ConsoleProgram : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleProgram, ShowsTheWindowTheServiceLooksForUntilItEnds) {
    DeviceRoot device;
    device.Place("console.exe", "Nand Flash/console.exe");
    win32::Win32FileSystem files(device.Text());
    win32::Win32Processes processes(files, device.Text());
    win32::Win32Windowing windows;
    const auto consoleWindow = [&windows] {
        return windows.FindWindowW(u"VLT_GUI_CONSOLE_CLASS", u"VLT_GUI_CONSOLE");
    };
    ASSERT_EQ(consoleWindow(), nullptr) << "a console window is there before the test";

    platform::PROCESS_INFORMATION started{};
    ASSERT_TRUE(processes.CreateProcessW(u"\\Nand Flash\\console.exe", nullptr, 0, &started));
    EXPECT_TRUE(Eventually([&] { return consoleWindow() != nullptr; }));
    // Found by its title alone too, as the service looks for it.
    EXPECT_NE(windows.FindWindowW(nullptr, u"VLT_GUI_CONSOLE"), nullptr);
    // It keeps running: its message loop waits for messages.
    EXPECT_EQ(processes.WaitForSingleObject(started.hProcess, 200), platform::WAIT_TIMEOUT);

    if (GetParam().end == ConsoleEnd::TERMINATED) {
        EXPECT_TRUE(processes.TerminateProcess(started.hProcess, GetParam().exitCode));
    } else {
        EXPECT_TRUE(test::PostCloseMessage(consoleWindow()));
    }
    EXPECT_EQ(processes.WaitForSingleObject(started.hProcess, 20000), platform::WAIT_OBJECT_0);
    DWORD code = platform::STILL_ACTIVE;
    EXPECT_TRUE(processes.GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, GetParam().exitCode);
    EXPECT_TRUE(Eventually([&] { return consoleWindow() == nullptr; }));
    processes.CloseHandle(started.hThread);
    processes.CloseHandle(started.hProcess);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleProgram,
                         ::testing::ValuesIn(std::vector<ConsoleCase>{
                             {"StoppedAsTheServiceStopsIt", ConsoleEnd::TERMINATED, 9},
                             {"Closed", ConsoleEnd::CLOSED, 0},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConsoleVersionCase {
    const char* name;
    const char* program;
    std::u16string_view text;
    DWORD fileVersionMS;
    std::array<int, 4> numbers;
};

class ConsoleVersions : public ::testing::TestWithParam<ConsoleVersionCase> {};

TEST_P(ConsoleVersions, AreReadThroughTheVersionLibrary) {
    const ConsoleVersionCase& c = GetParam();
    const std::u16string path = (BuildFolder() / c.program).u16string();
    win32::Win32VersionInfo versions;
    DWORD handle = 0;
    const DWORD size = versions.GetFileVersionInfoSizeW(path, &handle);
    ASSERT_GT(size, 0U);
    std::vector<std::byte> block(size);
    ASSERT_TRUE(versions.GetFileVersionInfoW(path, handle, size, block.data()));

    // The text the service reads and parses.
    const auto text = FileVersionText(block);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    std::array<int, 4> numbers{-1, -1, -1, -1};
    EXPECT_EQ(ScanVersionNumbers(*text, {&numbers[0], &numbers[1], &numbers[2], &numbers[3]}), 4);
    EXPECT_EQ(numbers, c.numbers);

    // The fixed part agrees with it.
    const void* value = nullptr;
    platform::UINT length = 0;
    ASSERT_TRUE(platform::QueryVersionValue(block, u"\\", &value, &length));
    ASSERT_EQ(length, sizeof(platform::VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const platform::VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwFileVersionMS, c.fileVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleVersions,
    ::testing::ValuesIn(std::vector<ConsoleVersionCase>{
        {"Installed", "console.exe", u"1,0,0,0", 0x00010000, {1, 0, 0, 0}},
        {"OnTheUpdateDrive", "console-2.0.exe", u"2,0,0,0", 0x00020000, {2, 0, 0, 0}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct SelftestCase {
    const char* name;
    const char16_t* arguments;
    std::string report;
};

class SelftestProgram : public ::testing::TestWithParam<SelftestCase> {};

TEST_P(SelftestProgram, ReportsWhatTheApplicationFolderHolds) {
    DeviceRoot device;
    device.Place("selftest.exe", "hdd/selftest.exe");
    WriteFile(device.Path() / "Nand Flash/console.exe", "console");
    win32::Win32FileSystem files(device.Text());
    win32::Win32Processes processes(files, device.Text());
    platform::PROCESS_INFORMATION started{};
    ASSERT_TRUE(processes.CreateProcessW(u"\\hdd\\selftest.exe", GetParam().arguments,
                                         platform::INHERIT_CALLER_PRIORITY, &started));
    EXPECT_EQ(processes.WaitForSingleObject(started.hProcess, 20000), platform::WAIT_OBJECT_0);
    DWORD code = platform::STILL_ACTIVE;
    EXPECT_TRUE(processes.GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, 0U);
    processes.CloseHandle(started.hThread);
    processes.CloseHandle(started.hProcess);
    EXPECT_EQ(ReadFile(device.Path() / "Nand Flash/selftest.log"), GetParam().report);
    EXPECT_FALSE(fs::exists(device.Path() / "Nand Flash/selftest.log.new"));
}

INSTANTIATE_TEST_SUITE_P(
    Selftest, SelftestProgram,
    ::testing::ValuesIn(std::vector<SelftestCase>{
        {"WithAnArgument", u"after-update",
         "selftest run with: after-update\nok: console.exe\nmissing: readme.txt\n"},
        // The service starts the programs it runs without arguments.
        {"WithoutArguments", nullptr,
         "selftest run with: \nok: console.exe\nmissing: readme.txt\n"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman
