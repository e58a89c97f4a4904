// What only the simulated flash device offers beside the driver's controls (those are in the
// table of tests/platform/flash_device_conformance_test.cpp, which runs against both backends):
// whether a device's image area is marked, as `upman-tool image crc` reports it.
#include "host/host_flash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "formats/flash_areas.h"
#include "host/host_devices.h"
#include "support/test_platform.h"

namespace upman {
namespace {

using platform::DWORD;

class FlashDeviceTest : public ::testing::Test {
  protected:
    /// Opens the device with these settings lines in the device's settings file.
    platform::HANDLE Open(const std::string& settings = {}) {
        std::filesystem::create_directories(folder.Path() / ".device");
        std::ofstream(folder.Path() / ".device" / "settings.ini") << settings;
        root.emplace(folder.Path());
        return handles.Add(std::make_shared<host::FlashDevice>(*root));
    }

    platform::BOOL Write(platform::HANDLE device, DWORD area, DWORD firstSector, DWORD sectorCount,
                         const std::vector<std::byte>& data) {
        platform::FlashAreaWriteRequest request;
        request.record = {area, firstSector, sectorCount, 0};
        platform::SetFlashBuffer(request, data.data());
        return devices.DeviceIoControl(device, platform::IOCTL_FLASH_AREA_WRITE, &request,
                                       sizeof request, nullptr, 0, nullptr);
    }

    std::optional<bool> ImageMarked() const {
        return formats::FlashImageAreaMarked(
            host::FlashDevice::AreaFile(folder.Path() / ".device", 2));
    }

    test::TempFolder folder;
    std::optional<host::DeviceRoot> root;
    host::HandleTable handles;
    host::HostDeviceIo devices{handles};
};

// The test writes as a driver's caller does, each update on a newly opened device.
TEST_F(FlashDeviceTest, TheImageAreaIsMarkedOnlyAfterAClosingCall) {
    const std::vector<std::byte> image(4, std::byte{'i'});
    const std::vector<std::byte> closing = {std::byte{0x02 | 0x40}, std::byte{'c'}, std::byte{'c'},
                                            std::byte{'c'}};
    {
        const auto first = Open("flash.sector_size = 4\n");
        ASSERT_TRUE(Write(first, 2, 0, 1, image));
        EXPECT_EQ(ImageMarked(), false) << "a fresh device has no mark area";
        ASSERT_TRUE(Write(first, 0, 0, 1, closing));
        handles.Close(first);
    }
    EXPECT_EQ(ImageMarked(), true);

    const auto second = Open("flash.sector_size = 4\nflash.fail_write = 2\n");
    ASSERT_TRUE(Write(second, 2, 0, 1, image));
    EXPECT_FALSE(Write(second, 2, 1, 1, image));
    EXPECT_EQ(ImageMarked(), false);
    ASSERT_TRUE(Write(second, 2, 1, 1, image));
    ASSERT_TRUE(Write(second, 0, 0, 1, closing));
    EXPECT_EQ(ImageMarked(), true);
}

// An image larger than the background flush's step is flushed while it is written; what lands
// in the area file and the mark are as for a small one.
TEST_F(FlashDeviceTest, AnImageFlushedWhileItIsWrittenIsWholeAndMarked) {
    constexpr DWORD SECTOR = 512;
    constexpr DWORD SECTORS_PER_WRITE = 2048;
    constexpr DWORD WRITES = 20;
    const auto device = Open("flash.sector_size = 512\nflash.total_sectors = 65536\n");
    std::vector<std::byte> piece(std::size_t{SECTOR} * SECTORS_PER_WRITE);
    for (DWORD i = 0; i < WRITES; ++i) {
        std::fill(piece.begin(), piece.end(), static_cast<std::byte>('a' + i));
        ASSERT_TRUE(Write(device, 2, i * SECTORS_PER_WRITE, SECTORS_PER_WRITE, piece)) << i;
    }
    std::vector<std::byte> closing(SECTOR, std::byte{'c'});
    closing[0] = std::byte{0x02 | 0x40};
    ASSERT_TRUE(Write(device, 0, 0, 1, closing));
    handles.Close(device);
    EXPECT_EQ(ImageMarked(), true);

    std::ifstream area(host::FlashDevice::AreaFile(folder.Path() / ".device", 2), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(area)), {});
    ASSERT_EQ(bytes.size(), piece.size() * WRITES);
    for (DWORD i = 0; i < WRITES; ++i) {
        EXPECT_EQ(
            bytes.find_first_not_of(static_cast<char>('a' + i), i * piece.size()),
            (i + 1) * piece.size() == bytes.size() ? std::string::npos : (i + 1) * piece.size())
            << "write " << i;
    }
}

// A failed background flush is the next wait's error, once; nothing runs after a stop.
TEST(BackgroundFlushTest, AFailedFlushIsReportedOnceAndAStopEndsIt) {
    host::BackgroundFlush flush;
    EXPECT_EQ(flush.Wait(), 0) << "nothing asked for yet";
    flush.Request(-1);
    EXPECT_EQ(flush.Wait(), EBADF);
    EXPECT_EQ(flush.Wait(), 0);
    flush.Stop();
    flush.Request(-1);
    EXPECT_EQ(flush.Wait(), 0);
}

TEST_F(FlashDeviceTest, AnyOtherFileIsNoImageArea) {
    EXPECT_EQ(formats::FlashImageAreaMarked(folder.Path() / "nk.bin"), std::nullopt);
    EXPECT_EQ(
        formats::FlashImageAreaMarked(host::FlashDevice::AreaFile(folder.Path() / ".device", 0)),
        std::nullopt);
}

}  // namespace
}  // namespace upman
