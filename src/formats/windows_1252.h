// Windows code page 1252, the encoding Windows editors save update files in when they are not
// told otherwise. Both XML parsers of the project read it through this one table.
#pragma once

#include <cstdint>

namespace upman::formats {

/// The Unicode code of a windows-1252 byte, or 0 for the five bytes the code page leaves
/// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D), which make a document fail to parse. Byte 0 is 0
/// as well; callers tell it apart by the byte.
constexpr std::uint16_t Windows1252Code(std::uint8_t byte) {
    constexpr std::uint16_t HIGH[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    return byte >= 0x80 && byte < 0xA0 ? HIGH[byte - 0x80] : byte;
}

}  // namespace upman::formats
