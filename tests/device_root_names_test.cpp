// Case-insensitive resolution of device paths while folders that it has already listed change,
// through the host file system's reports or behind its back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "host/device_root.h"
#include "platform/text.h"

namespace upman::host {
namespace {

namespace fs = std::filesystem;

fs::path MakeTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "upman-names-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void Touch(const fs::path& file) {
    std::ofstream(file) << "x";
}

using Change = std::function<void(const DeviceRoot&, const fs::path& folder)>;

struct NamesCase {
    const char* name;
    std::vector<std::string> files;  // in "<root>/Nand Flash"
    Change change;                   // made after the folder was listed once
    std::u16string query;
    std::string expected;  // the stored name the query lands on; empty: no such entry
};

/// How the folder is first listed: by a name it does not hold, or by one of its names given in
/// another case (after which the folder keeps its names too).
enum class FirstLookup { NEW_NAME, OTHER_CASE };

class DeviceRootNames : public ::testing::TestWithParam<std::tuple<NamesCase, FirstLookup>> {
  protected:
    void SetUp() override {
        root_ = MakeTempFolder();
        fs::create_directory(root_ / "Nand Flash");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

/// name with the case of every letter swapped.
std::u16string SwapCase(const std::string& name) {
    std::u16string swapped;
    for (const char c : name) {
        const auto letter = static_cast<unsigned char>(c);
        swapped.push_back(static_cast<char16_t>(std::islower(letter) ? std::toupper(letter)
                                                                     : std::tolower(letter)));
    }
    return swapped;
}

TEST_P(DeviceRootNames, FindsWhatTheFolderHoldsNow) {
    const auto& [c, first] = GetParam();
    const fs::path folder = root_ / "Nand Flash";
    for (const auto& file : c.files) Touch(folder / file);
    const DeviceRoot device(root_);
    platform::DWORD error = 0;
    if (first == FirstLookup::OTHER_CASE && !c.files.empty()) {
        const auto primed = device.Resolve(u"\\NAND FLASH\\" + SwapCase(c.files.back()), &error);
        ASSERT_TRUE(primed);
        EXPECT_TRUE(primed->exists);
    } else {
        ASSERT_TRUE(device.Resolve(u"\\NAND FLASH\\PRIME.TXT", &error));
    }

    c.change(device, folder);

    const auto resolved = device.Resolve(c.query, &error);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->exists, !c.expected.empty());
    if (!c.expected.empty()) {
        EXPECT_EQ(resolved->hostPath, folder / c.expected);
    }
}

void Nothing(const DeviceRoot&, const fs::path&) {}

const NamesCase NAMES_CASES[] = {
    {"StoredCaseFound", {"App.exe"}, Nothing, u"\\nand flash\\APP.EXE", "App.exe"},
    {"CreatedAndReported",
     {},
     [](const DeviceRoot& device, const fs::path& folder) {
         Touch(folder / "New.txt");
         device.NoteCreated(folder / "New.txt");
     },
     u"\\Nand Flash\\NEW.TXT",
     "New.txt"},
    {"CreatedBehindItsBack",
     {},
     [](const DeviceRoot&, const fs::path& folder) { Touch(folder / "New.txt"); },
     u"\\Nand Flash\\new.txt",
     "New.txt"},
    {"RemovedAndReported",
     {"App.exe"},
     [](const DeviceRoot& device, const fs::path& folder) {
         fs::remove(folder / "App.exe");
         device.NoteRemoved(folder / "App.exe");
     },
     u"\\Nand Flash\\app.exe",
     ""},
    {"RemovedBehindItsBack",
     {"App.exe"},
     [](const DeviceRoot&, const fs::path& folder) { fs::remove(folder / "App.exe"); },
     u"\\Nand Flash\\app.exe",
     ""},
    {"RecreatedInAnotherCase",
     {"App.exe"},
     [](const DeviceRoot& device, const fs::path& folder) {
         fs::remove(folder / "App.exe");
         device.NoteRemoved(folder / "App.exe");
         Touch(folder / "APP.exe");
         device.NoteCreated(folder / "APP.exe");
     },
     u"\\Nand Flash\\app.EXE",
     "APP.exe"},
    // Linux lets two names differ only in case; removing one must not hide the other.
    {"CaseTwinLeft",
     {"a.txt", "A.TXT"},
     [](const DeviceRoot& device, const fs::path& folder) {
         fs::remove(folder / "a.txt");
         device.NoteRemoved(folder / "a.txt");
     },
     u"\\Nand Flash\\A.txt",
     "A.TXT"},
    {"FolderRemovedAndMadeAgain",
     {},
     [](const DeviceRoot& device, const fs::path& folder) {
         fs::remove(folder);
         device.NoteRemoved(folder);
         fs::create_directory(folder);
         Touch(folder / "Late.bin");
     },
     u"\\NAND FLASH\\late.BIN",
     "Late.bin"},
    // Another writer (the installer, a drive's program) changes the folder between lookups,
    // right after the service's own change, so that the folder's times may not move.
    {"RenamedToAnotherCaseBehindItsBack",
     {"App.exe"},
     [](const DeviceRoot&, const fs::path& folder) {
         fs::rename(folder / "App.exe", folder / "APP.EXE");
     },
     u"\\Nand Flash\\app.exe",
     "APP.EXE"},
    {"RenamedAwayBehindItsBack",
     {"App.exe"},
     [](const DeviceRoot&, const fs::path& folder) {
         fs::rename(folder / "App.exe", folder / "Other.exe");
     },
     u"\\Nand Flash\\APP.exe",
     ""},
    {"RenamedInBehindItsBack",
     {"App.exe"},
     [](const DeviceRoot& device, const fs::path& folder) {
         Touch(folder / "Own.txt");
         device.NoteCreated(folder / "Own.txt");
         fs::rename(folder / "App.exe", folder / "Other.EXE");
     },
     u"\\Nand Flash\\other.exe",
     "Other.EXE"},
    {"ReportedRemovalThenAddedInAnotherCaseBehindItsBack",
     {"App.exe"},
     [](const DeviceRoot& device, const fs::path& folder) {
         fs::remove(folder / "App.exe");
         device.NoteRemoved(folder / "App.exe");
         Touch(folder / "aPP.exe");
     },
     u"\\Nand Flash\\APP.EXE",
     "aPP.exe"},
    {"ReportedCreationThenRemovedBehindItsBack",
     {"App.exe"},
     [](const DeviceRoot& device, const fs::path& folder) {
         Touch(folder / "New.txt");
         device.NoteCreated(folder / "New.txt");
         fs::remove(folder / "New.txt");
     },
     u"\\Nand Flash\\new.TXT",
     ""},
    {"CaseTwinAddedThenOriginalRemovedBehindItsBack",
     {"App.exe"},
     [](const DeviceRoot&, const fs::path& folder) {
         Touch(folder / "APP.EXE");
         fs::remove(folder / "App.exe");
     },
     u"\\Nand Flash\\app.exe",
     "APP.EXE"},
    {"FolderSwappedBehindItsBack",
     {"App.exe"},
     [](const DeviceRoot&, const fs::path& folder) {
         fs::rename(folder, folder.parent_path() / "Old");
         fs::create_directory(folder);
         Touch(folder / "APP.exe");
     },
     u"\\Nand Flash\\app.EXE",
     "APP.exe"},
};

INSTANTIATE_TEST_SUITE_P(Changes, DeviceRootNames,
                         ::testing::Combine(::testing::ValuesIn(NAMES_CASES),
                                            ::testing::Values(FirstLookup::NEW_NAME,
                                                              FirstLookup::OTHER_CASE)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == FirstLookup::NEW_NAME
                                         ? "_ListedByANewName"
                                         : "_ListedByAnotherCase");
                         });

// More folders than the index keeps, some changed while listed: the ones it dropped are listed
// again when next used.
TEST(DeviceRootNamesIndex, FoldersBeyondItsCapacityStillResolve) {
    const fs::path root = MakeTempFolder();
    const DeviceRoot device(root);
    const int folders = static_cast<int>(FolderNames::MAX_FOLDERS) + 8;
    for (int i = 0; i < folders; ++i) fs::create_directory(root / ("Dir" + std::to_string(i)));
    platform::DWORD error = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < folders; ++i) {
            const fs::path folder = root / ("Dir" + std::to_string(i));
            const std::u16string query = u"\\DIR" + platform::FromUtf8(std::to_string(i)) +
                                         u"\\DATA" + platform::FromUtf8(std::to_string(round)) +
                                         u".BIN";
            const auto resolved = device.Resolve(query, &error);
            ASSERT_TRUE(resolved);
            EXPECT_EQ(resolved->exists, round == 1) << i;
            const std::string created = "Data" + std::to_string(round + 1) + ".bin";
            Touch(folder / created);
            device.NoteCreated(folder / created);
        }
    }
    fs::remove_all(root);
}

// A folder filled by the file system itself, well past the room its names were first kept in,
// then thinned out: every name is still found, in any case, and no removed name is.
TEST(DeviceRootNamesIndex, AFolderFilledAndThinnedOutResolvesEveryName) {
    const fs::path root = MakeTempFolder();
    fs::create_directory(root / "Big");
    const DeviceRoot device(root);
    const auto name = [](int i) { return "File" + std::to_string(i) + ".dat"; };
    const auto query = [&](int i, bool upper) {
        std::u16string folded = platform::FromUtf8(name(i));
        if (upper) {
            for (auto& unit : folded) unit = static_cast<char16_t>(std::toupper(unit));
        }
        return u"\\big\\" + folded;
    };
    constexpr int FILES = 3000;
    platform::DWORD error = 0;
    for (int i = 0; i < FILES; ++i) {
        const auto resolved = device.Resolve(query(i, true), &error);
        ASSERT_TRUE(resolved);
        ASSERT_FALSE(resolved->exists) << i;
        Touch(root / "Big" / name(i));
        device.NoteCreated(root / "Big" / name(i));
    }
    for (int i = 0; i < FILES; i += 2) {
        fs::remove(root / "Big" / name(i));
        device.NoteRemoved(root / "Big" / name(i));
    }
    for (int i = 0; i < FILES; ++i) {
        // A name in another case than stored costs a read of the folder: only some are.
        const auto resolved = device.Resolve(query(i, i % 100 < 2), &error);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->exists, i % 2 == 1) << i;
        if (i % 2 == 1) {
            EXPECT_EQ(resolved->hostPath, root / "Big" / name(i));
        }
    }
    fs::remove_all(root);
}

// Another writer changes a folder whose names are kept more often than the kernel queues changes
// for: the names it kept are dropped and the folder read again, never answered from.
TEST(DeviceRootNamesIndex, MoreChangesThanTheKernelQueuesStillResolve) {
    long queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    const fs::path root = MakeTempFolder();
    fs::create_directory(root / "Dir");
    Touch(root / "Dir" / "a.txt");
    const DeviceRoot device(root);
    platform::DWORD error = 0;
    // Found in another case: the folder keeps its names.
    ASSERT_TRUE(device.Resolve(u"\\Dir\\A.TXT", &error)->exists);
    // Each rename queues two changes; an even number of renames leaves "a.txt" as it was, the
    // last one gives it another case.
    for (long i = 0; i < queued / 2 + 2; ++i) {
        fs::rename(root / "Dir" / "a.txt", root / "Dir" / "b.txt");
        fs::rename(root / "Dir" / "b.txt", root / "Dir" / "a.txt");
    }
    fs::rename(root / "Dir" / "a.txt", root / "Dir" / "A.txt");
    const auto resolved = device.Resolve(u"\\Dir\\a.TXT", &error);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->exists);
    EXPECT_EQ(resolved->hostPath, root / "Dir" / "A.txt");
    fs::remove_all(root);
}

// A folder that paths were just resolved into is later swapped for a link out of the root: the
// next path into it must be refused, not follow the link.
TEST(DeviceRootFolders, RecalledFolderSwappedForALinkIsRefused) {
    const fs::path root = MakeTempFolder();
    const fs::path outside = MakeTempFolder();
    fs::create_directories(root / "Nand Flash" / "Sub");
    Touch(outside / "secret.txt");
    const DeviceRoot device(root);
    platform::DWORD error = 0;
    ASSERT_TRUE(device.Resolve(u"\\Nand Flash\\Sub\\secret.txt", &error));

    fs::rename(root / "Nand Flash" / "Sub", root / "Nand Flash" / "Old");
    fs::create_directory_symlink(outside, root / "Nand Flash" / "Sub");
    EXPECT_FALSE(device.Resolve(u"\\Nand Flash\\Sub\\secret.txt", &error));
    EXPECT_EQ(error, platform::ERROR_ACCESS_DENIED);

    fs::remove_all(root);
    fs::remove_all(outside);
}

// "\hdd" is the folder the drive record names, whatever the device folder holds as "hdd": a link
// a program put there leads nowhere, and a drive changed since is not taken for the one before.
struct DriveCase {
    const char* name;
    /// What "<root>/hdd" is: "link" to the outside folder, or "none".
    std::string atDriveFolder;
    /// Which folder the record names: "first", "second" (after "first" was resolved), "none".
    std::string recorded;
    /// Where "\hdd\Sub\file.txt" leads: "first", "second" or "refused".
    std::string leadsTo;
};

class DeviceRootDrive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(DeviceRootDrive, FoundFromItsRecordOnly) {
    const DriveCase& c = GetParam();
    const fs::path root = MakeTempFolder();
    const fs::path outside = MakeTempFolder();
    const fs::path first = MakeTempFolder();
    const fs::path second = MakeTempFolder();
    for (const auto& [folder, text] :
         {std::pair{outside, "outside"}, std::pair{first, "first"}, std::pair{second, "second"}}) {
        fs::create_directories(folder / "Sub");
        std::ofstream(folder / "Sub" / "file.txt") << text;
    }
    fs::create_directories(root / ".device");
    if (c.atDriveFolder == "link") fs::create_directory_symlink(outside, root / "hdd");
    const DeviceRoot device(root);
    platform::DWORD error = 0;
    if (c.recorded != "none") RecordInsertedDrive(root, first);
    if (c.recorded == "second") {
        ASSERT_TRUE(device.Resolve(u"\\hdd\\Sub\\file.txt", &error));
        RecordInsertedDrive(root, second);
    }

    const auto resolved = device.Resolve(u"\\hdd\\Sub\\file.txt", &error);
    if (c.leadsTo == "refused") {
        EXPECT_FALSE(resolved);
    } else {
        ASSERT_TRUE(resolved) << "error " << error;
        std::ifstream in(resolved->hostPath);
        std::string text;
        in >> text;
        EXPECT_EQ(text, c.leadsTo);
    }
    for (const auto& folder : {root, outside, first, second}) fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Drive, DeviceRootDrive,
    ::testing::Values(DriveCase{"RecordedDrive", "none", "first", "first"},
                      DriveCase{"LinkBesideTheRecord", "link", "first", "first"},
                      DriveCase{"LinkWithoutARecord", "link", "none", "refused"},
                      DriveCase{"AnotherDriveSince", "none", "second", "second"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman::host
