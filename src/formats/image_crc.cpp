// CRC-32/CD-ROM-EDC, table-driven one byte at a time.
#include "formats/image_crc.h"

#include <algorithm>
#include <array>

namespace upman::formats {

namespace {

constexpr std::uint32_t REFLECTED_POLYNOMIAL = 0xD8018001;

constexpr std::array<std::uint32_t, 256> MakeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) != 0 ? (value >> 1) ^ REFLECTED_POLYNOMIAL : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr auto TABLE = MakeTable();
static_assert(TABLE[1] == 0x90910101);
static_assert(TABLE[128] == 0xD8018001);

/// The CRC of count zero bytes, continued from crc. Zeros leave a zero CRC at zero, so only a
/// CRC already under way needs the bytes run through.
std::uint32_t ContinueWithZeros(std::uint32_t crc, std::size_t count) {
    for (std::size_t i = 0; i < count && crc != 0; ++i) crc = TABLE[crc & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace

std::uint32_t CdRomEdcCrc(std::span<const std::byte> data, std::uint32_t crc) {
    for (const std::byte byte : data) {
        crc = TABLE[(crc ^ std::to_integer<std::uint32_t>(byte)) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

std::uint32_t ComputeImageCrc(std::span<const std::byte> image) {
    const auto block = image.first(std::min(image.size(), IMAGE_CRC_BLOCK));
    const auto head = block.first(std::min(block.size(), IMAGE_CRC_OFFSET));
    std::uint32_t crc = CdRomEdcCrc(head);
    if (block.size() > IMAGE_CRC_SKIP_END)
        crc = CdRomEdcCrc(block.subspan(IMAGE_CRC_SKIP_END), crc);
    // Whatever part of the block lies past the image counts as zeros.
    const std::size_t covered = IMAGE_CRC_BLOCK - (IMAGE_CRC_SKIP_END - IMAGE_CRC_OFFSET);
    const std::size_t present =
        head.size() + (block.size() > IMAGE_CRC_SKIP_END ? block.size() - IMAGE_CRC_SKIP_END : 0);
    return ContinueWithZeros(crc, covered - present);
}

std::uint32_t StoredImageCrc(std::span<const std::byte> image) {
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t at = IMAGE_CRC_OFFSET + i;
        if (at < image.size()) stored |= std::to_integer<std::uint32_t>(image[at]) << (8 * i);
    }
    return stored;
}

}  // namespace upman::formats
