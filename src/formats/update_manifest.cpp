// The update manifest's reader and writer.
#include "formats/update_manifest.h"

#include <algorithm>

#include "formats/device_layout.h"
#include "formats/device_path.h"
#include "platform/text.h"

namespace upman::formats {

namespace {

// Two digits for each of the 32 bytes of a Sha256Bytes; ParseManifest also uses it as the offset
// of the two spaces in a line.
constexpr std::size_t HEX_DIGITS = 64;
/// Where the device finds the drive; a manifest's path must be a path the device can name below it.

std::u16string Folded(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& unit : folded) unit = platform::FoldCase(unit);
    return folded;
}

// Capital digits give -1 like any other character, so a digest has one accepted spelling, the one
// Sha256Hex writes.
int HexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

/// The drive-relative device path ('\' between folders) of a manifest path, or why the device
/// could not name it.
std::optional<std::u16string> DrivePathOf(std::string_view path, std::string& reason) {
    if (path.empty()) {
        reason = "no path after the digest";
        return std::nullopt;
    }
    const std::u16string wide = platform::FromUtf8(path);
    // Converting back and comparing finds bytes that the conversion could not carry over;
    // otherwise the entry would name a different file from the one in the manifest.
    if (platform::ToUtf8(wide) != path) {
        reason = "the path is not UTF-8";
        return std::nullopt;
    }
    // The result uses '\' between folders, so a '\' in the input would pass for a separator: "a\b"
    // and "a/b" would become the same path.
    if (wide.find(u'\\') != std::u16string::npos) {
        reason = "the path holds a '\\'; folders are separated with '/'";
        return std::nullopt;
    }
    std::u16string drivePath;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(wide.find(u'/', start), wide.size());
        const std::u16string_view component(wide.data() + start, end - start);
        // Covers a leading '/', a doubled one and a trailing one. For "a/" the second round starts
        // at the end of the text and finds an empty component.
        if (component.empty()) {
            reason = start == 0 ? "the path starts at '/'; it must be relative to the drive's root"
                                : "the path has an empty folder name";
            return std::nullopt;
        }
        if (component == u"." || component == u"..") {
            reason = "the path has a '" + platform::ToUtf8(component) + "' component";
            return std::nullopt;
        }
        drivePath += (drivePath.empty() ? u"" : u"\\") + std::u16string(component);
        if (end == wide.size()) break;
        start = end + 1;
    }
    // The check is made on the full path below the drive folder, because that is the path the
    // device has to name; the prefix is left out of the result.
    const DevicePathCheck check =
        CheckDevicePath(std::u16string(layout::DRIVE_PATH_W) + u"\\" + drivePath);
    if (check.Refused()) {
        reason =
            "the device cannot name the path: " + std::string(DevicePathFaultText(check.fault));
        return std::nullopt;
    }
    return drivePath;
}

}  // namespace

std::string ManifestFault::Text() const {
    return line == 0 ? reason : "line " + std::to_string(line) + ": " + reason;
}

// The pointer refers into entries and is good only until that vector changes; null means no such
// entry.
const ManifestEntry* Manifest::Find(std::u16string_view path) const {
    // Equal counts are taken to mean that the index covers all entries. Entries added by hand
    // after parsing make the counts differ, and the search falls back to comparing in order. Code
    // that replaces or reorders entries must keep the index in step, as the counts would not show
    // it.
    if (byFoldedPath.size() == entries.size()) {
        const auto found = byFoldedPath.find(Folded(path));
        if (found == byFoldedPath.end()) return nullptr;
        return &entries[found->second];
    }
    for (const ManifestEntry& entry : entries) {
        if (platform::EqualsIgnoreCase(entry.path, path)) return &entry;
    }
    return nullptr;
}

// Starts by emptying the manifest, and empties it again on a fault, so entries from an earlier
// parse or from the lines before a bad one are not left behind. Empty input is no fault and gives
// no entries.
std::optional<ManifestFault> ParseManifest(std::span<const std::uint8_t> bytes,
                                           Manifest& manifest) {
    manifest.entries.clear();
    manifest.byFoldedPath.clear();
    if (bytes.size() > MANIFEST_MAX_BYTES) {
        return ManifestFault{0, "the manifest is " + std::to_string(bytes.size()) +
                                    " bytes long; at most " + std::to_string(MANIFEST_MAX_BYTES) +
                                    " are read"};
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        ++lineNumber;
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        const std::string_view line = text.substr(start, end - start);
        // Moves past the newline. Without a final newline, start becomes size + 1, which ends the
        // loop just as size does after a final newline, so no extra blank line is seen.
        start = end + 1;
        const auto fault = [&](std::string reason) {
            manifest.entries.clear();
            manifest.byFoldedPath.clear();
            return ManifestFault{lineNumber, std::move(reason)};
        };
        if (line.empty()) return fault("a blank line");
        // sha256sum writes a name holding '\' or a newline escaped, with a '\' before the line.
        if (line.front() == '\\') return fault("an escaped line (a name with '\\' or a newline)");
        if (line.find('\r') != std::string_view::npos) return fault("a carriage return");
        // The size is tested first so that substr stays within the line. A line of exactly 66
        // characters passes and is refused by DrivePathOf for its empty path. The " *" that
        // sha256sum writes in binary mode does not match the two spaces.
        if (line.size() < HEX_DIGITS + 2 || line.substr(HEX_DIGITS, 2) != "  ") {
            return fault("not '<64 lowercase hex digits>  <path>'");
        }
        ManifestEntry entry;
        for (std::size_t i = 0; i < HEX_DIGITS; i += 2) {
            const int high = HexValue(line[i]);
            const int low = HexValue(line[i + 1]);
            if (high < 0 || low < 0) return fault("the digest is not 64 lowercase hex digits");
            // Digits i and i + 1 make byte i / 2: "a7" at the start gives 10 * 16 + 7 = 167 in
            // sha256[0].
            entry.sha256[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
        }
        std::string reason;
        auto path = DrivePathOf(line.substr(HEX_DIGITS + 2), reason);
        if (!path) return fault(reason);
        // The index stored is the place the entry takes in the push_back below, so nothing may be
        // added to entries in between. emplace leaves an existing key alone and reports false,
        // which is how a repeated path shows.
        if (!manifest.byFoldedPath.emplace(Folded(*path), manifest.entries.size()).second) {
            return fault("'" + std::string(line.substr(HEX_DIGITS + 2)) +
                         "' is named a second time (names match ignoring case)");
        }
        entry.path = std::move(*path);
        manifest.entries.push_back(std::move(entry));
    }
    return std::nullopt;
}

// Only swaps the separators and converts to UTF-8; whether the path is acceptable is left to
// ParseManifest.
std::string ManifestPath(std::u16string_view drivePath) {
    std::u16string path(drivePath);
    for (char16_t& unit : path) {
        if (unit == u'\\') unit = u'/';
    }
    return platform::ToUtf8(path);
}

// High half first, with leading zeros kept: 0x0F becomes "0f", so the text has the fixed width
// that ParseManifest needs.
std::string Sha256Hex(const Sha256Bytes& digest) {
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(HEX_DIGITS);
    for (const std::uint8_t byte : digest) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0F];
    }
    return hex;
}

// Writes without checking, then parses its own output and compares. The rules for a valid path
// thus stay in ParseManifest alone. No entries give an empty text, not nullopt.
std::optional<std::string> WriteManifest(std::span<const ManifestEntry> entries) {
    std::string out;
    for (const ManifestEntry& entry : entries) {
        out += Sha256Hex(entry.sha256) + "  " + ManifestPath(entry.path) + "\n";
    }
    // What cannot be read back was not written right: a path the device cannot name, an odd
    // character, a name twice.
    Manifest check;
    // The count is compared because a newline within a path could turn one entry into two valid
    // lines.
    if (ParseManifest(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
                      check) ||
        check.entries.size() != entries.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Finds paths that parse but come back different: an entry path "a/b" is written as it is
        // and read back as "a\b", so it is refused.
        if (check.entries[i] != entries[i]) return std::nullopt;
    }
    return out;
}

}  // namespace upman::formats
