// Laying out and rendering DrawTextW's text.
#include "host/text_drawing.h"

#include <algorithm>
#include <vector>

namespace upman::host {

using platform::RECT;
using platform::UINT;

namespace {

// Text after prefix resolution. The two members grow together, one flag per UTF-16 unit, so an
// index into the text is also an index into the flags. Line ranges are offsets into this text, not
// into the caller's.
struct PrefixedText {
    std::u16string text;
    /// One flag per unit of text: drawn underlined.
    std::vector<bool> underlined;
};

// Drops each "&" that acts as a prefix and keeps the unit after it: "a&bc" becomes "abc" with only
// index 1 flagged, and "&&" becomes one unflagged "&".
PrefixedText ResolvePrefixes(std::u16string_view text, bool noPrefix) {
    PrefixedText out;
    out.text.reserve(text.size());
    out.underlined.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool underline = false;
        if (!noPrefix && text[i] == u'&') {
            // Steps onto the unit after the prefix; a "&" with nothing behind it ends the loop and
            // leaves no trace.
            if (++i == text.size()) break;
            underline = text[i] != u'&';
        }
        out.text.push_back(text[i]);
        out.underlined.push_back(underline);
    }
    return out;
}

/// The code point that starts at text[*i]; moves *i past it. An unpaired surrogate stands for
/// itself and draws as the missing-glyph box.
char32_t NextCodePoint(std::u16string_view text, std::size_t* i) {
    const char16_t unit = text[(*i)++];
    if (unit >= 0xD800 && unit <= 0xDBFF && *i < text.size() && text[*i] >= 0xDC00 &&
        text[*i] <= 0xDFFF) {
        const char16_t low = text[(*i)++];
        // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

// Sums advances alone, so the widths of adjoining ranges add up to the width of the whole.
// BreakParagraph relies on this to extend a line without measuring it again.
int Width(SizedFont& font, std::u16string_view text, std::size_t begin, std::size_t end) {
    int width = 0;
    for (std::size_t i = begin; i < end;) width += font.GlyphFor(NextCodePoint(text, &i)).advance;
    return width;
}

// A half-open range of the resolved text and the sum of its advances; begin equals end for a blank
// line.
struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;
    int width = 0;
};

std::size_t SkipSpaces(std::u16string_view text, std::size_t i, std::size_t end) {
    while (i < end && text[i] == u' ') ++i;
    return i;
}

std::size_t SkipWord(std::u16string_view text, std::size_t i, std::size_t end) {
    while (i < end && text[i] != u' ') ++i;
    return i;
}

/// Greedy breaking of one paragraph (no line breaks inside) into lines of at most maxWidth.
void BreakParagraph(SizedFont& font, std::u16string_view text, std::size_t begin, std::size_t end,
                    int maxWidth, std::vector<Line>* lines) {
    std::size_t start = begin;
    do {
        // The first word of a line is taken whatever its width, with the spaces before it
        // when the paragraph starts with some.
        std::size_t lineEnd = SkipWord(text, SkipSpaces(text, start, end), end);
        int width = Width(font, text, start, lineEnd);
        for (;;) {
            // The spaces before the next word are measured with it but join the line only if the
            // word fits. With 10-pixel glyphs and maxWidth 50, "ab cd ef" grows from 20 to exactly
            // 50, then 80 is too wide, giving the ranges 0 to 5 and 6 to 8.
            const std::size_t wordStart = SkipSpaces(text, lineEnd, end);
            // Only spaces are left, so they stay outside the line and add nothing to its width.
            if (wordStart == end) break;
            const std::size_t wordEnd = SkipWord(text, wordStart, end);
            const int wider = width + Width(font, text, lineEnd, wordEnd);
            if (wider > maxWidth) break;
            lineEnd = wordEnd;
            width = wider;
        }
        lines->push_back({start, lineEnd, width});
        // Starts the next line on a word, which guarantees that each further pass consumes at
        // least one unit and the loop ends.
        start = SkipSpaces(text, lineEnd, end);
    } while (start < end);
}

// Splits at line breaks first, then by width if asked. Empty text gives no lines at all, while
// "a\n\nb" gives three, the middle one empty.
std::vector<Line> BreakLines(SizedFont& font, std::u16string_view text, int maxWidth,
                             bool wordBreak) {
    std::vector<Line> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = begin;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
        if (wordBreak && end > begin) {
            BreakParagraph(font, text, begin, end, maxWidth, &lines);
        } else {
            lines.push_back({begin, end, Width(font, text, begin, end)});
        }
        // Testing for the carriage return before the line feed makes "\r\n" one break; "\n\r"
        // counts as two.
        if (end < text.size() && text[end] == u'\r') ++end;
        if (end < text.size() && text[end] == u'\n') ++end;
        begin = end;
    }
    return lines;
}

// Mixes the colour into the surface by the glyph's coverage, with x and y as the bitmap's top left
// corner. The clip must already lie within the surface, because pixels are written without a
// bounds check.
void BlendGlyph(Surface& surface, const Glyph& glyph, int x, int y, const RECT& clip,
                platform::COLORREF colour) {
    const int red = platform::GetRValue(colour);
    const int green = platform::GetGValue(colour);
    const int blue = platform::GetBValue(colour);
    // The loop bounds are in glyph coordinates: with x at -3 and clip.left at 0, drawing starts at
    // column 3 of the bitmap.
    const int firstRow = std::max(0, clip.top - y);
    const int lastRow = std::min(glyph.rows, clip.bottom - y);
    const int firstColumn = std::max(0, clip.left - x);
    const int lastColumn = std::min(glyph.width, clip.right - x);
    if (firstColumn >= lastColumn) return;
    for (int row = firstRow; row < lastRow; ++row) {
        const std::uint8_t* coverage = glyph.coverage.data() + static_cast<long>(row) * glyph.width;
        std::uint8_t* pixel = surface.At(x + firstColumn, y + row);
        for (int column = firstColumn; column < lastColumn; ++column, pixel += 3) {
            const int alpha = coverage[column];
            if (alpha == 0) continue;
            // Adding 127 rounds to nearest: white over black at alpha 128 gives 32767 / 255 = 128,
            // and alpha 255 gives the text colour exactly.
            pixel[0] =
                static_cast<std::uint8_t>((pixel[0] * (255 - alpha) + red * alpha + 127) / 255);
            pixel[1] =
                static_cast<std::uint8_t>((pixel[1] * (255 - alpha) + green * alpha + 127) / 255);
            pixel[2] =
                static_cast<std::uint8_t>((pixel[2] * (255 - alpha) + blue * alpha + 127) / 255);
        }
    }
}

// Rectangles that do not overlap give one with its edges crossed, which Surface::Fill treats as
// empty.
RECT Intersect(const RECT& a, const RECT& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

}  // namespace

// Uses the same prefix and line breaking steps as DrawText, so both agree on the lines. The width
// is read from rect before its right edge is overwritten; empty text collapses rect to its top
// left corner.
int MeasureText(SizedFont& font, std::u16string_view text, RECT* rect, UINT format) {
    const PrefixedText prefixed = ResolvePrefixes(text, (format & platform::DT_NOPREFIX) != 0);
    const std::vector<Line> lines = BreakLines(font, prefixed.text, rect->right - rect->left,
                                               (format & platform::DT_WORDBREAK) != 0);
    int widest = 0;
    for (const Line& line : lines) widest = std::max(widest, line.width);
    const int height = static_cast<int>(lines.size()) * font.CellHeight();
    rect->right = rect->left + widest;
    rect->bottom = rect->top + height;
    return height;
}

int DrawText(Surface& surface, SizedFont& font, std::u16string_view text, const RECT& rect,
             UINT format, const TextStyle& style, std::u16string* shown) {
    const PrefixedText prefixed = ResolvePrefixes(text, (format & platform::DT_NOPREFIX) != 0);
    // A view into prefixed, which therefore has to stay alive and unchanged while the lines are
    // drawn.
    const std::u16string_view drawn = prefixed.text;
    const int rectWidth = rect.right - rect.left;
    const std::vector<Line> lines =
        BreakLines(font, drawn, rectWidth, (format & platform::DT_WORDBREAK) != 0);
    // Either way the area is cut to the surface, as BlendGlyph requires; DT_NOCLIP lifts only the
    // limit of rect.
    const RECT area = (format & platform::DT_NOCLIP) != 0
                          ? surface.Clip({0, 0, surface.width, surface.height})
                          : surface.Clip(rect);

    const int cell = font.CellHeight();
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const Line& line = lines[n];
        const int top = rect.top + static_cast<int>(n) * cell;
        // Skipped lines still count towards the returned height, since that comes from the number
        // of lines.
        if (top >= area.bottom || top + cell <= area.top) continue;
        int x = rect.left;
        if ((format & platform::DT_CENTER) != 0) {
            // The difference goes negative for a line that is too wide: 131 pixels in a 100-pixel
            // rectangle start 15 to the left of it.
            x = rect.left + (rectWidth - line.width) / 2;
        } else if ((format & platform::DT_RIGHT) != 0) {
            x = rect.right - line.width;
        }
        // The background goes down before the line's glyphs, which blend with whatever pixels they
        // find.
        if (style.backgroundMode == platform::OPAQUE) {
            surface.Fill(Intersect({x, top, x + line.width, top + cell}, area), style.background);
        }
        const int baseline = top + font.Ascent();
        for (std::size_t i = line.begin; i < line.end;) {
            // Read before NextCodePoint moves i. For a surrogate pair the flag sits on the first
            // unit, so the whole character is underlined.
            const bool underline = prefixed.underlined[i];
            const Glyph& glyph = font.GlyphFor(NextCodePoint(drawn, &i));
            BlendGlyph(surface, glyph, x + glyph.left, baseline - glyph.top, area, style.colour);
            if (underline) {
                // The underline spans the glyph's advance rather than its bitmap, so neighbouring
                // underlined characters would join without a gap.
                const int lineTop = baseline + font.UnderlineOffset();
                surface.Fill(
                    Intersect({x, lineTop, x + glyph.advance, lineTop + font.UnderlineThickness()},
                              area),
                    style.colour);
            }
            x += glyph.advance;
        }
    }
    if (shown != nullptr) *shown = prefixed.text;
    return static_cast<int>(lines.size()) * cell;
}

}  // namespace upman::host
