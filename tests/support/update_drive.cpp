/*
 * Makes test input for updates: a cabinet packed by running gcab on temporary files, and a
 * patterned image with its checksum written in.
 */
#include "support/update_drive.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>

#include "formats/image_crc.h"
#include "support/temp_device.h"

namespace upman::test {

bool WriteCabinet(const std::filesystem::path& cabinet,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    const TempFolder sources;
    std::string names;
    for (const auto& [name, contents] : files) {
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before gcab reads it.
        std::ofstream(sources.Path() / name, std::ios::binary) << contents;
        names += " '" + name + "'";
    }
    const std::string command =
        "cd '" + sources.Path().string() + "' && gcab -cz '" + cabinet.string() + "'" + names;
    return std::system(command.c_str()) == 0;
}

std::string StampedImage(std::size_t size) {
    std::string image(size, '\0');
    // The i / 977 term stops the pattern repeating every 256 bytes: byte 1000 is (131000 + 1) &
    // 0xFF = 185.
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    const std::uint32_t crc =
        formats::ComputeImageCrc(std::as_bytes(std::span(image.data(), image.size())));
    for (std::size_t i = 0; i < 4 && formats::IMAGE_CRC_OFFSET + i < size; ++i) {
        // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
        image[formats::IMAGE_CRC_OFFSET + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    }
    return image;
}

}  // namespace upman::test
