// Whole-tree copy and delete on the simulated device: each case is a starting tree, one tree
// operation (with a fault injected where the case needs one), its result and the tree after.
#include "service/directory_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/host_tree.h"
#include "support/test_platform.h"

namespace upman {
namespace {

using platform::DWORD;
using test::FileOp;

// A failure to inject: calls of the given operation on a path containing pathPart fail with this
// code. Rows leave pathPart empty where the path doesn't matter.
struct Fault {
    FileOp op;
    std::u16string pathPart;
    DWORD code;
};

// COPY and DELETE carry on past failures in subfolders, while the WHOLE_COPY pair and REMOVE
// answer for the entire tree. The two whole copies differ only in what they do with a read-only
// file already at the destination.
enum class TreeOp { COPY, DELETE, WHOLE_COPY, WHOLE_COPY_OVER_READ_ONLY, REMOVE };

// Trees are written one entry per string: "path=content" is a file, a trailing slash marks a
// folder, and " [ro]" marks the entry read-only. A starting tree may leave out parent folders, as
// "Nand/Src/a.txt=1" implies "Nand/Src/", but the expected tree must list each folder below the
// top one. The top folder itself, such as Nand, is not listed.
struct TreeCase {
    const char* name;
    std::vector<std::string> start;
    TreeOp op;
    std::u16string path;  // the source, or the folder to delete
    // Left empty by the delete and remove rows, whose operations take a single path.
    std::u16string dest;
    std::optional<Fault> fault;
    bool result;
    std::vector<std::string> expected;
};

class DirectoryTree : public ::testing::TestWithParam<TreeCase> {
  protected:
    // A member of the fixture, so each case runs on a device of its own and neither files nor
    // injected faults carry over to the next.
    test::TestPlatform device;
};

TEST_P(DirectoryTree, LeavesTheExpectedTree) {
    const TreeCase& c = GetParam();
    test::MakeHostTree(device.Root(), c.start);
    if (c.fault) device.files.FailOnPath(c.fault->op, c.fault->pathPart, c.fault->code);

    platform::FileSystem& files = device.Get().files;
    // Starts as false and is overwritten by whichever branch runs; the branches cover the five
    // values of TreeOp.
    bool result = false;
    switch (c.op) {
        case TreeOp::COPY:
            // The answer speaks for the top level only. CopyFailingInsideSubfolder expects true
            // although Sub/b.txt never arrives, while CopyOverReadOnlyFileFailsTheLevel expects
            // false because the refused file lies directly in the source folder.
            result = CopyDirectoryTree(files, c.path, c.dest);
            break;
        case TreeOp::DELETE:
            // True does not mean the folder is gone: DeleteFailureKeepsWhatHoldsIt expects true
            // while b.txt and the two folders above it remain.
            result = DeleteDirectoryTree(files, c.path);
            break;
        case TreeOp::WHOLE_COPY:
            // With Refuse, a read-only target makes the copy fail and keeps its old content, as
            // WholeCopyRefusesAReadOnlyTarget shows.
            result = CopyWholeDirectoryTree(files, c.path, c.dest, ReadOnlyTargets::Refuse);
            break;
        case TreeOp::WHOLE_COPY_OVER_READ_ONLY:
            // With Overwrite the same target is replaced and ends up without the read-only mark,
            // since the expected tree holds plain "Nand/Dest/a.txt=1".
            result = CopyWholeDirectoryTree(files, c.path, c.dest, ReadOnlyTargets::Overwrite);
            break;
        case TreeOp::REMOVE:
            // Unlike the delete above, this one takes empty folders as well: RemoveEmptyFolder
            // expects true and no folder, where DeleteEmptyFolderLeavesIt expects false and the
            // folder still there.
            result = RemoveDirectoryTree(files, c.path);
            break;
    }

    EXPECT_EQ(result, c.result);
    // The expected entries are sorted before the comparison, so a row may list them in whatever
    // order reads best. The whole device is compared, which also catches damage to the source or
    // to neighbours such as "Nand/keep=k".
    EXPECT_EQ(test::HostTree(device.Root()), test::Sorted(c.expected));
    // Search and file handles must be closed on the failing paths too, for example when
    // FindNextFile breaks off in the middle of a folder.
    EXPECT_EQ(device.files.OpenSearches(), 0);
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

// Shared by several rows and holding a file at the top, a file one level down and an empty folder
// below that. It must stay above TREE_CASES, which copies these vectors while the file's globals
// are being initialized in order of definition.
const std::vector<std::string> SOURCE = {"Nand/Src/a.txt=1", "Nand/Src/Sub/b.txt=2",
                                         "Nand/Src/Sub/Empty/", "Nand/Dest/"};
// The source as it was plus the same entries under Dest, including the empty folder.
const std::vector<std::string> SOURCE_COPIED = {"Nand/Src/",
                                                "Nand/Src/a.txt=1",
                                                "Nand/Src/Sub/",
                                                "Nand/Src/Sub/b.txt=2",
                                                "Nand/Src/Sub/Empty/",
                                                "Nand/Dest/",
                                                "Nand/Dest/a.txt=1",
                                                "Nand/Dest/Sub/",
                                                "Nand/Dest/Sub/b.txt=2",
                                                "Nand/Dest/Sub/Empty/"};
const std::vector<std::string> SOURCE_UNTOUCHED = {"Nand/Src/",           "Nand/Src/a.txt=1",
                                                   "Nand/Src/Sub/",       "Nand/Src/Sub/b.txt=2",
                                                   "Nand/Src/Sub/Empty/", "Nand/Dest/"};

// An empty source tells the operations apart: COPY answers false for it, WHOLE_COPY answers true.
// In the rows that copy into a folder inside the source, that folder must not appear within its
// own copy. With \Nand copied to \Nand\A\B, the result has B/A/y.txt but no B/A/B. Path comparison
// must ignore case, doubled separators and trailing ones for this to hold, as "\NAND FLASH\\old\"
// is the Old folder of "\nand flash\".
const TreeCase TREE_CASES[] = {
    {"CopyIntoEmptyFolder",
     SOURCE,
     TreeOp::COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     {},
     true,
     SOURCE_COPIED},
    {"CopyWithTrailingSeparators",
     SOURCE,
     TreeOp::COPY,
     u"\\Nand\\Src\\",
     u"\\Nand\\Dest\\",
     {},
     true,
     SOURCE_COPIED},
    {"CopyMergesIntoExistingFolder",
     {"Nand/Src/a.txt=new", "Nand/Src/Sub/b.txt=new", "Nand/Dest/a.txt=old", "Nand/Dest/c.txt=keep",
      "Nand/Dest/Sub/d.txt=keep"},
     TreeOp::COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     {},
     true,
     {"Nand/Src/", "Nand/Src/a.txt=new", "Nand/Src/Sub/", "Nand/Src/Sub/b.txt=new", "Nand/Dest/",
      "Nand/Dest/a.txt=new", "Nand/Dest/c.txt=keep", "Nand/Dest/Sub/", "Nand/Dest/Sub/b.txt=new",
      "Nand/Dest/Sub/d.txt=keep"}},
    {"CopyKeepsReadOnlyAttribute",
     {"Nand/Src/ro.txt=1 [ro]", "Nand/Dest/"},
     TreeOp::COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     {},
     true,
     {"Nand/Src/", "Nand/Src/ro.txt=1 [ro]", "Nand/Dest/", "Nand/Dest/ro.txt=1 [ro]"}},
    {"CopyOverReadOnlyFileFailsTheLevel",
     {"Nand/Src/a.txt=new", "Nand/Dest/a.txt=old [ro]"},
     TreeOp::COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     {},
     false,
     {"Nand/Src/", "Nand/Src/a.txt=new", "Nand/Dest/", "Nand/Dest/a.txt=old [ro]"}},
    {"CopyFromMissingSource",
     {"Nand/Dest/"},
     TreeOp::COPY,
     u"\\Nand\\Nothing",
     u"\\Nand\\Dest",
     {},
     false,
     {"Nand/Dest/"}},
    {"CopyFromEmptySource",
     {"Nand/Src/", "Nand/Dest/"},
     TreeOp::COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     {},
     false,
     {"Nand/Src/", "Nand/Dest/"}},
    {"CopyFromAFile",
     {"Nand/Src=1", "Nand/Dest/"},
     TreeOp::COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     {},
     false,
     {"Nand/Src=1", "Nand/Dest/"}},
    {"CopyIntoMissingDestination",
     {"Nand/Src/a.txt=1", "Nand/Src/Sub/b.txt=2"},
     TreeOp::COPY,
     u"\\Nand\\Src",
     u"\\Nand\\NoDest",
     {},
     false,
     {"Nand/Src/", "Nand/Src/a.txt=1", "Nand/Src/Sub/", "Nand/Src/Sub/b.txt=2"}},
    // Every copy inside Sub fails: Sub's copy ends at its first file, the rest goes on.
    {"CopyFailingInsideSubfolder",
     SOURCE,
     TreeOp::COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     Fault{FileOp::CopyFile, u"\\Src\\Sub\\", platform::ERROR_DISK_FULL},
     true,
     {"Nand/Src/", "Nand/Src/a.txt=1", "Nand/Src/Sub/", "Nand/Src/Sub/b.txt=2",
      "Nand/Src/Sub/Empty/", "Nand/Dest/", "Nand/Dest/a.txt=1", "Nand/Dest/Sub/",
      "Nand/Dest/Sub/Empty/"}},
    {"CopyRefusesEscapingPath",
     {"Nand/Dest/"},
     TreeOp::COPY,
     u"\\..\\..\\etc",
     u"\\Nand\\Dest",
     {},
     false,
     {"Nand/Dest/"}},
    // The destination inside the source is left out of the walk: one copy of the source as it
    // was, not copies of copies until the paths grow too long.
    {"CopyIntoFolderInsideSource",
     {"Nand Flash/App.exe=app", "Nand Flash/Sub/b.txt=b", "Nand Flash/Old/"},
     TreeOp::COPY,
     u"\\Nand Flash",
     u"\\Nand Flash\\Old",
     {},
     true,
     {"Nand Flash/App.exe=app", "Nand Flash/Sub/", "Nand Flash/Sub/b.txt=b", "Nand Flash/Old/",
      "Nand Flash/Old/App.exe=app", "Nand Flash/Old/Sub/", "Nand Flash/Old/Sub/b.txt=b"}},
    {"CopyIntoFolderInsideSourceSpelledOtherwise",
     {"Nand Flash/App.exe=app", "Nand Flash/Old/"},
     TreeOp::COPY,
     u"\\nand flash\\",
     u"\\NAND FLASH\\\\old\\",
     {},
     true,
     {"Nand Flash/App.exe=app", "Nand Flash/Old/", "Nand Flash/Old/App.exe=app"}},
    {"CopyIntoFolderDeepInsideSource",
     {"Nand/x.txt=x", "Nand/A/y.txt=y", "Nand/A/B/"},
     TreeOp::COPY,
     u"\\Nand",
     u"\\Nand\\A\\B",
     {},
     true,
     {"Nand/x.txt=x", "Nand/A/", "Nand/A/y.txt=y", "Nand/A/B/", "Nand/A/B/x.txt=x", "Nand/A/B/A/",
      "Nand/A/B/A/y.txt=y"}},
    // A folder copied onto itself must not lose its files to the copy's truncation.
    {"CopyOntoItself",
     {"Nand/Src/a.txt=1"},
     TreeOp::COPY,
     u"\\Nand\\Src",
     u"\\nand\\src",
     {},
     false,
     {"Nand/Src/", "Nand/Src/a.txt=1"}},

    {"DeleteTree",
     {"Nand/T/a.txt=1", "Nand/T/Sub/b.txt=2", "Nand/T/Sub/c.txt=3", "Nand/keep=k"},
     TreeOp::DELETE,
     u"\\Nand\\T",
     u"",
     {},
     true,
     {"Nand/keep=k"}},
    {"DeleteWithTrailingSeparator",
     {"Nand/T/a.txt=1"},
     TreeOp::DELETE,
     u"\\Nand\\T\\",
     u"",
     {},
     true,
     {}},
    {"DeleteEmptyFolderLeavesIt",
     {"Nand/T/"},
     TreeOp::DELETE,
     u"\\Nand\\T",
     u"",
     {},
     false,
     {"Nand/T/"}},
    {"DeleteMissingFolder", {}, TreeOp::DELETE, u"\\Nand\\T", u"", {}, false, {}},
    // An empty subfolder is never searched to its end, so it and the folders above it stay.
    {"DeleteLeavesEmptySubfolderStanding",
     {"Nand/T/a.txt=1", "Nand/T/Sub/b.txt=2", "Nand/T/Sub/Empty/"},
     TreeOp::DELETE,
     u"\\Nand\\T",
     u"",
     {},
     true,
     {"Nand/T/", "Nand/T/Sub/", "Nand/T/Sub/Empty/"}},
    {"DeleteClearsReadOnly",
     {"Nand/T/a.txt=1 [ro]", "Nand/T/Sub/b.txt=2 [ro]", "Nand/T/Sub/ [ro]", "Nand/T/ [ro]"},
     TreeOp::DELETE,
     u"\\Nand\\T",
     u"",
     {},
     true,
     {}},
    {"DeleteFailureKeepsWhatHoldsIt",
     {"Nand/T/a.txt=1", "Nand/T/Sub/b.txt=2", "Nand/T/c.txt=3"},
     TreeOp::DELETE,
     u"\\Nand\\T",
     u"",
     Fault{FileOp::DeleteFile, u"\\b.txt", platform::ERROR_SHARING_VIOLATION},
     true,
     {"Nand/T/", "Nand/T/Sub/", "Nand/T/Sub/b.txt=2"}},
    // A whole copy answers whether every entry at every depth arrived, and stops at the first
    // failure; CopyDirectoryTree would answer true for the same trees.
    {"WholeCopyIntoEmptyFolder", SOURCE, TreeOp::WHOLE_COPY, u"\\Nand\\Src", u"\\Nand\\Dest",
     std::nullopt, true, SOURCE_COPIED},
    {"WholeCopyOfAnEmptyFolder",
     {"Nand/Src/", "Nand/Dest/"},
     TreeOp::WHOLE_COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     std::nullopt,
     true,
     {"Nand/Src/", "Nand/Dest/"}},
    {"WholeCopyOfAMissingFolder",
     {"Nand/Dest/"},
     TreeOp::WHOLE_COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     std::nullopt,
     false,
     {"Nand/Dest/"}},
    {"WholeCopyFailsDeepInTheTree",
     {"Nand/Src/Sub/b.txt=2", "Nand/Dest/"},
     TreeOp::WHOLE_COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     Fault{FileOp::CopyFile, u"b.txt", platform::ERROR_DISK_FULL},
     false,
     {"Nand/Src/", "Nand/Src/Sub/", "Nand/Src/Sub/b.txt=2", "Nand/Dest/", "Nand/Dest/Sub/"}},
    {"WholeCopyFailsWhenASubfolderCannotBeMade",
     {"Nand/Src/Sub/b.txt=2", "Nand/Dest/"},
     TreeOp::WHOLE_COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     Fault{FileOp::CreateDirectory, u"\\Dest\\Sub", platform::ERROR_DISK_FULL},
     false,
     {"Nand/Src/", "Nand/Src/Sub/", "Nand/Src/Sub/b.txt=2", "Nand/Dest/"}},
    {"WholeCopyFailsOnASearchThatBreaksOff",
     {"Nand/Src/a.txt=1", "Nand/Dest/"},
     TreeOp::WHOLE_COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     Fault{FileOp::FindNextFile, u"", platform::ERROR_READ_FAULT},
     false,
     {"Nand/Src/", "Nand/Src/a.txt=1", "Nand/Dest/", "Nand/Dest/a.txt=1"}},
    {"WholeCopyRefusesAReadOnlyTarget",
     {"Nand/Src/a.txt=1", "Nand/Dest/a.txt=old [ro]"},
     TreeOp::WHOLE_COPY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     std::nullopt,
     false,
     {"Nand/Src/", "Nand/Src/a.txt=1", "Nand/Dest/", "Nand/Dest/a.txt=old [ro]"}},
    {"WholeCopyReplacesAReadOnlyTargetWhenAsked",
     {"Nand/Src/a.txt=1", "Nand/Dest/a.txt=old [ro]"},
     TreeOp::WHOLE_COPY_OVER_READ_ONLY,
     u"\\Nand\\Src",
     u"\\Nand\\Dest",
     std::nullopt,
     true,
     {"Nand/Src/", "Nand/Src/a.txt=1", "Nand/Dest/", "Nand/Dest/a.txt=1"}},
    // Removal leaves nothing: read-only entries and empty folders go too.
    {"RemoveLeavesNothing",
     {"Nand/Src/a.txt=1 [ro]", "Nand/Src/Sub/Empty/", "Nand/Src/Sub/b.txt=2", "Nand/Dest/"},
     TreeOp::REMOVE,
     u"\\Nand\\Src",
     u"",
     std::nullopt,
     true,
     {"Nand/Dest/"}},
    {"RemoveEmptyFolder",
     {"Nand/Src/", "Nand/Dest/"},
     TreeOp::REMOVE,
     u"\\Nand\\Src",
     u"",
     std::nullopt,
     true,
     {"Nand/Dest/"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryTree, ::testing::ValuesIn(TREE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of a subfolder fails to copy: the entries the search returns after it are missing,
// those before it are there, and the rest of the tree is copied in full.
TEST(DirectoryTreeCopy, FailureEndsOnlyItsOwnFolder) {
    test::TestPlatform device;
    test::MakeHostTree(
        device.Root(),
        {"Nand/Src/top.txt=t", "Nand/Src/Sub/a.txt=a", "Nand/Src/Sub/b.txt=b",
         "Nand/Src/Sub/c.txt=c", "Nand/Src/Sub/d.txt=d", "Nand/Src/Other/e.txt=e", "Nand/Dest/"});
    // Only c.txt fails. Its three neighbours in Sub show where that folder's copy stopped, and
    // top.txt and Other/e.txt show that the levels around it went on.
    device.files.FailOnPath(FileOp::CopyFile, u"\\Sub\\c.txt", platform::ERROR_DISK_FULL);

    // True despite the missing files, because the failure lies below the top level.
    EXPECT_TRUE(CopyDirectoryTree(device.Get().files, u"\\Nand\\Src", u"\\Nand\\Dest"));

    // The host lists a folder in the order the device's search returns it.
    std::vector<std::string> expected = {"Nand/Dest/top.txt=t", "Nand/Dest/Other/e.txt=e"};
    // The order of a directory listing is unspecified, so the expected files are worked out from
    // the listing itself. If the host returns b, c, a, d, only b.txt is expected; if it returns a,
    // b, d, c, all three others are.
    for (const auto& entry : std::filesystem::directory_iterator(device.HostPath("Nand/Src/Sub"))) {
        const std::string name = entry.path().filename().string();
        if (name == "c.txt") break;
        // Each file in Sub holds the first letter of its name, so "a.txt" gives the line
        // "Nand/Dest/Sub/a.txt=a".
        expected.push_back("Nand/Dest/Sub/" + name + "=" + name.substr(0, 1));
    }
    std::vector<std::string> copied;
    for (const auto& line : test::HostTree(device.Root())) {
        // Keeps the files under Dest and drops folder lines, which end in a slash, because the
        // expected list names only files.
        if (line.starts_with("Nand/Dest/") && !line.ends_with("/")) copied.push_back(line);
    }
    // Only the expected side is sorted here; the copied lines keep the order HostTree gave them,
    // so this relies on that order being the one Sorted produces.
    EXPECT_EQ(copied, test::Sorted(expected));
    EXPECT_EQ(device.files.OpenSearches(), 0);
}

// A tree's flush: one flush of the volume where the file system offers it, a flush of each file
// where it cannot, and every other failure reported.
struct FlushCase {
    const char* name;
    // A list rather than a single fault, because reaching a failing file flush takes two: the
    // volume flush must first be refused as unsupported.
    std::vector<Fault> faults;
    bool result;
    // Compared only when the result is false; the ERROR_SUCCESS in the successful rows is not
    // checked.
    DWORD error;  // the last error after a failure
    // Counts calls, including one that fails.
    int fileFlushes;
};

// Only ERROR_NOT_SUPPORTED leads to the file by file way. A write fault from the volume flush is a
// real failure, so it is returned with no file flushed. In the last row the first file flush fails
// and the count stays at 1, which means the walk stops there instead of trying the other two
// files.
const FlushCase FLUSH_CASES[] = {
    {"OneVolumeFlush", {}, true, platform::ERROR_SUCCESS, 0},
    {"FileByFileWithoutVolumeFlush",
     {{FileOp::FlushVolumeBuffers, u"", platform::ERROR_NOT_SUPPORTED}},
     true,
     platform::ERROR_SUCCESS,
     3},
    {"VolumeFlushFailureStands",
     {{FileOp::FlushVolumeBuffers, u"", platform::ERROR_WRITE_FAULT}},
     false,
     platform::ERROR_WRITE_FAULT,
     0},
    {"FileFlushFailureStands",
     {{FileOp::FlushVolumeBuffers, u"", platform::ERROR_NOT_SUPPORTED},
      {FileOp::FlushFileBuffers, u"", platform::ERROR_DISK_FULL}},
     false,
     platform::ERROR_DISK_FULL,
     1},
};

class DirectoryTreeFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(DirectoryTreeFlush, FlushesOnceOrFileByFile) {
    const FlushCase& c = GetParam();
    test::TestPlatform device;
    // Three files on two levels, which is where the count of 3 in FileByFileWithoutVolumeFlush
    // comes from; a flush that skipped the subfolder would give 1.
    const std::vector<std::string> tree = {"Nand/Tree/a.txt=1", "Nand/Tree/Sub/b.txt=2",
                                           "Nand/Tree/Sub/c.txt=3"};
    test::MakeHostTree(device.Root(), tree);
    // A read-only file is flushed as well, and keeps its attribute.
    std::filesystem::permissions(device.HostPath("Nand/Tree/Sub/c.txt"),
                                 std::filesystem::perms::owner_read);
    for (const Fault& fault : c.faults)
        device.files.FailOnPath(fault.op, fault.pathPart, fault.code);

    // Cleared first so that an error left by an earlier call cannot pass for the one the flush has
    // to report.
    platform::SetLastError(platform::ERROR_SUCCESS);
    EXPECT_EQ(FlushDirectoryTree(device.Get().files, u"\\Nand\\Tree"), c.result);
    if (!c.result) {
        EXPECT_EQ(platform::GetLastError(), c.error);
    }
    // The volume flush is tried exactly once in each case, also when it is refused, and is not
    // repeated after the files.
    EXPECT_EQ(device.files.Calls(FileOp::FlushVolumeBuffers), 1);
    EXPECT_EQ(device.files.Calls(FileOp::FlushFileBuffers), c.fileFlushes);
    // If the flush lifts the read-only attribute to open c.txt, it has to put it back, and this
    // holds in the failing rows as well.
    EXPECT_EQ(device.Get().files.GetFileAttributesW(u"\\Nand\\Tree\\Sub\\c.txt") &
                  platform::FILE_ATTRIBUTE_READONLY,
              platform::FILE_ATTRIBUTE_READONLY);
    // The failing rows matter most here: a file flush that fails must still close its file and the
    // searches open above it.
    EXPECT_EQ(device.files.OpenSearches(), 0);
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

// The prefix Cases is used for the other suite as well; the names stay distinct because the
// fixture's name is part of them, as in
// Cases/DirectoryTreeFlush.FlushesOnceOrFileByFile/OneVolumeFlush.
INSTANTIATE_TEST_SUITE_P(Cases, DirectoryTreeFlush, ::testing::ValuesIn(FLUSH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman
