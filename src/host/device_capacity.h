// The room of a simulated device's flash file system: its capacity (setting device.capacity_mb)
// and how much of it the device folder holds, so that writes past it fail as on a full device.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace upman::host {

class DeviceRoot;

/// The bytes the device's file system holds in the device folder: the sizes of its regular files
/// (each file once, however many names it has), leaving out the host's state folder ".device"
/// and the drive's folder "hdd". Links are not followed and nothing is opened that could block;
/// entries deeper than a device path can reach are not counted.
std::uint64_t MeasureDeviceFolder(const std::filesystem::path& root);

/// Tells every capacity of this process that a device program ended: what it wrote is then
/// measured again before the next change is let through (a program's own writes are not seen
/// as they happen).
void NoteDeviceProgramEnded();

/// What this process may still write into a device folder. The folder is measured once when a
/// change first needs it, again after a device program ended, and in between this process's own
/// changes are counted as they are made. A capacity of 0 is no capacity: nothing is measured and
/// every change fits.
class DeviceCapacity {
  public:
    /// Reads device.capacity_mb from the device's settings; throws std::runtime_error naming the
    /// setting for a value that is not a whole number. Measures nothing yet.
    explicit DeviceCapacity(const DeviceRoot& device);
    DeviceCapacity(const DeviceCapacity&) = delete;
    DeviceCapacity& operator=(const DeviceCapacity&) = delete;

    /// A change of the device folder's size that is held until Done: a file at hostPath goes from
    /// `before` bytes to `after`. Growth is taken from the room when the change is made; a change
    /// that does not fit takes nothing and says so through Fits (the caller then fails with the
    /// device's ERROR_DISK_FULL and changes nothing). One not marked Done gives its growth back.
    /// A path outside the counted part of the folder (the drive, the state folder) always fits.
    class Change {
      public:
        Change(Change&& other) noexcept;
        Change& operator=(Change&&) = delete;
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        ~Change();

        [[nodiscard]] bool Fits() const { return fits_; }
        /// The change was made: its growth stays taken, a shrink is given back.
        void Done();

      private:
        friend class DeviceCapacity;
        Change(DeviceCapacity* capacity, std::uint64_t taken, std::uint64_t freed, bool fits)
            : capacity_(capacity), taken_(taken), freed_(freed), fits_(fits) {}
        DeviceCapacity* capacity_;
        std::uint64_t taken_;
        std::uint64_t freed_;
        bool fits_;
    };

    [[nodiscard]] Change Resize(const std::filesystem::path& hostPath, std::uint64_t before,
                                std::uint64_t after);
    /// A write of `bytes` at the position of the file open as fd, whose name is hostPath.
    [[nodiscard]] Change Write(int fd, const std::filesystem::path& hostPath, std::uint64_t bytes);
    /// A rename of the entry `info` describes from one host path to another: growth when it
    /// comes into the counted part (from the drive), a shrink when it leaves it.
    [[nodiscard]] Change Move(const std::filesystem::path& from, const std::filesystem::path& to,
                              const struct stat& info);
    /// A file of `bytes` at hostPath is gone (deleted, or cut back to nothing).
    void Freed(const std::filesystem::path& hostPath, std::uint64_t bytes);

    /// Whether hostPath lies in the part of the device folder that is counted.
    [[nodiscard]] bool Counts(const std::filesystem::path& hostPath) const;
    /// The capacity in bytes; 0 for none.
    [[nodiscard]] std::uint64_t Bytes() const { return capacity_; }
    /// What the folder holds as this process counts it, measuring it first when needed.
    [[nodiscard]] std::uint64_t Used();

  private:
    /// The count, measured first when there is none or a program ended since; the caller holds
    /// mutex_.
    std::uint64_t& Count();
    void GiveBack(std::uint64_t bytes);

    const std::filesystem::path root_;
    const std::uint64_t capacity_;
    std::mutex mutex_;
    std::optional<std::uint64_t> used_;
    /// The number of ended programs when the folder was measured.
    std::uint64_t measuredAfter_ = 0;
};

}  // namespace upman::host
