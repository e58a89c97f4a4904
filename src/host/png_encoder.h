// PNG encoding of the screen, repaint after repaint: what did not change since the picture
// before is not compressed again.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/surface.h"

namespace upman::host {

/// Encodes pictures as PNG files: 8-bit palette indices when the picture has at most 256
/// colours, else 8-bit RGB, unfiltered, deflated by zlib at its fastest level with run-length
/// matching. The image data is deflated in bands of rows, each on its own (its output ends on a
/// byte with a sync flush), so the bands of a picture that are as they were in the picture
/// before are taken over compressed; a repaint that changes a progress text compresses a band or
/// two instead of the whole screen. The palette keeps its order from picture to picture for the
/// same reason: a colour keeps its index, a new one is added at the end, and only when a
/// picture does not fit beside the colours seen so far does the palette start afresh. libpng
/// writes the file's chunks around the image data.
class PngEncoder {
  public:
    /// Rows per band: about 13 KB of image data per band for an 800-pixel-wide palette picture.
    static constexpr int BAND_ROWS = 16;

    PngEncoder();
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    /// The picture as the bytes of a PNG file; empty when it cannot be encoded (an empty
    /// picture, or zlib failing). A picture with the same pixels as the one before gets the
    /// same bytes back without any work but the comparison.
    std::string Encode(const Surface& picture);

    /// How many bands the last Encode compressed.
    [[nodiscard]] int BandsCompressed() const { return bandsCompressed_; }

  private:
    /// One band's image data (each row a filter byte and the row's bytes), deflated.
    struct Band {
        std::string deflated;
        std::uint32_t adler = 1;
        std::size_t length = 0;
        bool valid = false;
    };

    /// Band b's first row and its number of rows (the last band may be shorter).
    struct Span {
        int firstRow;
        int rows;
    };
    [[nodiscard]] Span BandSpan(int b) const {
        return {b * BAND_ROWS, std::min(BAND_ROWS, height_ - b * BAND_ROWS)};
    }
    [[nodiscard]] int BandCount() const { return static_cast<int>(bands_.size()); }

    /// Starts over for a picture of another size.
    void Reset(int width, int height);
    /// Forgets the palette and every index made with it.
    void ForgetPalette();
    /// Puts the rows of band b into indices_, adding colours to the palette; false when the
    /// palette would need more than 256.
    bool IndexBand(const Surface& picture, int b);
    /// Deflates band b of the picture into bands_[b]; false when zlib fails.
    bool CompressBand(const Surface& picture, int b, bool indexed);

    int width_ = 0;
    int height_ = 0;
    bool indexed_ = true;
    z_stream zlib_{};
    bool zlibReady_ = false;
    /// The picture the bands were made from.
    std::vector<std::uint8_t, PictureAllocator<std::uint8_t>> previous_;
    std::vector<Band> bands_;
    /// The palette, in order, and each colour's index (colours as 0xRRGGBB).
    std::vector<std::array<std::uint8_t, 3>> palette_;
    std::unordered_map<std::uint32_t, std::uint8_t> indexOf_;
    /// Every pixel's index, row by row, for the palette form.
    std::vector<std::uint8_t, PictureAllocator<std::uint8_t>> indices_;
    /// One band's image data before it is deflated.
    std::vector<std::uint8_t> raw_;
    /// The file the last Encode made, empty after a failure.
    std::string lastFile_;
    int bandsCompressed_ = 0;
};

}  // namespace upman::host
