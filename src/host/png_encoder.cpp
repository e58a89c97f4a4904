// The screen's PNG encoder: bands of rows deflated on their own and kept for the next picture.
#include "host/png_encoder.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace upman::host {

namespace {

/// The zlib stream's first two bytes: deflate with a 32 KB window, no preset dictionary, the
/// check bits that make the pair a multiple of 31.
constexpr char ZLIB_HEADER[] = {'\x78', '\x01'};
/// An empty last block (fixed codes, end of block at once): it closes the stream the bands,
/// each ended by a sync flush, leave open.
constexpr char LAST_BLOCK[] = {'\x03', '\x00'};

void AppendToString(png_structp png, png_bytep data, std::size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))
        ->append(reinterpret_cast<const char*>(data), length);
}

/// Writes the PNG file around the deflated image data: signature, header, palette (when
/// palette is not null), the data in one chunk, end. libpng reports errors by longjmp, so
/// nothing here owns anything that needs destroying, and out has room for the whole file
/// beforehand.
bool WrapInPng(std::string* out, png_uint_32 width, png_uint_32 height, const png_color* palette,
               int paletteSize, const std::string* imageData) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, AppendToString, nullptr);
    png_set_IHDR(png, info, width, height, 8,
                 palette != nullptr ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette != nullptr) png_set_PLTE(png, info, palette, paletteSize);
    png_write_info(png, info);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"),
                    reinterpret_cast<png_const_bytep>(imageData->data()), imageData->size());
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    png_destroy_write_struct(&png, &info);
    return true;
}

void AppendBigEndian(std::string& out, std::uint32_t value) {
    for (const int shift : {24, 16, 8, 0}) out += static_cast<char>((value >> shift) & 0xFF);
}

}  // namespace

PngEncoder::PngEncoder() {
    // Raw deflate (no zlib header of its own): the stream's header and check are written once
    // for the whole picture.
    zlibReady_ = deflateInit2(&zlib_, 1, Z_DEFLATED, -15, 8, Z_RLE) == Z_OK;
}

PngEncoder::~PngEncoder() {
    if (zlibReady_) deflateEnd(&zlib_);
}

void PngEncoder::Reset(int width, int height) {
    width_ = width;
    height_ = height;
    const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    previous_.assign(pixels * 3, 0);
    indices_.assign(pixels, 0);
    bands_.assign(static_cast<std::size_t>((height + BAND_ROWS - 1) / BAND_ROWS), Band{});
    indexed_ = true;
    ForgetPalette();
}

void PngEncoder::ForgetPalette() {
    palette_.clear();
    indexOf_.clear();
    for (Band& band : bands_) band.valid = false;
}

bool PngEncoder::IndexBand(const Surface& picture, int b) {
    const auto [firstRow, rows] = BandSpan(b);
    const std::size_t first = static_cast<std::size_t>(firstRow) * static_cast<std::size_t>(width_);
    const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width_);
    const std::uint8_t* rgb = picture.rgb.data() + first * 3;
    std::uint8_t* out = indices_.data() + first;
    // Runs of one colour are the rule: the table is asked only where the colour changes.
    std::uint32_t lastColour = 0xFFFFFFFF;
    std::uint8_t lastIndex = 0;
    for (std::size_t i = 0; i < pixels; ++i, rgb += 3) {
        const std::uint32_t colour =
            (std::uint32_t{rgb[0]} << 16) | (std::uint32_t{rgb[1]} << 8) | std::uint32_t{rgb[2]};
        if (colour != lastColour) {
            const auto known = indexOf_.find(colour);
            if (known != indexOf_.end()) {
                lastIndex = known->second;
            } else {
                if (palette_.size() == 256) return false;
                lastIndex = static_cast<std::uint8_t>(palette_.size());
                palette_.push_back({rgb[0], rgb[1], rgb[2]});
                indexOf_.emplace(colour, lastIndex);
            }
            lastColour = colour;
        }
        out[i] = lastIndex;
    }
    return true;
}

bool PngEncoder::CompressBand(const Surface& picture, int b, bool indexed) {
    const auto [firstRow, rows] = BandSpan(b);
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * (indexed ? 1 : 3);
    const std::uint8_t* source =
        indexed ? indices_.data() + static_cast<std::size_t>(firstRow) * rowBytes
                : picture.rgb.data() + static_cast<std::size_t>(firstRow) * rowBytes;
    // Each row: filter type 0 (none), then its bytes.
    raw_.resize(static_cast<std::size_t>(rows) * (1 + rowBytes));
    for (int row = 0; row < rows; ++row) {
        std::uint8_t* line = raw_.data() + static_cast<std::size_t>(row) * (1 + rowBytes);
        line[0] = 0;
        std::memcpy(line + 1, source + static_cast<std::size_t>(row) * rowBytes, rowBytes);
    }

    Band& band = bands_[static_cast<std::size_t>(b)];
    band.valid = false;
    // A band of its own: nothing in it refers back into the band before.
    if (deflateReset(&zlib_) != Z_OK) return false;
    band.deflated.resize(deflateBound(&zlib_, static_cast<uLong>(raw_.size())) + 16);
    zlib_.next_in = raw_.data();
    zlib_.avail_in = static_cast<uInt>(raw_.size());
    std::size_t used = 0;
    for (;;) {
        zlib_.next_out = reinterpret_cast<Bytef*>(band.deflated.data()) + used;
        zlib_.avail_out = static_cast<uInt>(band.deflated.size() - used);
        const int result = deflate(&zlib_, Z_SYNC_FLUSH);
        used = band.deflated.size() - zlib_.avail_out;
        if (result != Z_OK && result != Z_BUF_ERROR) return false;
        // Room left over means the band is in and flushed to a whole byte.
        if (zlib_.avail_out != 0) break;
        band.deflated.resize(band.deflated.size() * 2);
    }
    band.deflated.resize(used);
    band.adler = static_cast<std::uint32_t>(
        adler32(adler32(0, nullptr, 0), raw_.data(), static_cast<uInt>(raw_.size())));
    band.length = raw_.size();
    band.valid = true;
    return true;
}

std::string PngEncoder::Encode(const Surface& picture) {
    bandsCompressed_ = 0;
    if (!zlibReady_ || picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<std::size_t>(picture.width) *
                                  static_cast<std::size_t>(picture.height) * 3) {
        return {};
    }
    if (picture.width != width_ || picture.height != height_) Reset(picture.width, picture.height);

    // The bands that differ from the picture before, or were never made: where each band's
    // pixels start in the picture, and how many bytes they take.
    const int count = BandCount();
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 3;
    const auto pixelsOf = [&](int b) {
        const auto [firstRow, rows] = BandSpan(b);
        return std::pair{static_cast<std::size_t>(firstRow) * rowBytes,
                         static_cast<std::size_t>(rows) * rowBytes};
    };
    std::vector<bool> changed(static_cast<std::size_t>(count));
    bool anyChanged = false;
    for (int b = 0; b < count; ++b) {
        const auto [first, length] = pixelsOf(b);
        const bool differs =
            !bands_[static_cast<std::size_t>(b)].valid ||
            std::memcmp(previous_.data() + first, picture.rgb.data() + first, length) != 0;
        changed[static_cast<std::size_t>(b)] = differs;
        anyChanged = anyChanged || differs;
    }
    // A repaint that changed no pixel (a text set to what it was): the file made last time.
    if (!anyChanged && !lastFile_.empty()) return lastFile_;
    lastFile_.clear();

    // The palette form when the picture fits it: the changed bands take the colours known so
    // far; when they do not fit, the palette starts afresh from this picture alone, and when
    // even that does not fit, the picture is written as RGB.
    const auto indexChanged = [&] {
        for (int b = 0; b < count; ++b) {
            if (changed[static_cast<std::size_t>(b)] && !IndexBand(picture, b)) return false;
        }
        return true;
    };
    bool indexed = indexed_ && indexChanged();
    if (!indexed) {
        ForgetPalette();
        changed.assign(changed.size(), true);
        indexed = indexChanged();
    }
    if (!indexed) {
        // The indices made on the way are of no use.
        ForgetPalette();
    }

    for (int b = 0; b < count; ++b) {
        if (!changed[static_cast<std::size_t>(b)]) continue;
        if (!CompressBand(picture, b, indexed)) {
            for (Band& band : bands_) band.valid = false;
            return {};
        }
        ++bandsCompressed_;
        const auto [first, length] = pixelsOf(b);
        std::memcpy(previous_.data() + first, picture.rgb.data() + first, length);
    }
    indexed_ = indexed;

    std::string imageData(ZLIB_HEADER, sizeof ZLIB_HEADER);
    std::size_t deflated = 0;
    for (const Band& band : bands_) deflated += band.deflated.size();
    imageData.reserve(sizeof ZLIB_HEADER + deflated + sizeof LAST_BLOCK + 4);
    uLong adler = adler32(0, nullptr, 0);
    for (const Band& band : bands_) {
        imageData += band.deflated;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
    }
    imageData.append(LAST_BLOCK, sizeof LAST_BLOCK);
    AppendBigEndian(imageData, static_cast<std::uint32_t>(adler));

    std::vector<png_color> colours;
    if (indexed) {
        for (const auto& colour : palette_) colours.push_back({colour[0], colour[1], colour[2]});
    }
    std::string png;
    // Signature, header, palette and end, with each chunk's length, type and check, besides
    // the image data.
    png.reserve(imageData.size() + colours.size() * 3 + 128);
    if (!WrapInPng(&png, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_),
                   indexed ? colours.data() : nullptr, static_cast<int>(colours.size()),
                   &imageData)) {
        return {};
    }
    lastFile_ = png;
    return png;
}

}  // namespace upman::host
