// The update configuration: what "update.config" on a USB drive asks the service to do. Fields
// bear the element names of the file letter for letter.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/text.h"

namespace upman {

/// How many program slots an `extraappname` element fills (elements a0 to a9).
constexpr std::size_t EXTRA_APP_SLOTS = 10;

/// One kind of update: the console application package (`ui`), the I/O controller firmware
/// (`io`) or the OS image (`os`). Which fields matter depends on the kind.
struct UpdateSection {
    platform::TextField updatetext;
    platform::TextField errortext;
    /// File name relative to the drive's folder "\hdd\".
    platform::TextField updatefilename;
    /// Full path of the installed console application (`ui` only).
    platform::TextField existingfilename;
    /// Programs stopped before the update (`ui` only); slot n holds element `an`.
    std::array<platform::TextField, EXTRA_APP_SLOTS> extraappname;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t textsize = 12;
    std::int32_t port = 1;
    std::int32_t id = 0;
    std::int32_t forceupdate = 0;
    std::int32_t showdialog = 0;
    /// Slots 0 to extraappcount - 1 are acted on; never above EXTRA_APP_SLOTS. A slot below it
    /// may be empty: the count comes from the children of `extraappname`, not from the slots.
    std::int32_t extraappcount = 0;
};

/// A source and destination path of `CopyFile` or `CopyDir`, of any length.
struct CopyEntry {
    std::u16string src;
    std::u16string dest;

    friend bool operator==(const CopyEntry&, const CopyEntry&) = default;
};

/// The one update configuration of the drive monitor. Only LoadUpdateConfig and the resets
/// write it; everyone else reads it. The lists keep the file's order, duplicates included; a
/// list's size() is its number of entries and at(i) its entry i (an index beyond the end is the
/// caller's error and throws std::out_of_range).
struct UpdateConfig {
    /// Initialises COM for the calling thread in the multithreaded apartment, whatever that
    /// returns (the reader must run on this thread), then sets every field to its default.
    explicit UpdateConfig(platform::Com& com);
    /// Balances the COM initialisation when it succeeded. The lists free their entries.
    ~UpdateConfig();
    UpdateConfig(const UpdateConfig&) = delete;
    UpdateConfig& operator=(const UpdateConfig&) = delete;

    platform::TextField title;
    platform::TextField removetext;
    std::int32_t titlesize = 14;
    std::int32_t removetextsize = 14;
    std::int32_t width = 0;
    std::int32_t height = 0;
    /// Nonzero: the progress window covers the screen and width and height are ignored.
    std::int32_t FullScreen = 0;
    UpdateSection ui;
    UpdateSection io;
    UpdateSection os;
    std::vector<CopyEntry> CopyFile;
    std::vector<CopyEntry> CopyDir;
    std::vector<std::u16string> DeleteFile;
    std::vector<std::u16string> DeleteDir;
    std::vector<std::u16string> TestSuite;

  private:
    platform::Com& com_;
    bool comInitialised_ = false;
};

/// Empties the four texts and the ten slots; textsize 12, port 1, every other number 0.
void ResetUpdateSection(UpdateSection& section);

/// Returns every field to its default: texts empty, titlesize and removetextsize 14, the window
/// numbers 0, the three sections reset and the five lists emptied.
void ResetUpdateConfig(UpdateConfig& config);

}  // namespace upman
