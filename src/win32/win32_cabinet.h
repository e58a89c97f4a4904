// Application packages (cabinet files) read through the cabinet library of Windows: entry names
// and a whole read of a package without installing it, as the Linux build reads them with
// libmspack.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upman::win32 {

/// What a read of a whole package found.
struct CabinetContents {
    /// Empty when the package opened and every entry decompressed; otherwise why not, in the
    /// words the Linux build uses ("not a cabinet file", "entry 'x': cannot decompress", ...).
    std::string failure;
    /// Every entry's name as far as the read came, in the package's order: UTF-8 when the
    /// cabinet says so, else ISO-8859-1.
    std::vector<std::u16string> entries;
    /// The bytes of the first entry whose last name component equals the name asked for,
    /// ignoring case.
    std::optional<std::vector<std::byte>> kept;
};

/// Opens the package and decompresses every entry, writing nothing, so that damage anywhere
/// shows; keeps the bytes of the entry named keep (none when keep is empty).
CabinetContents ReadCabinet(const std::filesystem::path& package, std::u16string_view keep);

/// What an unpacking pass asks of its caller, entry by entry in the package's order. Each
/// returns an empty text to go on, or why the package is refused, which ends the pass with that
/// text: FDI is C code, so no exception may cross it.
struct CabinetUnpacking {
    /// An entry is about to be decompressed.
    std::function<std::string(std::u16string_view name)> starting;
    /// The entry's bytes, decompressed whole.
    std::function<std::string(std::vector<std::byte>&& bytes)> unpacked;
};

/// Decompresses the package's entries one after the other into memory and hands each to the
/// caller; empty when every entry was handed over, otherwise why not (the caller's refusal or,
/// in the words of ReadCabinet, the package's damage).
std::string UnpackCabinet(const std::filesystem::path& package, const CabinetUnpacking& unpacking);

}  // namespace upman::win32
