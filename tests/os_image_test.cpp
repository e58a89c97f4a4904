// The OS image update on a simulated device: what lands in the flash area files, what the screen
// and the debug output show, and that every handle is closed, also before the halt.
#include "actions/os_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "config/update_config.h"
#include "formats/image_crc.h"
#include "host/host_flash.h"
#include "platform/interrupt.h"
#include "service/update_service.h"
#include "support/test_platform.h"
#include "support/update_drive.h"
#include "tools/image_command.h"

namespace upman {
namespace {

using platform::DWORD;
using test::StampedImage;

// The default geometry, 131072 bytes. Tests that set flash.sector_size or flash.sectors_per_chunk
// do not get as far as writing a chunk.
constexpr std::size_t CHUNK = 256 * 512;

/// Area 2 after writing image: whole chunks, zeros past the image's end.
std::string ExpectedArea2(const std::string& image) {
    // Rounds up: 300000 bytes give (300000 + 131071) / 131072 = 3 chunks, so the area is 393216
    // bytes long. An exact multiple gains no extra chunk, and an empty image has none.
    const std::size_t chunks = (image.size() + CHUNK - 1) / CHUNK;
    std::string area = image;
    area.resize(chunks * CHUNK, '\0');
    return area;
}

/// Area 0 after the closing call: the first sector of the last chunk's buffer, bit 1 set.
std::string ExpectedArea0(const std::string& image) {
    std::string sector(512, '\0');
    // An empty image has no last chunk to copy from, and the subtraction below would wrap, so its
    // sector stays zero apart from the mark. For 300000 bytes the last chunk starts at 262144.
    if (!image.empty()) {
        const std::string area = ExpectedArea2(image);
        sector = area.substr(area.size() - CHUNK, 512);
    }
    sector[0] = static_cast<char>(sector[0] | 0x02);
    return sector;
}

// Sets up a complete configuration for one image, nk.bin, on a simulated device. Tests change the
// image, the settings file or the injected faults, run UpdateOsImage, and then compare the area
// files, the window and the debug lines.
class OsImageTest : public ::testing::Test {
  protected:
    OsImageTest() : service(device.Get()), config(device.com) {
        config.title.Assign(u"Software update");
        config.titlesize = 20;
        config.os.updatetext.Assign(u"Updating the OS image");
        config.os.errortext.Assign(u"OS image update failed");
        config.os.textsize = 16;
        config.os.updatefilename.Assign(u"nk.bin");
    }

    void Settings(const std::string& lines) { device.WriteHostFile(".device/settings.ini", lines); }

    void WriteImage(const std::string& image) { device.WriteHostFile("hdd/nk.bin", image); }

    // An area that was never written reads as an empty string, the same as an empty file;
    // AreaExists tells the two apart.
    [[nodiscard]] std::string Area(DWORD area) const {
        std::ifstream in(host::FlashDevice::AreaFile(device.Root() / ".device", area),
                         std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }
    [[nodiscard]] bool AreaExists(DWORD area) const {
        return std::filesystem::exists(
            host::FlashDevice::AreaFile(device.Root() / ".device", area));
    }

    /// Runs the step to its halt: the third 100 ms wait of the halt loop stops the thread.
    void RunToHalt() {
        // Must be armed before the call: a failed step waits in a loop and does not return, so the
        // exception is what brings control back to the test.
        device.clock.InterruptAfter(3);
        EXPECT_THROW(UpdateOsImage(service, config), platform::ThreadInterrupted);
        // The interrupted wait is recorded too, hence three entries.
        EXPECT_EQ(device.clock.Sleeps(), (std::vector<DWORD>{100, 100, 100}));
        EXPECT_EQ(service.progressWindow.MessageText(), u"OS image update failed");
        EXPECT_TRUE(service.progressWindow.MessageIsError());
    }

    // Declared first because service and config are constructed from it, and members are
    // constructed in the order of declaration.
    test::TestPlatform device;
    UpdateService service;
    UpdateConfig config;
};

// An image size with its test name, shared by the sizes that must be written and those too short
// to pass the check.
struct ChunkCase {
    const char* name;
    std::size_t imageSize;
};

// The parameter is mixed in here and not in OsImageTest, so that the plain TEST_F tests can go on
// using that fixture.
class OsImageChunkTest : public OsImageTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(OsImageChunkTest, WritesTheImageInWholeChunksThenMakesTheClosingCall) {
    const std::string image = StampedImage(GetParam().imageSize);
    WriteImage(image);
    ASSERT_TRUE(UpdateOsImage(service, config)) << device.debug.Text();

    if (image.empty()) {
        EXPECT_FALSE(AreaExists(2));
    } else {
        EXPECT_EQ(Area(2), ExpectedArea2(image));
    }
    EXPECT_EQ(Area(0), ExpectedArea0(image));
    // The whole list is compared, so a successful run must print this one line and nothing else.
    EXPECT_EQ(device.debug.Lines(),
              std::vector<std::u16string>{u"NK Rom CRC Check Successful ..."});
    EXPECT_EQ(service.progressWindow.TitleText(), u"Software update");
    EXPECT_EQ(service.progressWindow.MessageText(), u"Updating the OS image");
    EXPECT_FALSE(service.progressWindow.MessageIsError());
    EXPECT_EQ(device.files.OpenFiles(), 0);
    // No wait at all means the halt loop was not entered.
    EXPECT_TRUE(device.clock.Sleeps().empty());
}

// 256 sectors of 512 bytes: 131072-byte chunks.
INSTANTIATE_TEST_SUITE_P(Sizes, OsImageChunkTest,
                         ::testing::Values(ChunkCase{"ShortestWithItsCrc", formats::IMAGE_MIN_SIZE},
                                           ChunkCase{"ShorterThanTheCrcBlock", 1000},
                                           ChunkCase{"OneChunkExactly", CHUNK},
                                           ChunkCase{"TwoChunksExactly", 2 * CHUNK},
                                           ChunkCase{"OneByteMore", 2 * CHUNK + 1},
                                           ChunkCase{"ThreeChunksLastPartial", 300000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A single damaged byte and whether the check should still pass, which maps out the bytes the CRC
// covers.
struct CrcCase {
    const char* name;
    std::size_t changedByte;
    bool passes;
};

class OsImageCrcTest : public OsImageTest, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(OsImageCrcTest, AChangedByteInsideTheCheckLeavesFlashUntouched) {
    std::string image = StampedImage(300000);
    // Flipping one bit guarantees a different value whatever the byte held, which storing a
    // constant would not.
    image[GetParam().changedByte] = static_cast<char>(image[GetParam().changedByte] ^ 0x40);
    WriteImage(image);
    if (GetParam().passes) {
        ASSERT_TRUE(UpdateOsImage(service, config));
        // The check passes over this byte, but the flash must still receive it as it is on the
        // drive, damage included.
        EXPECT_EQ(Area(2), ExpectedArea2(image));
        return;
    }
    RunToHalt();
    EXPECT_FALSE(AreaExists(2));
    EXPECT_FALSE(AreaExists(0));
    // Stops the test on an empty list, where back() would be undefined.
    ASSERT_FALSE(device.debug.Lines().empty());
    EXPECT_EQ(device.debug.Lines().back(), u"NK Rom CRC Check Failed ... ");
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

// The rows sit on both sides of each boundary. Bytes 0 to 15 and 24 to 131071 are covered, a
// change at 16 spoils the stored CRC, and 20 to 23 are skipped. From 131072 on nothing is checked,
// so even the image's last byte, 299999, can change unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Bytes, OsImageCrcTest,
    ::testing::Values(CrcCase{"First", 0, false}, CrcCase{"LastBeforeCrc", 15, false},
                      CrcCase{"StoredCrc", 16, false}, CrcCase{"Reserved20", 20, true},
                      CrcCase{"Reserved23", 23, true}, CrcCase{"FirstAfterSkip", 24, false},
                      CrcCase{"LastCovered", 131071, false},
                      CrcCase{"FirstUncovered", 131072, true}, CrcCase{"Late", 299999, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault comes from the settings file, for the flash driver, or from a function that arms a file
// error or alters the configuration. chunksWritten is how many whole chunks must be in area 2 when
// the step halts.
struct FailureCase {
    const char* name;
    std::string settings;
    std::function<void(test::TestPlatform&, UpdateConfig&)> fault;
    std::u16string debugLine;  // the last debug line
    std::size_t chunksWritten;
};

class OsImageFailureTest : public OsImageTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OsImageFailureTest, HaltsWithTheChunksBeforeTheFaultAndNoClosingCall) {
    const FailureCase& c = GetParam();
    const std::string image = StampedImage(300000);
    WriteImage(image);
    Settings(c.settings);
    // Rows that work through settings alone leave the function empty, and calling an empty
    // std::function throws.
    if (c.fault) c.fault(device, config);

    RunToHalt();
    const auto lines = device.debug.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.debugLine);
    // With chunksWritten 0 this compares with an empty string, which an area that was never
    // created also gives. With 2 it expects the first 262144 bytes.
    EXPECT_EQ(Area(2), ExpectedArea2(image).substr(0, c.chunksWritten * CHUNK));
    // Area 0 carries the mark of a whole image, so no failure may create it, not even one after
    // the last chunk.
    EXPECT_FALSE(AreaExists(0));
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

// Settings give error codes in decimal and the messages print hex: 31 appears as 0x0000001F. In
// ChunkOverflows32Bits, 65536 times 65536 is 2^32, which would wrap to 0 in 32 bits. A failed
// flash write adds no debug line, so those rows still end with the successful check. Writes 1 to 3
// are the chunks of a 300000-byte image and write 4 is the closing call.
INSTANTIATE_TEST_SUITE_P(
    Faults, OsImageFailureTest,
    ::testing::Values(
        FailureCase{"DeviceMissing", "",
                    [](test::TestPlatform& d, UpdateConfig&) {
                        d.files.FailOnPath(test::FileOp::CreateFile, u"DSK1:",
                                           platform::ERROR_FILE_NOT_FOUND);
                    },
                    u"Failed to open flash driver! Error = 0x00000002\r\n", 0},
        FailureCase{"GeometryRefused",
                    "flash.fail_geometry = 31\n",
                    {},
                    u"Failed to get flash info! Error = 0x0000001F\r\n",
                    0},
        FailureCase{"ZeroChunk",
                    "flash.sectors_per_chunk = 0\n",
                    {},
                    u"Invalid flash geometry! Sectors = 0, bytes per sector = 512\r\n",
                    0},
        FailureCase{"ChunkOverflows32Bits",
                    "flash.sector_size = 65536\nflash.sectors_per_chunk = 65536\n",
                    {},
                    u"Invalid flash geometry! Sectors = 65536, bytes per sector = 65536\r\n",
                    0},
        FailureCase{"ImageMissing", "",
                    [](test::TestPlatform&, UpdateConfig& config) {
                        config.os.updatefilename.Assign(u"missing.bin");
                    },
                    u"Failed to open OS update file! Error = 0x00000002\r\n", 0},
        FailureCase{"NameTooLong", "",
                    [](test::TestPlatform&, UpdateConfig& config) {
                        config.os.updatefilename.Assign(std::u16string(255, u'n'));
                    },
                    u"OS update file name too long!\r\n", 0},
        // Without the rewind the chunks would start where the check stopped reading.
        FailureCase{"RewindFails", "",
                    [](test::TestPlatform& d, UpdateConfig&) {
                        d.files.FailNth(test::FileOp::SetFilePointer, 1,
                                        platform::ERROR_INVALID_HANDLE);
                    },
                    u"Set the File pointer to beginner failed! Error = 0X00000006\r\n", 0},
        FailureCase{"FirstChunkUnreadable", "",
                    [](test::TestPlatform& d, UpdateConfig&) {
                        // Read 1 belongs to the CRC check, so read 2 is the first chunk.
                        d.files.FailNth(test::FileOp::ReadFile, 2, platform::ERROR_READ_FAULT);
                    },
                    u"Failed to read OS update file! Error = 0x0000001E\r\n", 0},
        FailureCase{"ThirdChunkUnreadable", "",
                    [](test::TestPlatform& d, UpdateConfig&) {
                        // By the same count read 4 is the third chunk, which leaves two already
                        // written.
                        d.files.FailNth(test::FileOp::ReadFile, 4, platform::ERROR_READ_FAULT);
                    },
                    u"Failed to read OS update file! Error = 0x0000001E\r\n", 2},
        FailureCase{"SecondWriteFails",
                    "flash.fail_write = 2\n",
                    {},
                    u"NK Rom CRC Check Successful ...",
                    1},
        FailureCase{"ClosingCallFails",
                    "flash.fail_write = 4\n",
                    {},
                    u"NK Rom CRC Check Successful ...",
                    3}),
    [](const auto& info) { return std::string(info.param.name); });

// An image too short to hold its CRC would be zero-filled for the check and match a stored CRC
// of zero; it fails the check instead, and nothing reaches the flash.
class OsImageTooShortTest : public OsImageTest, public ::testing::WithParamInterface<ChunkCase> {};

// The images are all zeros, so a stored CRC read from them, or from zero filling after them, would
// be zero as well.
TEST_P(OsImageTooShortTest, FailsTheCheckAndHalts) {
    WriteImage(std::string(GetParam().imageSize, '\0'));
    RunToHalt();
    EXPECT_EQ(device.debug.Lines(), std::vector<std::u16string>{u"NK Rom CRC Check Failed ... "});
    EXPECT_FALSE(AreaExists(2));
    EXPECT_FALSE(AreaExists(0));
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

// The sizes run up to one byte below the minimum, where the stored CRC is only partly there.
// OsImageChunkTest starts at the minimum itself, so together they fix the boundary.
INSTANTIATE_TEST_SUITE_P(Sizes, OsImageTooShortTest,
                         ::testing::Values(ChunkCase{"Empty", 0}, ChunkCase{"OneByte", 1},
                                           ChunkCase{"UpToTheCrc", formats::IMAGE_CRC_OFFSET},
                                           ChunkCase{"OneByteShort", formats::IMAGE_MIN_SIZE - 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device flashed before, whose next update a write fault tears after its first chunk: area 2
// holds the new start and the old tail, and the CRC (of the first 128 KiB, all new) matches, but
// area 0 no longer marks it, so neither the device nor the PC tool takes it for a whole image.
TEST_F(OsImageTest, ATornImageIsNotMarked) {
    // The first update must succeed in full, because the test needs an old mark that the torn
    // second update could wrongly leave in place.
    const std::string old = StampedImage(300000);
    WriteImage(old);
    ASSERT_TRUE(UpdateOsImage(service, config));
    ASSERT_EQ(Area(0), ExpectedArea0(old));

    std::string next = StampedImage(300000);
    // Inverting only from the second chunk on keeps the CRC valid, as it covers just the first
    // 131072 bytes.
    for (std::size_t i = CHUNK; i < next.size(); ++i) next[i] = static_cast<char>(~next[i]);
    WriteImage(next);
    // Written only now, so the first update runs without the fault. In the second one chunk 1 is
    // written and chunk 2 fails.
    Settings("flash.fail_write = 2\n");
    RunToHalt();
    // The first 131072 bytes are new and the other 262144 are left from the old image.
    EXPECT_EQ(Area(2), next.substr(0, CHUNK) + ExpectedArea2(old).substr(CHUNK));
    ASSERT_FALSE(Area(0).empty());
    EXPECT_EQ(Area(0)[0] & 0x02, 0) << "the old mark must not mark a torn image";
    // Taking the mark away must leave the rest of the old sector alone.
    EXPECT_EQ(Area(0).substr(1), ExpectedArea0(old).substr(1));

    std::ostringstream out;
    std::ostringstream err;
    // Kept in a named string because args only holds a view of it.
    const std::string area2 = host::FlashDevice::AreaFile(device.Root() / ".device", 2).string();
    const std::string_view args[] = {"crc", area2};
    EXPECT_EQ(tools::RunImageCommand(args, out, err), 1) << out.str() << err.str();
    EXPECT_NE(out.str().find("unmarked"), std::string::npos) << out.str();
}

// A drive that lists its files can change between the check before the first step and the
// flash: the image is hashed as it streams, and only the image the list names is marked. The
// CRC covers the first 128 KiB only, so a changed tail passes it.
struct ListedImageCase {
    const char* name;
    /// Changes the image on the drive after the list was made; none keeps it.
    std::function<void(std::string&)> change;
    /// Whether the list names the image at all.
    bool listed;
    // Read for the rows that halt; a row that succeeds is compared with the whole image instead.
    std::size_t chunksWritten;
    /// Long enough, the chunks go round the flash's buffers more than once.
    std::size_t imageSize = 300000;
};

class OsImageListedTest : public OsImageTest,
                          public ::testing::WithParamInterface<ListedImageCase> {};

// The list holds the digest of the image as first made, while the drive may hold a changed one.
// The digest is complete only after the last chunk has streamed through, so a changed image is
// already in area 2 when it is refused, and withholding the mark is what rejects it.
TEST_P(OsImageListedTest, MarksOnlyTheListedImage) {
    const ListedImageCase& c = GetParam();
    const std::string listed = StampedImage(c.imageSize);
    std::string image = listed;
    if (c.change) c.change(image);
    WriteImage(image);
    service.driveManifest.emplace();
    if (c.listed) {
        // The list spells the name in capitals while the configuration says nk.bin, so the lookup
        // has to ignore case.
        service.driveManifest->entries.push_back(
            {test::FakeSignatures::Digest(listed), std::u16string(u"NK.BIN")});
    }
    // Only an unchanged image that the list names may succeed; the other rows go on to the halt.
    if (!c.change && c.listed) {
        ASSERT_TRUE(UpdateOsImage(service, config)) << device.debug.Text();
        EXPECT_EQ(Area(2), ExpectedArea2(image));
        EXPECT_EQ(Area(0), ExpectedArea0(image));
        return;
    }
    RunToHalt();
    EXPECT_EQ(device.debug.Lines().back(), u"OS update file does not match its signed list!\r\n");
    // NotListed expects 0 chunks: without an entry there is nothing to compare with, and the step
    // halts before writing.
    EXPECT_EQ(Area(2), ExpectedArea2(image).substr(0, c.chunksWritten * CHUNK));
    EXPECT_FALSE(AreaExists(0)) << "an image the list does not name must not be marked";
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

// Each change lies past the first chunk, so the CRC passes and only the digest can catch it.
// CutShort leaves 262144 bytes, 2 chunks. Grown has 300004 bytes and still fits in 3. The long
// images have 2621445 bytes, 21 chunks with 5 bytes in the last, and LongChangedLate alters a byte
// in the 20th.
INSTANTIATE_TEST_SUITE_P(
    Drives, OsImageListedTest,
    ::testing::Values(
        ListedImageCase{"Unchanged", {}, true, 3},
        ListedImageCase{
            "TailZeroed",
            [](std::string& image) { std::fill(image.begin() + CHUNK, image.end(), 0); }, true, 3},
        ListedImageCase{"LastByteChanged", [](std::string& image) { image.back() ^= 1; }, true, 3},
        ListedImageCase{"CutShort", [](std::string& image) { image.resize(2 * CHUNK); }, true, 2},
        ListedImageCase{"Grown", [](std::string& image) { image += "more"; }, true, 3},
        ListedImageCase{"NotListed", {}, false, 0},
        ListedImageCase{"LongUnchanged", {}, true, 21, 20 * CHUNK + 5},
        ListedImageCase{"LongChangedLate", [](std::string& image) { image[19 * CHUNK + 7] ^= 1; },
                        true, 21, 20 * CHUNK + 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OsImageTest, AFailedCrcReadFailsTheCheckEvenThoughZerosWouldMatch) {
    // An all-zero block carries a matching CRC of zero: only a failed read must stop it.
    WriteImage(std::string(1000, '\0'));
    // Read 1 is the check's own read. The 1000 bytes are enough to hold a CRC, so the image is not
    // refused for its length.
    device.files.FailNth(test::FileOp::ReadFile, 1, platform::ERROR_READ_FAULT);
    RunToHalt();
    EXPECT_EQ(device.debug.Lines().back(), u"NK Rom CRC Check Failed ... ");
    EXPECT_FALSE(AreaExists(0));
}

// Calls OpenFlashDevice directly, since UpdateOsImage would halt and its context could not be
// examined. The driver's error code is the return value, and the context must hold neither an open
// handle nor a geometry that later code could take for real.
TEST_F(OsImageTest, ARefusedGeometryLeavesTheDeviceClosedAndTheGeometryZero) {
    Settings("flash.fail_geometry = 21\n");
    FlashContext context;
    EXPECT_EQ(OpenFlashDevice(device.Get(), context), 21u);
    EXPECT_FALSE(context.flashDevice.Valid());
    EXPECT_EQ(context.diskInfo.di_sectors, 0u);
    EXPECT_EQ(context.diskInfo.di_bytes_per_sect, 0u);
    EXPECT_EQ(device.files.OpenFiles(), 0);
}

}  // namespace
}  // namespace upman
