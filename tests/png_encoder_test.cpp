// One encoder, picture after picture, as the screen recorder uses it: every file reads back (with
// libpng) as the picture drawn, and only the bands of rows that changed are compressed again.
#include "host/png_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/png_file.h"
#include "support/temp_device.h"

namespace upman::test {
namespace {

// Row 0 is a valid place for a stripe to start, so the mark for no stripe has to be negative.
constexpr int NO_STRIPE = -1;
// Zero is a real expectation here (an unchanged picture compresses no band), so it cannot double
// as the mark for an unchecked count.
constexpr int ANY = -1;

// The cases fill this with designated initialisers, which must follow the order of declaration, so
// moving a field means reordering them too.
struct Step {
    int width;
    int height;
    /// The background cycles through this many colours, scattered over its pixels, starting
    /// at colour number firstColour.
    int colours;
    // Shifts the whole range of colour numbers: 200 colours from 1000 on are numbers 1000 to 1199,
    // sharing none with 0 to 199. The two sets together make 400, more than the 256 entries a PNG
    // palette can hold.
    int firstColour = 0;
    /// Rows [stripeTop, stripeTop + stripeRows) are painted in colour number stripeColour.
    int stripeTop = NO_STRIPE;
    int stripeRows = 0;
    // Counted from zero, not from firstColour, so a stripe can reuse a background colour or bring
    // in a new one.
    int stripeColour = 0;
    /// How many bands this picture should have compressed; ANY when it does not matter.
    int bandsCompressed = ANY;
};

/// Colour number n: colours spread over the whole cube.
std::uint32_t Colour(int n) {
    // The multiplier is odd, so the low 24 bits differ for any two numbers below 2^24, and a
    // step's colour count is exact. Number 0 gives 0x000000 and number 1 gives 0x3779B1.
    return (static_cast<std::uint32_t>(n) * 2654435761u) & 0xFFFFFF;
}

host::Surface Picture(const Step& step) {
    host::Surface picture(step.width, step.height);
    for (int y = 0; y < step.height; ++y) {
        for (int x = 0; x < step.width; ++x) {
            const bool striped = step.stripeTop != NO_STRIPE && y >= step.stripeTop &&
                                 y < step.stripeTop + step.stripeRows;
            // The pixel's index times 7, modulo colours, picks its colour. With 3 colours, pixels
            // 0, 1, 2, 3 take numbers 0, 1, 2, 0. Every colour turns up only if colours is no
            // multiple of 7 and the picture has at least that many pixels; colours must not be
            // zero.
            const auto i = static_cast<std::size_t>(y) * step.width + x;
            const std::uint32_t colour =
                striped ? Colour(step.stripeColour)
                        : Colour(step.firstColour + static_cast<int>((i * 7) % step.colours));
            std::uint8_t* p = picture.At(x, y);
            p[0] = static_cast<std::uint8_t>(colour >> 16);
            p[1] = static_cast<std::uint8_t>(colour >> 8);
            p[2] = static_cast<std::uint8_t>(colour);
        }
    }
    return picture;
}

// The order of the steps matters, as each expected count is relative to the picture before. Bands
// are 16 rows and the last may be shorter: 60 rows make 4 bands, 37 make 3. A stripe on rows 440
// to 455 touches bands 27 and 28, hence 2, and taking a stripe away again is a change as well.
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest finds this through the argument's namespace and prints the name instead of the
// object's raw bytes.
void PrintTo(const SequenceCase& sequence, std::ostream* out) {
    *out << sequence.name;
}

class PngEncoderSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(PngEncoderSequenceTest, EveryPictureReadsBackAsDrawn) {
    const TempFolder folder;
    // Lives across all the steps, because a new encoder would have no earlier picture to compare
    // with.
    host::PngEncoder encoder;
    int n = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("picture " + std::to_string(n));
        const host::Surface picture = Picture(step);
        const std::string png = encoder.Encode(picture);
        ASSERT_FALSE(png.empty());
        const auto file = folder.Path() / (std::to_string(n++) + ".png");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is read. Binary mode keeps line-end bytes from being translated.
        std::ofstream(file, std::ios::binary) << png;
        const auto read = ReadPng(file);
        ASSERT_TRUE(read.has_value()) << "libpng does not take the file";
        EXPECT_EQ(read->width, picture.width);
        EXPECT_EQ(read->height, picture.height);
        // The form with both ends also fails when the lengths differ.
        EXPECT_TRUE(
            std::equal(read->rgb.begin(), read->rgb.end(), picture.rgb.begin(), picture.rgb.end()));
        if (step.bandsCompressed != ANY) {
            EXPECT_EQ(encoder.BandsCompressed(), step.bandsCompressed);
        }
    }
}

// 800x480 in bands of 16 rows is 30 bands; rows 432 to 447 are band 27 alone.
const SequenceCase SEQUENCE_CASES[] = {
    {"OnlyTheChangedBandIsCompressedAgain",
     {{.width = 800, .height = 480, .colours = 3, .bandsCompressed = 30},
      {.width = 800,
       .height = 480,
       .colours = 3,
       .stripeTop = 432,
       .stripeRows = 16,
       .stripeColour = 1,
       .bandsCompressed = 1},
      {.width = 800, .height = 480, .colours = 3, .bandsCompressed = 1}}},
    {"TheSamePictureAgainCompressesNothing",
     {{.width = 800, .height = 480, .colours = 3},
      {.width = 800, .height = 480, .colours = 3, .bandsCompressed = 0}}},
    {"AStripeAcrossTwoBands",
     {{.width = 800, .height = 480, .colours = 3},
      {.width = 800,
       .height = 480,
       .colours = 3,
       .stripeTop = 440,
       .stripeRows = 16,
       .stripeColour = 2,
       .bandsCompressed = 2}}},
    {"ANewColourJoinsThePaletteWithoutTouchingTheOtherBands",
     {{.width = 800, .height = 480, .colours = 3},
      {.width = 800,
       .height = 480,
       .colours = 3,
       .stripeTop = 0,
       .stripeRows = 16,
       .stripeColour = 77,
       .bandsCompressed = 1}}},
    {"APaletteThatWouldOverflowStartsAfresh",
     {{.width = 80, .height = 48, .colours = 200},
      {.width = 80, .height = 48, .colours = 200, .firstColour = 1000, .bandsCompressed = 3},
      {.width = 80,
       .height = 48,
       .colours = 200,
       .firstColour = 1000,
       .stripeTop = 16,
       .stripeRows = 1,
       .stripeColour = 1001,
       .bandsCompressed = 1}}},
    {"AnRgbPictureAgainCompressesNothing",
     {{.width = 100, .height = 60, .colours = 5000},
      {.width = 100, .height = 60, .colours = 5000, .bandsCompressed = 0}}},
    {"ThousandsOfColoursThenFew",
     {{.width = 100, .height = 60, .colours = 5000},
      {.width = 100, .height = 60, .colours = 5000, .firstColour = 7, .bandsCompressed = 4},
      {.width = 100, .height = 60, .colours = 3, .bandsCompressed = 4},
      {.width = 100,
       .height = 60,
       .colours = 3,
       .stripeTop = 50,
       .stripeRows = 2,
       .stripeColour = 0,
       .bandsCompressed = 1}}},
    {"ExactlyAsManyColoursAsAPaletteHoldsAndOneMore",
     {{.width = 80, .height = 48, .colours = 256}, {.width = 80, .height = 48, .colours = 257}}},
    {"TheSizeChanges",
     {{.width = 800, .height = 480, .colours = 3},
      {.width = 100, .height = 37, .colours = 3, .bandsCompressed = 3},
      {.width = 800, .height = 480, .colours = 3, .bandsCompressed = 30}}},
    {"AShortLastBand",
     {{.width = 50, .height = 40, .colours = 4},
      {.width = 50,
       .height = 40,
       .colours = 4,
       .stripeTop = 35,
       .stripeRows = 5,
       .stripeColour = 9,
       .bandsCompressed = 1}}},
    {"OnePixel", {{.width = 1, .height = 1, .colours = 1}}},
};

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, PngEncoderSequenceTest, ::testing::ValuesIn(SEQUENCE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Kept apart from the sequences, which take an empty result as a failure.
TEST(PngEncoderTest, AnEmptyPictureIsNotEncoded) {
    host::PngEncoder encoder;
    EXPECT_TRUE(encoder.Encode(host::Surface(0, 0)).empty());
    // The encoder is still of use afterwards.
    EXPECT_FALSE(encoder.Encode(host::Surface(4, 4)).empty());
}

}  // namespace
}  // namespace upman::test
