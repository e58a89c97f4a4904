// The simulated I/O controller's boot-strap-loader library: its result codes and where the
// controller keeps its memory.
#pragma once

#include <cstdint>

namespace upman::sim {

/// Results of MSP430BSL_Update.
enum Msp430BslResult : std::int32_t {
    BSL_OK = 0,
    /// The firmware file does not exist or cannot be read.
    BSL_FILE_NOT_FOUND = 1,
    /// The file is not TI-TXT; the line and the reason go to standard error.
    BSL_FILE_MALFORMED = 2,
    /// A byte of the file lies outside the controller's 64 KiB.
    BSL_ADDRESS_OUT_OF_RANGE = 3,
    /// MSP430BSL_SetPort selected a port other than the controller's.
    BSL_WRONG_PORT = 4,
    /// No simulated device (UPMAN_DEVICE_ROOT unset or not a device) or its memory file cannot
    /// be written.
    BSL_DEVICE_ERROR = 6,
};

/// The controller's memory: 64 KiB, 0xFF wherever the last firmware wrote nothing.
constexpr std::uint32_t MSP430_MEMORY_SIZE = 0x10000;

}  // namespace upman::sim
