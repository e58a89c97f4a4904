// One table of the flash device's behaviour, run against every backend that offers "DSK1:": the
// simulated device on Linux and the Win32 backend under Wine. Each case writes the device's
// settings file, opens the device through CreateFileW as the service does, makes its controls,
// closes it, and checks the results, the system error codes and the area files afterwards.
#include "platform/flash_device_conformance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/files.h"

namespace upman::test {
namespace {

using namespace std::string_literals;
using platform::BOOL;
using platform::DWORD;
using platform::HANDLE;

/// The settings file's text; nothing means the device has no settings file.
using Settings = std::optional<std::string>;

// Four-byte sectors keep the expected area contents short enough to read: sector 3 starts at byte
// 12. This stands above the tables because UPDATE and the cases copy it while they are being
// initialised.
const Settings SECTORS_OF_4 = "flash.sector_size = 4\n";

// One device root and the calls a case makes on it. The area files last as long as the object
// does, so a case that opens the device several times sees what its earlier opens wrote, while
// each Open replaces the settings.
class FlashTable {
  public:
    FlashTable() : backend_(MakeFlashBackend()) {}

    // Puts the settings in place before the device is opened. The old file is removed first, so
    // nullopt after an earlier open does not leave that open's settings behind. The handle comes
    // back unchecked; the caller tests it and closes it.
    HANDLE Open(const Settings& settings) {
        const auto stateDir = backend_->Root() / ".device";
        std::filesystem::create_directories(stateDir);
        std::error_code ignored;
        std::filesystem::remove(stateDir / "settings.ini", ignored);
        // The temporary stream closes at the end of this statement, so the text is written out
        // before CreateFileW runs. Binary mode keeps each "\n" a single byte on Windows too.
        if (settings) std::ofstream(stateDir / "settings.ini", std::ios::binary) << *settings;
        return backend_->Files().CreateFileW(
            u"DSK1:", platform::GENERIC_READ | platform::GENERIC_WRITE,
            platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
            platform::FILE_ATTRIBUTE_NORMAL);
    }

    BOOL Close(HANDLE device) { return backend_->Files().CloseHandle(device); }

    BOOL GetInfo(HANDLE device, platform::DISK_INFO& info, DWORD* returned) {
        return backend_->Devices().DeviceIoControl(device, platform::IOCTL_DISK_GETINFO, nullptr, 0,
                                                   &info, sizeof info, returned);
    }

    // The string's length is not passed on, so bytes must hold at least sectorCount times the
    // sector size: 8 bytes for two sectors of 4. On FALSE the caller has to read GetLastError
    // before making another call.
    BOOL Write(HANDLE device, DWORD area, DWORD firstSector, DWORD sectorCount,
               const std::string& bytes) {
        platform::FlashAreaWriteRequest request;
        // The record is assigned whole before SetFlashBuffer runs, because a later assignment
        // would overwrite anything that call puts into it.
        request.record = {area, firstSector, sectorCount, 0};
        platform::SetFlashBuffer(request, bytes.data());
        return backend_->Devices().DeviceIoControl(device, platform::IOCTL_FLASH_AREA_WRITE,
                                                   &request, sizeof request, nullptr, 0, nullptr);
    }

    platform::DeviceIo& Devices() { return backend_->Devices(); }

    /// The bytes of area N's file; nothing when there is no such file.
    std::optional<std::string> Area(DWORD area) const {
        const auto file =
            backend_->Root() / ".device" / "flash" / ("area" + std::to_string(area) + ".bin");
        // A missing file gives nullopt and an empty file gives an empty string, so a case can tell
        // the two apart.
        if (!std::filesystem::exists(file)) return std::nullopt;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }

  private:
    std::unique_ptr<FlashBackend> backend_;
};

// GoogleTest uses this as the last part of a test's name, so a case name has to be unique in its
// table and made of letters, digits or underscores.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// The geometry.

struct GeometryCase {
    const char* name;
    Settings settings;
    // ERROR_SUCCESS asks for the three numbers below to be compared; with another code the control
    // has to fail and they are not looked at.
    DWORD error = platform::ERROR_SUCCESS;
    DWORD bytesPerSector = 0;
    DWORD sectorsPerChunk = 0;
    DWORD totalSectors = 0;
};

// A key left out keeps its default, as ZeroChunk shows for the other two. Numbers may be
// hexadecimal: 0x1000 is 4096 sectors. Zero sectors per chunk is a valid answer, but -1, a word or
// a line without "=" fails the control. The value of flash.fail_geometry becomes the error code
// itself, so 31 comes back as ERROR_GEN_FAILURE.
const GeometryCase GEOMETRY_CASES[] = {
    {.name = "NoSettingsFile",
     .settings = std::nullopt,
     .bytesPerSector = 512,
     .sectorsPerChunk = 256,
     .totalSectors = 1048576},
    {.name = "EmptySettings",
     .settings = "",
     .bytesPerSector = 512,
     .sectorsPerChunk = 256,
     .totalSectors = 1048576},
    {.name = "Custom",
     .settings = "flash.sector_size = 2048\nflash.sectors_per_chunk = 64\n"
                 "flash.total_sectors = 0x1000\n",
     .bytesPerSector = 2048,
     .sectorsPerChunk = 64,
     .totalSectors = 4096},
    {.name = "ZeroChunk",
     .settings = "flash.sectors_per_chunk = 0\n",
     .bytesPerSector = 512,
     .sectorsPerChunk = 0,
     .totalSectors = 1048576},
    {.name = "Switched",
     .settings = "flash.fail_geometry = 31\n",
     .error = platform::ERROR_GEN_FAILURE},
    {.name = "ChosenCode", .settings = "flash.fail_geometry = 0x15\n", .error = 0x15},
    {.name = "NotANumber",
     .settings = "flash.sector_size = big\n",
     .error = platform::ERROR_GEN_FAILURE},
    {.name = "Negative",
     .settings = "flash.sectors_per_chunk = -1\n",
     .error = platform::ERROR_GEN_FAILURE},
    {.name = "NotKeyValue",
     .settings = "flash.sector_size\n",
     .error = platform::ERROR_GEN_FAILURE},
};

class FlashGeometryTable : public ::testing::TestWithParam<GeometryCase> {};

// Bad settings do not stop the device from opening: every row expects a valid handle, and the
// error appears only when the geometry is asked for.
TEST_P(FlashGeometryTable, AnswersFromTheSettings) {
    const GeometryCase& given = GetParam();
    FlashTable flash;
    const HANDLE device = flash.Open(given.settings);
    ASSERT_NE(device, platform::INVALID_HANDLE_VALUE) << platform::GetLastError();
    platform::DISK_INFO info;
    // Starts away from 0, so the failure check below proves that the control set the count to 0
    // rather than left it alone.
    DWORD returned = 99;
    const BOOL ok = flash.GetInfo(device, info, &returned);
    if (given.error == platform::ERROR_SUCCESS) {
        // Stops the case here, since info holds an answer to compare only after a control that
        // succeeded.
        ASSERT_TRUE(ok) << platform::GetLastError();
        EXPECT_EQ(returned, sizeof info);
        EXPECT_EQ(info.di_bytes_per_sect, given.bytesPerSector);
        EXPECT_EQ(info.di_sectors, given.sectorsPerChunk);
        EXPECT_EQ(info.di_total_sectors, given.totalSectors);
    } else {
        EXPECT_FALSE(ok);
        // Read before Close, which may replace the calling thread's last error.
        EXPECT_EQ(platform::GetLastError(), given.error);
        EXPECT_EQ(returned, 0u);
    }
    EXPECT_TRUE(flash.Close(device));
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashGeometryTable, ::testing::ValuesIn(GEOMETRY_CASES),
                         CaseName<GeometryCase>);

// Area writes, over one or more opens of the device.

struct AreaWrite {
    DWORD area;
    DWORD firstSector;
    DWORD sectorCount;
    // Holds sectorCount whole sectors under the session's settings.
    std::string bytes;
    DWORD error = platform::ERROR_SUCCESS;
};

/// One open of the device with the settings it then has, its writes in order, and a close.
struct Session {
    Settings settings;
    std::vector<AreaWrite> writes;
};

struct AreaWriteCase {
    const char* name;
    // Run in order on the same device root, so a later session starts from the area files the
    // earlier ones left.
    std::vector<Session> sessions;
    /// The area files afterwards; nothing for an area means its file does not exist.
    std::map<DWORD, std::optional<std::string>> areas;
};

// A whole image of one sector and the closing call, whose first byte carries the mark (0x02)
// beside a bit of the caller's own (0x40).
const AreaWrite IMAGE{2, 0, 1, "iiii"};
// The literal is split because a hex escape takes every hex digit that follows it, and "c" is one:
// "\x42ccc" would be a single escape.
const AreaWrite CLOSING{0, 0, 1, "\x42"s + "ccc"};
const Session UPDATE{SECTORS_OF_4, {IMAGE, CLOSING}};

// With 4-byte sectors, a write at sector 3 lands at byte 12, and the unwritten bytes 4 to 11 read
// as zeros. The last sector is inclusive: 1 + 1 fits a total of 2, while 7 + 2 exceeds 8. The
// first area 2 write of an open clears bit 0x02 in area 0's first byte, turning 0x42 into 0x40 and
// keeping "ccc"; later ones leave it alone. With flash.fail_write = 2 the second write of an open
// fails and the third works again.
const AreaWriteCase AREA_WRITE_CASES[] = {
    {.name = "SectorsLandAtTheirOffset",
     .sessions = {{SECTORS_OF_4, {{2, 3, 2, "aaaaaaaa"}, {2, 0, 1, "bbbb"}, {0, 0, 1, "bbbb"}}}},
     .areas = {{2, "bbbb"s + std::string(8, '\0') + "aaaaaaaa"}, {0, "bbbb"}}},
    {.name = "DefaultsWithoutASettingsFile",
     .sessions = {{std::nullopt, {{2, 1, 1, std::string(512, 'd')}}}},
     .areas = {{2, std::string(512, '\0') + std::string(512, 'd')}, {0, std::nullopt}}},
    {.name = "OnlyTheNthWriteFails",
     .sessions = {{"flash.sector_size = 1\nflash.fail_write = 2\n",
                   {{2, 0, 1, "1"}, {2, 1, 1, "2", platform::ERROR_WRITE_FAULT}, {2, 2, 1, "3"}}}},
     .areas = {{2, "1\0"s + "3"}}},
    {.name = "TheFaultCountStartsAgainAtEachOpen",
     .sessions = {{"flash.sector_size = 1\nflash.fail_write = 2\n", {{2, 0, 1, "1"}}},
                  {"flash.sector_size = 1\nflash.fail_write = 2\n",
                   {{2, 1, 1, "2"}, {2, 2, 1, "3", platform::ERROR_WRITE_FAULT}}}},
     .areas = {{2, "12"}}},
    {.name = "AWriteUpToTheLastSector",
     .sessions = {{"flash.sector_size = 4\nflash.total_sectors = 2\n", {{2, 1, 1, "zzzz"}}}},
     .areas = {{2, std::string(4, '\0') + "zzzz"}}},
    {.name = "AWritePastTheLastSectorWritesNothing",
     .sessions = {{"flash.sector_size = 4\nflash.total_sectors = 8\n",
                   {{2, 7, 2, std::string(8, 'x'), platform::ERROR_INVALID_PARAMETER}}}},
     .areas = {{2, std::nullopt}}},
    {.name = "TheClosingCallMarks", .sessions = {UPDATE}, .areas = {{0, "\x42"s + "ccc"}}},
    {.name = "AnImageWriteOnAFreshDeviceMakesNoMarkArea",
     .sessions = {{SECTORS_OF_4, {IMAGE}}},
     .areas = {{2, "iiii"}, {0, std::nullopt}}},
    {.name = "TheFirstImageWriteClearsOnlyTheMark",
     .sessions = {UPDATE, {SECTORS_OF_4, {{2, 0, 1, "jjjj"}}}},
     .areas = {{2, "jjjj"}, {0, "\x40"s + "ccc"}}},
    {.name = "ATornImageStaysUnmarked",
     .sessions = {UPDATE,
                  {"flash.sector_size = 4\nflash.fail_write = 2\n",
                   {IMAGE, {2, 1, 1, "iiii", platform::ERROR_WRITE_FAULT}}}},
     .areas = {{0, "\x40"s + "ccc"}}},
    {.name = "TheNextClosingCallMarksAgain",
     .sessions =
         {UPDATE,
          {"flash.sector_size = 4\nflash.fail_write = 2\n",
           {IMAGE, {2, 1, 1, "iiii", platform::ERROR_WRITE_FAULT}, {2, 1, 1, "iiii"}, CLOSING}}},
     .areas = {{2, "iiiiiiii"}, {0, "\x42"s + "ccc"}}},
    {.name = "OnlyTheFirstImageWriteOfAnOpenClearsTheMark",
     .sessions = {{SECTORS_OF_4, {IMAGE, CLOSING, {2, 1, 1, "kkkk"}}}},
     .areas = {{2, "iiiikkkk"}, {0, "\x42"s + "ccc"}}},
    {.name = "WritesToOtherAreasKeepTheMark",
     .sessions = {UPDATE, {SECTORS_OF_4, {{1, 0, 1, "oooo"}}}},
     .areas = {{1, "oooo"}, {0, "\x42"s + "ccc"}}},
};

class FlashAreaWriteTable : public ::testing::TestWithParam<AreaWriteCase> {};

// Plays the sessions one after another and looks at the area files only once the last handle is
// closed.
TEST_P(FlashAreaWriteTable, LeavesTheAreaFiles) {
    FlashTable flash;
    int number = 0;
    for (const Session& session : GetParam().sessions) {
        ++number;
        const HANDLE device = flash.Open(session.settings);
        ASSERT_NE(device, platform::INVALID_HANDLE_VALUE) << platform::GetLastError();
        for (const AreaWrite& write : session.writes) {
            const BOOL ok =
                flash.Write(device, write.area, write.firstSector, write.sectorCount, write.bytes);
            // The last error is read only after a failure, because a call that succeeds need not
            // reset it and an older code could be taken for this write's.
            const DWORD error = ok ? platform::ERROR_SUCCESS : platform::GetLastError();
            EXPECT_EQ(error, write.error)
                << "open " << number << ", area " << write.area << ", sector " << write.firstSector;
        }
        EXPECT_TRUE(flash.Close(device));
    }
    // Only the areas a case lists are checked; ATornImageStaysUnmarked, for one, says nothing of
    // area 2.
    for (const auto& [area, contents] : GetParam().areas) {
        EXPECT_EQ(flash.Area(area), contents) << "area " << area;
    }
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashAreaWriteTable, ::testing::ValuesIn(AREA_WRITE_CASES),
                         CaseName<AreaWriteCase>);

// Requests the driver refuses, each without writing anything.

/// Makes one control on the open device (or on another handle) and returns its result.
using Request = std::function<BOOL(FlashTable&, HANDLE device, const std::string& buffer)>;

struct RefusedCase {
    const char* name;
    Request request;
    DWORD error;
    // Valid settings by default, so that the request alone is the reason for the refusal.
    Settings settings = SECTORS_OF_4;
};

// Takes the input size apart from the request, so a row can announce fewer bytes than the
// structure has.
BOOL SendWrite(FlashTable& flash, HANDLE device, const platform::FlashAreaWriteRequest& request,
               DWORD size) {
    return flash.Devices().DeviceIoControl(device, platform::IOCTL_FLASH_AREA_WRITE, &request, size,
                                           nullptr, 0, nullptr);
}

// The write rows name one sector of area 2, the area whose file the test looks for afterwards.
const RefusedCase REFUSED_CASES[] = {
    {.name = "RecordNamesAnotherBuffer",
     .request =
         [](FlashTable& flash, HANDLE device, const std::string& buffer) {
             platform::FlashAreaWriteRequest request;
             request.record = {2, 0, 1, 0};
             platform::SetFlashBuffer(request, buffer.data());
             // Flips one bit after SetFlashBuffer has filled the request, so the record's address
             // no longer agrees with the buffer that was set.
             request.record.data ^= 0x10;
             return SendWrite(flash, device, request, sizeof request);
         },
     .error = platform::ERROR_INVALID_PARAMETER},
    {.name = "BareSixteenByteRecord",
     .request =
         [](FlashTable& flash, HANDLE device, const std::string& buffer) {
             platform::FlashAreaWriteRequest request;
             request.record = {2, 0, 1, 0};
             platform::SetFlashBuffer(request, buffer.data());
             // Announces the record alone, leaving out whatever the request holds beyond it.
             return SendWrite(flash, device, request, sizeof request.record);
         },
     .error = platform::ERROR_INVALID_PARAMETER},
    {.name = "NoBuffer",
     .request =
         [](FlashTable& flash, HANDLE device, const std::string&) {
             platform::FlashAreaWriteRequest request;
             request.record = {2, 0, 1, 0};
             // SetFlashBuffer is left out on purpose and the record's last field stays 0, so the
             // request points at no data.
             return SendWrite(flash, device, request, sizeof request);
         },
     .error = platform::ERROR_INVALID_PARAMETER},
    {.name = "NoInput",
     .request =
         [](FlashTable& flash, HANDLE device, const std::string&) {
             return flash.Devices().DeviceIoControl(device, platform::IOCTL_FLASH_AREA_WRITE,
                                                    nullptr, 0, nullptr, 0, nullptr);
         },
     .error = platform::ERROR_INVALID_PARAMETER},
    {.name = "UnreadableSettings",
     .request = [](FlashTable& flash, HANDLE device,
                   const std::string& buffer) { return flash.Write(device, 2, 0, 1, buffer); },
     .error = platform::ERROR_GEN_FAILURE,
     .settings = "flash.sector_size = 4\nflash.total_sectors = many\n"},
    {.name = "GeometryIntoTooSmallABuffer",
     .request =
         [](FlashTable& flash, HANDLE device, const std::string&) {
             platform::DISK_INFO info;
             // One byte less than the structure has to be refused, not answered with a shortened
             // geometry.
             return flash.Devices().DeviceIoControl(device, platform::IOCTL_DISK_GETINFO, nullptr,
                                                    0, &info, sizeof info - 1, nullptr);
         },
     .error = platform::ERROR_INSUFFICIENT_BUFFER},
    {.name = "UnknownControl",
     .request =
         [](FlashTable& flash, HANDLE device, const std::string&) {
             return flash.Devices().DeviceIoControl(device, 0x00222818, nullptr, 0, nullptr, 0,
                                                    nullptr);
         },
     .error = platform::ERROR_INVALID_FUNCTION},
    {.name = "AHandleThatIsNoDevice",
     .request =
         [](FlashTable& flash, HANDLE, const std::string& buffer) {
             return flash.Write(HANDLE{0x12345}, 2, 0, 1, buffer);
         },
     .error = platform::ERROR_INVALID_HANDLE},
    {.name = "AClosedDevice",
     .request =
         [](FlashTable& flash, HANDLE, const std::string& buffer) {
             // Opens a second handle and closes only that one. The test's own handle stays open,
             // so the refusal must come from the closed handle and not from the device being shut.
             const HANDLE closed = flash.Open(SECTORS_OF_4);
             flash.Close(closed);
             return flash.Write(closed, 2, 0, 1, buffer);
         },
     .error = platform::ERROR_INVALID_HANDLE},
};

class FlashRefusedTable : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(FlashRefusedTable, FailsWithItsCodeAndWritesNothing) {
    FlashTable flash;
    const HANDLE device = flash.Open(GetParam().settings);
    ASSERT_NE(device, platform::INVALID_HANDLE_VALUE) << platform::GetLastError();
    // Sixteen bytes are more than the one 4-byte sector the write rows ask for, so a short buffer
    // cannot be what gets them refused.
    const std::string buffer(16, 'x');
    EXPECT_FALSE(GetParam().request(flash, device, buffer));
    // Has to follow the request directly, before Close and the file check can change the last
    // error.
    EXPECT_EQ(platform::GetLastError(), GetParam().error);
    flash.Close(device);
    // Even an empty area file would fail this, since nullopt matches only a missing one.
    EXPECT_EQ(flash.Area(2), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashRefusedTable, ::testing::ValuesIn(REFUSED_CASES),
                         CaseName<RefusedCase>);

}  // namespace
}  // namespace upman::test
