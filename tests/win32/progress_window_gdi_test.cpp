// The progress window drawn by Windows' own GDI through Win32Windowing: where its texts land on
// the 800 × 480 window, read back from the window's pixels. The picture is also written as
// "progress-window-gdi.bmp" in the working folder, for a side-by-side look with the simulated
// device's screen.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windowing.h"
#include "ui/progress_window.h"
#include "win32/win32_windowing.h"

namespace upman::test {
namespace {
constexpr platform::BOOL PLATFORM_TRUE = platform::TRUE;
constexpr platform::BOOL PLATFORM_FALSE = platform::FALSE;
}  // namespace
}  // namespace upman::test

// After every platform header: <windows.h> defines macros named like their constants.
#include "win32/windows_api.h"

namespace upman::test {
namespace {

constexpr int WIDTH = 800;
constexpr int HEIGHT = 480;

/// The window's client area as 24-bit pixels, top row first, blue-green-red as a DIB keeps them.
struct Picture {
    std::vector<std::uint8_t> bytes;
    int stride = 0;

    [[nodiscard]] bool Lit(int x, int y) const {
        const std::uint8_t* pixel = bytes.data() + static_cast<std::size_t>(y) * stride + x * 3;
        return pixel[0] > 40 || pixel[1] > 40 || pixel[2] > 40;
    }
};

/// The smallest box around the lit pixels of a band of rows; empty when nothing is lit.
struct InkBox {
    int left = WIDTH;
    int top = HEIGHT;
    int right = 0;
    int bottom = 0;
    [[nodiscard]] bool Empty() const { return right <= left; }
};

InkBox Ink(const Picture& picture, int top, int bottom) {
    InkBox box;
    for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            if (!picture.Lit(x, y)) continue;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x + 1);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y + 1);
        }
    }
    return box;
}

Picture Capture(::HWND window) {
    Picture picture;
    picture.stride = (WIDTH * 3 + 3) & ~3;
    ::BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = WIDTH;
    info.bmiHeader.biHeight = -HEIGHT;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const ::HDC windowDc = ::GetDC(window);
    const ::HDC memoryDc = ::CreateCompatibleDC(windowDc);
    const ::HBITMAP bitmap = ::CreateDIBSection(windowDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap != nullptr) {
        const ::HGDIOBJ previous = ::SelectObject(memoryDc, bitmap);
        ::BitBlt(memoryDc, 0, 0, WIDTH, HEIGHT, windowDc, 0, 0, SRCCOPY);
        ::GdiFlush();
        const auto* first = static_cast<const std::uint8_t*>(bits);
        picture.bytes.assign(first, first + static_cast<std::size_t>(picture.stride) * HEIGHT);
        ::SelectObject(memoryDc, previous);
        ::DeleteObject(bitmap);
    }
    ::DeleteDC(memoryDc);
    ::ReleaseDC(window, windowDc);
    return picture;
}

/// A plain 24-bit BMP, bottom row first as the format wants it.
void WriteBmp(const Picture& picture, const char* path) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return;
    const std::uint32_t imageSize = static_cast<std::uint32_t>(picture.stride) * HEIGHT;
    ::BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;
    header.bfOffBits = sizeof(::BITMAPFILEHEADER) + sizeof(::BITMAPINFOHEADER);
    header.bfSize = header.bfOffBits + imageSize;
    ::BITMAPINFOHEADER info{};
    info.biSize = sizeof(info);
    info.biWidth = WIDTH;
    info.biHeight = HEIGHT;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    info.biSizeImage = imageSize;
    std::fwrite(&header, sizeof(header), 1, file);
    std::fwrite(&info, sizeof(info), 1, file);
    for (int y = HEIGHT - 1; y >= 0; --y) {
        std::fwrite(picture.bytes.data() + static_cast<std::size_t>(y) * picture.stride, 1,
                    static_cast<std::size_t>(picture.stride), file);
    }
    std::fclose(file);
}

TEST(ProgressWindowOnGdi, TextsLandInTheirAreas) {
    win32::Win32Windowing windows;
    ProgressWindow progress(windows);
    ASSERT_EQ(progress.Create({}, WIDTH, HEIGHT), PLATFORM_TRUE);
    const auto window = reinterpret_cast<::HWND>(progress.WindowHandle());

    ::RECT client{};
    ASSERT_TRUE(::GetClientRect(window, &client));
    EXPECT_EQ(client.right - client.left, WIDTH) << "a top-level window has no frame";
    EXPECT_EQ(client.bottom - client.top, HEIGHT);

    progress.SetTitle(u"Software Update", 40);
    progress.SetMessage(
        u"Updating the console application. Do not switch the console off or remove the USB "
        u"drive until this message changes.",
        28, PLATFORM_FALSE);
    progress.SetProgress(u"Copying file 12 of 240");

    const Picture picture = Capture(window);
    ASSERT_FALSE(picture.bytes.empty());
    WriteBmp(picture, "progress-window-gdi.bmp");

    // The title: one line from the top, centred on the window.
    const InkBox title = Ink(picture, 0, 60);
    ASSERT_FALSE(title.Empty());
    EXPECT_LT(title.bottom, 45);
    EXPECT_NEAR((title.left + title.right) / 2, WIDTH / 2, 3);
    // The message: from a third of the height down, between 80 and 728, three lines of 28.
    const InkBox message = Ink(picture, 60, HEIGHT - 14);
    ASSERT_FALSE(message.Empty());
    EXPECT_GE(message.top, HEIGHT / 3);
    EXPECT_LT(message.bottom, HEIGHT / 3 + 3 * 28 + 2);
    EXPECT_GT(message.bottom, HEIGHT / 3 + 2 * 28);
    EXPECT_GE(message.left, 80);
    EXPECT_LE(message.right, 728);
    // The progress line: the bottom 14 rows, ending at the right edge.
    const InkBox strip = Ink(picture, HEIGHT - 14, HEIGHT);
    ASSERT_FALSE(strip.Empty());
    EXPECT_GE(strip.right, WIDTH - 3);
    EXPECT_GT(strip.left, WIDTH / 2);
}

// What the window drew is kept as text lines, and only what was drawn: the measurements the
// window makes to lay out its message are not.
TEST(ProgressWindowOnGdi, DrawnTextsAreRecordedLineByLine) {
    const std::string file = "drawn-texts-test.log";
    std::remove(file.c_str());
    win32::Win32Windowing windows;
    windows.RecordDrawnTexts(u"drawn-texts-test.log");
    ProgressWindow progress(windows);
    ASSERT_EQ(progress.Create({}, WIDTH, HEIGHT), PLATFORM_TRUE);
    progress.SetTitle(u"Software Update", 40);
    progress.SetMessage(u"First line\r\nsecond line", 28, PLATFORM_FALSE);
    ASSERT_FALSE(Capture(reinterpret_cast<::HWND>(progress.WindowHandle())).bytes.empty());

    platform::RECT area{0, 0, 100, 100};
    const platform::HDC dc = windows.GetDC(progress.WindowHandle());
    windows.DrawTextW(dc, u"only measured", -1, &area, DT_CALCRECT | DT_WORDBREAK);
    windows.ReleaseDC(progress.WindowHandle(), dc);

    std::stringstream recorded;
    recorded << std::ifstream(file).rdbuf();
    const std::string text = recorded.str();
    EXPECT_NE(text.find("Software Update\n"), std::string::npos) << text;
    EXPECT_NE(text.find("First line\\nsecond line\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("only measured"), std::string::npos) << text;
    std::remove(file.c_str());
}

}  // namespace
}  // namespace upman::test
