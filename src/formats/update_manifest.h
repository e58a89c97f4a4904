// The update manifest: "update.manifest" at a drive's root lists every file an update reads from
// the drive with its SHA-256, one line per file in the format `sha256sum` writes and
// `sha256sum -c` checks: 64 lowercase hex digits, two spaces, the path relative to the drive's
// root with '/' between folders. "update.manifest.sig" beside it signs its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace upman::formats {

/// The manifest's and its signature's names at the drive's root.
constexpr std::u16string_view MANIFEST_FILE_NAME = u"update.manifest";
constexpr std::u16string_view MANIFEST_SIGNATURE_FILE_NAME = u"update.manifest.sig";

/// A manifest larger than this is refused unread: a drive's list of files is a few hundred
/// kilobytes at most (20000 files of 100 bytes a line fit twice).
constexpr std::size_t MANIFEST_MAX_BYTES = 4 * 1024 * 1024;

using Sha256Bytes = std::array<std::uint8_t, 32>;

/// One line: the file's digest and its path relative to the drive's root, with '\' between
/// folders as the device names it.
struct ManifestEntry {
    Sha256Bytes sha256{};
    std::u16string path;

    friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

/// Why a manifest is refused: the line (from 1) and what is wrong with it.
struct ManifestFault {
    std::size_t line = 0;
    std::string reason;

    /// "line N: reason", or the reason alone for a fault of the whole file (line 0).
    [[nodiscard]] std::string Text() const;
};

struct Manifest {
    std::vector<ManifestEntry> entries;
    /// The place of each entry by its path with case folded, made by ParseManifest, so that a
    /// drive of tens of thousands of files is not searched from the top for each one. Entries
    /// put in by hand go without it and are searched in order.
    std::unordered_map<std::u16string, std::size_t> byFoldedPath;

    /// The entry of a drive-relative path ("package\console.cab", '\' between folders, no
    /// leading separator), matched ignoring case as the device's file system matches names.
    [[nodiscard]] const ManifestEntry* Find(std::u16string_view path) const;
};

/// Reads a manifest. A line that is not `<64 lowercase hex>  <path>`, a path that the device
/// could not name below its drive folder (empty components, ".", "..", a control character, a
/// '\' or ':' ...), a line that `sha256sum` escaped (it starts with '\'), a path that is not
/// UTF-8, a blank line, a carriage return, or a path named twice (ignoring case) makes the whole
/// manifest invalid; the fault names the first such line. The last line may lack its newline.
std::optional<ManifestFault> ParseManifest(std::span<const std::uint8_t> bytes, Manifest& manifest);

/// The manifest's bytes for entries, in their order. Nothing when an entry's path cannot be
/// written (see ParseManifest) or is named twice: what this writes, ParseManifest reads back.
std::optional<std::string> WriteManifest(std::span<const ManifestEntry> entries);

/// The drive-relative path in the manifest's spelling: '/' between folders, UTF-8.
std::string ManifestPath(std::u16string_view drivePath);

/// Lowercase hex of a digest, as the manifest writes it.
std::string Sha256Hex(const Sha256Bytes& digest);

}  // namespace upman::formats
