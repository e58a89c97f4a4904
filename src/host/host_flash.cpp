// The simulated flash block device: sectors go straight into one file per area.
#include "host/host_flash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "formats/device_layout.h"
#include "host/errno_map.h"
#include "host/owned_fd.h"
#include "host/state_file.h"

namespace upman::host {

using platform::BOOL;
using platform::DWORD;

namespace {

/// The settings the device's file holds now; nothing, with the reason on stderr, when they
/// cannot be read.
std::optional<formats::FlashSettings> LoadSettings(const std::filesystem::path& stateDir) {
    try {
        return formats::FlashSettings::Load(
            formats::DeviceSettings::Load(stateDir / layout::SETTINGS_FILE));
    } catch (const std::exception& error) {
        std::cerr << "upman: flash device DSK1: " << error.what() << "\n";
        return std::nullopt;
    }
}

}  // namespace

BackgroundFlush::~BackgroundFlush() {
    Stop();
}

void BackgroundFlush::Request(int descriptor) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        descriptor_ = descriptor;
        requested_ = true;
        if (!thread_.joinable()) thread_ = std::thread(&BackgroundFlush::Run, this);
    }
    changed_.notify_all();
}

int BackgroundFlush::Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !requested_ && !flushing_; });
    return std::exchange(error_, 0);
}

void BackgroundFlush::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundFlush::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || requested_; });
        if (stopping_) return;
        requested_ = false;
        flushing_ = true;
        const int descriptor = descriptor_;
        lock.unlock();
        const int error = ::fdatasync(descriptor) == 0 ? 0 : errno;
        lock.lock();
        flushing_ = false;
        if (error_ == 0) error_ = error;
        changed_.notify_all();
    }
}

FlashDevice::FlashDevice(const DeviceRoot& root)
    : stateDir_(root.StateDir()), driver_(LoadSettings(stateDir_), *this) {}

FlashDevice::FlashDevice(std::filesystem::path stateDir, formats::FlashSettings settings)
    : stateDir_(std::move(stateDir)), driver_(settings, *this) {}

FlashDevice::~FlashDevice() {
    flusher_.Stop();
    for (const auto& [area, descriptor] : areas_) ::close(descriptor);
}

namespace {

/// Opens an area file without following a link anywhere below the device's root (the state
/// folder's parent) and without waiting on a special file: the device's programs can write its
/// state folder. A refused file sets EACCES, which the device reports as access denied.
int OpenArea(const std::filesystem::path& stateDir, DWORD area, int flags) {
    const std::filesystem::path root = stateDir.parent_path();
    try {
        OwnedFd fd = OpenBelow(root, FlashDevice::AreaFile(stateDir, area).lexically_relative(root),
                               FileKind::Regular, flags);
        if (!fd) errno = ENOENT;
        return fd.Release();
    } catch (const UnsafeStateFile&) {
        errno = EACCES;
        return -1;
    } catch (const std::runtime_error&) {
        errno = EIO;
        return -1;
    }
}

}  // namespace

std::filesystem::path FlashDevice::AreaFile(const std::filesystem::path& stateDir, DWORD area) {
    return stateDir / "flash" / formats::FlashAreaFileName(area);
}

BOOL FlashDevice::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* returned) {
    return driver_.IoControl(code, in, inSize, out, outSize, returned);
}

DWORD FlashDevice::WriteArea(DWORD area, std::uint64_t offset, std::span<const std::byte> data) {
    const int descriptor = AreaDescriptor(area);
    if (descriptor < 0) return SystemErrorFromErrno(errno);
    power_.BeforeWrite(descriptor);
    const auto* next = reinterpret_cast<const char*>(data.data());
    std::uint64_t remaining = data.size();
    auto position = static_cast<off_t>(offset);
    while (remaining > 0) {
        const ssize_t written = ::pwrite(descriptor, next, remaining, position);
        if (written < 0) {
            if (errno == EINTR) continue;
            return SystemErrorFromErrno(errno);
        }
        next += written;
        position += written;
        remaining -= static_cast<std::uint64_t>(written);
    }
    // A flash keeps its sectors as they come, so the image reaches the disk while it is written
    // instead of all at once when the closing call flushes it.
    const std::uint64_t end = offset + data.size();
    if (area == IMAGE_AREA && end / BACKGROUND_FLUSH_STEP > offset / BACKGROUND_FLUSH_STEP) {
        flusher_.Request(descriptor);
    }
    return platform::ERROR_SUCCESS;
}

DWORD FlashDevice::ClearFlag(DWORD area, platform::BYTE flag) {
    // Opened on its own, without creating it: a device that never had an update has no mark.
    const int descriptor = OpenArea(stateDir_, area, O_RDWR);
    if (descriptor < 0)
        return errno == ENOENT ? platform::ERROR_SUCCESS : SystemErrorFromErrno(errno);
    char first = 0;
    ssize_t done = 0;
    do {
        done = ::pread(descriptor, &first, 1, 0);
    } while (done < 0 && errno == EINTR);
    if (done == 1 && (static_cast<unsigned char>(first) & flag) != 0) {
        first = static_cast<char>(static_cast<unsigned char>(first) & ~flag);
        power_.BeforeWrite(descriptor);
        do {
            done = ::pwrite(descriptor, &first, 1, 0);
        } while (done < 0 && errno == EINTR);
    }
    // The cleared mark reaches the disk before any image sector changes.
    if (done >= 0 && ::fdatasync(descriptor) != 0) done = -1;
    const int error = errno;
    if (done >= 0) power_.AfterFlush(descriptor);
    ::close(descriptor);
    return done < 0 ? SystemErrorFromErrno(error) : platform::ERROR_SUCCESS;
}

DWORD FlashDevice::Flush(DWORD area) {
    // Only an area this device wrote has anything to flush.
    const auto found = areas_.find(area);
    if (found == areas_.end()) return platform::ERROR_SUCCESS;
    // A background flush that failed took the error with it; it is this flush's error.
    if (area == IMAGE_AREA) {
        if (const int error = flusher_.Wait(); error != 0) return SystemErrorFromErrno(error);
    }
    if (::fdatasync(found->second) != 0) return SystemErrorFromErrno(errno);
    power_.AfterFlush(found->second);
    return platform::ERROR_SUCCESS;
}

int FlashDevice::AreaDescriptor(DWORD area) {
    if (const auto found = areas_.find(area); found != areas_.end()) return found->second;
    std::error_code error;
    std::filesystem::create_directories(stateDir_ / "flash", error);
    if (error) {
        errno = error.value();
        return -1;
    }
    const int descriptor = OpenArea(stateDir_, area, O_RDWR | O_CREAT);
    if (descriptor < 0) return -1;
    areas_.emplace(area, descriptor);
    return descriptor;
}

}  // namespace upman::host
