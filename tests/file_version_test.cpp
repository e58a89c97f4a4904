// The installed file's version as the service reads it: the FileVersion text and its numbers.
#include "core/file_version.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "host/version_block_writer.h"

namespace upman {
namespace {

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
    host::VersionBlockContents contents;
    contents.strings = {{u"FileVersion", u"2,3,0,0"}};
    const std::vector<std::byte> whole = host::BuildVersionBlock(contents);
    constexpr std::size_t STRING_FILE_INFO = 92;  // after the root's header, key, fixed part
    const std::size_t end =
        STRING_FILE_INFO + std::to_integer<std::size_t>(whole[STRING_FILE_INFO]);
    // An exact-size copy, so that the address sanitizer sees a read past its end.
    std::vector<std::byte> block(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end));
    block[0] = static_cast<std::byte>(end);
    block[1] = std::byte{0};
    const std::u16string_view key = u"FileVersion";
    std::size_t entry = 0;
    while (std::memcmp(&block[entry + 6], key.data(), 2 * key.size()) != 0) entry += 2;
    block[entry + 2] = std::byte{16};  // value length: 16 bytes
    block[entry + 4] = std::byte{0};   // type: binary
    EXPECT_EQ(FileVersionText(block), u"2,3,0,0");
}

}  // namespace
}  // namespace upman
