// Where the entries of an application package land: the rules the device's installer applies to
// an entry's name before it writes anything, shared by the installer and the drive check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upman::formats {

/// The folders and file name of an entry below the application folder, or nothing for a name
/// that would lead anywhere else: an absolute path, a drive, "." or "..", an empty component.
/// Both "\" and "/" separate components.
std::optional<std::vector<std::u16string>> ApplicationEntryComponents(std::u16string_view name);

/// Whether a unit may not occur in a file name of the device: a control character or one of
/// < > : " | ? *.
bool IsForbiddenInName(char16_t unit);

}  // namespace upman::formats
