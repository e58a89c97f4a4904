// One table of the progress window's texts at the sizes and in the areas it draws them, measured
// with DrawTextW's DT_CALCRECT against every implementation of platform::Windowing: the simulated
// device's drawing on Linux and Windows' GDI under Wine. Each case checks how many lines the
// text takes, which word starts each line, the line height and the widest line's width, so that
// the stand-in's screen breaks and places the texts where the device would. Where the simulated
// device is known to lay a text out otherwise, the row says what it does (docs/windows.md: why).
#include "platform/text_drawing_conformance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/windowing.h"

namespace upman::test {
namespace {

using platform::DT_CALCRECT;
using platform::DT_CENTER;
using platform::DT_RIGHT;
using platform::DT_WORDBREAK;
using platform::HDC;
using platform::HWND;
using platform::RECT;
using platform::UINT;
using platform::Windowing;

// The progress window's areas on an 800 × 480 screen: the title spans the window, the message
// runs from a tenth of the width to a tenth of what remains (80 to 728), the progress line spans
// the window right-aligned. On a 480 × 272 screen the message runs from 48 to 437.
constexpr int SCREEN_WIDTH = 800;
constexpr int MESSAGE_WIDTH = 648;
constexpr int SMALL_MESSAGE_WIDTH = 389;

constexpr const char16_t* LONG_MESSAGE =
    u"Updating the console application. Do not switch the console off or remove the USB "
    u"drive until this message changes.";

/// How a text is laid out: its lines, the first word of each (a word broken inside opens one
/// line however many it fills) and the widest line in pixels.
struct Layout {
    int lines;
    std::vector<std::u16string> lineStarts;
    int widest;
};

struct TextCase {
    const char* name;
    const char16_t* text;
    /// The font's height (LOGFONTW lfHeight) and the DrawTextW format, as the window uses them.
    int size;
    UINT format;
    /// The width of the rectangle the text is laid out in.
    int width;
    /// As Windows' GDI lays it out (Wine's, with Liberation Sans for Arial).
    Layout gdi;
    /// Where the simulated device is known to lay it out otherwise (docs/windows.md says why).
    std::optional<Layout> standIn{};
};

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

/// How close the widest line must come: glyph advances are rounded to whole pixels per glyph
/// by one and per line by the other.
int WidthTolerance(int widest) {
    return 2 + widest / 50;
}

/// A line's height against the font height asked for: GDI picks a whole pixel size whose
/// rounded ascent and descent make up the cell.
constexpr int LINE_HEIGHT_TOLERANCE = 2;

std::vector<TextCase> Cases() {
    const UINT message = DT_CENTER | DT_WORDBREAK;
    return {
        {.name = "TitleAt14",
         .text = u"Software Update",
         .size = 14,
         .format = DT_CENTER,
         .width = SCREEN_WIDTH,
         .gdi = {1, {u"Software"}, 91}},
        {.name = "TitleAt24",
         .text = u"Software Update",
         .size = 24,
         .format = DT_CENTER,
         .width = SCREEN_WIDTH,
         .gdi = {1, {u"Software"}, 159}},
        {.name = "TitleAt40",
         .text = u"Console Recovery",
         .size = 40,
         .format = DT_CENTER,
         .width = SCREEN_WIDTH,
         .gdi = {1, {u"Console"}, 294},
         .standIn = Layout{1, {u"Console"}, 285}},
        {.name = "TitleWiderThanTheScreenStaysOneLine",
         .text = u"Software Update for the Console Application and the Controller",
         .size = 40,
         .format = DT_CENTER,
         .width = SCREEN_WIDTH,
         .gdi = {1, {u"Software"}, 1004},
         .standIn = Layout{1, {u"Software"}, 970}},
        {.name = "MessageAt12",
         .text = LONG_MESSAGE,
         .size = 12,
         .format = message,
         .width = MESSAGE_WIDTH,
         .gdi = {1, {u"Updating"}, 563},
         .standIn = Layout{1, {u"Updating"}, 540}},
        {.name = "MessageAt20",
         .text = LONG_MESSAGE,
         .size = 20,
         .format = message,
         .width = MESSAGE_WIDTH,
         .gdi = {2, {u"Updating", u"USB"}, 616},
         .standIn = Layout{2, {u"Updating", u"drive"}, 617}},
        {.name = "MessageAt28",
         .text = LONG_MESSAGE,
         .size = 28,
         .format = message,
         .width = MESSAGE_WIDTH,
         .gdi = {3, {u"Updating", u"console", u"changes."}, 617}},
        {.name = "MessageAt20OnTheSmallScreen",
         .text = LONG_MESSAGE,
         .size = 20,
         .format = message,
         .width = SMALL_MESSAGE_WIDTH,
         .gdi = {3, {u"Updating", u"the", u"this"}, 378},
         .standIn = Layout{3, {u"Updating", u"console", u"message"}, 382}},
        {.name = "MessageWithLineBreaks",
         .text = u"Copying files...\r\nRemove the drive\nwhen done.",
         .size = 14,
         .format = message,
         .width = MESSAGE_WIDTH,
         .gdi = {3, {u"Copying", u"Remove", u"when"}, 96}},
        {.name = "MessageWordWiderThanTheArea",
         .text = u"Cannot open \\hdd\\Update\\Application\\Packages\\ConsoleApplication.cab now",
         .size = 28,
         .format = message,
         .width = SMALL_MESSAGE_WIDTH,
         .gdi = {3,
                 {u"Cannot", u"\\hdd\\Update\\Application\\Packages\\ConsoleApplication.cab"},
                 326},
         .standIn =
             Layout{3,
                    {u"Cannot", u"\\hdd\\Update\\Application\\Packages\\ConsoleApplication.cab",
                     u"now"},
                    661}},
        {.name = "ProgressLine",
         .text = u"Copying file 12 of 240",
         .size = 14,
         .format = DT_RIGHT,
         .width = SCREEN_WIDTH,
         .gdi = {1, {u"Copying"}, 119}},
    };
}

/// What DT_CALCRECT reports for a text.
struct Measure {
    int height = 0;
    int width = 0;
};

/// Each word with the offset just past its end in the text; words are separated by spaces and
/// line breaks.
struct Word {
    std::u16string text;
    std::size_t end;
};

std::vector<Word> Words(std::u16string_view text) {
    std::vector<Word> words;
    std::size_t i = 0;
    const auto isSeparator = [](char16_t unit) {
        return unit == u' ' || unit == u'\r' || unit == u'\n';
    };
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i])) ++i;
        const std::size_t begin = i;
        while (i < text.size() && !isSeparator(text[i])) ++i;
        if (i > begin) words.push_back({std::u16string(text.substr(begin, i - begin)), i});
    }
    return words;
}

platform::LRESULT PlainWindowProc(HWND window, platform::UINT message, platform::WPARAM wParam,
                                  platform::LPARAM lParam) {
    return platform::CallingWindowing().DefWindowProcW(window, message, wParam, lParam);
}

/// A hidden 800 × 480 window of the backend and its device context, with Arial at a case's
/// height selected, as the progress window draws its labels.
class TextDrawingConformance : public ::testing::TestWithParam<TextCase> {
  protected:
    void SetUp() override {
        platform::WNDCLASSW windowClass;
        windowClass.lpfnWndProc = PlainWindowProc;
        windowClass.lpszClassName = u"TextDrawingConformance";
        windows.RegisterClassW(windowClass);
        window = windows.CreateWindowExW(0, u"TextDrawingConformance", u"", 0, 0, 0, SCREEN_WIDTH,
                                         480, nullptr, nullptr, {}, nullptr);
        ASSERT_NE(window, nullptr);
        dc = windows.GetDC(window);
        ASSERT_NE(dc, nullptr);
    }

    void TearDown() override {
        if (font != nullptr) {
            windows.SelectObject(dc, previousFont);
            windows.DeleteObject(font);
        }
        if (dc != nullptr) windows.ReleaseDC(window, dc);
        if (window != nullptr) windows.DestroyWindow(window);
    }

    void SelectArial(int height) {
        platform::LOGFONTW description;
        description.lfHeight = height;
        description.lfQuality = platform::CLEARTYPE_QUALITY;
        const std::u16string_view face = u"Arial";
        std::copy(face.begin(), face.end(), description.lfFaceName);
        font = windows.CreateFontIndirectW(&description);
        ASSERT_NE(font, nullptr);
        previousFont = windows.SelectObject(dc, font);
    }

    Measure CalcRect(std::u16string_view text, UINT format, int width) {
        RECT rect{0, 0, width, 480};
        const std::u16string copy(text);
        const int height = windows.DrawTextW(dc, copy.c_str(), static_cast<int>(copy.size()), &rect,
                                             format | DT_CALCRECT);
        EXPECT_EQ(rect.left, 0);
        EXPECT_EQ(rect.top, 0);
        EXPECT_EQ(rect.bottom - rect.top, height);
        return {height, rect.right - rect.left};
    }

    std::unique_ptr<TextDrawingBackend> backend = MakeTextDrawingBackend();
    Windowing& windows = backend->Windows();
    HWND window = nullptr;
    HDC dc = nullptr;
    platform::HFONT font = nullptr;
    platform::HGDIOBJ previousFont = nullptr;
};

TEST_P(TextDrawingConformance, BreaksMeasuresAndSpacesLikeWindows) {
    const TextCase& c = GetParam();
    SelectArial(c.size);
    const std::u16string_view text = c.text;

    // One line of one word gives the line height; the greedy breaking of every prefix of the
    // text, one word more each time, tells which word opens a new line.
    const int lineHeight = CalcRect(u"Update", c.format, c.width).height;
    ASSERT_GT(lineHeight, 0);
    std::vector<std::u16string> lineStarts;
    int lines = 0;
    for (const Word& word : Words(text)) {
        const int linesNow =
            CalcRect(text.substr(0, word.end), c.format, c.width).height / lineHeight;
        if (linesNow > lines) lineStarts.push_back(word.text);
        lines = linesNow;
    }
    const Measure whole = CalcRect(text, c.format, c.width);

    // Printed for docs/windows.md, where the two backends' figures stand side by side.
    std::printf("measured %s: line height %d, height %d, widest %d, lines %zu\n", c.name,
                lineHeight, whole.height, whole.width, lineStarts.size());

    const Layout& expected =
        c.standIn && CurrentWindowingBackend() == WindowingBackend::HOST ? *c.standIn : c.gdi;
    EXPECT_NEAR(lineHeight, c.size, LINE_HEIGHT_TOLERANCE);
    EXPECT_EQ(whole.height, lineHeight * expected.lines);
    std::vector<std::string> seen;
    for (const std::u16string& start : lineStarts) seen.push_back(platform::ToUtf8(start));
    std::vector<std::string> starts;
    for (const std::u16string& start : expected.lineStarts)
        starts.push_back(platform::ToUtf8(start));
    EXPECT_EQ(seen, starts);
    EXPECT_NEAR(whole.width, expected.widest, WidthTolerance(expected.widest));
}

INSTANTIATE_TEST_SUITE_P(ProgressWindowTexts, TextDrawingConformance, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman::test
