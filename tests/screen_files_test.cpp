// The screen's picture file: whatever the number of colours on the screen, the PNG written reads
// back pixel for pixel as the picture drawn.
#include "host/screen_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/png_encoder.h"
#include "support/png_file.h"
#include "support/temp_device.h"

namespace upman::test {
namespace {

struct PictureCase {
    const char* name;
    int width;
    int height;
    /// How many different colours the picture cycles through, scattered over its pixels.
    int colours;
};

/// A picture of the case's colours, each pixel one of them, neighbours mostly different.
host::Surface Picture(const PictureCase& shape) {
    host::Surface picture(shape.width, shape.height);
    const std::size_t pixels = static_cast<std::size_t>(shape.width) * shape.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        const auto k =
            static_cast<std::uint32_t>((i * 7) % static_cast<std::size_t>(shape.colours));
        // Colours spread over the whole cube, so that near ones do not share table slots.
        const std::uint32_t colour = (k * 2654435761u) & 0xFFFFFF;
        picture.rgb[i * 3] = static_cast<std::uint8_t>(colour >> 16);
        picture.rgb[i * 3 + 1] = static_cast<std::uint8_t>(colour >> 8);
        picture.rgb[i * 3 + 2] = static_cast<std::uint8_t>(colour);
    }
    return picture;
}

class PictureFileTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PictureFileTest, ReadsBackAsDrawn) {
    const TempFolder folder;
    const host::Surface picture = Picture(GetParam());
    const auto file = folder.Path() / "screen.png";
    host::PngEncoder encoder;
    ASSERT_TRUE(host::WriteEncodedPngAtomically(file, encoder.Encode(picture)));
    const auto read = ReadPng(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->width, picture.width);
    EXPECT_EQ(read->height, picture.height);
    EXPECT_TRUE(
        std::equal(read->rgb.begin(), read->rgb.end(), picture.rgb.begin(), picture.rgb.end()));
}

// 256 colours still fit a palette; 257 do not, and the picture is written as it is.
const PictureCase PICTURE_CASES[] = {
    {.name = "FlatBlack", .width = 80, .height = 48, .colours = 1},
    {.name = "TwoColours", .width = 80, .height = 48, .colours = 2},
    {.name = "AsManyColoursAsAPaletteHolds", .width = 80, .height = 48, .colours = 256},
    {.name = "OneColourMoreThanAPaletteHolds", .width = 80, .height = 48, .colours = 257},
    {.name = "ThousandsOfColours", .width = 100, .height = 60, .colours = 5000},
    {.name = "OnePixel", .width = 1, .height = 1, .colours = 1},
};

INSTANTIATE_TEST_SUITE_P(ScreenFiles, PictureFileTest, ::testing::ValuesIn(PICTURE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman::test
