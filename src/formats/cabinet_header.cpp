// The cabinet header's fixed fields and the file table, as the Microsoft Cabinet format lays
// them out: little-endian, the table at the header's coffFiles offset.
#include "formats/cabinet_header.h"

#include <array>

namespace upman::formats {

namespace {

/// A name in the table is at most this long (CB_MAX_FILENAME) with its terminator.
constexpr std::size_t MAX_NAME_BYTES = 256;

std::uint32_t Little(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

/// A NUL-terminated name of at most MAX_NAME_BYTES, or nothing.
std::optional<std::string> ReadName(std::istream& in) {
    std::string name;
    for (char c = 0; in.get(c);) {
        if (c == '\0') return name;
        if (name.size() + 1 >= MAX_NAME_BYTES) return std::nullopt;
        name.push_back(c);
    }
    return std::nullopt;
}

}  // namespace

std::optional<CabinetSizes> ReadCabinetSizes(std::istream& in) {
    std::array<std::uint8_t, 36> header{};
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
    if (header[0] != 'M' || header[1] != 'S' || header[2] != 'C' || header[3] != 'F') {
        return std::nullopt;
    }
    const std::uint32_t filesOffset = Little(&header[16], 4);
    const std::uint16_t fileCount = static_cast<std::uint16_t>(Little(&header[28], 2));
    // The optional parts after the fixed header (reserved areas, the names of neighbouring
    // cabinets) are passed over: the header states where the table starts.
    if (!in.seekg(filesOffset)) return std::nullopt;
    CabinetSizes sizes;
    for (std::uint16_t i = 0; i < fileCount; ++i) {
        std::array<std::uint8_t, 16> entry{};
        if (!in.read(reinterpret_cast<char*>(entry.data()), entry.size())) return std::nullopt;
        const std::uint32_t size = Little(&entry[0], 4);
        auto name = ReadName(in);
        if (!name) return std::nullopt;
        sizes.unpacked += size;
        ++sizes.entries;
        if (size >= sizes.largest) {
            sizes.largest = size;
            sizes.largestName = std::move(*name);
        }
    }
    return sizes;
}

}  // namespace upman::formats
