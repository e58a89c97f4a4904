// The flash stand-in's driver rules and its area files, the same on the Linux simulator and on
// Windows: the geometry and fault switches from the device settings, the checks of a write
// request, and the closing mark that says the image area holds one whole image. Each build
// stores the areas through its own file calls (FlashAreaStore).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "formats/device_settings.h"
#include "platform/devices.h"

namespace upman::formats {

/// The flash device's name, as CreateFileW opens it.
constexpr std::u16string_view FLASH_DEVICE_NAME = u"DSK1:";

/// The driver's own meaning of its areas: an update writes the OS image into FLASH_IMAGE_AREA
/// and then makes its closing call into sector 0 of FLASH_MARK_AREA, whose first byte then
/// carries FLASH_MARK_FLAG. Before the first image write of an open device the driver clears
/// that flag, so the image area is marked only while it holds one whole image.
constexpr platform::DWORD FLASH_IMAGE_AREA = 2;
constexpr platform::DWORD FLASH_MARK_AREA = 0;
constexpr platform::BYTE FLASH_MARK_FLAG = 0x02;

/// The file name of area N in the device's "flash" folder: "areaN.bin". Sector s of an area lies
/// at byte s * bytes per sector of its file, which grows as sectors are written.
std::string FlashAreaFileName(platform::DWORD area);

/// When areaFile is the image area's file of a device ("<state>/flash/area2.bin"), whether that
/// device's mark area marks it; nothing for any other file.
std::optional<bool> FlashImageAreaMarked(const std::filesystem::path& areaFile);

/// Whether name ("DSK1:", "\dsk1:") names the flash device: case does not count, and a leading
/// "\" is allowed, as the simulated device's registered device names allow it.
bool IsFlashDeviceName(std::u16string_view name);

/// The flash device's geometry and its fault switches, read from the device settings each time
/// the device is opened (the flash.* rows of the settings table). The members' own values are
/// those of a device without settings, for a device made in a test.
struct FlashSettings {
    platform::DWORD bytesPerSector = 512;
    platform::DWORD sectorsPerChunk = 256;
    platform::DWORD totalSectors = 1048576;
    platform::DWORD failGeometry = 0;
    platform::DWORD failWrite = 0;

    /// Reads the settings. Throws std::runtime_error for a value that is not a 32-bit number.
    static FlashSettings Load(const DeviceSettings& settings);
};

/// Where one open device keeps its areas. Each operation returns ERROR_SUCCESS or the system
/// error code of its failure.
class FlashAreaStore {
  public:
    virtual ~FlashAreaStore() = default;
    /// Writes data at byte offset of the area's file, making the folder and the file as needed.
    virtual platform::DWORD WriteArea(platform::DWORD area, std::uint64_t offset,
                                      std::span<const std::byte> data) = 0;
    /// Clears flag in the first byte of the area's file when the file and that byte exist;
    /// a missing file is no failure and is not made.
    virtual platform::DWORD ClearFlag(platform::DWORD area, platform::BYTE flag) = 0;
    /// Writes what was written to the area through to the disk, so that it survives a power
    /// loss. A store without a cache of its own has nothing to do.
    virtual platform::DWORD Flush(platform::DWORD area) {
        (void)area;
        return platform::ERROR_SUCCESS;
    }
    /// Called before every change the device makes; the simulator's power-cut switch counts it.
    virtual void BeforeChange() {}
};

/// The driver of one open flash device: IOCTL_DISK_GETINFO and IOCTL_FLASH_AREA_WRITE.
class FlashDriver {
  public:
    /// settings is nothing when the settings could not be read: every request then fails with
    /// ERROR_GEN_FAILURE, so the service shows its failure screen instead of crashing.
    FlashDriver(std::optional<FlashSettings> settings, FlashAreaStore& store)
        : settings_(settings), store_(store) {}

    /// Answers a control as DeviceIoControl does: non-zero on success; FALSE with the last error
    /// set otherwise. Any code but the two fails with ERROR_INVALID_FUNCTION.
    platform::BOOL IoControl(platform::DWORD code, const void* in, platform::DWORD inSize,
                             void* out, platform::DWORD outSize, platform::DWORD* returned);

  private:
    platform::BOOL GetInfo(void* out, platform::DWORD outSize, platform::DWORD* returned);
    platform::BOOL AreaWrite(const void* in, platform::DWORD inSize);

    std::optional<FlashSettings> settings_;
    FlashAreaStore& store_;
    platform::DWORD writes_ = 0;
    /// Whether this open device has written into the image area yet.
    bool imageStarted_ = false;
};

}  // namespace upman::formats
