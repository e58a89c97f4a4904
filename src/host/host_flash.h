// The simulated flash block device "DSK1:": its geometry comes from the device settings and
// each of its areas is a file that anyone can inspect.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "host/device_root.h"
#include "host/kernel_objects.h"
#include "host/power_cut.h"
#include "platform/devices.h"

namespace upman::host {

/// The flash device's geometry and its fault switches, read from the device settings each time
/// the device is opened (the flash.* rows of the settings table, device_settings.h). The members'
/// own values are those of a device without settings, for a device made in a test.
struct FlashSettings {
    platform::DWORD bytesPerSector = 512;
    platform::DWORD sectorsPerChunk = 256;
    platform::DWORD totalSectors = 1048576;
    platform::DWORD failGeometry = 0;
    platform::DWORD failWrite = 0;

    /// Reads the settings. Throws std::runtime_error for a value that is not a 32-bit number.
    static FlashSettings Load(const DeviceSettings& settings);
};

/// One open handle on the flash device. Area N is "<state>/flash/areaN.bin"; sector s of an area
/// lies at byte s * bytes per sector of its file, which grows as sectors are written.
class FlashDevice : public DeviceFile {
  public:
    /// The device's name, as CreateFileW opens it.
    static constexpr std::u16string_view NAME = u"DSK1:";

    /// Opens the device of root with the settings its file holds now, so that a changed
    /// setting takes effect at the next open without restarting the service. A setting that cannot
    /// be read makes the geometry request fail with ERROR_GEN_FAILURE (its reason goes to stderr),
    /// so the service shows its failure screen instead of crashing.
    explicit FlashDevice(const DeviceRoot& root);
    FlashDevice(std::filesystem::path stateDir, FlashSettings settings);
    ~FlashDevice() override;
    FlashDevice(const FlashDevice&) = delete;
    FlashDevice& operator=(const FlashDevice&) = delete;

    /// The file that holds area N of the device under stateDir ("<root>/.device").
    static std::filesystem::path AreaFile(const std::filesystem::path& stateDir,
                                          platform::DWORD area);

    /// The driver's own meaning of its areas: an update writes the OS image into IMAGE_AREA and
    /// then makes its closing call into sector 0 of MARK_AREA, whose first byte then carries
    /// MARK_FLAG. Before the first image write of an open device the driver clears that flag,
    /// so the image area is marked only while it holds one whole image.
    static constexpr platform::DWORD IMAGE_AREA = 2;
    static constexpr platform::DWORD MARK_AREA = 0;
    static constexpr platform::BYTE MARK_FLAG = 0x02;

    /// When areaFile is the image area's file of a device, whether that device's mark area
    /// marks it; nothing for any other file.
    static std::optional<bool> ImageAreaMarked(const std::filesystem::path& areaFile);

    /// IOCTL_DISK_GETINFO and IOCTL_FLASH_AREA_WRITE; any other code fails with
    /// ERROR_INVALID_FUNCTION.
    platform::BOOL IoControl(platform::DWORD code, const void* in, platform::DWORD inSize,
                             void* out, platform::DWORD outSize,
                             platform::DWORD* returned) override;

  private:
    platform::BOOL GetInfo(void* out, platform::DWORD outSize, platform::DWORD* returned);
    platform::BOOL AreaWrite(const void* in, platform::DWORD inSize);
    /// The open descriptor of an area's file, opened on first use; -1 with the last error set.
    int AreaDescriptor(platform::DWORD area);
    /// Clears MARK_FLAG in the mark area's first byte, if that byte is there. False (with the
    /// last error set) when it could not be cleared.
    bool ClearMark();

    std::filesystem::path stateDir_;
    std::optional<FlashSettings> settings_;
    std::map<platform::DWORD, int> areas_;
    platform::DWORD writes_ = 0;
    /// Whether this open device has written into the image area yet.
    bool imageStarted_ = false;
    /// An area write is a change the power-cut switch counts.
    PowerSwitch power_{stateDir_};
};

}  // namespace upman::host
