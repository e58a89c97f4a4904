// The simulated flash device: geometry from the settings, sectors in the area files, and the
// faults the settings switch on.
#include "host/host_flash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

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

    platform::BOOL GetInfo(platform::HANDLE device, platform::DISK_INFO& info) {
        DWORD returned = 0;
        return devices.DeviceIoControl(device, platform::IOCTL_DISK_GETINFO, nullptr, 0, &info,
                                       sizeof info, &returned);
    }

    platform::BOOL Write(platform::HANDLE device, DWORD area, DWORD firstSector, DWORD sectorCount,
                         const std::vector<std::byte>& data) {
        platform::FlashAreaWriteRequest request;
        request.record = {area, firstSector, sectorCount, 0};
        platform::SetFlashBuffer(request, data.data());
        return devices.DeviceIoControl(device, platform::IOCTL_FLASH_AREA_WRITE, &request,
                                       sizeof request, nullptr, 0, nullptr);
    }

    std::string Area(DWORD area) const {
        std::ifstream in(host::FlashDevice::AreaFile(folder.Path() / ".device", area),
                         std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }

    test::TempFolder folder;
    std::optional<host::DeviceRoot> root;
    host::HandleTable handles;
    host::HostDeviceIo devices{handles};
};

struct GeometryCase {
    const char* name;
    std::string settings;
    DWORD bytesPerSector;
    DWORD sectorsPerChunk;
};

class FlashGeometryTest : public FlashDeviceTest,
                          public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(FlashGeometryTest, ReportsTheGeometryOfTheSettings) {
    const auto device = Open(GetParam().settings);
    platform::DISK_INFO info;
    ASSERT_TRUE(GetInfo(device, info));
    EXPECT_EQ(info.di_bytes_per_sect, GetParam().bytesPerSector);
    EXPECT_EQ(info.di_sectors, GetParam().sectorsPerChunk);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FlashGeometryTest,
    ::testing::Values(GeometryCase{"Defaults", "", 512, 256},
                      GeometryCase{"Custom",
                                   "flash.sector_size = 2048\nflash.sectors_per_chunk = 64\n", 2048,
                                   64},
                      GeometryCase{"ZeroChunk", "flash.sectors_per_chunk = 0\n", 512, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct GeometryFaultCase {
    const char* name;
    std::string settings;
    DWORD error;
};

class FlashGeometryFaultTest : public FlashDeviceTest,
                               public ::testing::WithParamInterface<GeometryFaultCase> {};

TEST_P(FlashGeometryFaultTest, RefusesTheGeometryRequest) {
    const auto device = Open(GetParam().settings);
    platform::DISK_INFO info;
    EXPECT_FALSE(GetInfo(device, info));
    EXPECT_EQ(platform::GetLastError(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FlashGeometryFaultTest,
    ::testing::Values(
        GeometryFaultCase{"Switched", "flash.fail_geometry = 31\n", platform::ERROR_GEN_FAILURE},
        GeometryFaultCase{"ChosenCode", "flash.fail_geometry = 0x15\n", 0x15},
        GeometryFaultCase{"NotANumber", "flash.sector_size = big\n", platform::ERROR_GEN_FAILURE},
        GeometryFaultCase{"Negative", "flash.sectors_per_chunk = -1\n",
                          platform::ERROR_GEN_FAILURE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashDeviceTest, WritesSectorsAtTheirOffsetInTheAreaFile) {
    const auto device = Open("flash.sector_size = 4\n");
    const std::vector<std::byte> first(8, std::byte{'a'});
    const std::vector<std::byte> second(4, std::byte{'b'});
    ASSERT_TRUE(Write(device, 2, 3, 2, first));
    ASSERT_TRUE(Write(device, 2, 0, 1, second));
    ASSERT_TRUE(Write(device, 0, 0, 1, second));
    EXPECT_EQ(Area(2), std::string("bbbb", 4) + std::string(8, '\0') + "aaaaaaaa");
    EXPECT_EQ(Area(0), "bbbb");
}

TEST_F(FlashDeviceTest, FailsTheNthWriteOnly) {
    const auto device = Open("flash.sector_size = 1\nflash.fail_write = 2\n");
    const std::vector<std::byte> data = {std::byte{'1'}, std::byte{'2'}, std::byte{'3'}};
    EXPECT_TRUE(Write(device, 2, 0, 1, data));
    EXPECT_FALSE(Write(device, 2, 1, 1, data));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_WRITE_FAULT);
    EXPECT_TRUE(Write(device, 2, 2, 1, data));
    EXPECT_EQ(Area(2), std::string("1\0"
                                   "1",
                                   3));
}

TEST_F(FlashDeviceTest, RefusesMalformedRequestsWithoutWriting) {
    const auto device = Open("flash.sector_size = 4\nflash.total_sectors = 8\n");
    const std::vector<std::byte> data(16, std::byte{'x'});

    platform::FlashAreaWriteRequest stale;
    stale.record = {2, 0, 1, 0};
    platform::SetFlashBuffer(stale, data.data());
    stale.record.data ^= 0x10;  // the record names another buffer than the one beside it
    EXPECT_FALSE(devices.DeviceIoControl(device, platform::IOCTL_FLASH_AREA_WRITE, &stale,
                                         sizeof stale, nullptr, 0, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);

    platform::FlashAreaWriteRequest bare;
    bare.record = {2, 0, 1, 0};
    platform::SetFlashBuffer(bare, data.data());
    EXPECT_FALSE(devices.DeviceIoControl(device, platform::IOCTL_FLASH_AREA_WRITE, &bare.record,
                                         sizeof bare.record, nullptr, 0, nullptr));

    EXPECT_FALSE(Write(device, 2, 7, 2, data));  // past the end of the area
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Area(2), "");
}

TEST_F(FlashDeviceTest, AHandleThatIsNoDeviceFails) {
    Open();
    platform::DISK_INFO info;
    EXPECT_FALSE(GetInfo(platform::HANDLE{0x12345}, info));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

// The mark of the last update (the closing call's flag in area 0) goes before the first image
// sector of the next update is written, and only the next closing call sets it again; so an
// image that a power loss or a write fault tears is never marked. The test writes as a driver's
// caller does, each update on a newly opened device.
TEST_F(FlashDeviceTest, TheMarkIsClearedBeforeAnImageWriteAndSetOnlyByTheClosingCall) {
    const std::vector<std::byte> image(4, std::byte{'i'});
    const std::vector<std::byte> closing = {std::byte{0x02 | 0x40}, std::byte{'c'}, std::byte{'c'},
                                            std::byte{'c'}};
    {
        const auto first = Open("flash.sector_size = 4\n");
        ASSERT_TRUE(Write(first, 2, 0, 1, image));
        ASSERT_TRUE(Write(first, 0, 0, 1, closing));
        handles.Close(first);
    }
    EXPECT_EQ(Area(0),
              "\x42"
              "ccc");
    EXPECT_EQ(host::FlashDevice::ImageAreaMarked(
                  host::FlashDevice::AreaFile(folder.Path() / ".device", 2)),
              true);

    const auto second = Open("flash.sector_size = 4\nflash.fail_write = 2\n");
    ASSERT_TRUE(Write(second, 2, 0, 1, image));
    EXPECT_EQ(Area(0),
              "\x40"
              "ccc")
        << "only the flag goes, at the first image write";
    EXPECT_FALSE(Write(second, 2, 1, 1, image));
    EXPECT_EQ(host::FlashDevice::ImageAreaMarked(
                  host::FlashDevice::AreaFile(folder.Path() / ".device", 2)),
              false);
    ASSERT_TRUE(Write(second, 2, 1, 1, image));
    ASSERT_TRUE(Write(second, 0, 0, 1, closing));
    EXPECT_EQ(Area(0),
              "\x42"
              "ccc");
}

TEST_F(FlashDeviceTest, AnImageWriteOnAFreshDeviceMakesNoMarkArea) {
    const auto device = Open("flash.sector_size = 4\n");
    ASSERT_TRUE(Write(device, 2, 0, 1, std::vector<std::byte>(4, std::byte{'i'})));
    EXPECT_FALSE(
        std::filesystem::exists(host::FlashDevice::AreaFile(folder.Path() / ".device", 0)));
    EXPECT_EQ(host::FlashDevice::ImageAreaMarked(
                  host::FlashDevice::AreaFile(folder.Path() / ".device", 2)),
              false);
    EXPECT_EQ(host::FlashDevice::ImageAreaMarked(folder.Path() / "nk.bin"), std::nullopt);
}

}  // namespace
}  // namespace upman
