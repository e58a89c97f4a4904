// Reading a PNG file back, to check what was written to the simulated screen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace upman::test {

struct RgbPicture {
    int width = 0;
    int height = 0;
    /// Rows top to bottom, R, G, B bytes.
    std::vector<std::uint8_t> rgb;
};

/// The picture in file as 8-bit RGB; nothing when the file is missing or not a valid PNG.
std::optional<RgbPicture> ReadPng(const std::filesystem::path& file);

}  // namespace upman::test
