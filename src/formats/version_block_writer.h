// Writing a version block: what the resource compiler makes of a VERSIONINFO statement, for the
// simulator's programs, which carry it in an ELF section instead of a PE resource.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace upman::formats {

/// What a version block states.
struct VersionBlockContents {
    /// FILEVERSION and PRODUCTVERSION: the four numbers, most significant first.
    std::array<platform::WORD, 4> fileVersion{};
    /// The key of the one string block: language and code page in hexadecimal.
    std::u16string stringBlock = u"040904b0";
    /// The texts of the string block, (name, value) in order.
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    /// The one translation of VarFileInfo: language, code page.
    std::array<platform::WORD, 2> translation{0x0409, 1200};
};

/// The version block in the layout the resource compiler writes (fixed part with the flags
/// mask 0x3f, an application for 32-bit Windows), byte for byte. Throws std::length_error when
/// the texts make a block longer than its 16-bit length can state.
std::vector<std::byte> BuildVersionBlock(const VersionBlockContents& contents);

}  // namespace upman::formats
