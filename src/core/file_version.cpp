// Reading an installed file's version: the FileVersion text of its version resource.
#include "core/file_version.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace upman {

namespace {

bool IsBlank(char16_t unit) {
    return unit == u' ' || unit == u'\t' || unit == u'\n' || unit == u'\v' || unit == u'\f' ||
           unit == u'\r';
}

/// Reads one "%d" conversion at position; false when no digit follows the blanks and sign.
bool ScanNumber(std::u16string_view text, std::size_t& position, int& number) {
    std::size_t at = position;
    while (at < text.size() && IsBlank(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
        negative = text[at] == u'-';
        ++at;
    }
    if (at == text.size() || text[at] < u'0' || text[at] > u'9') return false;
    // Accumulated as a magnitude that stops growing past the 32-bit range.
    constexpr long long LIMIT = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
        magnitude = std::min(magnitude * 10 + (text[at] - u'0'), LIMIT);
        ++at;
    }
    number = negative ? static_cast<int>(-magnitude)
                      : static_cast<int>(std::min<long long>(magnitude, INT_MAX));
    position = at;
    return true;
}

}  // namespace

int ScanVersionNumbers(std::u16string_view text, const std::array<int*, 4>& fields) {
    std::size_t position = 0;
    int stored = 0;
    for (int* field : fields) {
        if (stored > 0) {
            if (position == text.size() || text[position] != u',') break;
            ++position;
        }
        int number = 0;
        if (!ScanNumber(text, position, number)) break;
        *field = number;
        ++stored;
    }
    return stored;
}

std::optional<std::u16string> FileVersionText(std::span<const std::byte> block) {
    const void* value = nullptr;
    platform::UINT length = 0;
    if (!platform::QueryVersionValue(block, FILE_VERSION_ENTRY, &value, &length)) {
        return std::nullopt;
    }
    // An entry typed as binary states its length in bytes, not units: never take more units
    // than the block has left after the value's start.
    const auto* start = static_cast<const std::byte*>(value);
    const std::size_t units = std::min<std::size_t>(
        length, static_cast<std::size_t>(block.data() + block.size() - start) / sizeof(char16_t));
    std::u16string text(units, u'\0');
    if (units > 0) std::memcpy(text.data(), start, units * sizeof(char16_t));
    text.resize(std::min(text.find(u'\0'), text.size()));  // the text ends at its terminator
    return text;
}

bool ReadFileVersion(platform::Platform& platform, std::u16string_view path, int& major, int& minor,
                     int* build, int* revision) {
    platform::DWORD handle = 0;
    const platform::DWORD size = platform.versions.GetFileVersionInfoSizeW(path, &handle);
    // The block lives in plain process memory for the time of this call.
    std::vector<std::byte> block(size);
    std::optional<std::u16string> text;
    if (size == 0 || !platform.versions.GetFileVersionInfoW(path, handle, size, block.data()) ||
        !(text = FileVersionText(block))) {
        platform.Debug(u"Failed to extract file version from %s!\r\n", path);
        return false;
    }
    int buildNumber = 0;
    int revisionNumber = 0;
    ScanVersionNumbers(*text, {&major, &minor, &buildNumber, &revisionNumber});
    if (build != nullptr) *build = buildNumber;
    if (revision != nullptr) *revision = revisionNumber;
    return true;
}

}  // namespace upman
