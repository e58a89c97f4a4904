// The entry points of the I/O controller's boot-strap-loader library "\Nand Flash\msp430_bsl.dll",
// as the service calls them and the library exports them.
#pragma once

#include <cstdint>
#include <string_view>

namespace upman::platform {

/// Receives the percentage of the firmware written so far, 0 to 100.
using Msp430ProgressProc = void (*)(std::int32_t percent);
/// MSP430BSL_SetPort(port): selects the port the controller is attached to. Its result carries
/// no meaning for the caller.
using Msp430SetPortProc = std::int32_t (*)(std::int32_t port);
/// MSP430BSL_Update(folder, fileName, progress): loads the firmware file folder + fileName
/// (device paths; folder ends in "\") into the controller. 0 on success, else an error code.
using Msp430UpdateProc = std::int32_t (*)(const char16_t* folder, const char16_t* fileName,
                                          Msp430ProgressProc progress);

constexpr std::u16string_view MSP430_BSL_LIBRARY = u"\\nand flash\\msp430_bsl.dll";
constexpr std::u16string_view MSP430_BSL_SET_PORT = u"MSP430BSL_SetPort";
constexpr std::u16string_view MSP430_BSL_UPDATE = u"MSP430BSL_Update";

}  // namespace upman::platform
