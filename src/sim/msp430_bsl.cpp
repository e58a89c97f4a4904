// The I/O controller's boot-strap-loader library as the simulated device has it: reads a TI-TXT
// firmware file from the device, checks it whole and programs the controller's memory, a 64 KiB
// file in the device's state folder. The library runs inside the service process and finds the
// device through UPMAN_DEVICE_ROOT (msp430_bsl_device.h); the same source makes the Linux shared
// object and the Windows DLL.
#include "platform/msp430_bsl.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "formats/ti_txt.h"
#include "platform/text.h"
#include "sim/msp430_bsl_device.h"
#include "sim/msp430_bsl_results.h"

#ifdef _WIN32
#define BSL_EXPORT extern "C" __declspec(dllexport)
#else
#define BSL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace upman::sim {

static_assert(MSP430_MEMORY_SIZE == formats::TI_TXT_MEMORY_SIZE);

namespace {

/// The port MSP430BSL_SetPort selected; none until it is called.
std::atomic<std::int32_t> selectedPort{-1};

/// Parses the firmware; the first fault goes to standard error with its line and gives the
/// library's code for it.
std::int32_t ParseFirmware(std::istream& in, const std::string& name,
                           formats::TiTxtFirmware& firmware) {
    const auto fault = formats::ParseTiTxt(in, firmware);
    if (!fault) return BSL_OK;
    std::cerr << "msp430_bsl: " << name;
    if (fault->line > 0) std::cerr << ":" << fault->line;
    std::cerr << ": " << fault->reason << "\n";
    return fault->kind == formats::TiTxtFault::Kind::OUT_OF_RANGE ? BSL_ADDRESS_OUT_OF_RANGE
                                                                  : BSL_FILE_MALFORMED;
}

/// Mass-erases the memory, programs the segments and reports the share of bytes done.
std::int32_t Program(const BslDevice& device, const formats::TiTxtFirmware& firmware,
                     const std::filesystem::path& memoryFile,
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
    for (const formats::TiTxtSegment& segment : firmware.segments) {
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
    std::filesystem::path temporary = memoryFile;
    temporary += ".tmp";
    device.BeforeWrite(temporary);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(memory.data()),
                  static_cast<std::streamsize>(memory.size()));
        if (!out) {
            std::cerr << "msp430_bsl: cannot write " << temporary.string() << "\n";
            return BSL_DEVICE_ERROR;
        }
    }
    // On the disk before the rename makes it the controller's memory.
    if (!device.Flush(temporary)) {
        std::cerr << "msp430_bsl: cannot write " << temporary.string() << " to the disk\n";
        return BSL_DEVICE_ERROR;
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
    std::unique_ptr<BslDevice> device;
    long long port = 1;
    long long failCode = 0;
    try {
        device = OpenBslDevice();
        port = device->Settings().Number(formats::setting::MSP430_PORT);
        failCode = device->Settings().Number(formats::setting::MSP430_FAIL_CODE);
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
    // One byte past the parser's bound is enough for it to refuse a larger file.
    const auto contents = device->ReadDeviceFile(devicePath, formats::TI_TXT_MAX_FILE_BYTES + 1);
    if (!contents) {
        std::cerr << "msp430_bsl: cannot open " << name << "\n";
        return BSL_FILE_NOT_FOUND;
    }
    std::istringstream in(*contents);
    formats::TiTxtFirmware firmware;
    if (const auto parsed = ParseFirmware(in, name, firmware); parsed != BSL_OK) return parsed;
    device->BeforeChange();
    return Program(*device, firmware, device->StateDir() / "msp430" / "memory.bin", progress);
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
