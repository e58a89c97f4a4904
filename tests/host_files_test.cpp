// The simulated device's file system: confinement to the device root and the device's file
// semantics where Linux differs.
#include "host/host_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <tuple>

#include "host/device_root.h"
#include "support/test_platform.h"

namespace upman::host {
namespace {

using namespace platform;
namespace fs = std::filesystem;

// Tests the simulated device's file system over a real temporary folder that serves as the device
// root, with a second temporary folder outside it that must stay out of reach. The fixture fills
// both folders and then builds the file system over the first. Tests make calls with device paths,
// check the result and the last error, and then look at the host's folders directly to see what
// really happened. Derived fixtures add tables for entries changed after a search, folders changed
// by another process, and files that are neither regular files nor folders.
class HostFilesTest : public ::testing::Test {
  protected:
    HostFilesTest() {
        fs::create_directories(root() / "Nand Flash" / "Sub");
        fs::create_directories(root() / ".device");
        fs::create_directories(outside.Path() / "secret");
        Write(root() / "Nand Flash" / "App.exe", "app");
        Write(outside.Path() / "secret" / "key.txt", "key");
        device = std::make_unique<DeviceRoot>(root());
        files = std::make_unique<HostFileSystem>(*device, handles);
    }

    // Goes straight to the host folder, past the file system under test. The temporary stream
    // closes at the end of the statement, so the text is on disk when this returns; an existing
    // file is replaced.
    static void Write(const fs::path& path, std::string_view text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    [[nodiscard]] const fs::path& root() const { return folder.Path(); }

    std::string ReadDevice(std::u16string_view path) {
        const HANDLE file = files->CreateFileW(path, GENERIC_READ, 0, OPEN_EXISTING, 0);
        // Failure comes back as text, such as "<error 3>", so one comparison covers both the
        // contents and the error code.
        if (file == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
        char buffer[256];
        DWORD got = 0;
        // A single read into 256 bytes, so longer files come back cut; the test files are much
        // shorter.
        EXPECT_TRUE(files->ReadFile(file, buffer, sizeof buffer, &got));
        files->CloseHandle(file);
        return std::string(buffer, got);
    }

    test::TempFolder folder;
    test::TempFolder outside;
    HandleTable handles;
    std::unique_ptr<DeviceRoot> device;
    // Built over *device and handles and declared after them, so it is destroyed before the
    // objects it was given.
    std::unique_ptr<HostFileSystem> files;
};

struct EscapeCase {
    const char* name;
    std::u16string path;
    // Expected from both the open of the path and the creation of a folder below it.
    DWORD error;
};

TEST_F(HostFilesTest, PathsThatTryToLeaveTheRootAreRefused) {
    // A link inside the device pointing out of it, as a hostile drive or package could leave.
    fs::create_symlink(outside.Path() / "secret", root() / "Nand Flash" / "link");
    // A link to the file itself, because a check of the folders on the way would not notice a last
    // component that leads out.
    fs::create_symlink(outside.Path() / "secret" / "key.txt", root() / "Nand Flash" / "file-link");
    // Paths that are well formed but lead out of the root, or into the host's own state folder,
    // give ERROR_ACCESS_DENIED; components with a slash or a NUL, and paths without a leading
    // backslash, give ERROR_INVALID_NAME. The NUL row passes its length, 19 characters of path
    // plus the NUL and "x" making 21, since a string built from the pointer alone would end at the
    // NUL.
    const EscapeCase cases[] = {
        {"parent", u"\\..\\secret\\key.txt", ERROR_ACCESS_DENIED},
        {"parent inside", u"\\Nand Flash\\..\\..\\secret\\key.txt", ERROR_ACCESS_DENIED},
        {"parent at end", u"\\Nand Flash\\..", ERROR_ACCESS_DENIED},
        {"slash in component", u"\\Nand Flash/../../secret\\key.txt", ERROR_INVALID_NAME},
        {"absolute host path", u"/etc/passwd", ERROR_INVALID_NAME},
        {"nul in component", std::u16string(u"\\Nand Flash\\App.exe\0x", 21), ERROR_INVALID_NAME},
        {"link to folder outside", u"\\Nand Flash\\link\\key.txt", ERROR_ACCESS_DENIED},
        {"link to file outside", u"\\Nand Flash\\file-link", ERROR_ACCESS_DENIED},
        {"host state", u"\\.device\\settings.ini", ERROR_ACCESS_DENIED},
        {"host state other case", u"\\.DEVICE", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, so that a code left by an earlier call cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(files->CreateFileW(c.path, GENERIC_READ, 0, OPEN_EXISTING, 0),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        SetLastError(0);
        // One level deeper, the refused component is now a parent of the new name, and the same
        // error must come back.
        EXPECT_FALSE(files->CreateDirectoryW(c.path + u"\\x"));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(files->GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_FALSE(files->DeleteFileW(c.path));
        // Both directions matter: as a target the path would let a copy write outside the root, as
        // a source it would bring outside contents in.
        EXPECT_FALSE(files->CopyFileW(u"\\Nand Flash\\App.exe", c.path, FALSE));
        EXPECT_FALSE(files->CopyFileW(c.path, u"\\Nand Flash\\stolen", FALSE));
    }
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\App.exe"), "app");
    // The last copy in the loop aims at this name, so its absence shows that no row's source was
    // read into the device.
    EXPECT_FALSE(fs::exists(root() / "Nand Flash" / "stolen"));
    EXPECT_TRUE(fs::exists(outside.Path() / "secret" / "key.txt"));
}

TEST_F(HostFilesTest, NamesMatchIgnoringCaseAndNewOnesKeepTheirCase) {
    EXPECT_EQ(ReadDevice(u"\\NAND FLASH\\app.EXE"), "app");
    // The parent is found in another case, while the new folder's name is stored as it was given.
    EXPECT_TRUE(files->CreateDirectoryW(u"\\nand flash\\NewFolder"));
    EXPECT_TRUE(fs::is_directory(root() / "Nand Flash" / "NewFolder"));
    SetLastError(0);
    EXPECT_FALSE(files->CreateDirectoryW(u"\\Nand Flash\\newfolder"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // A file that holds the name blocks a new folder just as a folder does, with the same error.
    EXPECT_FALSE(files->CreateDirectoryW(u"\\Nand Flash\\app.exe"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    SetLastError(0);
    EXPECT_FALSE(files->CreateDirectoryW(u"\\Missing\\Folder"));
    // The parent is what is missing here, hence the path error and not ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Root passes Linux's permission checks, so the refusals cannot be left to the kernel; the file
// system has to check the attribute itself.
TEST_F(HostFilesTest, ReadOnlyFilesRefuseChangesEvenForRoot) {
    ASSERT_TRUE(files->SetFileAttributesW(u"\\Nand Flash\\App.exe", FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(files->GetFileAttributesW(u"\\Nand Flash\\App.exe") & FILE_ATTRIBUTE_READONLY, 0U);
    Write(root() / "Nand Flash" / "New.exe", "new");

    SetLastError(0);
    EXPECT_FALSE(files->DeleteFileW(u"\\Nand Flash\\App.exe"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(files->CopyFileW(u"\\Nand Flash\\New.exe", u"\\Nand Flash\\App.exe", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_EQ(files->CreateFileW(u"\\Nand Flash\\App.exe", GENERIC_WRITE, 0, OPEN_EXISTING, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Asks only for read access, but CREATE_ALWAYS would empty the file, so the disposition alone
    // must be enough for a refusal.
    EXPECT_EQ(files->CreateFileW(u"\\Nand Flash\\App.exe", GENERIC_READ, 0, CREATE_ALWAYS, 0),
              INVALID_HANDLE_VALUE);
    // The contents are still the first ones, so no refused call emptied or replaced the file
    // before failing.
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\App.exe"), "app");

    // Clearing the attribute makes it deletable again; a copy keeps the attribute.
    ASSERT_TRUE(files->CopyFileW(u"\\Nand Flash\\App.exe", u"\\Nand Flash\\Copy.exe", TRUE));
    // The copy took the attribute from its source, although its name was new.
    EXPECT_NE(files->GetFileAttributesW(u"\\Nand Flash\\Copy.exe") & FILE_ATTRIBUTE_READONLY, 0U);
    ASSERT_TRUE(files->SetFileAttributesW(u"\\Nand Flash\\App.exe", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(files->DeleteFileW(u"\\Nand Flash\\App.exe"));
}

TEST_F(HostFilesTest, CopyFileHonoursFailIfExists) {
    Write(root() / "Nand Flash" / "New.exe", "new");
    SetLastError(0);
    // With TRUE as the last argument an existing target is an error, and App.exe must keep "app";
    // the same call with FALSE below replaces it.
    EXPECT_FALSE(files->CopyFileW(u"\\Nand Flash\\New.exe", u"\\Nand Flash\\App.exe", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\App.exe"), "app");
    EXPECT_TRUE(files->CopyFileW(u"\\Nand Flash\\New.exe", u"\\Nand Flash\\App.exe", FALSE));
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\App.exe"), "new");
    SetLastError(0);
    EXPECT_FALSE(files->CopyFileW(u"\\Nand Flash\\Missing", u"\\Nand Flash\\X", FALSE));
    // The folder exists and only the source file is missing, so this is the file error and not the
    // path error.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(HostFilesTest, SearchListsEntriesButNeverDotsOrHostState) {
    Write(root() / "Nand Flash" / "Sub" / "a.txt", "a");
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW data;
    // The root really holds two folders, "Nand Flash" and ".device"; the second is host state and
    // must not be listed.
    HANDLE search = files->FindFirstFileW(u"\\*.*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // FindFirstFileW has already filled data with the first entry, so the name is taken before the
    // next one is asked for.
    do names.emplace_back(data.cFileName);
    while (files->FindNextFileW(search, &data));
    // Tells a listing that reached its end from one that broke off with another error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(files->FindClose(search));
    EXPECT_EQ(names, std::vector<std::u16string>{u"Nand Flash"});

    search = files->FindFirstFileW(u"\\nand flash\\sub\\A.TXT", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // The pattern matches in any case, but the name reported is the one the folder stores.
    EXPECT_EQ(std::u16string(data.cFileName), u"a.txt");
    EXPECT_EQ(data.nFileSizeLow, 1U);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0U);
    files->FindClose(search);

    fs::create_directories(root() / "Nand Flash" / "Empty");
    SetLastError(0);
    // With no dot entries to report, an empty folder has no first entry, so the search fails at
    // once with ERROR_NO_MORE_FILES. A folder that does not exist gives ERROR_PATH_NOT_FOUND
    // instead, which lets a caller tell the two apart.
    EXPECT_EQ(files->FindFirstFileW(u"\\Nand Flash\\Empty\\*.*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_EQ(files->FindFirstFileW(u"\\Nand Flash\\None\\*.*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Covers the failed searches too: they must not leave a handle in the table.
    EXPECT_EQ(handles.OpenCount(), 0U);
}

// A tree walk acts on each entry right after its search reports it; what the search saw of the
// entry must not outlive a change made to it in between, under any spelling.
struct ChangeAfterSearchCase {
    const char* name;
    // A plain function pointer, so the rows' lambdas cannot capture; they get the file system as
    // their argument.
    void (*change)(FileSystem& files);
    DWORD attributes;   // GetFileAttributesW of the entry afterwards.
    DWORD deleteError;  // DeleteFileW of the entry afterwards; 0 when it succeeds.
};

// An ordinary file reports FILE_ATTRIBUTE_ARCHIVE, so a row that sets just the read-only attribute
// expects both bits. After a rename or a delete the entry is gone, giving no attributes and
// ERROR_FILE_NOT_FOUND. A folder under the same name refuses DeleteFileW with ERROR_ACCESS_DENIED.
const ChangeAfterSearchCase CHANGES_AFTER_SEARCH[] = {
    {"Unchanged", [](FileSystem&) {}, FILE_ATTRIBUTE_ARCHIVE, 0},
    {"MadeReadOnlyUnderItsName",
     [](FileSystem& files) {
         files.SetFileAttributesW(u"\\Nand Flash\\Sub\\A.TXT", FILE_ATTRIBUTE_READONLY);
     },
     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, ERROR_ACCESS_DENIED},
    {"MadeReadOnlyUnderAnotherSpelling",
     [](FileSystem& files) {
         files.SetFileAttributesW(u"\\nand flash\\sub\\a.txt", FILE_ATTRIBUTE_READONLY);
     },
     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, ERROR_ACCESS_DENIED},
    {"DeletedUnderAnotherSpelling",
     [](FileSystem& files) { files.DeleteFileW(u"\\NAND FLASH\\SUB\\a.txt"); },
     INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
    {"ReplacedByAReadOnlyCopy",
     [](FileSystem& files) {
         files.CopyFileW(u"\\Nand Flash\\Locked.txt", u"\\Nand Flash\\Sub\\a.txt", FALSE);
     },
     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, ERROR_ACCESS_DENIED},
    {"RenamedAway",
     [](FileSystem& files) {
         files.MoveFileW(u"\\Nand Flash\\Sub\\a.txt", u"\\Nand Flash\\Sub\\b.txt");
     },
     INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
    {"ReplacedByAFolder",
     [](FileSystem& files) {
         files.DeleteFileW(u"\\Nand Flash\\Sub\\a.txt");
         // Made in the spelling A.TXT, because the test later looks for exactly that name in the
         // host folder.
         files.CreateDirectoryW(u"\\Nand Flash\\Sub\\A.TXT");
     },
     FILE_ATTRIBUTE_DIRECTORY, ERROR_ACCESS_DENIED},
};

class ChangeAfterSearchTest : public HostFilesTest,
                              public ::testing::WithParamInterface<ChangeAfterSearchCase> {};

TEST_P(ChangeAfterSearchTest, CallsOnTheReportedEntrySeeTheChange) {
    Write(root() / "Nand Flash" / "Sub" / "A.TXT", "a");
    Write(root() / "Nand Flash" / "Locked.txt", "locked");
    // Owner-read alone is how a read-only file looks on the host; the row that copies Locked.txt
    // over the entry relies on the copy taking this on.
    fs::permissions(root() / "Nand Flash" / "Locked.txt", fs::perms::owner_read);
    WIN32_FIND_DATAW data;
    // The search stays open across the change and both calls below, so anything it remembers of
    // the entry is still within reach when they run.
    const HANDLE search = files->FindFirstFileW(u"\\Nand Flash\\Sub\\*.*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_EQ(std::u16string(data.cFileName), u"A.TXT");

    GetParam().change(*files);
    EXPECT_EQ(files->GetFileAttributesW(u"\\Nand Flash\\Sub\\A.TXT"), GetParam().attributes);
    SetLastError(0);
    const BOOL deleted = files->DeleteFileW(u"\\Nand Flash\\Sub\\A.TXT");
    EXPECT_EQ(deleted, GetParam().deleteError == 0 ? TRUE : FALSE);
    // In the row that deletes successfully this compares with 0, so the call must also leave the
    // cleared last error alone.
    EXPECT_EQ(GetLastError(), GetParam().deleteError);
    // The name is still there only when the delete was refused for access. After a successful
    // delete, or when the change itself removed the entry, it must be gone.
    EXPECT_EQ(fs::exists(root() / "Nand Flash" / "Sub" / "A.TXT"),
              deleted == FALSE && GetParam().deleteError != ERROR_FILE_NOT_FOUND);
    files->FindClose(search);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeAfterSearchTest, ::testing::ValuesIn(CHANGES_AFTER_SEARCH),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostFilesTest, AFinishedSearchNoLongerStandsForItsEntries) {
    Write(root() / "Nand Flash" / "Sub" / "A.TXT", "a");
    WIN32_FIND_DATAW data;
    const HANDLE search = files->FindFirstFileW(u"\\Nand Flash\\Sub\\*.*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // Closed before the change below, unlike in the test above: from here on nothing remembered
    // from the search may answer for the file.
    ASSERT_TRUE(files->FindClose(search));
    // Changed behind the file system's back, as another program of the device would.
    fs::permissions(root() / "Nand Flash" / "Sub" / "A.TXT", fs::perms::owner_read);
    // The delete has to look at the file's mode anew; going by what the search saw, it would take
    // the file for writable and remove it.
    SetLastError(0);
    EXPECT_FALSE(files->DeleteFileW(u"\\Nand Flash\\Sub\\A.TXT"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(root() / "Nand Flash" / "Sub" / "A.TXT"));
}

// Another program of the device (the installer, a drive's program) changes a folder whose names
// the file system keeps, between two of the service's calls: the service's next copy onto a name
// in another case lands on the entry the folder holds now, never on what it held before.
struct ChangedByAnotherProgramCase {
    const char* name;
    const char* script;  // run by sh in "<root>/Nand Flash"
    // Differs in case from the entry the script leaves, or from the one it removed, so a stale
    // list of names would pick the wrong file.
    std::u16string target;
    std::set<std::string> names;  // "<root>/Nand Flash" afterwards, beside "Sub"
    const char* copy;             // the name that holds the copy afterwards
};

/// How the service first looked into the folder: by a name it does not hold, or by one of its
/// names in another case (after which the folder's names are kept, not only a filter of them).
enum class FirstLook { NEW_NAME, OTHER_CASE };

// In the first row the script makes Data.BIN and the copy goes to DATA.bin: it must overwrite
// Data.BIN and not add a second name. In "Deleted" the old name is gone, so the copy is stored in
// the target's own spelling, APP.exe. The last row makes and removes 150 files whose names exceed
// 200 characters, 300 changes with more than 60,000 bytes of names, before the change that counts.
const ChangedByAnotherProgramCase CHANGED_BY_ANOTHER_PROGRAM[] = {
    {"CreatedInAnotherCase",
     "printf theirs > Data.BIN",
     u"\\Nand Flash\\DATA.bin",
     {"App.exe", "Data.BIN"},
     "Data.BIN"},
    {"RenamedToAnotherCase",
     "mv App.exe APP.EXE",
     u"\\Nand Flash\\App.exe",
     {"APP.EXE"},
     "APP.EXE"},
    {"Deleted", "rm App.exe", u"\\Nand Flash\\APP.exe", {"APP.exe"}, "APP.exe"},
    {"DeletedAndMadeInAnotherCase",
     "rm App.exe && printf theirs > aPP.exE",
     u"\\Nand Flash\\App.exe",
     {"aPP.exE"},
     "aPP.exE"},
    // More changes than one read of the kernel's queue of them holds, the one that matters last.
    {"CreatedAfterManyOthers",
     "pad=$(printf '%0200d' 0); for i in $(seq 150); do : > \"Filler$i-$pad\"; done; "
     "for i in $(seq 150); do rm \"Filler$i-$pad\"; done; printf theirs > Data.BIN",
     u"\\Nand Flash\\data.bin",
     {"App.exe", "Data.BIN"},
     "Data.BIN"},
};

class ChangedByAnotherProgramTest
    : public HostFilesTest,
      public ::testing::WithParamInterface<std::tuple<ChangedByAnotherProgramCase, FirstLook>> {};

TEST_P(ChangedByAnotherProgramTest, TheNextCopyLandsOnWhatTheFolderHoldsNow) {
    const auto& [c, first] = GetParam();
    // Kept in Sub, so that the source does not show up among the names compared at the end.
    Write(root() / "Nand Flash" / "Sub" / "Source.txt", "copied");
    const fs::path folder = root() / "Nand Flash";
    // This look must come before the script runs: it gives the file system something to remember
    // that the script then makes out of date.
    if (first == FirstLook::OTHER_CASE) {
        ASSERT_NE(files->GetFileAttributesW(u"\\Nand Flash\\APP.EXE"), INVALID_FILE_ATTRIBUTES);
    } else {
        ASSERT_EQ(files->GetFileAttributesW(u"\\Nand Flash\\Missing.txt"), INVALID_FILE_ATTRIBUTES);
    }

    // The quotes are needed because the folder's name contains a space. The shell runs as a
    // separate process, so the file system gets no call that would tell it of the change.
    const std::string command = "cd '" + folder.string() + "' && { " + c.script + "; }";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    ASSERT_TRUE(files->CopyFileW(u"\\Nand Flash\\Sub\\Source.txt", c.target, FALSE));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    names.erase("Sub");
    // Compares the whole set, so a second entry that differs only in case fails the test even if
    // the right file also got the copy.
    EXPECT_EQ(names, c.names);
    // The scripts write "theirs" or leave "app", so "copied" proves that this entry received the
    // copy.
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\" + FromUtf8(c.copy)), "copied");
}

// Combine runs each of the five scripts after both kinds of first look, which makes ten tests.
INSTANTIATE_TEST_SUITE_P(Changes, ChangedByAnotherProgramTest,
                         ::testing::Combine(::testing::ValuesIn(CHANGED_BY_ANOTHER_PROGRAM),
                                            ::testing::Values(FirstLook::NEW_NAME,
                                                              FirstLook::OTHER_CASE)),
                         [](const auto& info) {
                             // The script's name appears twice, once per first look, so the suffix
                             // is needed to keep test names unique.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == FirstLook::NEW_NAME
                                         ? "_AfterANewName"
                                         : "_AfterAnotherCase");
                         });

// A rename moves a whole folder in one step and never replaces what is there; what the file
// system knows of both folders (their names, the folders it resolved into) follows it.
TEST_F(HostFilesTest, MoveFileRenamesButNeverReplaces) {
    Write(root() / "Nand Flash" / "Sub" / "a.txt", "a");
    fs::create_directories(root() / "Nand");
    // Resolves a path through Sub before the move, so that a remembered folder would show up as a
    // wrong answer afterwards.
    ASSERT_EQ(ReadDevice(u"\\Nand Flash\\Sub\\a.txt"), "a");
    // Asks for the new name while it is still missing; the move must undo that remembered absence.
    EXPECT_EQ(files->GetFileAttributesW(u"\\Nand\\Moved"), INVALID_FILE_ATTRIBUTES);

    ASSERT_TRUE(files->MoveFileW(u"\\nand flash\\sub", u"\\Nand\\Moved"));
    EXPECT_TRUE(fs::is_directory(root() / "Nand" / "Moved"));
    EXPECT_EQ(files->GetFileAttributesW(u"\\NAND\\moved"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(ReadDevice(u"\\Nand\\Moved\\A.TXT"), "a");
    SetLastError(0);
    EXPECT_EQ(files->GetFileAttributesW(u"\\Nand Flash\\Sub"), INVALID_FILE_ATTRIBUTES);
    // 3 is ERROR_PATH_NOT_FOUND: the folder on the way to the file is gone, not just the file.
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\Sub\\a.txt"), "<error 3>");

    SetLastError(0);
    // The target is taken by a file in another case. The move must fail and leave both sides as
    // they were, which the two reads below confirm.
    EXPECT_FALSE(files->MoveFileW(u"\\Nand\\Moved", u"\\Nand Flash\\app.exe"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\App.exe"), "app");
    EXPECT_EQ(ReadDevice(u"\\Nand\\Moved\\a.txt"), "a");
    SetLastError(0);
    EXPECT_FALSE(files->MoveFileW(u"\\Nand\\Missing", u"\\Nand\\Other"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SetLastError(0);
    EXPECT_FALSE(files->MoveFileW(u"\\Nand Flash\\App.exe", u"\\.device\\App.exe"));
    // Just some error is required here, without fixing which one; what counts is that the file
    // stays where it was.
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\App.exe"), "app");
}

TEST_F(HostFilesTest, FoldersAreRemovedOnlyWhenEmpty) {
    Write(root() / "Nand Flash" / "Sub" / "a.txt", "a");
    SetLastError(0);
    EXPECT_FALSE(files->RemoveDirectoryW(u"\\Nand Flash\\Sub"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(files->DeleteFileW(u"\\Nand Flash\\Sub\\a.txt"));
    // Succeeds once the file inside is gone, and finds the folder in another case.
    EXPECT_TRUE(files->RemoveDirectoryW(u"\\Nand Flash\\SUB"));
    EXPECT_FALSE(fs::exists(root() / "Nand Flash" / "Sub"));
    // The root itself must not be removable, whatever it holds.
    EXPECT_FALSE(files->RemoveDirectoryW(u"\\"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(HostFilesTest, FilePointerAndSizeWorkOnLargeOffsets) {
    // The file does not exist yet, and OPEN_ALWAYS creates it.
    const HANDLE file = files->CreateFileW(u"\\Nand Flash\\counter", GENERIC_READ | GENERIC_WRITE,
                                           0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(files->WriteFile(file, "abcdef", 6, &written));
    // From offset 2 of the six bytes, a read of up to 8 returns the four that are left, "cdef".
    EXPECT_EQ(files->SetFilePointer(file, 2, nullptr, FILE_BEGIN), 2U);
    char buffer[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(files->ReadFile(file, buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(buffer, got), "cdef");
    ASSERT_TRUE(files->ReadFile(file, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0U);  // the end of the file reads as success with nothing read
    // The upper half of a 64-bit offset: 1 here with 0 below is 4294967296. The call returns the
    // lower half and puts the upper one back into high.
    LONG high = 1;
    EXPECT_EQ(files->SetFilePointer(file, 0, &high, FILE_BEGIN), 0U);  // 4 GiB into the file
    EXPECT_EQ(high, 1);
    // Starts at 7 to show that the upper half of the size really gets written. The size is still
    // 6, since moving the pointer past the end does not extend the file.
    DWORD sizeHigh = 7;
    EXPECT_EQ(files->GetFileSize(file, &sizeHigh), 6U);
    EXPECT_EQ(sizeHigh, 0U);
    EXPECT_TRUE(files->CloseHandle(file));
    // A closed handle is no longer in the table, so closing it again is an error and not a second
    // close of the host's file.
    EXPECT_FALSE(files->CloseHandle(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(HostFilesTest, PathsAtTheDeviceLimitFail) {
    const std::u16string longName(300, u'x');
    SetLastError(0);
    EXPECT_EQ(files->CreateFileW(u"\\Nand Flash\\" + longName, GENERIC_WRITE, 0, CREATE_ALWAYS, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    // An entry a search lists may still lie beyond the limit when its folder's path is added.
    const std::string folderName(240, 'f');
    // 240 and 30 characters each fit a host name, but with two backslashes the path has 272, over
    // the 260 of Windows' MAX_PATH.
    const std::string fileName(30, 'n');
    fs::create_directories(root() / folderName);
    Write(root() / folderName / fileName, "n");
    const std::u16string folder = u"\\" + FromUtf8(folderName);
    WIN32_FIND_DATAW data;
    // The pattern has 1 + 240 + 4 = 245 characters, so the search itself stays within the limit
    // and can report the entry.
    const HANDLE search = files->FindFirstFileW(folder + u"\\*.*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    const std::u16string entry = folder + u"\\" + data.cFileName;
    SetLastError(0);
    EXPECT_EQ(files->GetFileAttributesW(entry), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_FALSE(files->DeleteFileW(entry));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    // Looks from the host's side, where the path is no problem, to show that the refused delete
    // really left the file alone.
    EXPECT_TRUE(fs::exists(root() / folderName / fileName));
    files->FindClose(search);
}

TEST_F(HostFilesTest, CopyFileReplacesAHardLinkedTargetInsteadOfWritingThroughIt) {
    // A file of the drive or the host that has a second name inside the device.
    const fs::path hostFile = outside.Path() / "secret" / "key.txt";
    // Both names now belong to one file, so emptying and rewriting it in place would change
    // key.txt outside the root too.
    fs::create_hard_link(hostFile, root() / "Nand Flash" / "Linked.txt");
    Write(root() / "Nand Flash" / "New.exe", "new contents");

    ASSERT_TRUE(files->CopyFileW(u"\\Nand Flash\\New.exe", u"\\Nand Flash\\Linked.txt", FALSE));

    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\Linked.txt"), "new contents");
    std::ifstream in(hostFile, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "key");
    // Down from two to one: the name inside the device was moved to a new file and the old one
    // kept just its outside name.
    EXPECT_EQ(fs::hard_link_count(hostFile), 1U);
}

TEST_F(HostFilesTest, CopiesLeaveNoNameBehindButTheirTargets) {
    Write(root() / "Nand Flash" / "New.exe", "new");
    ASSERT_TRUE(files->CopyFileW(u"\\Nand Flash\\New.exe", u"\\Nand Flash\\Fresh.exe", TRUE));
    // Fresh.exe above was a new name and this replaces an existing one, so both ways of finishing
    // a copy are covered.
    ASSERT_TRUE(files->CopyFileW(u"\\Nand Flash\\New.exe", u"\\Nand Flash\\App.exe", FALSE));
    ASSERT_TRUE(files->SetFileAttributesW(u"\\Nand Flash\\Fresh.exe", FILE_ATTRIBUTE_READONLY));
    // A copy that is refused leaves nothing of itself either.
    EXPECT_FALSE(files->CopyFileW(u"\\Nand Flash\\New.exe", u"\\Nand Flash\\Fresh.exe", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root() / "Nand Flash")) {
        names.insert(entry.path().filename().string());
    }
    // An exact set, so a temporary name left by one of the three copies would show up here.
    EXPECT_EQ(names, (std::set<std::string>{"App.exe", "Fresh.exe", "New.exe", "Sub"}));
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\Fresh.exe"), "new");
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\App.exe"), "new");
}

// A copy is made with its final mode, and the process's umask takes bits from a new file: a
// service started under a strict umask must still give copies the source's mode. The check runs
// in a fresh process, so that the umask is the one the file system first meets.
TEST_F(HostFilesTest, CopiesKeepTheSourcesModeUnderAStrictUmask) {
    // This style runs the test program again for the child instead of carrying on from a fork,
    // which gives the fresh process the check needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Write(root() / "Nand Flash" / "Tool.exe", "tool");
    fs::permissions(root() / "Nand Flash" / "Tool.exe", fs::perms(0755));
    // Both modes have bits that the umask 077 would take away: 0755 would become 0700 and 0444
    // would become 0400.
    fs::permissions(root() / "Nand Flash" / "App.exe", fs::perms(0444));
    // Keeps the permission bits and drops the file type. A failed stat gives 0, which matches
    // neither expected mode.
    const auto modeOf = [](const fs::path& file) {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0U;
    };
    // The child exits with 0 only when both copies succeeded with their modes intact. It leaves
    // through _Exit, which runs no destructors, so it removes its device root itself first.
    EXPECT_EXIT(
        {
            ::umask(077);
            const bool copied =
                files->CopyFileW(u"\\Nand Flash\\Tool.exe", u"\\Nand Flash\\Tool2.exe", TRUE) &&
                files->CopyFileW(u"\\Nand Flash\\App.exe", u"\\Nand Flash\\App2.exe", TRUE);
            const bool kept = copied && modeOf(root() / "Nand Flash" / "Tool2.exe") == 0755 &&
                              modeOf(root() / "Nand Flash" / "App2.exe") == 0444;
            fs::remove_all(root());
            std::_Exit(kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

/// Files that are neither regular files nor folders, as a drive or a device can hold them.
enum class Special { FIFO, SOCKET, CHARACTER_DEVICE };

/// What is tried on the special file "\Nand Flash\Odd".
enum class Use { OPEN_TO_READ, OPEN_TO_WRITE, OPEN_ALWAYS, COPY_FROM, COPY_ONTO };

struct SpecialFileCase {
    std::string name;
    Special special;
    Use use;
    // GoogleTest finds this by its argument type and prints the row's name in place of its raw
    // bytes.
    friend void PrintTo(const SpecialFileCase& row, std::ostream* out) { *out << row.name; }
};

// Crosses the three kinds with the five uses into 15 rows, with names such as "OpenToReadFifo".
std::vector<SpecialFileCase> SpecialFileCases() {
    const std::pair<Special, const char*> specials[] = {{Special::FIFO, "Fifo"},
                                                        {Special::SOCKET, "Socket"},
                                                        {Special::CHARACTER_DEVICE, "Device"}};
    const std::pair<Use, const char*> uses[] = {{Use::OPEN_TO_READ, "OpenToRead"},
                                                {Use::OPEN_TO_WRITE, "OpenToWrite"},
                                                {Use::OPEN_ALWAYS, "OpenAlways"},
                                                {Use::COPY_FROM, "CopyFrom"},
                                                {Use::COPY_ONTO, "CopyOnto"}};
    std::vector<SpecialFileCase> cases;
    for (const auto& [special, specialName] : specials) {
        for (const auto& [use, useName] : uses) {
            cases.push_back({std::string(useName) + specialName, special, use});
        }
    }
    return cases;
}

class SpecialFileTest : public HostFilesTest,
                        public ::testing::WithParamInterface<SpecialFileCase> {
  protected:
    /// Makes "\Nand Flash\Odd"; false when this host does not let the test make one.
    bool MakeSpecialFile() {
        const fs::path path = root() / "Nand Flash" / "Odd";
        switch (GetParam().special) {
            case Special::FIFO:
                return ::mkfifo(path.c_str(), 0644) == 0;
            case Special::SOCKET: {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                // A socket's path is short; bind it by a name relative to its folder.
                const fs::path previous = fs::current_path();
                // The working folder belongs to the whole process, so it is put back before
                // returning, whether or not the bind succeeded.
                fs::current_path(path.parent_path());
                std::strcpy(address.sun_path, "Odd");
                // Kept in the fixture so that the socket stays open while the test runs; the
                // destructor closes it.
                socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const bool bound =
                    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                fs::current_path(previous);
                return bound;
            }
            case Special::CHARACTER_DEVICE:
                // /dev/null's numbers; only a privileged test run may make one.
                return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        }
        return false;
    }

    ~SpecialFileTest() override {
        if (socket_ >= 0) ::close(socket_);
    }

    int socket_ = -1;
};

TEST_P(SpecialFileTest, IsRefusedAtOnceWithAccessDenied) {
    // Making a device node needs privileges, so a host that refuses it skips the row and does not
    // fail it.
    if (!MakeSpecialFile()) GTEST_SKIP() << "this host does not let the test make the file";
    // Returns whether the operation succeeded, which for these files is the wrong outcome.
    const std::function<bool()> call = [this] {
        switch (GetParam().use) {
            case Use::OPEN_TO_READ:
            case Use::OPEN_TO_WRITE:
            case Use::OPEN_ALWAYS: {
                const DWORD access =
                    GetParam().use == Use::OPEN_TO_READ ? GENERIC_READ : GENERIC_WRITE;
                const DWORD disposition =
                    GetParam().use == Use::OPEN_ALWAYS ? OPEN_ALWAYS : OPEN_EXISTING;
                const HANDLE file =
                    files->CreateFileW(u"\\Nand Flash\\Odd", access, 0, disposition, 0);
                // Should the open succeed against expectation, the handle is still closed, so the
                // failure does not leave it behind.
                if (file != INVALID_HANDLE_VALUE) files->CloseHandle(file);
                return file != INVALID_HANDLE_VALUE;
            }
            case Use::COPY_FROM:
                return files->CopyFileW(u"\\Nand Flash\\Odd", u"\\Nand Flash\\Copy", FALSE) !=
                       FALSE;
            case Use::COPY_ONTO:
                return files->CopyFileW(u"\\Nand Flash\\App.exe", u"\\Nand Flash\\Odd", FALSE) !=
                       FALSE;
        }
        // Counts as success, so a use without a branch above would fail the test and not pass
        // unnoticed.
        return true;
    };
    // The last error belongs to the thread that made the call.
    auto result = std::async(std::launch::async, [&call] {
        // Clearing, calling and reading happen on this one thread; read from the test's own
        // thread, the code would be a different one.
        SetLastError(0);
        const bool succeeded = call();
        return std::pair{succeeded, GetLastError()};
    });
    // A plain open of a FIFO waits until its other end is opened, so five seconds without a result
    // is taken as such a wait.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // The call waits for the other end of a FIFO: give it one, so the test can end.
        const int end = ::open((root() / "Nand Flash" / "Odd").c_str(), O_RDWR | O_NONBLOCK);
        // Must come before the close: the end has to stay open until the call is through. Without
        // it the future's destructor would wait for the thread forever.
        result.wait();
        if (end >= 0) ::close(end);
        FAIL() << "the call waited for the other end of the special file";
    }
    const auto [succeeded, error] = result.get();
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    // Being refused is not enough: a copy from the special file must not leave an empty target,
    // and App.exe must be intact as a source.
    EXPECT_FALSE(fs::exists(root() / "Nand Flash" / "Copy"));
    EXPECT_EQ(ReadDevice(u"\\Nand Flash\\App.exe"), "app");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileTest, ::testing::ValuesIn(SpecialFileCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(HostFilesTest, RegisteredDevicesStillOpenByName) {
    class Nothing : public DeviceFile {
      public:
        BOOL IoControl(DWORD, const void*, DWORD, void*, DWORD, DWORD*) override { return TRUE; }
    };
    // The name has no leading backslash, so it is found among the registered devices and not in
    // the root folder. The function given makes a new device object on each call.
    files->RegisterDevice(u"DSK1:", [] { return std::make_shared<Nothing>(); });
    const HANDLE device =
        files->CreateFileW(u"DSK1:", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(files->CloseHandle(device));
}

}  // namespace
}  // namespace upman::host
