// What the simulated screen shows, as files people and tests can look at: "screen.png" and
// "screen.json" in the device's state folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/surface.h"

namespace upman::host {

/// The texts a window last drew, recognised by their DrawTextW formats: a title (DT_CENTER),
/// a message (DT_CENTER | DT_WORDBREAK) and a progress line (DT_RIGHT).
struct ShownTexts {
    std::optional<std::u16string> title;
    int titleSize = 0;
    std::optional<std::u16string> message;
    int messageSize = 0;
    bool messageIsError = false;
    std::optional<std::u16string> progress;
};

/// The state file's contents: one JSON object with the keys visible, title, titleSize,
/// message, messageSize, messageIsError and progress. shown is nullptr when no window is
/// visible. A text not shown is null, and so are the size and flag that belong to it.
std::string ScreenStateJson(const ShownTexts* shown);

/// Writes contents to file through a temporary file in the same folder and a rename, so a
/// reader never sees half a file. false on failure, with the temporary file removed.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view contents);

/// Writes the picture as an 8-bit RGB PNG, atomically as above. Compression is set for speed:
/// it runs after every repaint.
bool WritePngAtomically(const std::filesystem::path& file, const Surface& picture);

}  // namespace upman::host
