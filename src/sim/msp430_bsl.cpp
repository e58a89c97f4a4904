// The I/O controller's boot-strap-loader library as the simulated device has it: reads a TI-TXT
// firmware file from the device, checks it whole and programs the controller's memory, a 64 KiB
// file in the device's state folder. The library runs inside the service process and finds the
// device through UPMAN_DEVICE_ROOT.
#include "sim/msp430_bsl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/device_root.h"
#include "platform/msp430_bsl.h"
#include "platform/text.h"

#define BSL_EXPORT extern "C" __attribute__((visibility("default")))

namespace upman::sim {
namespace {

/// The port MSP430BSL_SetPort selected; none until it is called.
std::atomic<std::int32_t> selectedPort{-1};

struct Segment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

struct Firmware {
    std::vector<Segment> segments;
    std::size_t size = 0;
};

std::optional<int> HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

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

/// Parses TI-TXT: "@ADDR" starts a segment, lines of two-digit hex bytes fill it, "q" ends the
/// file. Returns BSL_OK with the segments, or the code of the first fault, reported on stderr
/// with its line.
std::int32_t ParseTiTxt(std::istream& in, const std::string& name, Firmware& firmware) {
    const auto fault = [&](int line, const std::string& reason, std::int32_t code) {
        std::cerr << "msp430_bsl: " << name << ":" << line << ": " << reason << "\n";
        return code;
    };
    std::string text;
    int line = 0;
    bool ended = false;
    while (std::getline(in, text)) {
        ++line;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        const std::string_view content = std::string_view(text).substr(first);
        if (ended) return fault(line, "text after the closing 'q'", BSL_FILE_MALFORMED);
        if (content == "q" || content == "Q") {
            ended = true;
            continue;
        }
        if (content.front() == '@') {
            const auto end = content.find_last_not_of(" \t");
            const auto address = ParseHex(content.substr(1, end), 8);
            if (!address) return fault(line, "bad address line", BSL_FILE_MALFORMED);
            if (*address >= MSP430_MEMORY_SIZE) {
                return fault(line, "address outside the controller's memory",
                             BSL_ADDRESS_OUT_OF_RANGE);
            }
            firmware.segments.push_back({*address, {}});
            continue;
        }
        if (firmware.segments.empty()) {
            return fault(line, "data before the first '@' address", BSL_FILE_MALFORMED);
        }
        Segment& segment = firmware.segments.back();
        std::size_t at = 0;
        while (at < content.size()) {
            const auto start = content.find_first_not_of(" \t", at);
            if (start == std::string_view::npos) break;
            auto end = content.find_first_of(" \t", start);
            if (end == std::string_view::npos) end = content.size();
            const auto token = content.substr(start, end - start);
            const auto byte = token.size() == 2 ? ParseHex(token, 2) : std::nullopt;
            if (!byte) {
                return fault(line, "'" + std::string(token) + "' is not a hex byte",
                             BSL_FILE_MALFORMED);
            }
            if (segment.address + segment.bytes.size() >= MSP430_MEMORY_SIZE) {
                return fault(line, "data runs past the end of the controller's memory",
                             BSL_ADDRESS_OUT_OF_RANGE);
            }
            segment.bytes.push_back(static_cast<std::uint8_t>(*byte));
            ++firmware.size;
            at = end;
        }
    }
    if (!ended) return fault(line, "missing the closing 'q'", BSL_FILE_MALFORMED);
    if (firmware.size == 0) return fault(line, "no data", BSL_FILE_MALFORMED);
    return BSL_OK;
}

/// Mass-erases the memory, programs the segments and reports the share of bytes done.
std::int32_t Program(const Firmware& firmware, const std::filesystem::path& memoryFile,
                     platform::Msp430ProgressProc progress) {
    std::vector<std::uint8_t> memory(MSP430_MEMORY_SIZE, 0xFF);
    std::size_t done = 0;
    int reported = -1;
    const auto report = [&] {
        const int percent = static_cast<int>(done * 100 / firmware.size);
        if (percent != reported && progress != nullptr) progress(percent);
        reported = percent;
    };
    report();
    // Bytes go in blocks of a flash segment, as the loader sends them.
    constexpr std::size_t BLOCK = 512;
    for (const Segment& segment : firmware.segments) {
        for (std::size_t offset = 0; offset < segment.bytes.size(); offset += BLOCK) {
            const std::size_t count = std::min(BLOCK, segment.bytes.size() - offset);
            std::copy_n(segment.bytes.begin() + static_cast<std::ptrdiff_t>(offset), count,
                        memory.begin() + static_cast<std::ptrdiff_t>(segment.address + offset));
            done += count;
            report();
        }
    }

    std::error_code error;
    std::filesystem::create_directories(memoryFile.parent_path(), error);
    const auto temporary = memoryFile.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(memory.data()),
                  static_cast<std::streamsize>(memory.size()));
        if (!out) {
            std::cerr << "msp430_bsl: cannot write " << temporary << "\n";
            return BSL_DEVICE_ERROR;
        }
    }
    std::filesystem::rename(temporary, memoryFile, error);
    if (error) {
        std::cerr << "msp430_bsl: cannot replace " << memoryFile << ": " << error.message() << "\n";
        return BSL_DEVICE_ERROR;
    }
    return BSL_OK;
}

std::int32_t Update(const char16_t* folder, const char16_t* fileName,
                    platform::Msp430ProgressProc progress) {
    const char* rootVariable = std::getenv("UPMAN_DEVICE_ROOT");
    if (rootVariable == nullptr || *rootVariable == '\0') {
        std::cerr << "msp430_bsl: UPMAN_DEVICE_ROOT is not set\n";
        return BSL_DEVICE_ERROR;
    }
    std::optional<host::DeviceRoot> root;
    long long port = 1;
    long long failCode = 0;
    try {
        root.emplace(rootVariable);
        port = root->Settings().GetNumber("msp430.port", 1);
        failCode = root->Settings().GetNumber("msp430.fail_code", 0);
    } catch (const std::exception& error) {
        std::cerr << "msp430_bsl: " << error.what() << "\n";
        return BSL_DEVICE_ERROR;
    }
    if (failCode != 0) return static_cast<std::int32_t>(failCode);
    if (selectedPort.load() != port) {
        std::cerr << "msp430_bsl: no controller on port " << selectedPort.load()
                  << " (it is on port " << port << ")\n";
        return BSL_WRONG_PORT;
    }

    std::u16string devicePath = folder != nullptr ? folder : u"";
    devicePath += fileName != nullptr ? fileName : u"";
    const std::string name = platform::ToUtf8(devicePath);
    platform::DWORD error = 0;
    const auto resolved = root->Resolve(devicePath, &error);
    std::ifstream in;
    if (resolved && resolved->exists) in.open(resolved->hostPath);
    if (!in.is_open()) {
        std::cerr << "msp430_bsl: cannot open " << name << "\n";
        return BSL_FILE_NOT_FOUND;
    }
    Firmware firmware;
    if (const auto parsed = ParseTiTxt(in, name, firmware); parsed != BSL_OK) return parsed;
    return Program(firmware, root->StateDir() / "msp430" / "memory.bin", progress);
}

}  // namespace
}  // namespace upman::sim

BSL_EXPORT std::int32_t MSP430BSL_SetPort(std::int32_t port) {
    upman::sim::selectedPort.store(port);
    return 0;
}

BSL_EXPORT std::int32_t MSP430BSL_Update(const char16_t* folder, const char16_t* fileName,
                                         upman::platform::Msp430ProgressProc progress) {
    // Nothing may escape across the library's C boundary.
    try {
        return upman::sim::Update(folder, fileName, progress);
    } catch (const std::exception& error) {
        std::cerr << "msp430_bsl: " << error.what() << "\n";
        return upman::sim::BSL_DEVICE_ERROR;
    }
}
