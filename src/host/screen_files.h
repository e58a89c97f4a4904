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
/// it runs after every repaint. When frames is given, the encoded file is also kept there
/// (before it replaces file, so the frame is the very picture written).
class FrameArchive;
bool WritePngAtomically(const std::filesystem::path& file, const Surface& picture,
                        FrameArchive* frames = nullptr);

/// The screens a device showed, one file per repaint: "NNNN.png" in a folder, numbered on
/// across processes and boots (the next number is kept in the folder's "next" file, under a
/// lock), with only the newest `keep` kept. A frame is a hard link to the picture written, so
/// keeping it costs no second encode.
class FrameArchive {
  public:
    static constexpr long DEFAULT_KEEP = 500;

    explicit FrameArchive(std::filesystem::path folder, long keep = DEFAULT_KEEP);

    /// Links picture in as the next frame and removes the frame that falls out of the window.
    /// false when the folder or the counter cannot be used.
    bool Add(const std::filesystem::path& picture);

    /// The file of frame number n ("0042.png"; wider past 9999).
    [[nodiscard]] std::filesystem::path FrameFile(long n) const;
    /// The newest frame's file, or nothing before the first.
    [[nodiscard]] std::optional<std::filesystem::path> Newest() const;

  private:
    std::filesystem::path folder_;
    long keep_;
};

}  // namespace upman::host
