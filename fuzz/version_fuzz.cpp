// Fuzzing the reading of version resources: any bytes as a file (PE, ELF or neither), and any
// bytes as a version block, must be read without touching memory outside them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/file_version.h"
#include "formats/version_resource.h"
#include "platform/version.h"

namespace {

constexpr std::u16string_view ENTRIES[] = {
    u"\\",
    upman::FILE_VERSION_ENTRY,
    u"\\VarFileInfo\\Translation",
    u"\\StringFileInfo",
};

void Walk(std::span<const std::byte> block) {
    for (const std::u16string_view entry : ENTRIES) {
        const void* value = nullptr;
        upman::platform::UINT length = 0;
        if (!upman::platform::QueryVersionValue(block, entry, &value, &length)) continue;
        // Touch what the walk hands out (at least length bytes, in units or bytes alike), so
        // a value past the block is caught.
        const auto* start = static_cast<const std::byte*>(value);
        if (start < block.data() || start + length > block.data() + block.size()) __builtin_trap();
        std::vector<std::byte> bytes(start, start + length);
    }
    if (const auto text = upman::FileVersionText(block)) {
        int numbers[4] = {};
        upman::ScanVersionNumbers(*text, {&numbers[0], &numbers[1], &numbers[2], &numbers[3]});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that the address sanitizer sees any read past the end.
    const std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data),
                                       reinterpret_cast<const std::byte*>(data) + size);
    upman::formats::MemorySource file(bytes);
    std::vector<std::byte> block;
    if (upman::formats::ReadVersionBlock(file, &block) == upman::platform::ERROR_SUCCESS) {
        Walk(block);
    }
    Walk(bytes);
    return 0;
}
