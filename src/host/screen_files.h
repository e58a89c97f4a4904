// What the simulated screen shows, as files people and tests can look at: "screen.png" and
// "screen.json" in the device's state folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

/// Which frame a picture became, when it was drawn and in which boot of the device.
struct FrameStamp {
    long frame = 0;
    /// Milliseconds since the Unix epoch at the repaint.
    std::int64_t time = 0;
    /// The device's boot count when the drawing process started; nothing when unknown.
    std::optional<long> boot;
};

/// A frame's description ("NNNN.json"): the state file's keys, then "frame", "time" and
/// "boot" (null when unknown), all integers.
std::string FrameStateJson(const ShownTexts* shown, const FrameStamp& stamp);

/// What a frame's description says, given the number the frame gets.
using FrameDescriber = std::function<std::string(long frame)>;

/// Writes contents to file through a temporary file in the same folder and a rename, so a
/// reader never sees half a file. false on failure, with the temporary file removed.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view contents);

/// Writes an encoded PNG file (host/png_encoder.h), atomically as above. When frames is given, the
/// file is also kept there (before it replaces file, so the frame is the very picture written),
/// described by describe when that is given.
class FrameArchive;
bool WriteEncodedPngAtomically(const std::filesystem::path& file, std::string_view png,
                               FrameArchive* frames = nullptr, const FrameDescriber& describe = {});

/// The screens a device showed, one file per repaint: "NNNN.png" in a folder, numbered on
/// across processes and boots (the next number is kept in the folder's "next" file, under a
/// lock), with only the newest `keep` kept. A frame is a hard link to the picture written, so
/// keeping it costs no second encode. A frame may have a description beside it, "NNNN.json",
/// which is in place before the picture is: a reader that finds a picture finds its
/// description, and the two are dropped together.
class FrameArchive {
  public:
    static constexpr long DEFAULT_KEEP = 500;

    explicit FrameArchive(std::filesystem::path folder, long keep = DEFAULT_KEEP);

    /// Links picture in as the next frame and removes the frame that falls out of the window.
    /// With describe, the frame's description is written first (under a temporary name,
    /// renamed into place); a description that cannot be written keeps the picture out too.
    /// false when the folder or the counter cannot be used or the frame was not kept.
    bool Add(const std::filesystem::path& picture, const FrameDescriber& describe = {});

    /// The file of frame number n ("0042.png"; wider past 9999).
    [[nodiscard]] std::filesystem::path FrameFile(long n) const;
    /// The description of frame number n ("0042.json").
    [[nodiscard]] std::filesystem::path DescriptionFile(long n) const;
    /// The newest frame's file, or nothing before the first.
    [[nodiscard]] std::optional<std::filesystem::path> Newest() const;

  private:
    std::filesystem::path folder_;
    long keep_;
};

}  // namespace upman::host
