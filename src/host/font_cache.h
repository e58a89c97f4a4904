// Fonts of the simulated screen: a family found through fontconfig, loaded with FreeType, sized
// as GDI sizes a font height, with every glyph rendered once and then kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/services.h"
#include "platform/types.h"

// FreeType's and fontconfig's handle types, so that this header needs neither library's headers.
struct FT_LibraryRec_;
struct FT_FaceRec_;
struct _FcConfig;

namespace upman::host {

/// One glyph as grayscale coverage, placed relative to the pen on the baseline.
struct Glyph {
    /// Whole pixels the pen moves on: no kerning and no fractional advances, as GDI draws.
    int advance = 0;
    /// From the pen to the bitmap's first column.
    int left = 0;
    /// From the baseline up to the bitmap's first row.
    int top = 0;
    int width = 0;
    int rows = 0;
    /// rows × width coverage values, 0 (none) to 255 (full).
    std::vector<std::uint8_t> coverage;
};

/// A face at one font height.
class SizedFont {
  public:
    SizedFont(FT_FaceRec_* face, int pixelSize, int ascent, int descent, int underlineOffset,
              int underlineThickness);

    /// From the top of a line to its baseline.
    [[nodiscard]] int Ascent() const { return ascent_; }
    /// The height of one line: ascent plus descent, both rounded to whole pixels.
    [[nodiscard]] int CellHeight() const { return ascent_ + descent_; }
    /// From the baseline down to the top of an underline, and its thickness.
    [[nodiscard]] int UnderlineOffset() const { return underlineOffset_; }
    [[nodiscard]] int UnderlineThickness() const { return underlineThickness_; }
    /// The glyph of a code point, rendered on first use. A code point the face lacks gets the
    /// face's missing-glyph box, as on the device.
    const Glyph& GlyphFor(char32_t codePoint);

  private:
    FT_FaceRec_* face_;
    int pixelSize_;
    int ascent_;
    int descent_;
    int underlineOffset_;
    int underlineThickness_;
    std::unordered_map<char32_t, Glyph> glyphs_;
};

/// The fonts loaded so far. Not thread-safe: its owner serialises the calls.
class FontCache {
  public:
    /// A height of 0 asks for the default font height, as in GDI.
    static constexpr platform::LONG DEFAULT_CELL_HEIGHT = 16;

    explicit FontCache(platform::DebugOutput& debug);
    ~FontCache();
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;

    /// The font of a family at a LOGFONTW height: positive is the cell height, negative the
    /// character (em) height. Valid as long as the cache. nullptr when no font file could be
    /// loaded; that is reported once per family on the debug output, as is a family that
    /// resolves to a face without the requested family's metrics.
    SizedFont* Get(std::u16string_view family, platform::LONG height);

  private:
    FT_FaceRec_* Face(std::u16string_view family);

    platform::DebugOutput& debug_;
    FT_LibraryRec_* library_ = nullptr;
    _FcConfig* config_ = nullptr;
    /// Keyed by the family as asked for, folded to capitals; nullptr for a family not found.
    std::map<std::u16string, FT_FaceRec_*> faces_;
    std::map<std::pair<std::u16string, platform::LONG>, std::unique_ptr<SizedFont>> fonts_;
};

}  // namespace upman::host
