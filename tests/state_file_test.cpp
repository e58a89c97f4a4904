// Opens below a device folder: whatever the device's programs planted there (a link anywhere on
// the way, a FIFO, a file where a folder should be) is refused at once, and nothing outside the
// folder is opened.
#include "host/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_device.h"

namespace upman {
namespace {

namespace fs = std::filesystem;

// What one call of `OpenBelow` came to, as the test sorts it: a usable descriptor, an empty one,
// or a thrown `UnsafeStateFile`.
enum class Outcome { Opened, Missing, Refused };

// One row of the table below, filled by position, so the order of the fields matters.
struct BelowCase {
    const char* name;
    /// Lays out what the device's programs left; `outside` is a folder beside the device.
    std::function<void(const fs::path& root, const fs::path& outside)> plant;
    // Counted from the device's root, not from its state folder; a refusal must name this path
    // joined to the root.
    const char* relative;
    host::FileKind kind;
    int flags;
    Outcome outcome;
};

// Replaces what the file held. The folder must exist already: a stream that fails to open writes
// nothing and reports nothing.
void Write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

const BelowCase BELOW_CASES[] = {
    {"RegularFile",
     [](const fs::path& root, const fs::path&) { Write(root / ".device/boots", "3"); },
     ".device/boots", host::FileKind::Regular, O_RDONLY, Outcome::Opened},
    {"NoSuchFile", [](const fs::path&, const fs::path&) {}, ".device/boots",
     host::FileKind::Regular, O_RDONLY, Outcome::Missing},
    {"NoSuchFolderOnTheWay", [](const fs::path&, const fs::path&) {}, ".device/flash/area2.bin",
     host::FileKind::Regular, O_RDWR | O_CREAT, Outcome::Missing},
    {"CreatedWhenAsked",
     [](const fs::path& root, const fs::path&) { fs::create_directories(root / ".device/flash"); },
     ".device/flash/area2.bin", host::FileKind::Regular, O_RDWR | O_CREAT, Outcome::Opened},
    {"LinkAsTheFile",
     [](const fs::path& root, const fs::path& outside) {
         // The target exists, so an open that followed the link would succeed and show up as
         // Opened.
         fs::create_symlink(outside / "canary", root / ".device/debug.log");
     },
     ".device/debug.log", host::FileKind::Regular, O_WRONLY | O_APPEND | O_CREAT, Outcome::Refused},
    {"DanglingLinkAsTheFile",
     [](const fs::path& root, const fs::path& outside) {
         // Nothing is at the target: with O_CREAT, following the link would make `new` outside the
         // device, which the test's last check looks for.
         fs::create_symlink(outside / "new", root / ".device/debug.log");
     },
     ".device/debug.log", host::FileKind::Regular, O_WRONLY | O_APPEND | O_CREAT, Outcome::Refused},
    {"LinkAsAFolderOnTheWay",
     [](const fs::path& root, const fs::path& outside) {
         // The file at the end is an ordinary one; only the folder before it is a link, so
         // checking the last name alone would not refuse this.
         fs::create_directories(outside / "flash");
         Write(outside / "flash/area2.bin", "host");
         fs::create_symlink(outside / "flash", root / ".device/flash");
     },
     ".device/flash/area2.bin", host::FileKind::Regular, O_RDWR | O_CREAT, Outcome::Refused},
    {"LinkAsTheStateFolder",
     [](const fs::path& root, const fs::path& outside) {
         Write(outside / "boots", "7");
         // The test has already made the state folder, and a link cannot be created over an
         // existing name.
         fs::remove_all(root / ".device");
         fs::create_symlink(outside, root / ".device");
     },
     ".device/boots", host::FileKind::Regular, O_RDONLY, Outcome::Refused},
    {"LinkAsAFolderWanted",
     [](const fs::path& root, const fs::path& outside) {
         // The link leads to a real folder, so the kind alone, looked up through the link, would
         // match.
         fs::create_symlink(outside, root / ".device/frames");
     },
     ".device/frames", host::FileKind::Folder, O_RDONLY, Outcome::Refused},
    {"Fifo",
     [](const fs::path& root, const fs::path&) {
         // A plain blocking open for reading would wait here for a writer that never comes. The
         // assertion leaves only this lambda; the test body still runs on.
         ASSERT_EQ(::mkfifo((root / ".device/boots").c_str(), 0600), 0);
     },
     ".device/boots", host::FileKind::Regular, O_RDONLY, Outcome::Refused},
    {"FifoForWriting",
     [](const fs::path& root, const fs::path&) {
         // Writing differs from reading: without a reader a blocking open waits, and a
         // non-blocking one fails with ENXIO instead of succeeding.
         ASSERT_EQ(::mkfifo((root / ".device/debug.log").c_str(), 0600), 0);
     },
     ".device/debug.log", host::FileKind::Regular, O_WRONLY | O_APPEND | O_CREAT, Outcome::Refused},
    {"FolderWhereAFileIsWanted",
     [](const fs::path& root, const fs::path&) { fs::create_directories(root / ".device/boots"); },
     ".device/boots", host::FileKind::Regular, O_RDONLY, Outcome::Refused},
    {"FileWhereAFolderIsWanted",
     [](const fs::path& root, const fs::path&) { Write(root / ".device/frames", "x"); },
     ".device/frames", host::FileKind::Folder, O_RDONLY, Outcome::Refused},
    {"OutOfTheRoot", [](const fs::path&, const fs::path&) {}, "../canary", host::FileKind::Regular,
     O_RDONLY, Outcome::Refused},
};

class OpenBelowTest : public ::testing::TestWithParam<BelowCase> {};

TEST_P(OpenBelowTest, OpensOnlyWhatLiesInTheFolder) {
    const BelowCase& c = GetParam();
    test::TempDeviceRoot root;
    // The plants put their entries straight into this folder without making it.
    fs::create_directories(root.StateDir());
    const test::TempFolder elsewhere;
    const fs::path outside = elsewhere.Path();
    // Written before the plant runs, so that a link to it has a real target.
    Write(outside / "canary", "a host file\n");
    c.plant(root.Path(), outside);

    Outcome outcome = Outcome::Opened;
    try {
        // The descriptor closes at the end of the try block, before the files outside are
        // examined. Any other exception is not caught and fails the test.
        const host::OwnedFd fd = host::OpenBelow(root.Path(), c.relative, c.kind, c.flags);
        outcome = fd ? Outcome::Opened : Outcome::Missing;
    } catch (const host::UnsafeStateFile& refused) {
        outcome = Outcome::Refused;
        EXPECT_NE(std::string(refused.what()).find((root.Path() / c.relative).string()),
                  std::string::npos)
            << refused.what();
    }
    // Cast so that a mismatch prints as plain numbers: an accepted link reads 0 against an
    // expected 2.
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome));
    std::ifstream canary(outside / "canary");
    // A canary that was removed reads as an empty string and fails here too.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(canary), {}), "a host file\n");
    EXPECT_FALSE(fs::exists(outside / "new"));
}

INSTANTIATE_TEST_SUITE_P(Plants, OpenBelowTest, ::testing::ValuesIn(BELOW_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman
