// A picture in memory, eight bits per colour channel: a window's own surface or the composed
// screen. Rows are stored top to bottom as R, G, B bytes, the layout a PNG row has.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/windowing.h"

namespace upman::host {

/// What GDI's GetPixel answers for a point outside the picture.
constexpr platform::COLORREF CLR_INVALID = 0xFFFFFFFF;

struct Surface {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    Surface() = default;
    /// A black picture; a negative size is taken as empty.
    Surface(int w, int h)
        : width(std::max(w, 0)),
          height(std::max(h, 0)),
          rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0) {}

    [[nodiscard]] bool Contains(int x, int y) const {
        return x >= 0 && y >= 0 && x < width && y < height;
    }
    [[nodiscard]] std::uint8_t* At(int x, int y) {
        return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    }
    [[nodiscard]] const std::uint8_t* At(int x, int y) const {
        return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    }
    [[nodiscard]] platform::COLORREF Pixel(int x, int y) const {
        if (!Contains(x, y)) return CLR_INVALID;
        const std::uint8_t* p = At(x, y);
        return platform::RGB(p[0], p[1], p[2]);
    }
    /// The part of rect that lies on the picture; right and bottom are exclusive.
    [[nodiscard]] platform::RECT Clip(const platform::RECT& rect) const {
        return {std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, width),
                std::min(rect.bottom, height)};
    }
    void Fill(const platform::RECT& rect, platform::COLORREF colour) {
        const platform::RECT area = Clip(rect);
        if (area.left >= area.right || area.top >= area.bottom) return;
        // One row pixel by pixel, the others copied from it: a full-window fill runs on
        // every repaint.
        std::uint8_t* first = At(area.left, area.top);
        for (int x = area.left; x < area.right; ++x) {
            std::uint8_t* p = At(x, area.top);
            p[0] = platform::GetRValue(colour);
            p[1] = platform::GetGValue(colour);
            p[2] = platform::GetBValue(colour);
        }
        const auto rowBytes = static_cast<std::size_t>(area.right - area.left) * 3;
        for (int y = area.top + 1; y < area.bottom; ++y) {
            std::copy_n(first, rowBytes, At(area.left, y));
        }
    }
};

}  // namespace upman::host
