// The version of an installed file, as the service compares it with an update's version.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace upman {

/// The version resource entry the service reads: language 0409, code page 04b0 only.
inline constexpr std::u16string_view FILE_VERSION_ENTRY =
    u"\\StringFileInfo\\040904b0\\FileVersion";

/// Reads the FileVersion text of path's version resource and parses it as "%d,%d,%d,%d".
/// Only the numbers the text supplies are stored in major and minor, so callers set them
/// first; build and revision, where given, get 0 for a number the text does not supply.
/// Returns false, after the debug line "Failed to extract file version from <path>!", when
/// the file, its version resource or the entry cannot be read.
bool ReadFileVersion(platform::Platform& platform, std::u16string_view path, int& major, int& minor,
                     int* build, int* revision);

/// The FileVersion text of a version block (up to its terminator), or nothing when the block
/// has no such entry.
std::optional<std::u16string> FileVersionText(std::span<const std::byte> block);

/// Reads numbers from text as swscanf does with "%d,%d,%d,%d": blanks before a number are
/// skipped, a sign may lead it, and the numbers must be separated by a comma right after the
/// previous number's last digit. Scanning stops at the first unit that does not fit; the
/// numbers read so far are stored, in order, through fields. A number beyond the 32-bit range
/// is held at INT_MAX or INT_MIN. Returns how many numbers were stored.
int ScanVersionNumbers(std::u16string_view text, const std::array<int*, 4>& fields);

}  // namespace upman
