// The simulated window manager and GDI: messages, z-order, the screen files, and text layout
// as the device draws it.
#include "host/host_windowing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/screen_files.h"
#include "host/surface.h"
#include "platform/text.h"
#include "support/png_file.h"
#include "support/recording_debug.h"
#include "support/temp_device.h"

namespace upman::host {
namespace {

using namespace platform;

// What the test window procedure saw, and what it answers to WM_CREATE.
std::vector<UINT> sentMessages;
// A global, since a window procedure is a plain function and cannot reach the fixture. SetUp puts
// it back to 0, because a left-over -1 would make the next test's windows fail.
LRESULT createAnswer = 0;

/// Reached through GWL_USERDATA: how the test window paints.
struct Painter {
    // Called between BeginPaint and EndPaint with the DC of that paint. The window stores just the
    // address of the Painter, so the object must outlive the last paint.
    std::function<void(Windowing&, HDC)> paint;
};

// Records the message first, so that refused and default-handled messages are seen as well.
// WM_CREATE is answered before GWL_USERDATA is read; a WM_PAINT without a painter falls through to
// DefWindowProcW, which must also leave the window with no paint due.
LRESULT TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Windowing& windows = CallingWindowing();
    sentMessages.push_back(message);
    if (message == WM_CREATE) return createAnswer;
    auto* painter = reinterpret_cast<Painter*>(windows.GetWindowLongW(window, GWL_USERDATA));
    if (message == WM_PAINT && painter != nullptr) {
        PAINTSTRUCT paint;
        const HDC dc = windows.BeginPaint(window, &paint);
        painter->paint(windows, dc);
        windows.EndPaint(window, &paint);
        return 0;
    }
    return windows.DefWindowProcW(window, message, wParam, lParam);
}

/// Where a window has anything but black.
struct InkBox {
    // The box starts inside out, so the first pixel with ink sets all four sides by min and max,
    // and a box that met no ink still has left > right.
    int left = INT32_MAX;
    int top = INT32_MAX;
    int right = INT32_MIN;   // exclusive
    int bottom = INT32_MIN;  // exclusive
    [[nodiscard]] bool Empty() const { return left > right; }
    [[nodiscard]] int Centre() const { return (left + right) / 2; }
};

/// A text as a test name shows it: UTF-8, line breaks spelled out.
std::string Printable(std::u16string_view text) {
    std::string out;
    for (const char c : ToUtf8(text)) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

class HostWindowingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sentMessages.clear();
        createAnswer = 0;
    }

    // Builds the window manager on first use. A test can therefore write settings.ini, or check
    // that the state folder is missing, before the simulation starts.
    HostWindowing& Windows() {
        if (!windows_) windows_ = std::make_unique<HostWindowing>(root.Device(), debug);
        return *windows_;
    }

    // Turns edges into a position and a size: {100, 50, 300, 150} becomes 200 by 100 at (100, 50).
    // CreateWindowExW sends WM_CREATE before it returns, so createAnswer must be set beforehand.
    HWND MakeWindow(const RECT& at, DWORD exStyle = 0, DWORD style = WS_VISIBLE,
                    const char16_t* name = u"") {
        WNDCLASSW windowClass;
        windowClass.lpfnWndProc = TestWindowProc;
        windowClass.lpszClassName = u"TEST_WINDOW";
        // From the second window on this is refused because the name is taken; the answer is
        // ignored, as the class registered first uses the same procedure.
        Windows().RegisterClassW(windowClass);
        return Windows().CreateWindowExW(exStyle, u"TEST_WINDOW", name, style, at.left, at.top,
                                         at.right - at.left, at.bottom - at.top, nullptr, nullptr,
                                         HINSTANCE{}, nullptr);
    }

    /// Fills a window with one colour through a paint.
    void PaintSolid(HWND window, COLORREF colour, Painter* painter) {
        painter->paint = [colour, window](Windowing& windows, HDC dc) {
            RECT client;
            windows.GetClientRect(window, &client);
            const HBRUSH brush = windows.CreateSolidBrush(colour);
            windows.FillRect(dc, &client, brush);
            windows.DeleteObject(brush);
        };
        Windows().SetWindowLongW(window, GWL_USERDATA, reinterpret_cast<LONG_PTR>(painter));
        // Paints just if a paint is due: a new window has one, a window painted before needs
        // InvalidateRect first.
        Windows().UpdateWindow(window);
    }

    /// Draws text in white through GetDC into a black window; returns what DrawTextW answered.
    int DrawIn(HWND window, std::u16string_view text, RECT rect, UINT format, LONG height,
               int backgroundMode = TRANSPARENT) {
        HostWindowing& windows = Windows();
        const HDC dc = windows.GetDC(window);
        LOGFONTW description;
        description.lfHeight = height;
        std::copy_n(u"Arial", 6, description.lfFaceName);
        const HFONT font = windows.CreateFontIndirectW(&description);
        const HGDIOBJ previous = windows.SelectObject(dc, font);
        windows.SetTextColor(dc, RGB(255, 255, 255));
        windows.SetBkMode(dc, backgroundMode);
        // The length -1 makes DrawTextW read up to a zero, which a string_view need not have; the
        // copy adds it.
        const std::u16string terminated(text);
        const int answer = windows.DrawTextW(dc, terminated.c_str(), -1, &rect, format);
        // The font has to leave the DC before it is deleted, as GDI does not allow deleting a
        // selected object.
        windows.SelectObject(dc, previous);
        windows.DeleteObject(font);
        windows.ReleaseDC(window, dc);
        return answer;
    }

    // Scans the region pixel by pixel in window coordinates. Right and bottom are one past the
    // ink: a single lit pixel at (9, 4) gives left 9, right 10, top 4, bottom 5. CLR_INVALID is no
    // colour and counts as no ink.
    InkBox Ink(HWND window, const RECT& region) {
        InkBox box;
        for (int y = region.top; y < region.bottom; ++y) {
            for (int x = region.left; x < region.right; ++x) {
                const COLORREF pixel = Windows().WindowPixel(window, x, y);
                if (pixel == RGB(0, 0, 0) || pixel == CLR_INVALID) continue;
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
        }
        return box;
    }

    std::vector<COLORREF> Pixels(HWND window, int width, int height) {
        std::vector<COLORREF> pixels;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) pixels.push_back(Windows().WindowPixel(window, x, y));
        }
        return pixels;
    }

    test::TempDeviceRoot root;
    test::RecordingDebug debug;

  private:
    // Declared last so that it is destroyed first, while the device root and the debug sink it was
    // built with still exist.
    std::unique_ptr<HostWindowing> windows_;
};

TEST_F(HostWindowingTest, RegisterClassRefusesANameTakenInAnyCase) {
    WNDCLASSW windowClass;
    windowClass.lpfnWndProc = TestWindowProc;
    windowClass.lpszClassName = u"UPDATE_WINDOW";
    EXPECT_NE(Windows().RegisterClassW(windowClass), 0);
    windowClass.lpszClassName = u"update_window";
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(Windows().RegisterClassW(windowClass), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(HostWindowingTest, CreateWindowFailsForAnUnknownClass) {
    EXPECT_EQ(Windows().CreateWindowExW(0, u"NO_SUCH_CLASS", u"", WS_VISIBLE, 0, 0, 10, 10, nullptr,
                                        nullptr, HINSTANCE{}, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(HostWindowingTest, MessagesArriveSynchronouslyAndOnlyWhenDue) {
    const HWND window = MakeWindow({0, 0, 100, 100});
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(sentMessages, std::vector<UINT>{WM_CREATE});

    // A new window needs its first paint; once painted it needs no other until invalidated.
    Windows().UpdateWindow(window);
    Windows().UpdateWindow(window);
    EXPECT_EQ(sentMessages, (std::vector<UINT>{WM_CREATE, WM_PAINT}));
    Windows().InvalidateRect(window, nullptr, FALSE);
    Windows().UpdateWindow(window);
    EXPECT_EQ(sentMessages, (std::vector<UINT>{WM_CREATE, WM_PAINT, WM_PAINT}));

    // A hidden window is not painted.
    Windows().ShowWindow(window, SW_HIDE);
    // The hidden window is invalidated again, so it is its being hidden, and not the lack of a due
    // paint, that keeps the count at 3.
    Windows().InvalidateRect(window, nullptr, FALSE);
    Windows().UpdateWindow(window);
    EXPECT_EQ(sentMessages.size(), 3u);

    EXPECT_EQ(Windows().DestroyWindow(window), TRUE);
    EXPECT_EQ(sentMessages.back(), WM_DESTROY);
    RECT client;
    EXPECT_EQ(Windows().GetClientRect(window, &client), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// An answer of -1 to WM_CREATE undoes the creation: the window still gets WM_DESTROY, the caller
// gets null, and the name can no longer be found.
TEST_F(HostWindowingTest, CreateAnsweredWithMinusOneMakesNoWindow) {
    createAnswer = -1;
    EXPECT_EQ(MakeWindow({0, 0, 100, 100}, 0, WS_VISIBLE, u"Refused"), nullptr);
    EXPECT_EQ(sentMessages, (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
    EXPECT_EQ(Windows().FindWindowW(nullptr, u"Refused"), nullptr);
}

// A null class or name matches whatever the window has. Both windows have style 0, so hidden ones
// are found as well; the class search gives the newer window because it lies above the older.
TEST_F(HostWindowingTest, FindWindowMatchesNamesIgnoringCaseFromTheTop) {
    const HWND console = MakeWindow({0, 0, 10, 10}, 0, 0, u"VLT_GUI_CONSOLE");
    const HWND newer = MakeWindow({0, 0, 10, 10}, 0, 0, u"Other");
    EXPECT_EQ(Windows().FindWindowW(nullptr, u"vlt_gui_console"), console);
    EXPECT_EQ(Windows().FindWindowW(u"test_window", nullptr), newer);
    EXPECT_EQ(Windows().FindWindowW(u"TEST_WINDOW", u"VLT_GUI_CONSOLE"), console);
    EXPECT_EQ(Windows().FindWindowW(u"UPDATE_WINDOW", u"VLT_GUI_CONSOLE"), nullptr);
    EXPECT_EQ(Windows().FindWindowW(nullptr, u"Missing"), nullptr);
}

TEST_F(HostWindowingTest, FindWindowFromAnotherThreadSeesWindowsBeingMade) {
    // Builds the window manager before the thread starts; otherwise both threads could enter the
    // lazy creation in Windows() at once.
    Windows();
    std::atomic<HWND> found = nullptr;
    std::thread looker([&] {
        while (found.load() == nullptr) found = Windows().FindWindowW(nullptr, u"Wanted");
    });
    // Windows with empty names come and go so that the other thread's search runs while the window
    // list changes; none of them matches "Wanted".
    for (int i = 0; i < 20; ++i) Windows().DestroyWindow(MakeWindow({0, 0, 50, 50}));
    const HWND wanted = MakeWindow({0, 0, 50, 50}, 0, WS_VISIBLE, u"Wanted");
    looker.join();
    EXPECT_EQ(found.load(), wanted);
}

TEST_F(HostWindowingTest, ScreenShowsVisibleWindowsInZOrderOverBlack) {
    std::filesystem::create_directories(root.StateDir());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first call to Windows() below.
    std::ofstream(root.StateDir() / "settings.ini") << "screen.width = 320\nscreen.height = 200\n";
    EXPECT_EQ(Windows().GetSystemMetrics(SM_CXSCREEN), 320);
    EXPECT_EQ(Windows().GetSystemMetrics(SM_CYSCREEN), 200);

    Painter top, ordinary, hidden;
    const HWND topmost = MakeWindow({0, 0, 200, 100}, WS_EX_TOPMOST);
    PaintSolid(topmost, RGB(200, 0, 0), &top);
    const HWND later = MakeWindow({100, 50, 300, 150});
    PaintSolid(later, RGB(0, 200, 0), &ordinary);
    // Made without WS_VISIBLE, then shown to receive its blue paint and hidden again. It thus has
    // contents that would show at (10, 160) if the screen still included it.
    const HWND invisible = MakeWindow({0, 150, 50, 200}, 0, 0);
    Windows().ShowWindow(invisible, SW_SHOW);
    PaintSolid(invisible, RGB(0, 0, 200), &hidden);
    Windows().ShowWindow(invisible, SW_HIDE);

    // The last points test the exclusive edges: (199, 99) is the last pixel of the 200 by 100
    // window, (299, 149) the last of the later one, and (300, 150) the first outside it.
    const struct {
        int x, y;
        COLORREF colour;
    } expected[] = {
        {150, 75, RGB(200, 0, 0)},  // the top-most window lies above the later one
        {250, 75, RGB(0, 200, 0)},  {10, 160, RGB(0, 0, 0)},  // hidden
        {310, 190, RGB(0, 0, 0)},   {199, 99, RGB(200, 0, 0)},
        {299, 149, RGB(0, 200, 0)}, {300, 150, RGB(0, 0, 0)},
    };
    Windows().FlushScreen();
    const auto png = test::ReadPng(root.StateDir() / "screen.png");
    ASSERT_TRUE(png.has_value());
    ASSERT_EQ(png->width, 320);
    ASSERT_EQ(png->height, 200);
    for (const auto& point : expected) {
        SCOPED_TRACE(::testing::Message() << "at " << point.x << "," << point.y);
        EXPECT_EQ(Windows().ScreenPixel(point.x, point.y), point.colour);
        // Three bytes for a pixel, rows of 320 without padding: (150, 75) starts at (75 * 320 +
        // 150) * 3 = 72450.
        const std::uint8_t* written = png->rgb.data() + (point.y * 320 + point.x) * 3;
        EXPECT_EQ(RGB(written[0], written[1], written[2]), point.colour);
    }
    EXPECT_EQ(Windows().ScreenPixel(320, 0), CLR_INVALID);
}

TEST_F(HostWindowingTest, ScreenFilesAreWrittenWholeIntoANewStateFolder) {
    ASSERT_FALSE(std::filesystem::exists(root.StateDir()));
    Painter painter;
    PaintSolid(MakeWindow({0, 0, 800, 480}), RGB(1, 2, 3), &painter);
    Windows().FlushScreen();
    EXPECT_TRUE(test::ReadPng(root.StateDir() / "screen.png").has_value());
    EXPECT_TRUE(std::filesystem::exists(root.StateDir() / "screen.json"));
    for (const auto& entry : std::filesystem::directory_iterator(root.StateDir())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

TEST_F(HostWindowingTest, EachScreenIsKeptAsTheNextFrame) {
    Painter painter;
    const HWND window = MakeWindow({0, 0, 800, 480});
    PaintSolid(window, RGB(1, 2, 3), &painter);
    Windows().FlushScreen();
    const auto first = host::FrameArchive(root.StateDir() / "frames").Newest();
    ASSERT_TRUE(first.has_value());
    // The window is already painted, so without this the second PaintSolid would set the new
    // colour but cause no WM_PAINT, and the screen would stay as it was.
    Windows().InvalidateRect(window, nullptr, TRUE);
    PaintSolid(window, RGB(9, 8, 7), &painter);
    Windows().FlushScreen();
    const auto newest = host::FrameArchive(root.StateDir() / "frames").Newest();
    ASSERT_TRUE(newest.has_value());
    EXPECT_NE(*newest, *first);
    // The frame is the picture on the screen, not a copy made later.
    EXPECT_TRUE(std::filesystem::equivalent(*newest, root.StateDir() / "screen.png"));
    const auto png = test::ReadPng(*newest);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(RGB(png->rgb[0], png->rgb[1], png->rgb[2]), RGB(9, 8, 7));
    EXPECT_TRUE(std::filesystem::exists(*first));
}

// A positive font height is the cell height: a line is never taller, and lines advance by it.
class FontHeightTest : public HostWindowingTest, public ::testing::WithParamInterface<int> {};

// Takes the cell height from what DrawTextW answers for one line. For height 29 it may be 27, 28
// or 29; with 28, the third line must start at 10 + 2 * 28 = 66.
TEST_P(FontHeightTest, LinesFitTheCellAndAdvanceByIt) {
    const int height = GetParam();
    const HWND window = MakeWindow({0, 0, 800, 480});
    const int top = 10;
    const int cell = DrawIn(window, u"Hg", {0, top, 400, 480}, 0, height);
    EXPECT_LE(cell, height);
    EXPECT_GT(cell, height - 3);
    const InkBox line = Ink(window, {0, 0, 400, 480});
    ASSERT_FALSE(line.Empty());
    EXPECT_GE(line.top, top);
    EXPECT_LE(line.bottom, top + height);

    EXPECT_EQ(DrawIn(window, u"Hg\nHg\nHg", {400, top, 800, 480}, 0, height), 3 * cell);
    const InkBox third = Ink(window, {400, top + 2 * cell, 800, 480});
    // The ink sits equally deep in the third cell as in the first, so no rounding error builds up
    // from line to line.
    EXPECT_EQ(third.top - (top + 2 * cell), line.top - top);
    EXPECT_LE(third.bottom, top + 2 * cell + height);
}

INSTANTIATE_TEST_SUITE_P(Heights, FontHeightTest, ::testing::Values(14, 20, 29, 40, 72),
                         [](const auto& info) { return "Height" + std::to_string(info.param); });

TEST_F(HostWindowingTest, NegativeHeightIsTheCharacterHeight) {
    const HWND window = MakeWindow({0, 0, 800, 480});
    // The em is smaller than the cell, so the same number gives a taller cell.
    EXPECT_GT(DrawIn(window, u"H", {0, 0, 800, 480}, 0, -29),
              DrawIn(window, u"H", {0, 0, 800, 480}, 0, 29));
}

struct LineCase {
    const char16_t* text;
    UINT format;
    int width;
    int lines;
};

// GoogleTest finds this by its name and uses it to show the parameter in a failure, where it would
// otherwise print raw bytes.
void PrintTo(const LineCase& c, std::ostream* out) {
    *out << '[' << Printable(c.text) << "] format " << c.format << " width " << c.width;
}

class LineBreakTest : public HostWindowingTest, public ::testing::WithParamInterface<LineCase> {};

// Measures one line first and expects a multiple of it, so the table can state line counts without
// knowing the font's exact cell height.
TEST_P(LineBreakTest, GivesTheNumberOfLines) {
    const LineCase& c = GetParam();
    const HWND window = MakeWindow({0, 0, 800, 480});
    const int cell = DrawIn(window, u"A", {0, 0, 800, 480}, 0, 29);
    EXPECT_EQ(DrawIn(window, c.text, {50, 0, 50 + c.width, 480}, c.format, 29), c.lines * cell);
}

constexpr UINT WRAP = DT_CENTER | DT_WORDBREAK;

// CR LF together end one line, as does a lone CR or LF. A break at the very end adds no line, and
// an empty text has none. With width 1 the text breaks at its spaces, where two in a row count as
// one break, but a single long word is not split.
INSTANTIATE_TEST_SUITE_P(
    Texts, LineBreakTest,
    ::testing::Values(
        LineCase{u"A", 0, 700, 1}, LineCase{u"A\nB", 0, 700, 2},
        LineCase{u"A\r\nB\r\nC", 0, 700, 3}, LineCase{u"A\rB", 0, 700, 2},
        LineCase{u"A\n\nB", 0, 700, 3}, LineCase{u"A\n", 0, 700, 1}, LineCase{u"", 0, 700, 0},
        // Without DT_WORDBREAK a long line stays one line.
        LineCase{u"one two three", DT_CENTER, 1, 1}, LineCase{u"one two three", WRAP, 700, 1},
        LineCase{u"one two three", WRAP, 1, 3}, LineCase{u"one  two", WRAP, 1, 2},
        LineCase{u"one\ntwo three", WRAP, 1, 3}, LineCase{u"Supercalifragilistic", WRAP, 30, 1}),
    [](const auto& info) {
        // Test names allow letters, digits and underscores, so breaks and spaces are spelled out.
        // The width is added because the same text and format appear with widths 700 and 1, and
        // duplicate names are refused.
        std::string name;
        for (const char16_t* unit = info.param.text; *unit != 0; ++unit) {
            if (*unit == u'\n')
                name += "LF";
            else if (*unit == u'\r')
                name += "CR";
            else if (*unit == u' ')
                name += "_";
            else
                name += static_cast<char>(*unit);
        }
        return (name.empty() ? "Empty" : name) + (info.param.format == WRAP ? "_Wrap" : "") +
               (info.param.format == DT_CENTER ? "_Center" : "") + "_Width" +
               std::to_string(info.param.width);
    });

TEST_F(HostWindowingTest, AWordWiderThanTheRectangleStaysWholeAndIsClipped) {
    const HWND window = MakeWindow({0, 0, 800, 480});
    const RECT rect{300, 100, 340, 200};
    DrawIn(window, u"Supercalifragilistic", rect, WRAP, 29);
    // Looks at the whole window, not just the rectangle, so that ink outside would widen the box
    // and fail the checks.
    const InkBox inside = Ink(window, {0, 0, 800, 480});
    // Centred over both edges and cut there: ink reaches both sides of the rectangle.
    EXPECT_EQ(inside.left, rect.left);
    EXPECT_EQ(inside.right, rect.right);
}

TEST_F(HostWindowingTest, WrappedLinesAreEachCentred) {
    const int cell = DrawIn(MakeWindow({0, 0, 10, 10}), u"A", {0, 0, 10, 10}, 0, 29);
    // A rectangle one pixel wide forces a break at each space. DT_NOCLIP keeps the words visible;
    // clipped, just column 100 would remain.
    const HWND window = MakeWindow({0, 0, 800, 480});
    // Each word on a line of its own, centred on x = 100 and running over both edges.
    EXPECT_EQ(DrawIn(window, u"one three fifteen", {100, 0, 101, 480}, WRAP | DT_NOCLIP, 29),
              3 * cell);
    for (int line = 0; line < 3; ++line) {
        const InkBox box = Ink(window, {0, line * cell, 800, (line + 1) * cell});
        ASSERT_FALSE(box.Empty()) << line;
        EXPECT_NEAR(box.Centre(), 100, 2) << line;
    }
}

struct AlignCase {
    UINT format;
    int anchor;  // 0 left, 1 centre, 2 right
};

void PrintTo(const AlignCase& c, std::ostream* out) {
    *out << "format " << c.format;
}

class AlignmentTest : public HostWindowingTest, public ::testing::WithParamInterface<AlignCase> {};

TEST_P(AlignmentTest, PlacesTheLineInTheRectangle) {
    const HWND window = MakeWindow({0, 0, 800, 480});
    const RECT rect{100, 50, 700, 100};
    DrawIn(window, u"Progress 50%", rect, GetParam().format, 20);
    const InkBox box = Ink(window, {0, 0, 800, 480});
    ASSERT_FALSE(box.Empty());
    switch (GetParam().anchor) {
        case 0:
            // Glyphs have a little empty space at their sides, so the ink may begin a few pixels
            // from the edge.
            EXPECT_NEAR(box.left, rect.left, 3);
            break;
        case 1:
            EXPECT_NEAR(box.Centre(), (rect.left + rect.right) / 2, 2);
            break;
        default:
            EXPECT_NEAR(box.right, rect.right, 3);
            EXPECT_LE(box.right, rect.right);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AlignmentTest,
                         ::testing::Values(AlignCase{DT_LEFT, 0}, AlignCase{DT_CENTER, 1},
                                           AlignCase{WRAP, 1}, AlignCase{DT_RIGHT, 2}),
                         [](const auto& info) {
                             const UINT format = info.param.format;
                             return std::string(format == DT_LEFT     ? "Left"
                                                : format == DT_CENTER ? "Center"
                                                : format == WRAP      ? "CenterWrapped"
                                                                      : "Right");
                         });

struct ClipCase {
    UINT format;
    bool inkOutside;
};

void PrintTo(const ClipCase& c, std::ostream* out) {
    *out << "format " << c.format;
}

class ClipTest : public HostWindowingTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(ClipTest, TextStaysInTheRectangleUnlessNoClip) {
    const HWND window = MakeWindow({0, 0, 800, 480});
    // Just 20 by 10 pixels for a 40-pixel font, so the text must run over the edges if nothing
    // clips it.
    const RECT rect{100, 100, 120, 110};
    DrawIn(window, u"WWW", rect, GetParam().format, 40);
    const InkBox box = Ink(window, {0, 0, 800, 480});
    // Drawing nothing would also stay inside the rectangle, so some ink is required first.
    ASSERT_FALSE(box.Empty());
    const bool outside = box.left < rect.left || box.top < rect.top || box.right > rect.right ||
                         box.bottom > rect.bottom;
    EXPECT_EQ(outside, GetParam().inkOutside);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ClipTest,
    ::testing::Values(ClipCase{DT_LEFT, false}, ClipCase{WRAP, false}, ClipCase{DT_NOCLIP, true}),
    [](const auto& info) {
        const UINT format = info.param.format;
        return std::string(format == DT_LEFT ? "Left" : format == WRAP ? "Wrapped" : "NoClip");
    });

struct PrefixCase {
    const char16_t* text;
    UINT format;
    const char16_t* sameAs;
    UINT sameAsFormat;
};

void PrintTo(const PrefixCase& c, std::ostream* out) {
    *out << '[' << Printable(c.text) << "] format " << c.format;
}

class PrefixTest : public HostWindowingTest, public ::testing::WithParamInterface<PrefixCase> {};

// Draws two spellings of the same visible text in windows of equal size and compares all pixels,
// which avoids a stored reference picture.
TEST_P(PrefixTest, DrawsLikeItsEquivalent) {
    const PrefixCase& c = GetParam();
    const HWND first = MakeWindow({0, 0, 200, 40});
    const HWND second = MakeWindow({0, 0, 200, 40});
    DrawIn(first, c.text, {0, 0, 200, 40}, c.format, 29);
    DrawIn(second, c.sameAs, {0, 0, 200, 40}, c.sameAsFormat, 29);
    // Two blank windows would be equal too.
    EXPECT_FALSE(Ink(first, {0, 0, 200, 40}).Empty());
    EXPECT_EQ(Pixels(first, 200, 40), Pixels(second, 200, 40));
}

// With prefixes on, each pair of ampersands draws one and a lone one at the end draws nothing.
// DT_NOPREFIX draws them as written, so four with it look like eight without it.
INSTANTIATE_TEST_SUITE_P(Texts, PrefixTest,
                         ::testing::Values(PrefixCase{u"a&&b", 0, u"a&b", DT_NOPREFIX},
                                           PrefixCase{u"&&", 0, u"&", DT_NOPREFIX},
                                           PrefixCase{u"ab&", 0, u"ab", 0},
                                           PrefixCase{u"&&&&", DT_NOPREFIX, u"&&&&&&&&", 0}),
                         [](const auto& info) {
                             std::string name;
                             for (const char16_t* unit = info.param.text; *unit != 0; ++unit) {
                                 name += *unit == u'&' ? std::string("Amp")
                                                       : std::string(1, static_cast<char>(*unit));
                             }
                             return name + (info.param.format == DT_NOPREFIX ? "_NoPrefix" : "");
                         });

TEST_F(HostWindowingTest, APrefixedLetterIsUnderlined) {
    const HWND plain = MakeWindow({0, 0, 200, 40});
    const HWND prefixed = MakeWindow({0, 0, 200, 40});
    DrawIn(plain, u"xa", {0, 0, 200, 40}, 0, 29);
    DrawIn(prefixed, u"x&a", {0, 0, 200, 40}, 0, 29);
    const InkBox letters = Ink(plain, {0, 0, 200, 40});
    // The only difference is a line under the "a", below the letters' ink.
    bool differs = false;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 200; ++x) {
            if (Windows().WindowPixel(plain, x, y) == Windows().WindowPixel(prefixed, x, y)) {
                continue;
            }
            differs = true;
            EXPECT_GE(y, letters.bottom) << x << "," << y;
            // The "a" is the right-hand letter, so its underline must lie to the right of the
            // middle of "xa", with two pixels of tolerance.
            EXPECT_GT(x, letters.Centre() - 2) << x << "," << y;
        }
    }
    // Without this the test would pass if no underline were drawn.
    EXPECT_TRUE(differs);
}

struct BackgroundCase {
    int mode;
    bool whiteBehindText;
};

void PrintTo(const BackgroundCase& c, std::ostream* out) {
    *out << (c.mode == OPAQUE ? "opaque" : "transparent");
}

class BackgroundModeTest : public HostWindowingTest,
                           public ::testing::WithParamInterface<BackgroundCase> {};

// Text is white and DrawIn sets no background colour, so opaque mode fills with the DC's default
// white. Row 0 lies above the small letter "o": white there can come from the fill alone.
TEST_P(BackgroundModeTest, OpaqueFillsTheLineBoxAndTransparentDoesNot) {
    const HWND window = MakeWindow({0, 0, 200, 40});
    DrawIn(window, u"o", {0, 0, 200, 40}, 0, 29, GetParam().mode);
    // The top row of the line lies above the letter: background only.
    const InkBox box = Ink(window, {0, 0, 200, 40});
    const bool white = Windows().WindowPixel(window, box.left, 0) == RGB(255, 255, 255);
    EXPECT_EQ(white, GetParam().whiteBehindText);
}

INSTANTIATE_TEST_SUITE_P(Modes, BackgroundModeTest,
                         ::testing::Values(BackgroundCase{OPAQUE, true},
                                           BackgroundCase{TRANSPARENT, false}),
                         [](const auto& info) {
                             return std::string(info.param.mode == OPAQUE ? "Opaque"
                                                                          : "Transparent");
                         });

TEST_F(HostWindowingTest, StateFileDescribesTheTopWindowsTextsEscaped) {
    const HWND window = MakeWindow({0, 0, 800, 480});
    // The first text painted is expected as the title and the second as the message. The title
    // mixes characters that JSON must escape with some it may carry as UTF-8, and "&&", which the
    // file shows as the single drawn "&".
    Painter painter{[&](Windowing& windows, HDC dc) {
        LOGFONTW description;
        description.lfHeight = 30;
        std::copy_n(u"Arial", 6, description.lfFaceName);
        const HFONT font = windows.CreateFontIndirectW(&description);
        const HGDIOBJ previous = windows.SelectObject(dc, font);
        RECT rect{0, 0, 800, 480};
        windows.DrawTextW(dc, u"Say \"hi\" \\ \x01 caf\u00e9 \U0001F600 R&&D", -1, &rect,
                          DT_CENTER);
        // Set between the two texts, so the red colour applies to the message; the file is then
        // expected to flag it as an error.
        windows.SetTextColor(dc, RGB(200, 0, 0));
        windows.DrawTextW(dc, u"Line one\r\nline two", -1, &rect, DT_CENTER | DT_WORDBREAK);
        windows.SelectObject(dc, previous);
        windows.DeleteObject(font);
    }};
    Windows().SetWindowLongW(window, GWL_USERDATA, reinterpret_cast<LONG_PTR>(&painter));
    Windows().UpdateWindow(window);

    // Drawing through GetDC replaces the progress line and nothing else.
    DrawIn(window, u"Ignored title", {0, 0, 800, 480}, DT_CENTER, 20);
    // The title must stay at size 30 despite the 20-pixel text before, and this last text is the
    // one expected as progress.
    DrawIn(window, u"42%", {0, 466, 800, 480}, DT_RIGHT, 14);
    Windows().FlushScreen();
    EXPECT_EQ(ReadFile(root.StateDir() / "screen.json"),
              "{\n"
              "  \"visible\": true,\n"
              "  \"title\": \"Say \\\"hi\\\" \\\\ \\u0001 caf\xC3\xA9 \xF0\x9F\x98\x80 R&D\",\n"
              "  \"titleSize\": 30,\n"
              "  \"message\": \"Line one\\u000d\\u000aline two\",\n"
              "  \"messageSize\": 30,\n"
              "  \"messageIsError\": true,\n"
              "  \"progress\": \"42%\"\n"
              "}\n");

    // The hidden window still exists, but no earlier text may stay in the file: each field except
    // "visible" turns to null.
    Windows().ShowWindow(window, SW_HIDE);
    Windows().FlushScreen();
    EXPECT_EQ(ReadFile(root.StateDir() / "screen.json"),
              "{\n  \"visible\": false,\n  \"title\": null,\n  \"titleSize\": null,\n"
              "  \"message\": null,\n  \"messageSize\": null,\n  \"messageIsError\": null,\n"
              "  \"progress\": null\n}\n");
}

struct FamilyCase {
    const char16_t* face;
    bool reported;
};

void PrintTo(const FamilyCase& c, std::ostream* out) {
    *out << Printable(c.face);
}

class FontFamilyTest : public HostWindowingTest,
                       public ::testing::WithParamInterface<FamilyCase> {};

// Creating the font must succeed in any case; a missing family shows up just as a debug line that
// contains the requested name.
TEST_P(FontFamilyTest, AFamilyWithoutTheRequestedMetricsIsReported) {
    LOGFONTW description;
    description.lfHeight = 20;
    std::u16string_view face = GetParam().face;
    std::copy(face.begin(), face.end(), description.lfFaceName);
    const HFONT font = Windows().CreateFontIndirectW(&description);
    ASSERT_NE(font, nullptr);
    Windows().DeleteObject(font);
    bool reported = false;
    for (const auto& line : debug.Lines()) reported |= line.find(face) != std::u16string::npos;
    EXPECT_EQ(reported, GetParam().reported);
}

// Liberation Sans has the same character widths as Arial, so neither name may cause a report.
INSTANTIATE_TEST_SUITE_P(Faces, FontFamilyTest,
                         ::testing::Values(FamilyCase{u"Arial", false},
                                           FamilyCase{u"Liberation Sans", false},
                                           FamilyCase{u"Upman No Such Face", true}),
                         [](const auto& info) {
                             std::string name;
                             for (const char16_t* unit = info.param.face; *unit != 0; ++unit) {
                                 if (*unit != u' ') name += static_cast<char>(*unit);
                             }
                             return name;
                         });

}  // namespace
}  // namespace upman::host
