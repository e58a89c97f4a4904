// The TI-TXT parser shared by the controller's loader library and `upman-tool drive check`.
#include "formats/ti_txt.h"

#include <array>
#include <sstream>
#include <string_view>

namespace upman::formats {

namespace {

std::optional<int> HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// The caller's digit limit also guards the arithmetic: eight hex digits fill 32 bits exactly, so
// with a limit of 8 or less the value cannot overflow. "F000" gives 15 * 4096 = 61440.
std::optional<std::uint32_t> ParseHex(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        const auto digit = HexDigit(c);
        if (!digit) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(*digit);
    }
    return value;
}

}  // namespace

// Adds to firmware as it reads, without clearing it first: pass an empty one, and on a fault do
// not use what it holds, since the segments read before the fault stay in it.
std::optional<TiTxtFault> ParseTiTxt(std::istream& input, TiTxtFirmware& firmware) {
    using Kind = TiTxtFault::Kind;
    // The file is taken in whole up to its bound first: a line is then never longer than the
    // bound, however the file is made (a sparse file of zeros is one line).
    std::string whole;
    std::array<char, 65536> chunk{};
    // The bound is 16 full chunks. Comparing with <= lets one more read follow at exactly 1 MiB,
    // which tells a file of that size from a longer one. A short last read sets the stream's fail
    // state but still has a positive gcount, so its bytes are kept.
    while (whole.size() <= TI_TXT_MAX_FILE_BYTES &&
           input.read(chunk.data(), static_cast<std::streamsize>(chunk.size())).gcount() > 0) {
        whole.append(chunk.data(), static_cast<std::size_t>(input.gcount()));
    }
    if (whole.size() > TI_TXT_MAX_FILE_BYTES) {
        return TiTxtFault{Kind::MALFORMED, 0,
                          "the file is larger than " + std::to_string(TI_TXT_MAX_FILE_BYTES) +
                              " bytes (1 MiB); firmware for 64 KiB of memory is about 200 KiB"};
    }
    std::istringstream in(std::move(whole));
    std::string text;
    int line = 0;
    bool ended = false;
    while (std::getline(in, text)) {
        ++line;
        // getline drops only the '\n', so a file with CRLF line ends still has its '\r' here.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const auto first = text.find_first_not_of(" \t");
        // Blank lines are skipped but counted, and they may follow the closing 'q' because this
        // test comes before the one for ended.
        if (first == std::string::npos) continue;
        const std::string_view content = std::string_view(text).substr(first);
        if (ended) return TiTxtFault{Kind::MALFORMED, line, "text after the closing 'q'"};
        if (content == "q" || content == "Q") {
            ended = true;
            continue;
        }
        if (content.front() == '@') {
            // end is the index of the last non-blank character, which equals the number of
            // characters after the '@'. For "@F000 " it is 4, and substr(1, 4) is "F000"; for a
            // lone "@" it is 0, and ParseHex refuses the empty text.
            const auto end = content.find_last_not_of(" \t");
            const auto address = ParseHex(content.substr(1, end), 8);
            if (!address) return TiTxtFault{Kind::MALFORMED, line, "bad address line"};
            if (*address >= TI_TXT_MEMORY_SIZE) {
                return TiTxtFault{Kind::OUT_OF_RANGE, line,
                                  "address outside the controller's memory"};
            }
            firmware.segments.push_back({*address, {}});
            continue;
        }
        if (firmware.segments.empty()) {
            return TiTxtFault{Kind::MALFORMED, line, "data before the first '@' address"};
        }
        // The reference stays valid for the whole line, since segments grows only at an '@' line.
        TiTxtSegment& segment = firmware.segments.back();
        std::size_t at = 0;
        while (at < content.size()) {
            const auto start = content.find_first_not_of(" \t", at);
            if (start == std::string_view::npos) break;
            auto end = content.find_first_of(" \t", start);
            if (end == std::string_view::npos) end = content.size();
            const auto token = content.substr(start, end - start);
            // The length is tested apart from ParseHex, which would take a single digit as well.
            const auto byte = token.size() == 2 ? ParseHex(token, 2) : std::nullopt;
            if (!byte) {
                return TiTxtFault{Kind::MALFORMED, line,
                                  "'" + std::string(token) + "' is not a hex byte"};
            }
            // Tested before the byte is stored, with the address that byte would get. A segment at
            // 0xFFFE takes two bytes, at 0xFFFE and 0xFFFF; the third would land on 0x10000 and is
            // refused.
            if (segment.address + segment.bytes.size() >= TI_TXT_MEMORY_SIZE) {
                return TiTxtFault{Kind::OUT_OF_RANGE, line,
                                  "data runs past the end of the controller's memory"};
            }
            segment.bytes.push_back(static_cast<std::uint8_t>(*byte));
            ++firmware.size;
            at = end;
        }
    }
    // Without the 'q' a file cut off between two bytes would look complete. The line reported is
    // the last one read.
    if (!ended) return TiTxtFault{Kind::MALFORMED, line, "missing the closing 'q'"};
    if (firmware.size == 0) return TiTxtFault{Kind::MALFORMED, line, "no data"};
    return std::nullopt;
}

}  // namespace upman::formats
