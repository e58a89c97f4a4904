// The simulated flash block device: sectors go straight into one file per area.
#include "host/host_flash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "host/errno_map.h"

namespace upman::host {

using platform::BOOL;
using platform::DWORD;

namespace {

DWORD ReadDword(const DeviceSettings& settings, const DeviceSetting& setting) {
    // The table's whole numbers all fit 32 bits.
    return static_cast<DWORD>(settings.Number(setting));
}

BOOL Fail(DWORD code) {
    platform::SetLastError(code);
    return platform::FALSE;
}

}  // namespace

FlashSettings FlashSettings::Load(const DeviceSettings& settings) {
    FlashSettings flash;
    flash.bytesPerSector = ReadDword(settings, setting::FLASH_SECTOR_SIZE);
    flash.sectorsPerChunk = ReadDword(settings, setting::FLASH_SECTORS_PER_CHUNK);
    flash.totalSectors = ReadDword(settings, setting::FLASH_TOTAL_SECTORS);
    flash.failGeometry = ReadDword(settings, setting::FLASH_FAIL_GEOMETRY);
    flash.failWrite = ReadDword(settings, setting::FLASH_FAIL_WRITE);
    return flash;
}

FlashDevice::FlashDevice(const DeviceRoot& root) : stateDir_(root.StateDir()) {
    try {
        settings_ = FlashSettings::Load(DeviceSettings::Load(stateDir_ / "settings.ini"));
    } catch (const std::exception& error) {
        std::cerr << "upman: flash device DSK1: " << error.what() << "\n";
    }
}

FlashDevice::FlashDevice(std::filesystem::path stateDir, FlashSettings settings)
    : stateDir_(std::move(stateDir)), settings_(settings) {}

FlashDevice::~FlashDevice() {
    for (const auto& [area, descriptor] : areas_) ::close(descriptor);
}

std::filesystem::path FlashDevice::AreaFile(const std::filesystem::path& stateDir, DWORD area) {
    return stateDir / "flash" / ("area" + std::to_string(area) + ".bin");
}

BOOL FlashDevice::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* returned) {
    if (returned != nullptr) *returned = 0;
    switch (code) {
        case platform::IOCTL_DISK_GETINFO:
            return GetInfo(out, outSize, returned);
        case platform::IOCTL_FLASH_AREA_WRITE:
            return AreaWrite(in, inSize);
        default:
            return Fail(platform::ERROR_INVALID_FUNCTION);
    }
}

BOOL FlashDevice::GetInfo(void* out, DWORD outSize, DWORD* returned) {
    if (!settings_) return Fail(platform::ERROR_GEN_FAILURE);
    if (settings_->failGeometry != 0) return Fail(settings_->failGeometry);
    if (out == nullptr || outSize < sizeof(platform::DISK_INFO)) {
        return Fail(platform::ERROR_INSUFFICIENT_BUFFER);
    }
    platform::DISK_INFO info;
    info.di_total_sectors = settings_->totalSectors;
    info.di_bytes_per_sect = settings_->bytesPerSector;
    info.di_sectors = settings_->sectorsPerChunk;
    info.di_heads = 1;
    info.di_cylinders =
        settings_->sectorsPerChunk == 0 ? 0 : settings_->totalSectors / settings_->sectorsPerChunk;
    std::memcpy(out, &info, sizeof info);
    if (returned != nullptr) *returned = sizeof info;
    return platform::TRUE;
}

BOOL FlashDevice::AreaWrite(const void* in, DWORD inSize) {
    if (!settings_) return Fail(platform::ERROR_GEN_FAILURE);
    if (in == nullptr || inSize != sizeof(platform::FlashAreaWriteRequest)) {
        return Fail(platform::ERROR_INVALID_PARAMETER);
    }
    platform::FlashAreaWriteRequest request;
    std::memcpy(&request, in, sizeof request);
    const auto& record = request.record;
    // The record's own address field must name the buffer that travels beside it; a stale or
    // hand-built record is refused rather than written from the wrong memory.
    if (request.buffer == nullptr ||
        record.data != static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(request.buffer))) {
        return Fail(platform::ERROR_INVALID_PARAMETER);
    }
    const std::uint64_t endSector = std::uint64_t{record.firstSector} + record.sectorCount;
    if (endSector > settings_->totalSectors) return Fail(platform::ERROR_INVALID_PARAMETER);

    ++writes_;
    if (settings_->failWrite != 0 && writes_ == settings_->failWrite) {
        return Fail(platform::ERROR_WRITE_FAULT);
    }

    // A power loss in the middle of an image must not leave the previous update's mark beside
    // a new start and an old tail, so the mark goes before the first image sector is touched.
    if (record.area == IMAGE_AREA && !imageStarted_) {
        power_.BeforeChange();
        if (!ClearMark()) return platform::FALSE;
        imageStarted_ = true;
    }
    power_.BeforeChange();
    const int descriptor = AreaDescriptor(record.area);
    if (descriptor < 0) return platform::FALSE;
    const auto* data = static_cast<const char*>(request.buffer);
    std::uint64_t remaining = std::uint64_t{record.sectorCount} * settings_->bytesPerSector;
    auto offset = static_cast<off_t>(std::uint64_t{record.firstSector} * settings_->bytesPerSector);
    while (remaining > 0) {
        const ssize_t written = ::pwrite(descriptor, data, remaining, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return FailFromErrno(errno);
        }
        data += written;
        offset += written;
        remaining -= static_cast<std::uint64_t>(written);
    }
    return platform::TRUE;
}

bool FlashDevice::ClearMark() {
    // Opened on its own, without creating it: a device that never had an update has no mark.
    const int descriptor = ::open(AreaFile(stateDir_, MARK_AREA).c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT) return true;
        FailFromErrno(errno);
        return false;
    }
    char first = 0;
    ssize_t done = 0;
    do {
        done = ::pread(descriptor, &first, 1, 0);
    } while (done < 0 && errno == EINTR);
    if (done == 1 && (static_cast<unsigned char>(first) & MARK_FLAG) != 0) {
        first = static_cast<char>(static_cast<unsigned char>(first) & ~MARK_FLAG);
        do {
            done = ::pwrite(descriptor, &first, 1, 0);
        } while (done < 0 && errno == EINTR);
    }
    const int error = errno;
    ::close(descriptor);
    if (done < 0) {
        FailFromErrno(error);
        return false;
    }
    return true;
}

std::optional<bool> FlashDevice::ImageAreaMarked(const std::filesystem::path& areaFile) {
    const std::filesystem::path folder = areaFile.parent_path();
    if (areaFile.filename() != AreaFile({}, IMAGE_AREA).filename() ||
        folder.filename() != "flash") {
        return std::nullopt;
    }
    std::ifstream mark(AreaFile(folder.parent_path(), MARK_AREA), std::ios::binary);
    char first = 0;
    if (!mark.get(first)) return false;
    return (static_cast<unsigned char>(first) & MARK_FLAG) != 0;
}

int FlashDevice::AreaDescriptor(DWORD area) {
    if (const auto found = areas_.find(area); found != areas_.end()) return found->second;
    std::error_code error;
    std::filesystem::create_directories(stateDir_ / "flash", error);
    if (error) {
        FailFromErrno(error.value());
        return -1;
    }
    const auto file = AreaFile(stateDir_, area);
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        FailFromErrno(errno);
        return -1;
    }
    areas_.emplace(area, descriptor);
    return descriptor;
}

}  // namespace upman::host
