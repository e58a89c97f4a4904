// The device folder's capacity: one measure of the folder, then a running count of this
// process's own changes.
#include "host/device_capacity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "formats/device_layout.h"
#include "formats/device_settings.h"
#include "host/device_root.h"
#include "platform/types.h"

namespace upman::host {

namespace {

/// Device programs of this process that have ended.
std::atomic<std::uint64_t> endedPrograms{0};

/// A device path of MAX_PATH units has at most this many folders ("\a\b\..."): deeper entries
/// are out of the device's reach, and the walk does not go there.
constexpr int DEEPEST_FOLDER = static_cast<int>(platform::MAX_PATH) / 2;

struct Walk {
    std::uint64_t bytes = 0;
    /// Files with more than one name, counted at the first.
    std::set<std::pair<dev_t, ino_t>> linked;
};

/// Adds what the folder open as fd holds; takes fd over.
void MeasureFolder(int fd, bool isRoot, int depth, Walk& walk) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The host's state and the drive are not the device's flash file system.
        if (isRoot && (name == layout::STATE_FOLDER || name == layout::DRIVE_FOLDER)) continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode)) {
            if (info.st_nlink > 1 && !walk.linked.emplace(info.st_dev, info.st_ino).second) {
                continue;
            }
            walk.bytes += static_cast<std::uint64_t>(info.st_size);
        } else if (S_ISDIR(info.st_mode) && depth < DEEPEST_FOLDER) {
            const int child =
                ::openat(::dirfd(dir), entry->d_name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (child >= 0) MeasureFolder(child, false, depth + 1, walk);
        }
    }
    ::closedir(dir);
}

}  // namespace

std::uint64_t MeasureDeviceFolder(const std::filesystem::path& root) {
    Walk walk;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) MeasureFolder(fd, true, 0, walk);
    return walk.bytes;
}

namespace {

/// What a folder moved as a whole holds.
std::uint64_t MeasureTree(const std::filesystem::path& folder) {
    Walk walk;
    const int fd =
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) MeasureFolder(fd, false, 0, walk);
    return walk.bytes;
}

}  // namespace

void NoteDeviceProgramEnded() {
    endedPrograms.fetch_add(1, std::memory_order_release);
}

DeviceCapacity::DeviceCapacity(const DeviceRoot& device)
    : root_(device.Path()),
      capacity_(
          static_cast<std::uint64_t>(device.Settings().Number(formats::setting::DEVICE_CAPACITY_MB))
          << 20) {}

DeviceCapacity::Change::Change(Change&& other) noexcept
    : capacity_(std::exchange(other.capacity_, nullptr)),
      taken_(other.taken_),
      freed_(other.freed_),
      fits_(other.fits_) {}

DeviceCapacity::Change::~Change() {
    if (capacity_ != nullptr && fits_ && taken_ > 0) capacity_->GiveBack(taken_);
}

void DeviceCapacity::Change::Done() {
    if (capacity_ != nullptr && fits_ && freed_ > 0) capacity_->GiveBack(freed_);
    capacity_ = nullptr;
}

bool DeviceCapacity::Counts(const std::filesystem::path& hostPath) const {
    if (capacity_ == 0) return false;
    auto part = hostPath.begin();
    for (const auto& component : root_) {
        if (part == hostPath.end() || *part != component) return false;
        ++part;
    }
    return part != hostPath.end() && *part != layout::STATE_FOLDER && *part != layout::DRIVE_FOLDER;
}

DeviceCapacity::Change DeviceCapacity::Resize(const std::filesystem::path& hostPath,
                                              std::uint64_t before, std::uint64_t after) {
    if (!Counts(hostPath)) return Change(nullptr, 0, 0, true);
    if (after <= before) return Change(this, 0, before - after, true);
    const std::uint64_t growth = after - before;
    std::lock_guard lock(mutex_);
    std::uint64_t& used = Count();
    if (growth > capacity_ || used > capacity_ - growth) return Change(nullptr, 0, 0, false);
    used += growth;
    return Change(this, growth, 0, true);
}

DeviceCapacity::Change DeviceCapacity::Write(int fd, const std::filesystem::path& hostPath,
                                             std::uint64_t bytes) {
    if (!Counts(hostPath)) return Change(nullptr, 0, 0, true);
    struct stat info {};
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    // A file that cannot be looked at fails its write on its own.
    if (position < 0 || ::fstat(fd, &info) != 0) return Change(nullptr, 0, 0, true);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    return Resize(hostPath, size, std::max(size, static_cast<std::uint64_t>(position) + bytes));
}

DeviceCapacity::Change DeviceCapacity::Move(const std::filesystem::path& from,
                                            const std::filesystem::path& to,
                                            const struct stat& info) {
    const bool wasCounted = Counts(from);
    if (wasCounted == Counts(to)) return Change(nullptr, 0, 0, true);
    std::uint64_t bytes = 0;
    if (S_ISREG(info.st_mode)) {
        bytes = static_cast<std::uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
        bytes = MeasureTree(from);
    }
    return wasCounted ? Resize(from, bytes, 0) : Resize(to, 0, bytes);
}

void DeviceCapacity::Freed(const std::filesystem::path& hostPath, std::uint64_t bytes) {
    if (bytes > 0 && Counts(hostPath)) GiveBack(bytes);
}

std::uint64_t DeviceCapacity::Used() {
    std::lock_guard lock(mutex_);
    return Count();
}

std::uint64_t& DeviceCapacity::Count() {
    const std::uint64_t ended = endedPrograms.load(std::memory_order_acquire);
    if (!used_ || ended != measuredAfter_) {
        used_ = MeasureDeviceFolder(root_);
        measuredAfter_ = ended;
    }
    return *used_;
}

void DeviceCapacity::GiveBack(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Nothing is given back to a count about to be measured afresh: the measure sees it.
    if (!used_) return;
    *used_ -= std::min(*used_, bytes);
}

}  // namespace upman::host
