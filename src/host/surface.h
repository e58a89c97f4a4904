// A picture in memory, eight bits per colour channel: a window's own surface or the composed
// screen. Rows are stored top to bottom as R, G, B bytes, the layout a PNG row has.
#pragma once

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/windowing.h"

namespace upman::host {

/// What GDI's GetPixel answers for a point outside the picture.
constexpr platform::COLORREF CLR_INVALID = 0xFFFFFFFF;

/// Storage for a picture's bytes. A whole screen is hundreds of pages, and the first touch of
/// each page traps into the kernel (on a virtual machine into the hypervisor too, at several
/// microseconds each: 5 ms for a fresh 800x480 picture measured here). A large block is therefore
/// mapped on its own, aligned to and advised for the kernel's huge pages, so that a fresh screen
/// faults in once (0.1 to 0.4 ms measured); where the host has no huge pages it is an ordinary
/// mapping. Small blocks come from the heap as usual.
template <typename T>
struct PictureAllocator {
    using value_type = T;
    /// From this size on a block is mapped on its own.
    static constexpr std::size_t MAPPED_BYTES = 256 * 1024;
    /// The size and alignment of a huge page on x86-64 and arm64 with 4 KB pages.
    static constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;

    PictureAllocator() = default;
    template <typename U>
    explicit PictureAllocator(const PictureAllocator<U>& /*other*/) {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < MAPPED_BYTES) return std::allocator<T>().allocate(n);
        const std::size_t size = MappedSize(bytes);
        // Mapped with room to spare, then cut to an aligned block.
        void* mapped = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        auto* first = static_cast<std::byte*>(mapped);
        const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(first) % HUGE_PAGE;
        const std::size_t head = misalignment == 0 ? 0 : HUGE_PAGE - misalignment;
        if (head != 0) ::munmap(first, head);
        if (head != HUGE_PAGE) ::munmap(first + head + size, HUGE_PAGE - head);
        // Only advice: without huge pages the block works as well, page by page.
        ::madvise(first + head, size, MADV_HUGEPAGE);
        // What lies past the picture is off limits, as past a block from the heap.
        ASAN_POISON_MEMORY_REGION(first + head + bytes, size - bytes);
        return reinterpret_cast<T*>(first + head);
    }
    void deallocate(T* block, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < MAPPED_BYTES) {
            std::allocator<T>().deallocate(block, n);
        } else {
            ASAN_UNPOISON_MEMORY_REGION(block, MappedSize(bytes));
            ::munmap(block, MappedSize(bytes));
        }
    }
    template <typename U>
    bool operator==(const PictureAllocator<U>& /*other*/) const {
        return true;
    }

  private:
    static std::size_t MappedSize(std::size_t bytes) {
        return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    }
};

struct Surface {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t, PictureAllocator<std::uint8_t>> rgb;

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
