// The I/O controller's boot-strap-loader library as the simulated device has it: reads a TI-TXT
// firmware file from the device, checks it whole and programs the controller's memory, a 64 KiB
// file in the device's state folder. The library runs inside the service process and finds the
// device through UPMAN_DEVICE_ROOT.
#include "sim/msp430_bsl.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "formats/ti_txt.h"
#include "host/device_root.h"
#include "host/power_cut.h"
#include "platform/msp430_bsl.h"
#include "platform/text.h"

#define BSL_EXPORT extern "C" __attribute__((visibility("default")))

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
    std::cerr << "msp430_bsl: " << name << ":" << fault->line << ": " << fault->reason << "\n";
    return fault->kind == formats::TiTxtFault::Kind::OUT_OF_RANGE ? BSL_ADDRESS_OUT_OF_RANGE
                                                                  : BSL_FILE_MALFORMED;
}

/// Mass-erases the memory, programs the segments and reports the share of bytes done.
std::int32_t Program(const formats::TiTxtFirmware& firmware,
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
        port = root->Settings().Number(formats::setting::MSP430_PORT);
        failCode = root->Settings().Number(formats::setting::MSP430_FAIL_CODE);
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
    // Only a regular file is read: a FIFO would keep the open waiting for a writer.
    if (resolved && resolved->exists && S_ISREG(resolved->info.st_mode)) {
        in.open(resolved->hostPath);
    }
    if (!in.is_open()) {
        std::cerr << "msp430_bsl: cannot open " << name << "\n";
        return BSL_FILE_NOT_FOUND;
    }
    formats::TiTxtFirmware firmware;
    if (const auto parsed = ParseFirmware(in, name, firmware); parsed != BSL_OK) return parsed;
    // Programming the controller is a change the power-cut switch counts.
    host::PowerSwitch(root->StateDir(), root->Settings()).BeforeChange();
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
