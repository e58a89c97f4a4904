// The FileIO step: each case is a starting tree, the four lists, and what follows: the tree
// afterwards and the timeline of texts shown and waits taken.
#include "actions/file_operations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/verified_files.h"
#include "config/update_config.h"
#include "host/host_com.h"
#include "platform/text.h"
#include "service/update_service.h"
#include "support/host_tree.h"
#include "support/test_platform.h"

namespace upman {
namespace {

using platform::DWORD;

// A tree is written as one string per entry: "path=contents" for a file, with " [ro]" added when
// it is read-only, and a trailing slash for a folder. The starting tree may leave out folders its
// files imply, but the expected tree names them, as with "Nand/Src/" beside "Nand/Src/s.txt=s".
struct FileOpsCase {
    const char* name;
    std::vector<std::string> start;
    std::vector<std::u16string> deleteFile;
    std::vector<std::u16string> deleteDir;
    std::vector<CopyEntry> copyDir;
    std::vector<CopyEntry> copyFile;
    std::vector<std::string> expected;
    /// Each text as the first file-system action after it saw it, and each wait.
    std::vector<std::string> timeline;
};

class FileOperations : public ::testing::TestWithParam<FileOpsCase> {
  protected:
    // Both hooks write to the same timeline, so the order of texts and waits relative to each
    // other is tested too. The window is created first because the hook reads its message at the
    // first file-system call.
    FileOperations() {
        service.progressWindow.Create(platform::HINSTANCE{1}, 800, 480);
        // A text is recorded when an action sees it first; its size must be its length.
        device.files.OnCall([this](test::FileOp, std::u16string_view) {
            const auto& text = service.progressWindow.MessageText();
            if (!text) {
                // A file action before any message leaves this marker, which no case expects, so
                // the test fails with a readable reason.
                timeline.push_back("<action before any text>");
                return;
            }
            std::string line = platform::ToUtf8(*text);
            // A wrong size is added to the recorded line and so breaks the comparison, without a
            // separate check for each text.
            if (service.progressWindow.MessageSize() != static_cast<int>(text->size())) {
                line += " <size " + std::to_string(service.progressWindow.MessageSize()) + ">";
            }
            // One step makes many file-system calls under the same text, so only a change of text
            // is recorded. Two entries in a row with the same text would therefore show up once.
            if (line != lastText) timeline.push_back(line);
            lastText = line;
        });
        // In the cases below, a folder copy is followed by a wait of 3000 ms and a file copy by
        // one of 1000 ms, even when the copy failed. Deletions have no wait.
        device.clock.OnSleep(
            [this](DWORD ms) { timeline.push_back("<wait " + std::to_string(ms) + ">"); });
    }

    // The service is built from this device, so the device must come first.
    test::TestPlatform device;
    UpdateService service{device.Get()};
    host::HostCom com;
    std::vector<std::string> timeline;
    std::string lastText;
};

TEST_P(FileOperations, LeaveTheExpectedTreeAndTimeline) {
    const FileOpsCase& c = GetParam();
    test::MakeHostTree(device.Root(), c.start);
    UpdateConfig config(com);
    config.DeleteFile = c.deleteFile;
    config.DeleteDir = c.deleteDir;
    config.CopyDir = c.copyDir;
    config.CopyFile = c.copyFile;

    // The step reports success even when single entries fail, as the cases with refused paths and
    // missing folders show. A failed entry must not stop those after it.
    EXPECT_TRUE(RunFileOperations(service, config));

    // The expected entries are sorted, so the cases can list them in whatever order reads best.
    EXPECT_EQ(test::HostTree(device.Root()), test::Sorted(c.expected));
    EXPECT_EQ(timeline, c.timeline);
    EXPECT_FALSE(service.progressWindow.MessageIsError());
    // Every search and file must be closed again, on the failure paths as well.
    EXPECT_EQ(device.files.OpenSearches(), 0);
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

// The prefix has 6 characters, so the path comes to 306, more than the 260 that Windows allows as
// MAX_PATH.
const std::u16string TOO_LONG = u"\\Nand\\" + std::u16string(300, u'x');

// The four lists stand in the order they are run: delete files, delete folders, copy folders, copy
// files. Some results are easy to break: deleting an empty folder leaves it, DeleteFile keeps a
// read-only file while DeleteDir removes such files, and a folder copied into its own subfolder
// "Old" does not get a second "Old" inside. When two copies share a destination the later one
// wins, so c.txt ends up as "a".
const FileOpsCase FILE_OPS_CASES[] = {
    {"AllListsEmpty", {"Nand/a.txt=1"}, {}, {}, {}, {}, {"Nand/a.txt=1"}, {}},
    // Whatever the document's order, deletions come first: the copied file survives.
    {"FixedOrderOfTheLists",
     {"Nand/new.txt=new", "Nand Flash/a.txt=old", "Nand/Gone/x=1", "Nand/Src/s.txt=s"},
     {u"\\Nand Flash\\a.txt"},
     {u"\\Nand\\Gone"},
     {{u"\\Nand\\Src", u"\\Nand\\Dest"}},
     {{u"\\Nand\\new.txt", u"\\Nand Flash\\a.txt"}},
     {"Nand/new.txt=new", "Nand Flash/a.txt=new", "Nand/Src/", "Nand/Src/s.txt=s", "Nand/Dest/",
      "Nand/Dest/s.txt=s"},
     {"Deleting file \\Nand Flash\\a.txt", "Deleting directory \\Nand\\Gone",
      "Copying directory \\Nand\\Src to \\Nand\\Dest", "<wait 3000>",
      "Copying file \\Nand\\new.txt to \\Nand Flash\\a.txt", "<wait 1000>"}},
    {"DocumentOrderWithinAList",
     {"Nand/a.txt=a", "Nand/b.txt=b"},
     {},
     {},
     {},
     {{u"\\Nand\\b.txt", u"\\Nand\\c.txt"}, {u"\\Nand\\a.txt", u"\\Nand\\c.txt"}},
     {"Nand/a.txt=a", "Nand/b.txt=b", "Nand/c.txt=a"},
     {"Copying file \\Nand\\b.txt to \\Nand\\c.txt", "<wait 1000>",
      "Copying file \\Nand\\a.txt to \\Nand\\c.txt", "<wait 1000>"}},
    {"DeleteDirOfEmptyFolderLeavesIt",
     {"Nand/Empty/"},
     {},
     {u"\\Nand\\Empty"},
     {},
     {},
     {"Nand/Empty/"},
     {"Deleting directory \\Nand\\Empty"}},
    {"DeleteFileKeepsReadOnlyFile",
     {"Nand/ro.txt=1 [ro]"},
     {u"\\Nand\\ro.txt"},
     {},
     {},
     {},
     {"Nand/ro.txt=1 [ro]"},
     {"Deleting file \\Nand\\ro.txt"}},
    {"DeleteDirRemovesReadOnlyFiles",
     {"Nand/T/ro.txt=1 [ro]", "Nand/T/Sub/b=2 [ro]"},
     {},
     {u"\\Nand\\T"},
     {},
     {},
     {},
     {"Deleting directory \\Nand\\T"}},
    {"CopyDirCreatesMissingDestination",
     {"Nand/Src/"},
     {},
     {},
     {{u"\\Nand\\Src", u"\\Nand\\New"}},
     {},
     {"Nand/Src/", "Nand/New/"},
     {"Copying directory \\Nand\\Src to \\Nand\\New", "<wait 3000>"}},
    {"CopyDirWithoutDestinationParent",
     {"Nand/Src/a=1"},
     {},
     {},
     {{u"\\Nand\\Src", u"\\Nand\\No\\Dest"}},
     {},
     {"Nand/Src/", "Nand/Src/a=1"},
     {"Copying directory \\Nand\\Src to \\Nand\\No\\Dest", "<wait 3000>"}},
    {"CopyDirMergesWithTrailingSeparators",
     {"Nand/Src/a=new", "Nand/Src/Sub/b=new", "Nand/Dest/a=old", "Nand/Dest/c=keep"},
     {},
     {},
     {{u"\\Nand\\Src\\", u"\\Nand\\Dest\\"}},
     {},
     {"Nand/Src/", "Nand/Src/a=new", "Nand/Src/Sub/", "Nand/Src/Sub/b=new", "Nand/Dest/",
      "Nand/Dest/a=new", "Nand/Dest/c=keep", "Nand/Dest/Sub/", "Nand/Dest/Sub/b=new"},
     {"Copying directory \\Nand\\Src\\ to \\Nand\\Dest\\", "<wait 3000>"}},
    {"CopyDirIntoItsOwnSubfolder",
     {"Nand Flash/App.exe=app", "Nand Flash/Sub/b=b"},
     {},
     {},
     {{u"\\Nand Flash", u"\\Nand Flash\\Old"}},
     {},
     {"Nand Flash/App.exe=app", "Nand Flash/Sub/", "Nand Flash/Sub/b=b", "Nand Flash/Old/",
      "Nand Flash/Old/App.exe=app", "Nand Flash/Old/Sub/", "Nand Flash/Old/Sub/b=b"},
     {"Copying directory \\Nand Flash to \\Nand Flash\\Old", "<wait 3000>"}},
    {"CopyFileWithoutDestinationFolder",
     {"Nand/a=1"},
     {},
     {},
     {},
     {{u"\\Nand\\a", u"\\Nand\\No\\a"}},
     {"Nand/a=1"},
     {"Copying file \\Nand\\a to \\Nand\\No\\a", "<wait 1000>"}},
    // Paths are outside input: escapes and over-long paths fail like any other entry.
    {"RefusedPathsFailQuietly",
     {"Nand/a=1"},
     {u"\\..\\..\\etc\\passwd"},
     {u"\\.device"},
     {{u"\\..\\..", u"\\Nand\\D"}},
     {{u"\\Nand\\a", TOO_LONG}},
     {"Nand/a=1", "Nand/D/"},
     {"Deleting file \\..\\..\\etc\\passwd", "Deleting directory \\.device",
      "Copying directory \\..\\.. to \\Nand\\D", "<wait 3000>",
      "Copying file \\Nand\\a to " + platform::ToUtf8(TOO_LONG), "<wait 1000>"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileOperations, ::testing::ValuesIn(FILE_OPS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A drive that lists its files can change between the check before the first step and the
// copy: each file from it is checked as it is copied and goes into place only when it is the
// file the list names; the others are skipped, each named on the debug output.
struct ListedCopyCase {
    // Gives the case its name in the test output, so it must be unique within the table and made
    // of letters and digits.
    const char* name;
    std::vector<std::string> start;
    /// The drive-relative paths and contents the list was made of.
    std::vector<std::pair<std::u16string, std::string>> listed;
    std::vector<CopyEntry> copyDir;
    std::vector<CopyEntry> copyFile;
    std::vector<std::string> expected;
    // The full device paths in the order they were reported. Each ends in "\r\n", because the test
    // cuts off only the start of the debug line.
    std::vector<std::u16string> skipped;
};

// There are no hooks for texts or waits here. The cases look only at the files and the debug
// output.
class ListedFileOperations : public ::testing::TestWithParam<ListedCopyCase> {
  protected:
    test::TestPlatform device;
    UpdateService service{device.Get()};
    host::HostCom com;
};

TEST_P(ListedFileOperations, CopyOnlyWhatTheListNames) {
    const ListedCopyCase& c = GetParam();
    test::MakeHostTree(device.Root(), c.start);
    // Sets the manifest directly instead of running the check of the drive. It is set even when a
    // case lists nothing, so the console-only case runs with an empty list, not without one.
    service.driveManifest.emplace();
    // The digests come from the contents in the case and not from the tree. That is how a file
    // "changed" since the check is made: the list has the digest of "3" while the drive holds
    // "changed".
    for (const auto& [path, contents] : c.listed)
        service.driveManifest->entries.push_back({test::FakeSignatures::Digest(contents), path});
    UpdateConfig config(com);
    config.CopyDir = c.copyDir;
    config.CopyFile = c.copyFile;

    // Skipped files do not turn the result into a failure.
    EXPECT_TRUE(RunFileOperations(service, config));

    std::vector<std::u16string> skipped;
    for (const std::u16string& line : device.debug.Lines()) {
        constexpr std::u16string_view PREFIX =
            u"[UPDATE MANAGER] Skipped a file that does not match its signed list: ";
        // What follows the prefix is the path with its line end, for example "\hdd\f" and "\r\n".
        // Other debug lines are passed over.
        if (line.starts_with(PREFIX)) skipped.push_back(line.substr(PREFIX.size()));
    }
    EXPECT_EQ(skipped, c.skipped) << device.debug.Text();
    // No copy lies in the private folder (only the folder itself may wait for the end of the
    // update), and the exact trees below show that no temporary outlived its file.
    for (const std::string& entry : test::HostTree(device.Root())) {
        // An entry below the private folder is allowed only if it is a folder itself, which the
        // trailing slash shows.
        EXPECT_TRUE(!entry.starts_with("Nand/VerifiedUpdate/") || entry.ends_with("/"))
            << "a stage outlived its file: " << entry;
    }
    // The private folder may still be there at this point, so it has to go before the trees are
    // compared, or it would count as an unexpected entry.
    EXPECT_TRUE(RemoveVerifiedFiles(device.files));
    EXPECT_EQ(test::HostTree(device.Root()), test::Sorted(c.expected));
    EXPECT_EQ(device.files.OpenSearches(), 0);
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

// In a changed tree only the file that differs is left out: "a" is skipped while "Sub\b" still
// arrives. A skipped single file leaves the old destination as it was, so "Nand Flash/f" keeps
// "old". A file without an entry is treated like one with the wrong digest. The read-only
// attribute has to come through the checked copy as well.
const ListedCopyCase LISTED_COPY_CASES[] = {
    {"UnchangedDriveCopiesEverything",
     {"hdd/Dir/a=1", "hdd/Dir/Sub/b=2", "hdd/f=3", "Nand Flash/f=old"},
     {{u"Dir\\a", "1"}, {u"Dir\\Sub\\b", "2"}, {u"f", "3"}},
     {{u"\\hdd\\Dir", u"\\Nand\\D"}},
     {{u"\\hdd\\f", u"\\Nand Flash\\f"}},
     {"hdd/", "hdd/Dir/", "hdd/Dir/Sub/", "hdd/Dir/a=1", "hdd/Dir/Sub/b=2", "hdd/f=3",
      "Nand Flash/f=3", "Nand/D/", "Nand/D/a=1", "Nand/D/Sub/", "Nand/D/Sub/b=2"},
     {}},
    {"ChangedFileOfATreeIsSkippedAndTheRestCopied",
     {"hdd/Dir/a=changed", "hdd/Dir/Sub/b=2"},
     {{u"Dir\\a", "1"}, {u"Dir\\Sub\\b", "2"}},
     {{u"\\hdd\\Dir", u"\\Nand\\D"}},
     {},
     {"hdd/", "hdd/Dir/", "hdd/Dir/Sub/", "hdd/Dir/a=changed", "hdd/Dir/Sub/b=2", "Nand/D/",
      "Nand/D/Sub/", "Nand/D/Sub/b=2"},
     {u"\\hdd\\Dir\\a\r\n"}},
    {"ChangedFileLeavesTheOldOneInPlace",
     {"hdd/", "hdd/f=changed", "Nand Flash/f=old"},
     {{u"f", "3"}},
     {},
     {{u"\\hdd\\f", u"\\Nand Flash\\f"}},
     {"hdd/", "hdd/f=changed", "Nand Flash/f=old"},
     {u"\\hdd\\f\r\n"}},
    {"FileAddedSinceTheCheckIsSkipped",
     {"hdd/Dir/a=1", "hdd/Dir/new=n"},
     {{u"Dir\\a", "1"}},
     {{u"\\hdd\\Dir", u"\\Nand\\D"}},
     {},
     {"hdd/", "hdd/Dir/", "hdd/Dir/a=1", "hdd/Dir/new=n", "Nand/D/", "Nand/D/a=1"},
     {u"\\hdd\\Dir\\new\r\n"}},
    // The list covers the drive only: a copy on the console itself is made as always.
    {"SourceOnTheConsoleIsNotChecked",
     {"Nand/x=x", "Nand/Src/s=s"},
     {},
     {{u"\\Nand\\Src", u"\\Nand\\T"}},
     {{u"\\Nand\\x", u"\\Nand\\y"}},
     {"Nand/x=x", "Nand/y=x", "Nand/Src/", "Nand/Src/s=s", "Nand/T/", "Nand/T/s=s"},
     {}},
    {"ReadOnlyFileStaysReadOnly",
     {"hdd/r=1 [ro]"},
     {{u"r", "1"}},
     {},
     {{u"\\hdd\\r", u"\\Nand\\r"}},
     {"hdd/", "hdd/r=1 [ro]", "Nand/r=1 [ro]"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListedFileOperations, ::testing::ValuesIn(LISTED_COPY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman
