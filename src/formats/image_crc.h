// The CRC that guards an OS image: CRC-32/CD-ROM-EDC over the image's first 128 KiB, with the
// stored CRC and the reserved word beside it left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace upman::formats {

/// How many leading bytes of an image the CRC covers.
constexpr std::size_t IMAGE_CRC_BLOCK = 131072;
/// Bytes 16 to 23 of an image: the stored CRC (16-19, little-endian) and a word the CRC does
/// not cover (20-23).
constexpr std::size_t IMAGE_CRC_OFFSET = 16;
constexpr std::size_t IMAGE_CRC_SKIP_END = 24;
/// The shortest image that holds its stored CRC. A shorter one (an empty file among them)
/// fails the check whatever its bytes: zero-filled, it would match a CRC of zero.
constexpr std::size_t IMAGE_MIN_SIZE = IMAGE_CRC_OFFSET + 4;

/// Continues a CRC-32/CD-ROM-EDC (ECMA-130's error detection code, reflected polynomial
/// 0xD8018001, initial value 0, no final xor) over data.
std::uint32_t CdRomEdcCrc(std::span<const std::byte> data, std::uint32_t crc = 0);

/// The CRC an image should store: over its first IMAGE_CRC_BLOCK bytes, bytes 16-23 skipped
/// (byte 24 follows byte 15 directly). An image shorter than the block counts as if the missing
/// bytes were zeros.
std::uint32_t ComputeImageCrc(std::span<const std::byte> image);

/// The CRC stored in bytes 16-19 of an image of at least IMAGE_CRC_SKIP_END bytes; a shorter
/// image counts as zero-padded.
std::uint32_t StoredImageCrc(std::span<const std::byte> image);

}  // namespace upman::formats
