// Finding, sizing and rendering fonts with fontconfig and FreeType.
#include "host/font_cache.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <stdexcept>

#include "platform/text.h"

namespace upman::host {

namespace {

/// value × numerator ÷ denominator, rounded half away from zero, for positive denominators.
int ScaleRounded(long value, long numerator, long denominator) {
    const long product = value * numerator;
    // Integer division drops the fraction toward zero, so half the denominator is added with the
    // product's sign: 3 × 1 ÷ 2 gives (3 + 1) / 2 = 2, and -3 gives -2.
    const long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

// Both cache maps are keyed by this form, so two spellings of a family that differ only in case
// share one face and one set of sized fonts.
std::u16string Folded(std::u16string_view text) {
    std::u16string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(), platform::FoldCase);
    return folded;
}

/// Families that are drawn with the same advance widths and line metrics as the family asked
/// for, so texts break and measure as on the device.
bool MetricCompatible(std::u16string_view requested, std::u16string_view found) {
    if (platform::EqualsIgnoreCase(requested, found)) return true;
    static constexpr std::array<std::u16string_view, 3> ARIAL_FAMILY = {
        u"Arial", u"Liberation Sans", u"Arimo"};
    const auto inArial = [](std::u16string_view name) {
        return std::any_of(ARIAL_FAMILY.begin(), ARIAL_FAMILY.end(), [&](std::u16string_view a) {
            return platform::EqualsIgnoreCase(a, name);
        });
    };
    // Both names must be in the group; an unlisted family is compatible only with itself.
    return inArial(requested) && inArial(found);
}

}  // namespace

// The face is borrowed: FontCache closes it, and fonts of other heights may use it too.
SizedFont::SizedFont(FT_FaceRec_* face, int pixelSize, int ascent, int descent, int underlineOffset,
                     int underlineThickness)
    : face_(face),
      pixelSize_(pixelSize),
      ascent_(ascent),
      descent_(descent),
      underlineOffset_(underlineOffset),
      underlineThickness_(underlineThickness) {}

// A glyph that cannot be rendered is kept as well, empty and with no advance, so it is not tried
// again. The returned reference survives later insertions, because an unordered_map does not move
// its elements when it grows.
const Glyph& SizedFont::GlyphFor(char32_t codePoint) {
    if (const auto found = glyphs_.find(codePoint); found != glyphs_.end()) return found->second;

    // Sizes of one face share its FreeType size, so set ours before each (rare) render.
    Glyph glyph;
    if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixelSize_)) == 0 &&
        FT_Load_Char(face_, codePoint, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
        const FT_GlyphSlot slot = face_->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        // The advance comes in 1/64 pixel; adding 32 before the shift rounds it to the nearest
        // pixel: 600 (9.375 pixels) gives 9, 610 (9.53) gives 10.
        glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
        glyph.left = slot->bitmap_left;
        glyph.top = slot->bitmap_top;
        // A bitmap in another pixel format is not copied: the glyph then moves the pen but has no
        // coverage.
        if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
            glyph.width = static_cast<int>(bitmap.width);
            glyph.rows = static_cast<int>(bitmap.rows);
            glyph.coverage.resize(static_cast<std::size_t>(glyph.width) * glyph.rows);
            for (int row = 0; row < glyph.rows; ++row) {
                // Source rows lie pitch bytes apart, which may include padding, while coverage is
                // packed at width. The copy is needed because the face's next load overwrites the
                // slot.
                const unsigned char* source = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
                std::copy(source, source + glyph.width,
                          glyph.coverage.begin() + static_cast<long>(row) * glyph.width);
            }
        }
    }
    return glyphs_.emplace(codePoint, std::move(glyph)).first->second;
}

FontCache::FontCache(platform::DebugOutput& debug) : debug_(debug) {
    if (FT_Init_FreeType(&library_) != 0) throw std::runtime_error("FreeType cannot start");
    config_ = FcInitLoadConfigAndFonts();
    if (config_ == nullptr) {
        // The destructor does not run when a constructor throws, so the library is released here.
        FT_Done_FreeType(library_);
        throw std::runtime_error("fontconfig cannot load its configuration");
    }
}

FontCache::~FontCache() {
    // Sized fonts point into the faces, and faces belong to the library, so they are released in
    // that order.
    fonts_.clear();
    for (const auto& [family, face] : faces_) {
        if (face != nullptr) FT_Done_Face(face);
    }
    FcConfigDestroy(config_);
    FT_Done_FreeType(library_);
}

// The outcome is stored even when it is nullptr, so a family is searched for, and its message
// written, only once.
FT_FaceRec_* FontCache::Face(std::u16string_view family) {
    const std::u16string key = Folded(family);
    if (const auto found = faces_.find(key); found != faces_.end()) return found->second;

    FT_Face face = nullptr;
    const std::string familyUtf8 = platform::ToUtf8(family);
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(familyUtf8.c_str()));
    // Both substitutions must come before the match: they add the configured aliases and the
    // defaults it relies on. The match is the nearest font, possibly of another family, hence the
    // comparison of names below.
    FcConfigSubstitute(config_, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config_, pattern, &result);
    FcPatternDestroy(pattern);

    FcChar8* file = nullptr;
    FcChar8* foundFamily = nullptr;
    int index = 0;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        if (FT_New_Face(library_, reinterpret_cast<const char*>(file), index, &face) != 0) {
            face = nullptr;
        }
    }
    if (face == nullptr) {
        debug_.NKDbgPrintfW(u"No font file can be loaded for \"" + std::u16string(family) +
                            u"\"; texts in it are not drawn.\r\n");
    } else if (FcPatternGetString(match, FC_FAMILY, 0, &foundFamily) == FcResultMatch) {
        const std::u16string found = platform::FromUtf8(reinterpret_cast<const char*>(foundFamily));
        if (!MetricCompatible(family, found)) {
            debug_.NKDbgPrintfW(u"Font \"" + std::u16string(family) + u"\" is drawn with \"" +
                                found + u"\", which does not share its metrics; texts do not " +
                                u"measure as on the device.\r\n");
        }
    }
    // file and foundFamily point into match, so it is destroyed only after their last use.
    if (match != nullptr) FcPatternDestroy(match);
    faces_.emplace(key, face);
    return face;
}

// Fonts are kept per folded family and requested height. The map holds them by unique_ptr, so the
// returned pointer stays valid as more are added.
SizedFont* FontCache::Get(std::u16string_view family, platform::LONG height) {
    auto key = std::make_pair(Folded(family), height);
    if (const auto found = fonts_.find(key); found != fonts_.end()) return found->second.get();

    FT_Face face = Face(family);
    if (face == nullptr) return nullptr;

    // GDI's font height: a positive height is the cell (ascent + descent by the OS/2 table's
    // Windows metrics), a negative one the em. The pixel size is the largest whose rounded
    // cell still fits the height.
    const long unitsPerEm = face->units_per_EM;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const long winAscent = os2 != nullptr ? os2->usWinAscent : face->ascender;
    // FreeType's descender is negative below the baseline, whereas the Windows descent is
    // positive, so the fallback changes its sign.
    const long winDescent = os2 != nullptr ? os2->usWinDescent : -face->descender;
    const auto cellAt = [&](long pixels) {
        return ScaleRounded(winAscent, pixels, unitsPerEm) +
               ScaleRounded(winDescent, pixels, unitsPerEm);
    };
    const long cell = height == 0 ? DEFAULT_CELL_HEIGHT : height;
    long pixelSize = 0;
    if (cell > 0) {
        // The estimate ignores rounding, which can make the cell too tall. With em 2048, ascent
        // 1536, descent 512 and cell 14 it gives 14 pixels, whose cell is 11 + 4 = 15; at 13 it is
        // 10 + 3 = 13, which fits.
        pixelSize = unitsPerEm * cell / (winAscent + winDescent);
        while (pixelSize > 1 && cellAt(pixelSize) > cell) --pixelSize;
    } else {
        pixelSize = -cell;
    }
    // A very small cell can divide down to 0; the font is then one pixel.
    pixelSize = std::max(pixelSize, 1L);

    const int thickness =
        std::max(1, ScaleRounded(face->underline_thickness, pixelSize, unitsPerEm));
    // FreeType gives the underline's centre, negative below the baseline. Negating it and taking
    // off half the thickness yields the top edge: a centre at 4 pixels and a thickness of 3 give 4
    // - 1 = 3. The minimum of 1 keeps the line below the baseline.
    const int offset =
        std::max(1, ScaleRounded(-face->underline_position, pixelSize, unitsPerEm) - thickness / 2);
    auto font = std::make_unique<SizedFont>(
        face, static_cast<int>(pixelSize), ScaleRounded(winAscent, pixelSize, unitsPerEm),
        ScaleRounded(winDescent, pixelSize, unitsPerEm), offset, thickness);
    return fonts_.emplace(std::move(key), std::move(font)).first->second.get();
}

}  // namespace upman::host
