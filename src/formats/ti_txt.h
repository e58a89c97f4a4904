// TI-TXT, the text format of I/O controller firmware: "@ADDR" starts a segment, lines of
// two-digit hex bytes fill it, "q" ends the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace upman::formats {

/// The controller's memory: 64 KiB, the bound of every address a firmware file may fill.
constexpr std::uint32_t TI_TXT_MEMORY_SIZE = 0x10000;

struct TiTxtSegment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

struct TiTxtFirmware {
    std::vector<TiTxtSegment> segments;
    /// The number of data bytes over all segments.
    std::size_t size = 0;
};

/// Why a file is not firmware the controller takes.
struct TiTxtFault {
    enum class Kind {
        /// Not TI-TXT.
        MALFORMED,
        /// A byte lies outside the controller's memory.
        OUT_OF_RANGE,
    };
    Kind kind = Kind::MALFORMED;
    /// The line of the file (1 for the first).
    int line = 0;
    std::string reason;
};

/// Parses a whole TI-TXT file into firmware. Returns the first fault, or nothing when the file
/// is sound: at least one data byte, every byte inside the memory, a closing "q" with nothing
/// after it.
std::optional<TiTxtFault> ParseTiTxt(std::istream& in, TiTxtFirmware& firmware);

}  // namespace upman::formats
