// The simulated flash block device "DSK1:": its geometry comes from the device settings and
// each of its areas is a file that anyone can inspect.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "formats/flash_areas.h"
#include "host/device_root.h"
#include "host/kernel_objects.h"
#include "host/power_cut.h"
#include "platform/devices.h"

namespace upman::host {

/// Flushes a file on a thread of its own while its writer goes on, one flush at a time; a
/// request made during a flush is served by the next one. The thread starts at the first request.
class BackgroundFlush {
  public:
    BackgroundFlush() = default;
    ~BackgroundFlush();
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    /// Asks for descriptor to be flushed; the descriptor stays open until Wait or Stop returns.
    void Request(int descriptor);
    /// Waits until no flush is asked for or running; the errno of the first one that failed
    /// since the last call, or 0.
    int Wait();
    /// Ends the thread after the flush that is running; later requests are ignored.
    void Stop();

  private:
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    int descriptor_ = -1;
    int error_ = 0;
    bool requested_ = false;
    bool flushing_ = false;
    bool stopping_ = false;
};

/// One open handle on the flash device. Area N is "<state>/flash/areaN.bin"; sector s of an area
/// lies at byte s * bytes per sector of its file, which grows as sectors are written.
class FlashDevice : public DeviceFile, private formats::FlashAreaStore {
  public:
    /// The device's name, as CreateFileW opens it.
    static constexpr std::u16string_view NAME = formats::FLASH_DEVICE_NAME;

    /// Opens the device of root with the settings its file holds now, so that a changed
    /// setting takes effect at the next open without restarting the service. A setting that cannot
    /// be read makes the geometry request fail with ERROR_GEN_FAILURE (its reason goes to stderr),
    /// so the service shows its failure screen instead of crashing.
    explicit FlashDevice(const DeviceRoot& root);
    FlashDevice(std::filesystem::path stateDir, formats::FlashSettings settings);
    ~FlashDevice() override;
    FlashDevice(const FlashDevice&) = delete;
    FlashDevice& operator=(const FlashDevice&) = delete;

    /// The file that holds area N of the device under stateDir ("<root>/.device").
    static std::filesystem::path AreaFile(const std::filesystem::path& stateDir,
                                          platform::DWORD area);

    /// The areas as the driver uses them (formats/flash_areas.h).
    static constexpr platform::DWORD IMAGE_AREA = formats::FLASH_IMAGE_AREA;
    static constexpr platform::DWORD MARK_AREA = formats::FLASH_MARK_AREA;
    static constexpr platform::BYTE MARK_FLAG = formats::FLASH_MARK_FLAG;

    /// IOCTL_DISK_GETINFO and IOCTL_FLASH_AREA_WRITE; any other code fails with
    /// ERROR_INVALID_FUNCTION.
    platform::BOOL IoControl(platform::DWORD code, const void* in, platform::DWORD inSize,
                             void* out, platform::DWORD outSize,
                             platform::DWORD* returned) override;

  private:
    platform::DWORD WriteArea(platform::DWORD area, std::uint64_t offset,
                              std::span<const std::byte> data) override;
    platform::DWORD ClearFlag(platform::DWORD area, platform::BYTE flag) override;
    platform::DWORD Flush(platform::DWORD area) override;
    /// An area write is a change the power-cut switch counts.
    void BeforeChange() override { power_.BeforeChange(); }
    /// The open descriptor of an area's file, opened on first use; -1 with errno set.
    int AreaDescriptor(platform::DWORD area);

    /// How much of the image is written between two flushes on the background thread.
    static constexpr std::uint64_t BACKGROUND_FLUSH_STEP = 8u << 20;

    std::filesystem::path stateDir_;
    std::map<platform::DWORD, int> areas_;
    BackgroundFlush flusher_;
    PowerSwitch power_{stateDir_};
    formats::FlashDriver driver_;
};

}  // namespace upman::host
