// The Win32 backend's own rules, run under Wine: where device paths land, how threads stop,
// what the debug output writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "service/directory_tree.h"
#include "win32/temp_folder.h"
#include "win32/win32_files.h"
#include "win32/win32_libraries.h"
#include "win32/win32_processes.h"
#include "win32/win32_services.h"

namespace upman {
namespace {

using platform::DWORD;
using test::TempFolder;

// Exercises the Win32 backend classes against real files, threads, libraries and processes instead
// of fakes. Path and process tests build a device in a TempFolder and give its path to
// Win32FileSystem as the root, so a device path such as "\Nand\f" has to land inside that folder.
// Thread tests hand a small state struct to a routine through its void* parameter, and look at the
// struct's final flags once a wait has reported that the thread ended. Failures are told apart by
// the platform's last error, which is often preset so that an old value can't satisfy the check.
struct DevicePathCase {
    const char* name;
    std::u16string devicePath;
    DWORD error;  // ERROR_SUCCESS: the file "\Nand\f" below the root opens.
};

class DevicePaths : public ::testing::TestWithParam<DevicePathCase> {};

TEST_P(DevicePaths, StayBelowTheRoot) {
    TempFolder root;
    std::filesystem::create_directories(root.Path() / "Nand");
    std::ofstream(root.Path() / "Nand" / "f") << "below";
    // Both folders hold a file named f, so a path refused because of the state folder can't be
    // mistaken for one whose file is simply missing.
    std::filesystem::create_directories(root.Path() / ".device");
    std::ofstream(root.Path() / ".device" / "f") << "state";
    win32::Win32FileSystem files(root.Path().u16string());

    // A value none of the cases expects, so the error compared below must have been set by the
    // call itself.
    platform::SetLastError(0xDEAD);
    const DWORD attributes = files.GetFileAttributesW(GetParam().devicePath);
    if (GetParam().error == platform::ERROR_SUCCESS) {
        EXPECT_NE(attributes, platform::INVALID_FILE_ATTRIBUTES);
    } else {
        EXPECT_EQ(attributes, platform::INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(platform::GetLastError(), GetParam().error);
    }
}

// The two long names pin the length limit from both sides. "\Nand\" is 6 units, so 254 more make
// 260 and are refused, while 253 more make 259, which passes the limit and fails only because
// there is no such file. The root's own length doesn't count towards it. "\Nand\..\Nand\f" is
// refused although it would resolve to an existing file below the root.
const DevicePathCase DEVICE_PATH_CASES[] = {
    {"BelowTheRoot", u"\\Nand\\f", platform::ERROR_SUCCESS},
    {"IgnoringCase", u"\\NAND\\F", platform::ERROR_SUCCESS},
    {"UpAndBackIsRefused", u"\\Nand\\..\\Nand\\f", platform::ERROR_ACCESS_DENIED},
    {"AboveTheRootIsRefused", u"\\..\\x", platform::ERROR_ACCESS_DENIED},
    {"StateFolderIsRefused", u"\\.DEVICE\\f", platform::ERROR_ACCESS_DENIED},
    {"StateFolderNameDeeperIsNotRefused", u"\\Nand\\.device", platform::ERROR_FILE_NOT_FOUND},
    {"TooLongIsRefused", u"\\Nand\\" + std::u16string(254, u'x'),
     platform::ERROR_FILENAME_EXCED_RANGE},
    {"LongestThatFitsIsLookedFor", u"\\Nand\\" + std::u16string(253, u'x'),
     platform::ERROR_FILE_NOT_FOUND},
};

// GoogleTest takes these as parts of test names, which may hold only letters, digits and
// underscores and must not repeat, so the name column of the table has to keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, DevicePaths, ::testing::ValuesIn(DEVICE_PATH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Win32FileSystem, WithoutRootUsesWindowsPathsAsTheyAre) {
    TempFolder folder;
    std::ofstream(folder.Path() / "f") << "x";
    win32::Win32FileSystem files;
    // A failed lookup would return INVALID_FILE_ATTRIBUTES, which has every bit set, the directory
    // bit included. The zero therefore shows both that the file was found and that it is no
    // directory.
    EXPECT_EQ(files.GetFileAttributesW((folder.Path() / "f").u16string()) &
                  platform::FILE_ATTRIBUTE_DIRECTORY,
              0U);
}

// The programs a device's service starts after a drive came in (the installer, a test program)
// make their own file system from the environment they inherit, and must find "\hdd" where the
// service finds it; on the device itself nothing of the kind is passed on.
TEST(Win32FileSystem, ProgramsStartedLaterFindTheDriveWhereTheServiceDoes) {
    win32::Win32FileSystem service(u"C:\\device");
    // The drive is set on one object but looked for in another made afterwards, which plays the
    // part of the program started later.
    service.SetDriveRoot(u"U:");
    EXPECT_EQ(win32::Win32FileSystem(u"C:\\device").WindowsPath(u"\\hdd\\update.config"),
              std::wstring(L"U:\\update.config"));
    // An empty root has to withdraw what the first call passed on, so "\hdd" falls back to the
    // folder below the device root.
    service.SetDriveRoot(u"");
    EXPECT_EQ(win32::Win32FileSystem(u"C:\\device").WindowsPath(u"\\hdd\\update.config"),
              std::wstring(L"C:\\device\\hdd\\update.config"));

    // Without a root this is the file system of the device itself: its drive must not reach the
    // object made after it, which still finds "\hdd" below its own root.
    win32::Win32FileSystem device;
    device.SetDriveRoot(u"U:");
    EXPECT_EQ(win32::Win32FileSystem(u"C:\\device").WindowsPath(u"\\hdd\\update.config"),
              std::wstring(L"C:\\device\\hdd\\update.config"));
}

// Shared between the test and its sleeping thread, hence the atomic flags. unwound is set however
// the routine is left, wokeUp only when Sleep returns normally. The clock must be set before the
// thread starts and must outlive it.
struct Stopped {
    std::atomic<bool> unwound{false};
    std::atomic<bool> wokeUp{false};
    win32::Win32Clock* clock = nullptr;
};

// The destructor runs when the routine returns or an exception passes through it, but not when a
// thread is simply killed, so the flag tells unwinding from a hard stop.
struct Unwinds {
    Stopped* state;
    ~Unwinds() { state->unwound = true; }
};

// The guard is built before the sleep so that leaving the sleep by an exception still sets
// unwound. In that case neither wokeUp nor the return is reached.
DWORD SleepForever(void* parameter) {
    auto* state = static_cast<Stopped*>(parameter);
    Unwinds guard{state};
    state->clock->Sleep(platform::INFINITE);
    state->wokeUp = true;
    return 0;
}

// Writes through the parameter without a lock, so a caller may read the value only after a wait
// has reported the thread's end.
DWORD Double(void* parameter) {
    auto* value = static_cast<int*>(parameter);
    *value *= 2;
    return 0;
}

TEST(Win32Threads, RunTheRoutineWithItsParameter) {
    win32::Win32Threads threads;
    int value = 21;
    const platform::HANDLE thread = threads.CreateThread(Double, &value);
    ASSERT_NE(thread, platform::NULL_HANDLE);
    // Ten seconds is a ceiling for a slow machine, not a delay: the wait returns as soon as the
    // thread ends. Only then is value read.
    EXPECT_EQ(threads.WaitForSingleObject(thread, 10000), platform::WAIT_OBJECT_0);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(threads.CloseHandle(thread));
}

TEST(Win32Threads, AStoppedThreadLeavesItsSleepByUnwinding) {
    win32::Win32Clock clock;
    win32::Win32Threads threads;
    Stopped state;
    state.clock = &clock;
    const platform::HANDLE thread = threads.CreateThread(SleepForever, &state);
    ASSERT_NE(thread, platform::NULL_HANDLE);
    // The timeout is the wanted result here: it shows that the thread doesn't end by itself before
    // it is asked to.
    EXPECT_EQ(threads.WaitForSingleObject(thread, 50), platform::WAIT_TIMEOUT);

    // The wait that follows has to finish before the flags are read and before state and clock go
    // out of scope, because the thread uses both through its pointer. unwound without wokeUp is
    // what an exception out of Sleep leaves behind.
    threads.InterruptThread(thread);
    EXPECT_EQ(threads.WaitForSingleObject(thread, 10000), platform::WAIT_OBJECT_0);
    EXPECT_TRUE(state.unwound);
    EXPECT_FALSE(state.wokeUp);
    EXPECT_TRUE(threads.CloseHandle(thread));
}

// returned is set only after the copy has come back normally, so it stays false when an interrupt
// ends the copy by unwinding.
struct TreeCopyJob {
    platform::FileSystem* files;
    std::atomic<bool> returned{false};
};

// Both folders are device paths, resolved against the root of the job's file system.
DWORD CopyTheTree(void* parameter) {
    auto* job = static_cast<TreeCopyJob*>(parameter);
    CopyWholeDirectoryTree(*job->files, u"\\src", u"\\dest", ReadOnlyTargets::Refuse);
    job->returned = true;
    return 0;
}

// The error code makes a folder that can't be opened count as 0 files instead of throwing. While a
// copy is running the result is only a snapshot.
std::size_t FilesIn(const std::filesystem::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        (void)entry;
        ++count;
    }
    return count;
}

// The service's stop (Ctrl-C) interrupts its monitor thread; a long tree copy in that thread
// ends between two files instead of copying on to the last.
TEST(Win32Threads, AStopEndsATreeCopyBetweenFiles) {
    // Enough files that the copy is far from done when the interrupt comes: it is sent once about
    // 10 have arrived, and fewer than 1500 may be there at the end.
    constexpr std::size_t FILES = 3000;
    TempFolder root;
    std::filesystem::create_directories(root.Path() / "src");
    std::filesystem::create_directories(root.Path() / "dest");
    for (std::size_t i = 0; i < FILES; ++i) {
        std::ofstream(root.Path() / "src" / ("file" + std::to_string(i) + ".txt")) << i;
    }
    win32::Win32FileSystem files(root.Path().u16string());
    win32::Win32Threads threads;
    TreeCopyJob job{&files};
    const platform::HANDLE thread = threads.CreateThread(CopyTheTree, &job);
    ASSERT_NE(thread, platform::NULL_HANDLE);
    // Waits for ten files so that the interrupt hits a copy already under way. The one-millisecond
    // wait on the thread paces the loop and also ends it should the thread finish early, so it
    // can't spin for ever.
    while (FilesIn(root.Path() / "dest") < 10 &&
           threads.WaitForSingleObject(thread, 1) == platform::WAIT_TIMEOUT) {
    }
    threads.InterruptThread(thread);
    EXPECT_EQ(threads.WaitForSingleObject(thread, 60000), platform::WAIT_OBJECT_0);
    EXPECT_TRUE(threads.CloseHandle(thread));
    // The flag shows that the copy didn't return normally, and the count that it stopped soon
    // after the request rather than near the last file.
    EXPECT_FALSE(job.returned) << "the copy ran to its end";
    EXPECT_LT(FilesIn(root.Path() / "dest"), FILES / 2);
}

// The unknown handle is one that was valid until it was closed, so this also shows that closing
// really takes a handle out of use.
TEST(Win32Threads, UnknownHandlesFailWithInvalidHandle) {
    win32::Win32Threads threads;
    int value = 1;
    const platform::HANDLE thread = threads.CreateThread(Double, &value);
    ASSERT_EQ(threads.WaitForSingleObject(thread, 10000), platform::WAIT_OBJECT_0);
    ASSERT_TRUE(threads.CloseHandle(thread));

    platform::SetLastError(0);
    EXPECT_EQ(threads.WaitForSingleObject(thread, 0), platform::WAIT_FAILED);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
    // Cleared again so that the error of the failed wait can't pass for that of the failed close.
    platform::SetLastError(0);
    EXPECT_FALSE(threads.CloseHandle(thread));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST(Win32DebugOutput, AppendsEachTextToTheLogByteForByte) {
    TempFolder root;
    std::filesystem::create_directories(root.Path() / ".device");
    const std::u16string log = win32::DebugLogOf(root.Path().u16string());
    // A temporary, gone before the second object is made: the second must therefore append to an
    // existing log and not start it anew.
    win32::Win32DebugOutput(log).NKDbgPrintfW(u"[UPDATE MANAGER] first\r\n");
    win32::Win32DebugOutput second(log);
    // U+00FC and U+00DF each take two bytes in UTF-8, C3 BC and C3 9F, so the expected bytes show
    // the conversion from UTF-16.
    second.NKDbgPrintfW(u"Gr\u00FC\u00DFe 0x0000007B");
    second.NKDbgPrintfW(u"\n");

    // Binary mode, because text mode on Windows would turn "\r\n" into "\n" while reading and hide
    // any change to line ends made while writing.
    std::ifstream in(root.Path() / ".device" / "debug.log", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows: joined, "\x9F" and "e" would be read as one number too large for a char.
    EXPECT_EQ(bytes,
              "[UPDATE MANAGER] first\r\nGr\xC3\xBC\xC3\x9F"
              "e 0x0000007B\n");
}

/// The library the tests load: only MSP430BSL_SetPort, in the program's own folder (the
/// folder the Wine launcher runs it in), which serves as the device root.
class Win32LibrariesTest : public ::testing::Test {
  protected:
    win32::Win32FileSystem files{std::filesystem::current_path().u16string()};
    // Built from files, so it has to be declared after it.
    win32::Win32Libraries libraries{files};
    const std::u16string path = u"\\" UPMAN_SET_PORT_ONLY_LIBRARY;
};

TEST_F(Win32LibrariesTest, LoadsTheLibraryAndFindsItsEntryPoints) {
    const platform::HMODULE module = libraries.LoadLibraryW(path);
    ASSERT_NE(module, platform::NULL_MODULE);
    // A second load of the same path gives the same module instead of a second copy, and counts as
    // a load of its own.
    EXPECT_EQ(libraries.LoadLibraryW(path), module);

    using SetPort = std::int32_t (*)(std::int32_t);
    // Nothing checks the signature behind this cast: SetPort has to match the function the library
    // exports.
    const auto setPort =
        reinterpret_cast<SetPort>(libraries.GetProcAddressW(module, u"MSP430BSL_SetPort"));
    ASSERT_NE(setPort, nullptr);
    EXPECT_EQ(setPort(1), 0);

    // The test library doesn't export this name. The failed lookup must leave the module loaded,
    // for it is still released twice below.
    platform::SetLastError(0);
    EXPECT_EQ(libraries.GetProcAddressW(module, u"MSP430BSL_Update"), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_PROC_NOT_FOUND);
    // One release for each of the two loads above.
    EXPECT_TRUE(libraries.FreeLibrary(module));
    EXPECT_TRUE(libraries.FreeLibrary(module));
}

TEST_F(Win32LibrariesTest, MissingLibraryIsModNotFound) {
    platform::SetLastError(0);
    EXPECT_EQ(libraries.LoadLibraryW(u"\\missing.dll"), platform::NULL_MODULE);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_MOD_NOT_FOUND);
}

/// A device whose "\Nand Flash\child.exe" is the test's child program.
class Win32ProcessesTest : public ::testing::Test {
  protected:
    // The folder name holds a space, so these tests also cover program paths that need quotes in a
    // command line. The child program is taken from the folder the tests are run in.
    Win32ProcessesTest() {
        std::filesystem::create_directories(root.Path() / "Nand Flash");
        std::filesystem::copy_file(std::filesystem::current_path() / UPMAN_CHILD_PROGRAM,
                                   root.Path() / "Nand Flash" / "child.exe");
    }

    /// The ids of the device's processes named child.exe in a new snapshot.
    std::vector<DWORD> ListedChildren() {
        std::vector<DWORD> ids;
        const platform::HANDLE snapshot =
            processes.CreateToolhelp32Snapshot(platform::TH32CS_SNAPPROCESS, 0);
        EXPECT_NE(snapshot, platform::INVALID_HANDLE_VALUE);
        platform::PROCESSENTRY32W entry;
        // Toolhelp expects the caller to fill in the size before the first call and refuses an
        // entry without it.
        entry.dwSize = sizeof entry;
        for (auto more = processes.Process32First(snapshot, &entry); more;
             more = processes.Process32Next(snapshot, &entry)) {
            if (platform::EqualsIgnoreCase(platform::TerminatedView(entry.szExeFile),
                                           u"child.exe")) {
                ids.push_back(entry.th32ProcessID);
            }
        }
        // The loop ends in the same way at the end of the list and at a failure, and only the last
        // error tells them apart. It is read before the snapshot is closed, since that call may
        // change it.
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
        EXPECT_TRUE(processes.CloseToolhelp32Snapshot(snapshot));
        return ids;
    }

    // Declared first because the file system and the processes are built from its path, and so
    // destroyed last, after both of them.
    TempFolder root;
    win32::Win32FileSystem files{root.Path().u16string()};
    // The second argument limits what is listed and opened to programs below the root. An object
    // made without it sees every process of the PC.
    win32::Win32Processes processes{files, root.Path().u16string()};
};

TEST_F(Win32ProcessesTest, AProgramGetsItsArgumentsAndEndsWithItsCode) {
    platform::PROCESS_INFORMATION started;
    // The child ends with the number it is given, so exit code 7 shows that the argument arrived.
    ASSERT_TRUE(processes.CreateProcessW(u"\\Nand Flash\\child.exe", u"7",
                                         platform::INHERIT_CALLER_PRIORITY, &started));
    EXPECT_EQ(processes.WaitForSingleObject(started.hProcess, 20000), platform::WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(processes.GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, 7U);
    EXPECT_TRUE(processes.CloseHandle(started.hThread));
    EXPECT_TRUE(processes.CloseHandle(started.hProcess));
}

TEST_F(Win32ProcessesTest, ARunningProgramIsListedUntilItIsStopped) {
    platform::PROCESS_INFORMATION started;
    ASSERT_TRUE(processes.CreateProcessW(u"\\Nand Flash\\child.exe", u"wait", 0, &started));
    EXPECT_EQ(processes.WaitForSingleObject(started.hProcess, 100), platform::WAIT_TIMEOUT);
    DWORD code = 0;
    // The call succeeds for a running process too, with STILL_ACTIVE as the code, so success alone
    // doesn't say that the program has ended.
    EXPECT_TRUE(processes.GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, platform::STILL_ACTIVE);
    EXPECT_EQ(ListedChildren(), std::vector<DWORD>{started.dwProcessId});

    // A second handle to the same process, found by its id: ending the process through this one
    // must show on the handle CreateProcessW gave.
    const platform::HANDLE opened = processes.OpenProcess(0, platform::FALSE, started.dwProcessId);
    ASSERT_NE(opened, platform::NULL_HANDLE);
    EXPECT_TRUE(processes.TerminateProcess(opened, 3));
    // Termination isn't finished when TerminateProcess returns, so the wait has to come before the
    // exit code and the list are read again.
    EXPECT_EQ(processes.WaitForSingleObject(started.hProcess, 20000), platform::WAIT_OBJECT_0);
    EXPECT_TRUE(processes.GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, 3U);
    // The process must be gone from the list even though two handles to it are still open.
    EXPECT_EQ(ListedChildren(), std::vector<DWORD>{});
    EXPECT_TRUE(processes.CloseHandle(opened));
    EXPECT_TRUE(processes.CloseHandle(started.hThread));
    EXPECT_TRUE(processes.CloseHandle(started.hProcess));
}

TEST_F(Win32ProcessesTest, ProcessesOutsideTheDeviceAreNoneOfItsOwn) {
    // The test program itself lies outside the device root.
    const platform::HANDLE snapshot =
        processes.CreateToolhelp32Snapshot(platform::TH32CS_SNAPPROCESS, 0);
    platform::PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    platform::SetLastError(0);
    // With none of the device's programs running, the very first call already fails with the code
    // that otherwise marks the end of the list.
    EXPECT_FALSE(processes.Process32First(snapshot, &entry));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
    processes.CloseToolhelp32Snapshot(snapshot);

    win32::Win32Processes unrestricted{files};
    platform::PROCESS_INFORMATION started;
    ASSERT_TRUE(processes.CreateProcessW(u"\\Nand Flash\\child.exe", u"wait", 0, &started));
    platform::SetLastError(0);
    // The argument is worked out before OpenProcess is entered, so the error checked below is the
    // one OpenProcess leaves and not that of the snapshot calls inside the lambda.
    const platform::HANDLE outside = processes.OpenProcess(0, platform::FALSE, [&] {
        // Any process of the PC that is not the device's: the parent of the child, this test.
        const platform::HANDLE all =
            unrestricted.CreateToolhelp32Snapshot(platform::TH32CS_SNAPPROCESS, 0);
        platform::PROCESSENTRY32W e;
        e.dwSize = sizeof e;
        DWORD parent = 0;
        for (auto more = unrestricted.Process32First(all, &e); more;
             more = unrestricted.Process32Next(all, &e)) {
            if (e.th32ProcessID == started.dwProcessId) parent = e.th32ParentProcessID;
        }
        unrestricted.CloseToolhelp32Snapshot(all);
        return parent;
    }());
    EXPECT_EQ(outside, platform::NULL_HANDLE);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    // The child was told to wait, so it has to be ended here, or it would outlive the test and
    // keep child.exe in use while the folder is removed.
    EXPECT_TRUE(processes.TerminateProcess(started.hProcess, 1));
    processes.CloseHandle(started.hThread);
    processes.CloseHandle(started.hProcess);
}

TEST_F(Win32ProcessesTest, AMissingProgramIsFileNotFound) {
    platform::PROCESS_INFORMATION started;
    platform::SetLastError(0);
    EXPECT_FALSE(processes.CreateProcessW(u"\\Nand Flash\\missing.exe", nullptr, 0, &started));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace upman

// The short aliases Windows gives long names are looked up through <windows.h>, which defines
// macros with the names of the platform's constants: named here first.
namespace upman {
namespace {
// After the include below, the preprocessor would replace the last part of
// platform::ERROR_ACCESS_DENIED by a number, which no longer compiles. These copies keep names
// that no macro touches.
constexpr DWORD REFUSED_AS_STATE_FOLDER = platform::ERROR_ACCESS_DENIED;
constexpr DWORD NO_ATTRIBUTES = platform::INVALID_FILE_ATTRIBUTES;
}  // namespace
}  // namespace upman

#include "win32/windows_api.h"

namespace upman {
namespace {

/// The short alias Windows gives the last component of an existing path ("DEVICE~1").
std::u16string ShortAlias(const std::filesystem::path& path) {
    std::wstring alias(MAX_PATH, L'\0');
    // On success this is the length without the terminator. With too small a buffer it is the size
    // needed, and on failure 0, so neither leaves a usable alias and the result is empty.
    const DWORD length = ::GetShortPathNameW(path.wstring().c_str(), alias.data(), MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    alias.resize(length);
    // Keeps what follows the last separator. Without one, npos + 1 is 0 and the whole string
    // stays.
    alias = alias.substr(alias.find_last_of(L"\\/") + 1);
    return {alias.begin(), alias.end()};
}

// "\DEVICE~1\f" (or Wine's "_DEV~UJR") opens the state folder as surely as "\.device\f" does.
TEST(Win32FileSystem, ShortAliasesReachWhatTheirLongNamesDo) {
    TempFolder root;
    std::filesystem::create_directories(root.Path() / ".device");
    std::ofstream(root.Path() / ".device" / "f") << "state";
    std::filesystem::create_directories(root.Path() / "Nand Flash folder");
    std::ofstream(root.Path() / "Nand Flash folder" / "f") << "below";
    const std::u16string stateAlias = ShortAlias(root.Path() / ".device");
    const std::u16string folderAlias = ShortAlias(root.Path() / "Nand Flash folder");
    // Windows can be set up not to make short names. The long name then comes back without a
    // tilde, and there is nothing to check.
    if (stateAlias.find(u'~') == std::u16string::npos) GTEST_SKIP() << "no short aliases here";
    ASSERT_NE(folderAlias.find(u'~'), std::u16string::npos);
    win32::Win32FileSystem files(root.Path().u16string());

    platform::SetLastError(0);
    EXPECT_EQ(files.GetFileAttributesW(u"\\" + stateAlias + u"\\f"), NO_ATTRIBUTES)
        << platform::ToUtf8(stateAlias);
    EXPECT_EQ(platform::GetLastError(), REFUSED_AS_STATE_FOLDER);
    // The counter-check: an alias isn't refused for being one, only when it leads into the state
    // folder.
    EXPECT_NE(files.GetFileAttributesW(u"\\" + folderAlias + u"\\f"), NO_ATTRIBUTES)
        << platform::ToUtf8(folderAlias);
}

}  // namespace
}  // namespace upman
