// The flash stand-in's driver rules: geometry, request checks, faults and the closing mark.
#include "formats/flash_areas.h"

#include <cstring>
#include <fstream>

#include "platform/text.h"

namespace upman::formats {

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

std::string FlashAreaFileName(DWORD area) {
    return "area" + std::to_string(area) + ".bin";
}

std::optional<bool> FlashImageAreaMarked(const std::filesystem::path& areaFile) {
    const std::filesystem::path folder = areaFile.parent_path();
    if (areaFile.filename() != FlashAreaFileName(FLASH_IMAGE_AREA) ||
        folder.filename() != "flash") {
        return std::nullopt;
    }
    std::ifstream mark(folder / FlashAreaFileName(FLASH_MARK_AREA), std::ios::binary);
    char first = 0;
    if (!mark.get(first)) return false;
    return (static_cast<unsigned char>(first) & FLASH_MARK_FLAG) != 0;
}

bool IsFlashDeviceName(std::u16string_view name) {
    if (name.starts_with(u'\\')) name.remove_prefix(1);
    return platform::EqualsIgnoreCase(name, FLASH_DEVICE_NAME);
}

FlashSettings FlashSettings::Load(const DeviceSettings& settings) {
    FlashSettings flash;
    flash.bytesPerSector = ReadDword(settings, setting::FLASH_SECTOR_SIZE);
    flash.sectorsPerChunk = ReadDword(settings, setting::FLASH_SECTORS_PER_CHUNK);
    flash.totalSectors = ReadDword(settings, setting::FLASH_TOTAL_SECTORS);
    flash.failGeometry = ReadDword(settings, setting::FLASH_FAIL_GEOMETRY);
    flash.failWrite = ReadDword(settings, setting::FLASH_FAIL_WRITE);
    return flash;
}

BOOL FlashDriver::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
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

BOOL FlashDriver::GetInfo(void* out, DWORD outSize, DWORD* returned) {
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

BOOL FlashDriver::AreaWrite(const void* in, DWORD inSize) {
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
    if (record.area == FLASH_IMAGE_AREA && !imageStarted_) {
        store_.BeforeChange();
        if (const DWORD error = store_.ClearFlag(FLASH_MARK_AREA, FLASH_MARK_FLAG);
            error != platform::ERROR_SUCCESS) {
            return Fail(error);
        }
        imageStarted_ = true;
    }
    // The closing call vouches for the image: the image is on the disk before the mark is
    // written, and the mark after it.
    const bool closing = record.area == FLASH_MARK_AREA && imageStarted_;
    if (closing) {
        if (const DWORD error = store_.Flush(FLASH_IMAGE_AREA); error != platform::ERROR_SUCCESS) {
            return Fail(error);
        }
    }
    store_.BeforeChange();
    const std::uint64_t size = std::uint64_t{record.sectorCount} * settings_->bytesPerSector;
    const std::span data(static_cast<const std::byte*>(request.buffer),
                         static_cast<std::size_t>(size));
    DWORD error = store_.WriteArea(
        record.area, std::uint64_t{record.firstSector} * settings_->bytesPerSector, data);
    if (error == platform::ERROR_SUCCESS && closing) error = store_.Flush(FLASH_MARK_AREA);
    return error == platform::ERROR_SUCCESS ? platform::TRUE : Fail(error);
}

}  // namespace upman::formats
