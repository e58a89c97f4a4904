// The simulated flash block device: sectors go straight into one file per area.
#include "host/host_flash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <string>

#include "host/errno_map.h"

namespace upman::host {

using platform::BOOL;
using platform::DWORD;

namespace {

/// The settings the device's file holds now; nothing, with the reason on stderr, when they
/// cannot be read.
std::optional<formats::FlashSettings> LoadSettings(const std::filesystem::path& stateDir) {
    try {
        return formats::FlashSettings::Load(
            formats::DeviceSettings::Load(stateDir / "settings.ini"));
    } catch (const std::exception& error) {
        std::cerr << "upman: flash device DSK1: " << error.what() << "\n";
        return std::nullopt;
    }
}

}  // namespace

FlashDevice::FlashDevice(const DeviceRoot& root)
    : stateDir_(root.StateDir()), driver_(LoadSettings(stateDir_), *this) {}

FlashDevice::FlashDevice(std::filesystem::path stateDir, formats::FlashSettings settings)
    : stateDir_(std::move(stateDir)), driver_(settings, *this) {}

FlashDevice::~FlashDevice() {
    for (const auto& [area, descriptor] : areas_) ::close(descriptor);
}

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
    return platform::ERROR_SUCCESS;
}

DWORD FlashDevice::ClearFlag(DWORD area, platform::BYTE flag) {
    // Opened on its own, without creating it: a device that never had an update has no mark.
    const int descriptor = ::open(AreaFile(stateDir_, area).c_str(), O_RDWR | O_CLOEXEC);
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
    const auto file = AreaFile(stateDir_, area);
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) return -1;
    areas_.emplace(area, descriptor);
    return descriptor;
}

}  // namespace upman::host
