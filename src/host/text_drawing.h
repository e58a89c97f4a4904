// DrawTextW on a surface: prefixes, line breaks, word breaking, alignment, clipping and
// antialiased glyphs.
#pragma once

#include <string>
#include <string_view>

#include "host/font_cache.h"
#include "host/surface.h"
#include "platform/windowing.h"

namespace upman::host {

struct TextStyle {
    platform::COLORREF colour = platform::RGB(0, 0, 0);
    /// OPAQUE fills each line's box with background first; TRANSPARENT leaves what is there.
    int backgroundMode = platform::OPAQUE;
    platform::COLORREF background = platform::RGB(255, 255, 255);
};

/// Draws text into rect as DrawTextW does and returns the height of the text: the number of
/// lines times the font's cell height, whatever part of it the clipping shows.
///
/// - Lines break at "\r\n", "\n" and "\r"; a break at the very end starts no further line.
/// - DT_WORDBREAK breaks greedily at spaces; the spaces at a break are not drawn; a word wider
///   than the rectangle stays whole on its own line.
/// - DT_CENTER centres and DT_RIGHT right-aligns each line; a line wider than the rectangle
///   runs over both edges (centred) or the left one (right-aligned).
/// - Without DT_NOCLIP nothing is drawn outside rect.
/// - "&&" draws one "&"; "&x" draws x underlined; a lone "&" at the end is dropped.
///   DT_NOPREFIX draws every "&" as it stands.
///
/// DT_CALCRECT is MeasureText's.
///
/// DT_SINGLELINE, DT_VCENTER and DT_BOTTOM are not supported: the service does not use them.
/// *shown receives the text as drawn: prefixes resolved, line breaks kept.
int DrawText(Surface& surface, SizedFont& font, std::u16string_view text,
             const platform::RECT& rect, platform::UINT format, const TextStyle& style,
             std::u16string* shown);

/// DrawTextW's DT_CALCRECT: the lines the text would be drawn in (rect's width for
/// DT_WORDBREAK), as GDI reports them: rect keeps its left and top, its right moves to left plus
/// the widest line and its bottom to top plus the height, which is returned.
int MeasureText(SizedFont& font, std::u16string_view text, platform::RECT* rect,
                platform::UINT format);

}  // namespace upman::host
