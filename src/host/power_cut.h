// The simulator's power-cut switch. With "power.cut_after_writes = N" in the device's settings,
// the power of the whole device goes just before its Nth change to the file system or the
// flash, counted across every device program (the service, the installer, the controller
// library, programs the service starts), so that a test can stop a device at an exact and
// repeatable point and look at what a real power loss would have left.
//
// With "power.cut_mode = lose-unflushed" the cut also takes what the host's page cache would
// lose: every file a device program wrote since its last flush is cut back to a length between
// its size at that flush and its size at the cut, picked by "power.cut_seed". The programs keep
// a journal of such files in "<root>/.device/unflushed" (one line when a file is first written
// after a flush, one when it is flushed), which the program that cuts the power applies once
// every other device process is stopped. Renames and other changes of names are taken as
// lasting once made, as a journalling file system's ordered mode gives; only file data is lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "host/device_root.h"

namespace upman::host {

/// One program's view of the switch. The count is shared by every program of the device
/// through a small mapped file in "<root>/.device/"; each program reads the setting once, when
/// it makes its switch.
class PowerSwitch {
  public:
    /// Reads the setting from the device's settings file in stateDir.
    explicit PowerSwitch(const std::filesystem::path& stateDir);
    PowerSwitch(const std::filesystem::path& stateDir, const formats::DeviceSettings& settings);
    ~PowerSwitch();
    PowerSwitch(const PowerSwitch&) = delete;
    PowerSwitch& operator=(const PowerSwitch&) = delete;

    /// Called before every change to what the device keeps. Returns only while the power
    /// stays on: the change that reaches the count cuts the power of every device process
    /// instead (this one included), and so does any change after it.
    void BeforeChange() {
        if (counter_ != nullptr) Count();
    }

    /// Called before a device program writes data into the open file fd (a host descriptor):
    /// in the lose-unflushed mode, the file's first write since its last flush is journalled
    /// with its size now, which is what a cut may take it back to. Costs nothing otherwise.
    void BeforeWrite(int fd) {
        if (journal_ >= 0) NoteWritten(fd);
    }
    /// Called once fd's data reached the disk (fdatasync returned): the file's unflushed data
    /// leaves the journal.
    void AfterFlush(int fd) {
        if (journal_ >= 0) NoteFlushed(fd);
    }

    /// Called before a whole file system is flushed (syncfs); what it answers goes to
    /// AfterVolumeFlush.
    [[nodiscard]] std::uint64_t BeforeVolumeFlush() const {
        return journal_ >= 0 ? JournalLength() : 0;
    }
    /// Called once the file system that holds fd reached the disk: every file of it that any
    /// device program journalled before the flush began leaves the journal. A program that went
    /// on writing a file meanwhile without journalling it again (it had noted it already) is
    /// taken as flushed too; the service flushes volumes only while nothing else writes.
    void AfterVolumeFlush(int fd, std::uint64_t journalLength) {
        if (journal_ >= 0) NoteVolumeFlushed(fd, journalLength);
    }

  private:
    void Count();
    [[nodiscard]] std::uint64_t JournalLength() const;
    void NoteVolumeFlushed(int fd, std::uint64_t journalLength);
    void NoteWritten(int fd);
    void NoteFlushed(int fd);

    std::filesystem::path stateDir_;
    std::uint64_t limit_ = 0;
    std::uint64_t* counter_ = nullptr;
    /// The journal of unflushed files, open for appending in the lose-unflushed mode; else -1.
    int journal_ = -1;
    /// The seed of the cut; what a lose-unflushed cut keeps of each file follows from it.
    std::uint64_t seed_ = 0;
    /// The files (device, inode) this program journalled since their last flush.
    std::mutex notedMutex_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> noted_;
};

/// Starts the count anew, with an empty journal of unflushed files; the supervisor does it when
/// it switches the device on.
void ResetPowerCount(const std::filesystem::path& stateDir);

/// Empties the journal of unflushed files: at a boot, whatever the last one wrote is on the disk
/// (a reboot writes it out) or was cut back by the cut that ended it.
void ForgetUnflushedFiles(const std::filesystem::path& stateDir);

/// Whether the power was cut since the last call, with the count it was cut at. The record is
/// taken away, so that the supervisor sees each cut once.
std::optional<std::uint64_t> TakePowerCut(const std::filesystem::path& stateDir);

/// Ends the cut a confined program made, if one did: such a program can end only the processes
/// of its own sandbox, and leaves the record of the cut, the disarming of the switch and the rest
/// of the device to the program that started it, which calls this once one of its confined
/// programs has ended. Returns at once when the switch is not armed or the count not reached;
/// after cutting, only when this process is not the device's service.
void FinishConfinedCut(const std::filesystem::path& stateDir);

/// The service records its process so that a cut made by another device program reaches it.
void NoteServiceProcess(const std::filesystem::path& stateDir);

}  // namespace upman::host
