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

/// The largest firmware file read. A full 64 KiB image in TI-TXT is about 200 KiB; a larger
/// file is refused after reading one byte past this bound, whatever its real size.
constexpr std::size_t TI_TXT_MAX_FILE_BYTES = 1024 * 1024;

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
/// after it. A file of more than TI_TXT_MAX_FILE_BYTES is MALFORMED at line 0, and no more of
/// it than that is read.
std::optional<TiTxtFault> ParseTiTxt(std::istream& in, TiTxtFirmware& firmware);

}  // namespace upman::formats
