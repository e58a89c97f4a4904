// Application packages (cabinet files) read with libmspack: entry names and a whole read of a
// package without installing it. Where an entry lands is formats/cabinet_entries.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct mscabd_file;

namespace upman::host {

/// An entry's name as UTF-16: UTF-8 when the cabinet says so, else ISO-8859-1.
std::u16string CabinetEntryName(const mscabd_file& file);

/// A libmspack error code in words.
std::string MspackErrorText(int code);

/// What a read of a whole package found.
struct CabinetReport {
    /// Empty when the package opened and every entry decompressed; otherwise why not.
    std::string failure;
    /// Every entry's name, in the package's order.
    std::vector<std::u16string> entries;
};

/// Opens the package and decompresses every entry, writing nothing, so that damage anywhere
/// in it shows.
CabinetReport ReadCabinet(const std::filesystem::path& package);

/// The bytes of the first entry whose last name component equals fileName, ignoring case as
/// the device compares names; nothing when the package does not open, holds no such entry or
/// that entry does not decompress.
std::optional<std::vector<std::byte>> ReadCabinetEntry(const std::filesystem::path& package,
                                                       std::u16string_view fileName);

}  // namespace upman::host
