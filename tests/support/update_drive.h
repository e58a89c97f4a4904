// What an update drive carries, made as the device would get it: a cabinet packed by gcab,
// controller firmware in TI-TXT and an OS image whose CRC is stamped in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upman::test {

/// One segment of four bytes at 0xF000.
constexpr std::string_view FIRMWARE_TEXT = "@F000\n31 40 00 03\nq\n";
/// The segment's address and bytes, as they land in the controller's memory.
constexpr std::size_t FIRMWARE_ADDRESS = 0xF000;
constexpr std::string_view FIRMWARE_BYTES("\x31\x40\x00\x03", 4);

/// Packs the files (name, contents) into a cabinet at the host path cabinet. False when gcab
/// failed.
bool WriteCabinet(const std::filesystem::path& cabinet,
                  const std::vector<std::pair<std::string, std::string>>& files);

/// An OS image of size bytes with varied contents and its correct CRC in bytes 16-19.
std::string StampedImage(std::size_t size);

}  // namespace upman::test
