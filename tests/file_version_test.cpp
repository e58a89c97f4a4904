// The installed file's version as the service reads it: the FileVersion text and its numbers.
#include "core/file_version.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "formats/version_block_writer.h"
#include "support/test_platform.h"

namespace upman {
namespace {

// Tests reading a program's version at three depths: scanning a text for up to four numbers,
// finding the FileVersion text in a version block, and the whole read from a file on a simulated
// device. Number slots start at a sentinel that no table row expects as a read number, so a slot
// left alone can be told from one set to zero. The device tests install a host file under one
// fixed path, call ReadFileVersion, then compare the numbers, the debug lines and the count of
// files left open.
constexpr int UNTOUCHED = -7;

struct ScanCase {
    const char* name;
    std::u16string_view text;
    int stored;
    std::array<int, 4> numbers;
};

class ScanVersionNumbersTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanVersionNumbersTest, StoresOnlyTheNumbersTheTextSupplies) {
    const ScanCase& c = GetParam();
    std::array<int, 4> numbers = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
    EXPECT_EQ(ScanVersionNumbers(c.text, {&numbers[0], &numbers[1], &numbers[2], &numbers[3]}),
              c.stored);
    EXPECT_EQ(numbers, c.numbers);
}

constexpr int U = UNTOUCHED;
// Blanks are skipped before a number but not before a comma: "2 ,3,0,0" stores 2, meets the blank
// where a comma must stand and stops with a count of 1. A dot stops the scan in the same way.
// Numbers outside the range of int are held at INT_MAX or INT_MIN and still count as stored.
const ScanCase SCAN_CASES[] = {
    {"Commas", u"2,3,0,0", 4, {2, 3, 0, 0}},
    {"BlanksBeforeNumbers", u" 2, 3, 0, 0", 4, {2, 3, 0, 0}},
    {"AnyBlanks", u"\t2,\r\n 3", 2, {2, 3, U, U}},
    {"Dots", u"2.3.0.0", 1, {2, U, U, U}},
    {"BlankBeforeAComma", u"2 ,3,0,0", 1, {2, U, U, U}},
    {"EmptyField", u"2,,3", 1, {2, U, U, U}},
    {"TrailingText", u"2,3beta", 2, {2, 3, U, U}},
    {"MoreThanFour", u"1,2,3,4,5", 4, {1, 2, 3, 4}},
    {"Signs", u"+2,-3", 2, {2, -3, U, U}},
    {"SignWithoutDigits", u"-,3", 0, {U, U, U, U}},
    {"LeadingLetter", u"v2,3", 0, {U, U, U, U}},
    {"Empty", u"", 0, {U, U, U, U}},
    {"OnlyBlanks", u"   ", 0, {U, U, U, U}},
    {"Extremes", u"2147483647,-2147483648", 2, {INT_MAX, INT_MIN, U, U}},
    {"BeyondTheRangeIsHeld", u"99999999999,-99999999999", 2, {INT_MAX, INT_MIN, U, U}},
};

INSTANTIATE_TEST_SUITE_P(Texts, ScanVersionNumbersTest, ::testing::ValuesIn(SCAN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileVersionTextTest, AnEntryTypedBinaryIsNeverReadPastTheBlock) {
    // A block that ends with its FileVersion entry, typed binary, its value length in bytes:
    // read as units it would run twice as far.
    formats::VersionBlockContents contents;
    contents.strings = {{u"FileVersion", u"2,3,0,0"}};
    const std::vector<std::byte> whole = formats::BuildVersionBlock(contents);
    // 6 bytes of header and the 32-byte key VS_VERSION_INFO make 38, padded to 40; the fixed part
    // of 52 bytes then ends at 92.
    constexpr std::size_t STRING_FILE_INFO = 92;  // after the root's header, key, fixed part
    // Takes the low byte of the 16-bit length, so this holds while the StringFileInfo part is
    // shorter than 256 bytes.
    const std::size_t end =
        STRING_FILE_INFO + std::to_integer<std::size_t>(whole[STRING_FILE_INFO]);
    // An exact-size copy, so that the address sanitizer sees a read past its end.
    std::vector<std::byte> block(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end));
    // The root's length must match the shortened block. It is written as one byte with a zero
    // above it, so end must also stay below 256.
    block[0] = static_cast<std::byte>(end);
    block[1] = std::byte{0};
    const std::u16string_view key = u"FileVersion";
    // A key starts 6 bytes into its entry, after the length, value length and type. The search has
    // no end check and relies on the block holding the key.
    std::size_t entry = 0;
    while (std::memcmp(&block[entry + 6], key.data(), 2 * key.size()) != 0) entry += 2;
    // Seven characters and the terminator are 8 units, so 16 bytes; taken as 16 units the value
    // would span 32 bytes and pass the block's end.
    block[entry + 2] = std::byte{16};  // value length: 16 bytes
    block[entry + 4] = std::byte{0};   // type: binary
    EXPECT_EQ(FileVersionText(block), u"2,3,0,0");
}

// --- ReadFileVersion on the device. ---

constexpr std::u16string_view CONSOLE = u"\\Nand Flash\\console.exe";
const std::u16string FAILURE_LINE =
    u"Failed to extract file version from \\Nand Flash\\console.exe!\r\n";

// A name that starts with a slash is used as it is; others are looked up in the build folder's
// test data.
std::string TestFile(const std::string& name) {
    return name.starts_with("/") ? name : std::string(UPMAN_BINARY_DIR) + "/tests/data/" + name;
}

/// Puts a file on the device as CONSOLE, cut to size bytes when given.
void Install(test::TestPlatform& device, const std::string& name,
             std::size_t size = std::string::npos) {
    std::ifstream in(TestFile(name), std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    // substr with npos keeps the whole file, and with 0 it installs an empty one.
    device.WriteHostFile("Nand Flash/console.exe", bytes.substr(0, size));
}

struct InstalledCase {
    const char* name;
    const char* file;  // nullptr: nothing installed
    std::size_t cutTo;
    std::array<int, 2> preset;  // major, minor before the call
    bool read;
    std::array<int, 4> version;  // major, minor, build, revision after it
};

class ReadFileVersionTest : public ::testing::TestWithParam<InstalledCase> {};

TEST_P(ReadFileVersionTest, ReadsTheUsEnglishFileVersion) {
    const InstalledCase& c = GetParam();
    test::TestPlatform device;
    if (c.file != nullptr) Install(device, c.file, c.cutTo);
    // Major and minor start from the row's preset, build and revision from the sentinel, because a
    // text that lacks them treats them differently: in "DotsLeaveMinorAsSet" minor keeps its 9,
    // while build and revision become 0.
    int major = c.preset[0];
    int minor = c.preset[1];
    int build = UNTOUCHED;
    int revision = UNTOUCHED;

    EXPECT_EQ(ReadFileVersion(device.Get(), CONSOLE, major, minor, &build, &revision), c.read);

    if (c.read) {
        EXPECT_EQ((std::array{major, minor, build, revision}), c.version);
        EXPECT_EQ(device.debug.Lines(), std::vector<std::u16string>{});
    } else {
        // A failed read must leave the four outputs as they were and write exactly one debug line.
        EXPECT_EQ((std::array{major, minor}), c.preset);
        EXPECT_EQ((std::array{build, revision}), (std::array{UNTOUCHED, UNTOUCHED}));
        EXPECT_EQ(device.debug.Lines(), std::vector<std::u16string>{FAILURE_LINE});
    }
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

constexpr std::size_t WHOLE = std::string::npos;
const InstalledCase INSTALLED_CASES[] = {
    {"Commas", "version_comma.exe", WHOLE, {0, 0}, true, {2, 3, 0, 0}},
    {"BlanksBeforeNumbers", "version_spaced.exe", WHOLE, {0, 0}, true, {2, 3, 0, 0}},
    {"DotsGiveOnlyMajor", "version_dotted.exe", WHOLE, {0, 0}, true, {2, 0, 0, 0}},
    {"DotsLeaveMinorAsSet", "version_dotted.exe", WHOLE, {7, 9}, true, {2, 9, 0, 0}},
    {"SixtyFourBitPe", "version_wide.exe", WHOLE, {0, 0}, true, {5, 7, 1, 2}},
    {"StampedSimulatorProgram", UPMAN_VERSIONED_PROGRAM, WHOLE, {0, 0}, true, {4, 5, 6, 7}},
    {"OtherLanguageOnly", "version_german.exe", WHOLE, {0, 0}, false, {}},
    {"NoVersionResource", "version_none.exe", WHOLE, {0, 0}, false, {}},
    {"UnstampedSimulatorProgram", UPMAN_UNVERSIONED_PROGRAM, WHOLE, {0, 0}, false, {}},
    {"NoFile", nullptr, WHOLE, {0, 0}, false, {}},
    {"EmptyFile", "version_comma.exe", 0, {0, 0}, false, {}},
    {"CutInTheHeaders", "version_comma.exe", 200, {0, 0}, false, {}},
    {"CutInTheResource", "version_comma.exe", 0x900, {0, 0}, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Installed, ReadFileVersionTest, ::testing::ValuesIn(INSTALLED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFileVersionTest, BuildAndRevisionMayBeLeftOut) {
    test::TestPlatform device;
    Install(device, "version_wide.exe");
    int major = 0;
    int minor = 0;
    // The file also holds 1 and 2 for build and revision; null pointers drop them without failing
    // the read.
    EXPECT_TRUE(ReadFileVersion(device.Get(), CONSOLE, major, minor, nullptr, nullptr));
    EXPECT_EQ((std::array{major, minor}), (std::array{5, 7}));
}

struct FileFault {
    const char* name;
    test::FileOp op;
    // Counts from 1 among calls of the same operation, so CreateFile with 2 lets the first open
    // succeed.
    int nth;
};

class ReadFileVersionFaultTest : public ::testing::TestWithParam<FileFault> {};

TEST_P(ReadFileVersionFaultTest, AFailingFileOperationIsAFailureToRead) {
    const FileFault& fault = GetParam();
    test::TestPlatform device;
    Install(device, "version_comma.exe");
    device.files.FailNth(fault.op, fault.nth, platform::ERROR_READ_FAULT);
    int major = 0;
    int minor = 0;

    EXPECT_FALSE(ReadFileVersion(device.Get(), CONSOLE, major, minor, nullptr, nullptr));

    // Even a fault in the eighth read, after the earlier ones succeeded, leaves major and minor
    // unset and no file open.
    EXPECT_EQ((std::array{major, minor}), (std::array{0, 0}));
    EXPECT_EQ(device.debug.Lines(), std::vector<std::u16string>{FAILURE_LINE});
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

// The size is read through the first open, the block through the second.
const FileFault FILE_FAULTS[] = {
    {"OpenForTheSize", test::FileOp::CreateFile, 1},
    {"OpenForTheBlock", test::FileOp::CreateFile, 2},
    {"FileSize", test::FileOp::GetFileSize, 1},
    {"FirstSeek", test::FileOp::SetFilePointer, 1},
    {"FirstRead", test::FileOp::ReadFile, 1},
    {"ReadInTheResourceTree", test::FileOp::ReadFile, 8},
};

INSTANTIATE_TEST_SUITE_P(Faults, ReadFileVersionFaultTest, ::testing::ValuesIn(FILE_FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman
