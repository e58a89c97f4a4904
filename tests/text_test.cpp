// Typed formatting and text conversions.
#include "platform/text.h"

#include <gtest/gtest.h>

namespace upman::platform {
namespace {

TEST(Format, BuildsTheDeviceTextsByteForByte) {
    // The value fills eight places with leading zeros because of the 08 in the conversion; the X
    // gives upper-case digits.
    EXPECT_EQ(Format(u"Failed to create monitor thread! Error = 0X%08X", DWORD{5}),
              u"Failed to create monitor thread! Error = 0X00000005");
    EXPECT_EQ(Format(u"%d%%  ", 42), u"42%  ");
    EXPECT_EQ(Format(u"BSL Error = %d ", -3), u"BSL Error = -3 ");
    EXPECT_EQ(Format(u"%08X", DWORD{0xDEADBEEF}), u"DEADBEEF");
    // %5d pads 7 with four blanks, and the unfinished %- at the end takes no argument and is
    // copied as it stands.
    EXPECT_EQ(Format(u"%x|%5d|%-", DWORD{255}, 7), u"ff|    7|%-");
    // The conversion, not the argument's type, decides the sign: the same 32 bits print as -1
    // under %d and as 4294967295 under %u.
    EXPECT_EQ(Format(u"%d", DWORD{0xFFFFFFFF}), u"-1");
    EXPECT_EQ(Format(u"%u", -1), u"4294967295");
}

TEST(Format, TakesTextArgumentsLiterallyAndKeepsAStrayPercent) {
    // A text that holds conversions is data: it is copied, never interpreted.
    EXPECT_EQ(Format(u"Failed to extract file version from %s!\r\n", u"\\a%s%n%08X"),
              u"Failed to extract file version from \\a%s%n%08X!\r\n");
    EXPECT_EQ(Format(u"Error = 0X%08X%\r\n", DWORD{2}), u"Error = 0X00000002%\r\n");
}

TEST(Format, RefusesMismatchedArguments) {
    EXPECT_THROW(Format(u"%s", 1), std::logic_error);
    EXPECT_THROW(Format(u"%d", u"x"), std::logic_error);
    // Too few arguments count as a mismatch too: the second %d has nothing to print, so Format
    // throws.
    EXPECT_THROW(Format(u"%d %d", 1), std::logic_error);
}

TEST(TextField, Holds259UnitsAndRefuses260Whole) {
    TextField field;
    EXPECT_TRUE(field.Assign(std::u16string(259, u'a')));
    EXPECT_EQ(field.Size(), 259U);
    EXPECT_EQ(field.CStr()[259], u'\0');
    // 259 units and the terminating zero fill 260 places. A text of 260 is refused, not cut, and
    // the field is left empty, so the earlier 259 letters are gone too.
    EXPECT_FALSE(field.Assign(std::u16string(260, u'b')));
    EXPECT_TRUE(field.Empty());
    EXPECT_EQ(field.CStr()[0], u'\0');
}

TEST(Utf, RoundTripsAndReplacesWhatCannotBeEncoded) {
    const std::u16string text = u"Nand Flash \u00e9\u4e2d\U0001F600";
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    EXPECT_EQ(ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
    // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
    // the \xAF escape. Each of the two invalid bytes gives its own U+FFFD.
    EXPECT_EQ(FromUtf8("a\xC0\xAF"
                       "b"),
              u"a\uFFFD\uFFFDb");                      // an overlong encoding of '/'
    EXPECT_EQ(FromUtf8("\xE2\x82"), u"\uFFFD\uFFFD");  // cut short
}

TEST(EqualsIgnoreCase, FoldsLatinLetters) {
    EXPECT_TRUE(EqualsIgnoreCase(u"NAND flash", u"nand FLASH"));
    EXPECT_TRUE(EqualsIgnoreCase(u"\u00c9t\u00e9", u"\u00e9T\u00c9"));
    EXPECT_FALSE(EqualsIgnoreCase(u"abc", u"abd"));
    EXPECT_FALSE(EqualsIgnoreCase(u"abc", u"abcd"));
}

}  // namespace
}  // namespace upman::platform
