// A boot-strap-loader library that lacks MSP430BSL_Update, for the failure path of the update.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t MSP430BSL_SetPort(std::int32_t) {
    return 0;
}
