// The walk of a version block: from the root through child blocks whose keys match the path.
#include "platform/version.h"

#include <algorithm>

#include "platform/text.h"

namespace upman::platform {

namespace {

constexpr std::size_t HEADER_SIZE = 6;  // wLength, wValueLength, wType
constexpr WORD TYPE_TEXT = 1;

std::size_t AlignUp4(std::size_t offset) {
    return (offset + 3) & ~std::size_t{3};
}

WORD ReadWord(std::span<const std::byte> bytes, std::size_t offset) {
    return static_cast<WORD>(std::to_integer<unsigned>(bytes[offset]) |
                             (std::to_integer<unsigned>(bytes[offset + 1]) << 8));
}

/// One block, its parts as offsets into the whole block buffer.
struct Block {
    std::size_t end = 0;
    std::size_t keyOffset = 0;
    std::size_t keyUnits = 0;
    std::size_t valueOffset = 0;
    std::size_t valueBytes = 0;
    bool text = false;
    std::size_t childrenOffset = 0;
};

/// Reads the block that starts at offset and must end by limit. False when its header or its
/// key does not fit; its value is cut at its end.
bool ReadBlock(std::span<const std::byte> bytes, std::size_t offset, std::size_t limit,
               Block& block) {
    if (limit > bytes.size() || offset > limit || limit - offset < HEADER_SIZE) return false;
    const std::size_t length = ReadWord(bytes, offset);
    if (length < HEADER_SIZE || length > limit - offset) return false;
    block.end = offset + length;
    block.keyOffset = offset + HEADER_SIZE;
    std::size_t keyEnd = block.keyOffset;
    while (true) {
        if (block.end - keyEnd < 2) return false;  // no terminator inside the block
        if (ReadWord(bytes, keyEnd) == 0) break;
        keyEnd += 2;
    }
    block.keyUnits = (keyEnd - block.keyOffset) / 2;
    block.text = ReadWord(bytes, offset + 4) == TYPE_TEXT;
    const std::size_t statedValue = ReadWord(bytes, offset + 2);
    const std::size_t statedBytes = block.text ? statedValue * 2 : statedValue;
    block.valueOffset = std::min(AlignUp4(keyEnd + 2), block.end);
    block.valueBytes = std::min(statedBytes, block.end - block.valueOffset);
    if (block.text) block.valueBytes &= ~std::size_t{1};
    block.childrenOffset = AlignUp4(block.valueOffset + statedBytes);
    return true;
}

bool KeyEquals(std::span<const std::byte> bytes, const Block& block, std::u16string_view name) {
    if (block.keyUnits != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto unit = static_cast<char16_t>(ReadWord(bytes, block.keyOffset + 2 * i));
        if (FoldCase(unit) != FoldCase(name[i])) return false;
    }
    return true;
}

/// Looks among the children of parent for the block keyed name.
bool FindChild(std::span<const std::byte> bytes, const Block& parent, std::u16string_view name,
               Block& found) {
    std::size_t offset = parent.childrenOffset;
    while (offset < parent.end && parent.end - offset >= HEADER_SIZE) {
        Block child;
        // A child that does not fit ends the walk: what follows it cannot be located.
        if (!ReadBlock(bytes, offset, parent.end, child)) return false;
        if (KeyEquals(bytes, child, name)) {
            found = child;
            return true;
        }
        offset = AlignUp4(child.end);
    }
    return false;
}

}  // namespace

BOOL QueryVersionValue(std::span<const std::byte> bytes, std::u16string_view subBlock,
                       const void** value, UINT* length) {
    if (value == nullptr || length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Block block;
    if (!ReadBlock(bytes, 0, bytes.size(), block)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    std::size_t start = 0;
    while (start < subBlock.size()) {
        std::size_t end = subBlock.find(u'\\', start);
        if (end == std::u16string_view::npos) end = subBlock.size();
        const std::u16string_view name = subBlock.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        Block child;
        if (!FindChild(bytes, block, name, child)) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        block = child;
    }
    *value = bytes.data() + block.valueOffset;
    *length = static_cast<UINT>(block.text ? block.valueBytes / 2 : block.valueBytes);
    return TRUE;
}

BOOL VerQueryValueW(const void* block, std::u16string_view subBlock, const void** value,
                    UINT* length) {
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The block states its own extent in its first word.
    const auto* bytes = static_cast<const std::byte*>(block);
    const std::size_t extent =
        std::to_integer<std::size_t>(bytes[0]) | (std::to_integer<std::size_t>(bytes[1]) << 8);
    return QueryVersionValue(std::span(bytes, extent), subBlock, value, length);
}

}  // namespace upman::platform
