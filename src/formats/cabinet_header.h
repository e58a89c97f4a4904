// What a cabinet's own headers say of its size, read without unpacking anything: so that a small
// package that would unpack to far more than the device holds is refused before any entry is
// decompressed.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace upman::formats {

/// The sizes a cabinet's file table declares.
struct CabinetSizes {
    /// Every entry's declared size, added up.
    std::uint64_t unpacked = 0;
    /// The largest entry and its name as stored (bytes of the table).
    std::uint32_t largest = 0;
    std::string largestName;
    std::uint32_t entries = 0;
};

/// Reads the header (CFHEADER) and the file table (CFFILE entries) at the start of in. Nothing
/// when they are not a cabinet's or end early; the unpacking itself says what is wrong then.
/// At most the header and the table are read, whatever the entries hold.
std::optional<CabinetSizes> ReadCabinetSizes(std::istream& in);

}  // namespace upman::formats
