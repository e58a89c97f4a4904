// The progress window on the simulated screen: where its texts land, in which colours, what
// each operation redraws, and what the screen's state file says.
#include "ui/progress_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/host_windowing.h"
#include "host/surface.h"
#include "support/recording_debug.h"
#include "support/temp_device.h"

namespace upman {
namespace {

using platform::COLORREF;
using platform::FALSE;
using platform::RECT;
using platform::RGB;
using platform::TRUE;

// Drives a ProgressWindow against a simulated 800 by 480 screen and judges it by what comes out:
// the pixels on the screen and the screen.json file. A test usually creates the window, sets
// texts, then asks the fixture's pixel helpers where something other than black was drawn, in
// which colour, or whether a region changed between two snapshots. The state file is read only
// after the screen is flushed, so it can be compared with the pixels of the same moment. The
// constants are the colours and the bottom strip that the expectations rely on.
constexpr COLORREF WHITE = RGB(255, 255, 255);
constexpr COLORREF GREY = RGB(200, 200, 200);
constexpr COLORREF RED = RGB(200, 0, 0);
// The bottom 14 rows of the screen over its full width, where an 800 by 480 window draws its
// progress line.
constexpr RECT STRIP{0, 466, 800, 480};
constexpr platform::HINSTANCE INSTANCE{0x400000};

/// Long enough to wrap over several lines at any of the sizes used here.
constexpr const char16_t* LONG_MESSAGE =
    u"Updating the console application from the USB drive. Please do not switch the machine "
    u"off and do not remove the drive until this message changes.";

// Starts inside out, with left at the largest value and right at the smallest, so the first pixel
// taken in sets all four edges through min and max without a special case.
struct InkBox {
    int left = INT32_MAX;
    int top = INT32_MAX;
    int right = INT32_MIN;   // exclusive
    int bottom = INT32_MIN;  // exclusive
    // Only an untouched box has left beyond right. A single pixel at x = 5 gives left 5 and right
    // 6, which is not empty.
    [[nodiscard]] bool Empty() const { return left > right; }
};

class ProgressWindowTest : public ::testing::Test {
  protected:
    // Scans the region pixel by pixel and grows a box around whatever is not pure black. Black
    // therefore counts as background, and a region without ink gives an empty box.
    InkBox Ink(const RECT& region) const {
        InkBox box;
        for (int y = region.top; y < region.bottom; ++y) {
            for (int x = region.left; x < region.right; ++x) {
                if (windows.ScreenPixel(x, y) == RGB(0, 0, 0)) continue;
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                // One past the pixel, so ink in column 799 gives right = 800 and can be compared
                // directly with the exclusive edges of a RECT.
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
        }
        return box;
    }

    // Counts exact matches only. A blended edge pixel does not count, so a text is found by the
    // pixels that carry its full colour.
    int Count(const RECT& region, COLORREF colour) const {
        int count = 0;
        for (int y = region.top; y < region.bottom; ++y) {
            for (int x = region.left; x < region.right; ++x) {
                count += windows.ScreenPixel(x, y) == colour ? 1 : 0;
            }
        }
        return count;
    }

    /// Every pixel a shade of grey no lighter than the progress line's: black, antialiased
    /// edges or the text itself.
    bool AllGrey(const RECT& region) const {
        for (int y = region.top; y < region.bottom; ++y) {
            for (int x = region.left; x < region.right; ++x) {
                const COLORREF pixel = windows.ScreenPixel(x, y);
                const auto red = platform::GetRValue(pixel);
                // White fails on the limit of 200 and the error red fails on unequal channels. A
                // normal message is as grey as the progress line and passes, as does a region that
                // is all black, so callers also check where the ink lies.
                if (red != platform::GetGValue(pixel) || red != platform::GetBValue(pixel) ||
                    red > 200) {
                    return false;
                }
            }
        }
        return true;
    }

    // Lists the pixels row by row, so two snapshots can be compared only when they were taken of
    // the same rectangle.
    std::vector<COLORREF> Snapshot(const RECT& region) const {
        std::vector<COLORREF> pixels;
        for (int y = region.top; y < region.bottom; ++y) {
            for (int x = region.left; x < region.right; ++x) {
                pixels.push_back(windows.ScreenPixel(x, y));
            }
        }
        return pixels;
    }

    // Flushes first so that the file reflects the latest drawing. If there is no file the result
    // is an empty string, which makes a search for a key fail.
    std::string StateJson() {
        windows.FlushScreen();
        std::ifstream in(root.StateDir() / "screen.json");
        std::stringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }

    test::TempDeviceRoot root;
    test::RecordingDebug debug;
    // Declared after the root and the debug recorder it is built from and before the window that
    // uses it. Members are destroyed in reverse, so the progress window goes while its windowing
    // still exists.
    host::HostWindowing windows{root.Device(), debug};
    ProgressWindow progress{windows};
};

// A window size and the rectangle its message must stay in. In both cases used here the left edge
// is a tenth of the width and the top a third of the height: 80 and 160 for 800 by 480, 64 and 100
// for 640 by 300.
struct SizeCase {
    int width;
    int height;
    RECT message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type; without it a failure would print the case as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height;
}

class MessageRectangleTest : public ProgressWindowTest,
                             public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MessageRectangleTest, WrappedMessageStaysInItsRectangle) {
    const SizeCase& c = GetParam();
    ASSERT_EQ(progress.Create(INSTANCE, c.width, c.height), TRUE);
    progress.SetMessage(LONG_MESSAGE, 40, FALSE);
    // The whole screen is scanned even for the smaller window, so ink that spills outside the
    // window is caught too.
    const InkBox ink = Ink({0, 0, 800, 480});
    ASSERT_FALSE(ink.Empty());
    EXPECT_GE(ink.left, c.message.left);
    EXPECT_LE(ink.right, c.message.right);
    EXPECT_GE(ink.top, c.message.top);
    EXPECT_LE(ink.bottom, c.message.bottom);
    // Wrapped lines use most of the width.
    EXPECT_LT(ink.left, c.message.left + 60);
    // With the 800 wide window the ink must start before column 140 and end after column 668.
    EXPECT_GT(ink.right, c.message.right - 60);
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, MessageRectangleTest,
                         ::testing::Values(SizeCase{800, 480, {80, 160, 728, 480}},
                                           SizeCase{640, 300, {64, 100, 583, 300}}),
                         [](const auto& info) {
                             return "Window" + std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

struct ColourCase {
    platform::BOOL isError;
    COLORREF colour;
    COLORREF notColour;
};

void PrintTo(const ColourCase& c, std::ostream* out) {
    *out << (c.isError ? "error" : "normal");
}

class MessageColourTest : public ProgressWindowTest,
                          public ::testing::WithParamInterface<ColourCase> {};

TEST_P(MessageColourTest, MessageIsRedOnlyAsAnError) {
    progress.Create(INSTANCE, 800, 480);
    progress.SetMessage(u"Update failed", 40, GetParam().isError);
    EXPECT_GT(Count({80, 160, 728, 480}, GetParam().colour), 0);
    // Looks at the whole screen, which works because no title or progress line is set: a progress
    // line would add grey of its own to the error case.
    EXPECT_EQ(Count({0, 0, 800, 480}, GetParam().notColour), 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, MessageColourTest,
                         ::testing::Values(ColourCase{TRUE, RED, GREY},
                                           ColourCase{FALSE, GREY, RED}),
                         [](const auto& info) {
                             return std::string(info.param.isError ? "Error" : "Normal");
                         });

TEST_F(ProgressWindowTest, SetProgressRedrawsOnlyTheStrip) {
    progress.Create(INSTANCE, 800, 480);
    progress.SetTitle(u"Software Update", 40);
    progress.SetMessage(LONG_MESSAGE, 60, FALSE);
    // The message runs into the strip's left part.
    ASSERT_FALSE(Ink({0, 466, 600, 480}).Empty());
    // Taken once title and message are both drawn, so any later difference above the strip comes
    // from SetProgress.
    const auto above = Snapshot({0, 0, 800, 466});

    progress.SetProgress(u"50%");
    EXPECT_EQ(Snapshot({0, 0, 800, 466}), above);
    // A full repaint would have drawn the message into the strip again.
    const InkBox strip = Ink(STRIP);
    ASSERT_FALSE(strip.Empty());
    // The message had ink left of column 600 in the strip. Ink that now starts after 700 shows
    // that the strip was cleared before the new line was drawn.
    EXPECT_GT(strip.left, 700);
    EXPECT_TRUE(AllGrey(STRIP));
    EXPECT_NE(StateJson().find("\"progress\": \"50%\""), std::string::npos);
    EXPECT_NE(StateJson().find("\"title\": \"Software Update\""), std::string::npos);

    // A new progress line replaces the old one.
    progress.SetProgress(u"7");
    EXPECT_GT(Ink(STRIP).left, 780);
}

class ClearedProgressTest : public ProgressWindowTest,
                            public ::testing::WithParamInterface<const char16_t*> {};

// A null and an empty text differ only in what the object remembers. Neither touches the screen or
// the state file until another operation repaints the window.
TEST_P(ClearedProgressTest, LeavesTheLastLineUntilTheNextRepaint) {
    progress.Create(INSTANCE, 800, 480);
    progress.SetProgress(u"75%");
    const auto strip = Snapshot(STRIP);
    ASSERT_FALSE(Ink(STRIP).Empty());

    progress.SetProgress(GetParam());
    EXPECT_EQ(progress.ProgressText().has_value(), GetParam() != nullptr);
    EXPECT_EQ(Snapshot(STRIP), strip);
    // The state file tells what is shown, not what the object holds, so it still has the old line
    // here.
    EXPECT_NE(StateJson().find("\"progress\": \"75%\""), std::string::npos);

    // A short message at a small size stays out of the strip, so an empty strip afterwards means
    // that the progress line is gone.
    progress.SetMessage(u"Next step", 20, FALSE);
    EXPECT_TRUE(Ink(STRIP).Empty());
    EXPECT_NE(StateJson().find("\"progress\": null"), std::string::npos);
}

// The test name comes from the pointer, not from the text: u"" is a non-null pointer and gives
// "Empty".
INSTANTIATE_TEST_SUITE_P(Texts, ClearedProgressTest, ::testing::Values(nullptr, u""),
                         [](const auto& info) { return info.param ? "Empty" : "Null"; });

constexpr const char* SHOWN_STATE =
    "{\n"
    "  \"visible\": true,\n"
    "  \"title\": \"Software Update\",\n"
    "  \"titleSize\": 40,\n"
    "  \"message\": \"Error \\u2013 see log\",\n"
    "  \"messageSize\": 30,\n"
    "  \"messageIsError\": true,\n"
    "  \"progress\": \"12%\"\n"
    "}\n";

TEST_F(ProgressWindowTest, TextsSetBeforeCreateAreShownByItsFirstPaint) {
    progress.SetTitle(u"Software Update", 40);
    progress.SetMessage(u"Error \u2013 see log", 30, TRUE);
    progress.SetProgress(u"12%");
    windows.FlushScreen();
    // Texts set without a window leave nothing to record, so even a flush writes no state file.
    EXPECT_FALSE(std::filesystem::exists(root.StateDir() / "screen.json"));

    ASSERT_EQ(progress.Create(INSTANCE, 800, 480), TRUE);
    EXPECT_GT(Count({0, 0, 800, 160}, WHITE), 0);
    // This region ends at 466, above the strip, so the error red is looked for in the message
    // alone.
    EXPECT_GT(Count({80, 160, 728, 466}, RED), 0);
    EXPECT_FALSE(Ink(STRIP).Empty());
    EXPECT_TRUE(AllGrey(STRIP));
    std::string expected = SHOWN_STATE;
    // JSON keeps non-ASCII text as UTF-8.
    expected.replace(expected.find("\\u2013"), 6, "\xE2\x80\x93");
    // Compares the whole file, so the order of the keys, the indentation and the final line break
    // are all part of the expectation.
    EXPECT_EQ(StateJson(), expected);
}

TEST_F(ProgressWindowTest, DestroyKeepsTheTextsForTheNextCreate) {
    progress.Create(INSTANCE, 800, 480);
    progress.SetTitle(u"Software Update", 40);
    progress.SetMessage(u"Copying", 30, FALSE);
    progress.SetProgress(u"3/9");
    const auto shown = Snapshot({0, 0, 800, 480});
    const std::string state = StateJson();

    progress.Destroy();
    EXPECT_EQ(progress.WindowHandle(), nullptr);
    EXPECT_TRUE(Ink({0, 0, 800, 480}).Empty());
    EXPECT_NE(StateJson().find("\"visible\": false"), std::string::npos);
    EXPECT_EQ(progress.TitleText(), u"Software Update");
    EXPECT_EQ(progress.MessageText(), u"Copying");
    EXPECT_EQ(progress.ProgressText(), u"3/9");

    // The class is still registered from the first Create, and serves again.
    ASSERT_EQ(progress.Create(INSTANCE, 800, 480), TRUE);
    // No text is set again after the second Create, so equal pixels and an equal state file prove
    // that texts, sizes and the error flag survived Destroy.
    EXPECT_EQ(Snapshot({0, 0, 800, 480}), shown);
    EXPECT_EQ(StateJson(), state);
}

TEST_F(ProgressWindowTest, CreateOnAnOpenWindowReplacesIt) {
    progress.Create(INSTANCE, 800, 480);
    const platform::HWND first = progress.WindowHandle();
    progress.Create(INSTANCE, 400, 240);
    const platform::HWND second = progress.WindowHandle();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    RECT client;
    // The first handle must be dead, not merely hidden: asking for its client area fails.
    EXPECT_EQ(windows.GetClientRect(first, &client), FALSE);
    EXPECT_EQ(windows.FindWindowW(ProgressWindow::CLASS_NAME, u""), second);
}

TEST_F(ProgressWindowTest, DestructionClosesTheWindow) {
    {
        // The fixture's own window is never created in this test, so a lookup by class can find
        // only this one.
        ProgressWindow scoped(windows);
        scoped.Create(INSTANCE, 800, 480);
        ASSERT_NE(windows.FindWindowW(ProgressWindow::CLASS_NAME, nullptr), nullptr);
    }
    EXPECT_EQ(windows.FindWindowW(ProgressWindow::CLASS_NAME, nullptr), nullptr);
    EXPECT_NE(StateJson().find("\"visible\": false"), std::string::npos);
}

TEST_F(ProgressWindowTest, ClearingATextRepaintsAtOnceAndKeepsItsSize) {
    progress.Create(INSTANCE, 800, 480);
    progress.SetTitle(u"Software Update", 30);
    progress.SetMessage(u"Failed", 20, TRUE);
    ASSERT_GT(Count({0, 0, 800, 160}, WHITE), 0);

    // The size passed along with a null text is ignored: 99 is dropped and 30 stays. The white
    // pixels must vanish without any further call, so the repaint happens within SetTitle.
    progress.SetTitle(nullptr, 99);
    EXPECT_EQ(Count({0, 0, 800, 480}, WHITE), 0);
    EXPECT_FALSE(progress.TitleText().has_value());
    EXPECT_EQ(progress.TitleSize(), 30);
    EXPECT_NE(StateJson().find("\"title\": null"), std::string::npos);

    // The same holds for the message, whose error flag is kept as well: 20 and TRUE remain despite
    // the 50 and FALSE given here.
    progress.SetMessage(nullptr, 50, FALSE);
    EXPECT_TRUE(Ink({0, 0, 800, 480}).Empty());
    EXPECT_EQ(progress.MessageSize(), 20);
    EXPECT_EQ(progress.MessageIsError(), TRUE);
}

// Unlike null, an empty title is stored together with its size, although the state file reports
// null for both.
TEST_F(ProgressWindowTest, EmptyTitleDrawsNothingButIsKept) {
    progress.Create(INSTANCE, 800, 480);
    progress.SetTitle(u"", 30);
    EXPECT_TRUE(Ink({0, 0, 800, 480}).Empty());
    EXPECT_EQ(progress.TitleText(), u"");
    EXPECT_EQ(progress.TitleSize(), 30);
    EXPECT_NE(StateJson().find("\"title\": null"), std::string::npos);
}

}  // namespace
}  // namespace upman
