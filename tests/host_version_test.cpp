// The device's version library over its file system: sizes, copies into short buffers, errors,
// and no file left open.
#include "host/host_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/test_platform.h"

namespace upman {
namespace {

using platform::DWORD;

constexpr std::u16string_view CONSOLE = u"\\Nand Flash\\console.exe";

class HostVersionTest : public ::testing::Test {
  protected:
    /// Puts a test file made by the resource compiler on the device as CONSOLE.
    void Install(const std::string& name) {
        std::ifstream in(std::string(UPMAN_BINARY_DIR) + "/tests/data/" + name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        device.WriteHostFile("Nand Flash/console.exe",
                             std::string(std::istreambuf_iterator<char>(in), {}));
    }

    // Runs after each test, so a handle left open on an error path fails the test as surely as one
    // left open on success.
    void TearDown() override { EXPECT_EQ(device.files.OpenFiles(), 0) << "a file was left open"; }

    test::TestPlatform device;
    platform::VersionInfo& versions = device.Get().versions;
};

TEST_F(HostVersionTest, SizeIsTheBlocksOrZeroWithTheReason) {
    struct Case {
        const char* installed;  // nullptr: nothing installed
        std::u16string_view path;
        bool found;
        DWORD error;
    };
    // The third row needs a lookup that ignores case. In the last row the first ".." leads back to
    // the root and the second above it, which must be refused as denied access although
    // console.exe is installed.
    const Case cases[] = {
        {"version_comma.exe", CONSOLE, true, platform::ERROR_SUCCESS},
        {"version_german.exe", CONSOLE, true, platform::ERROR_SUCCESS},
        {"version_comma.exe", u"\\NAND FLASH\\Console.EXE", true, platform::ERROR_SUCCESS},
        {"version_none.exe", CONSOLE, false, platform::ERROR_RESOURCE_DATA_NOT_FOUND},
        {nullptr, CONSOLE, false, platform::ERROR_FILE_NOT_FOUND},
        {"version_comma.exe", u"\\Nand Flash\\..\\..\\console.exe", false,
         platform::ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.path));
        // Takes away the file of the row before, so that the nullptr row finds nothing installed;
        // removing a file that is not there is no error.
        std::filesystem::remove(device.HostPath("Nand Flash/console.exe"));
        if (c.installed != nullptr) Install(c.installed);
        // A value other than zero, so the check below proves that the call stored 0, on failure
        // too.
        DWORD handle = 77;
        // Clears the error so that one left by an earlier row cannot pass for this row's.
        platform::SetLastError(platform::ERROR_SUCCESS);
        const DWORD size = versions.GetFileVersionInfoSizeW(c.path, &handle);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(size != 0, c.found);
        if (!c.found) {
            EXPECT_EQ(platform::GetLastError(), c.error);
        } else {
            // The block's first word is its length, low byte first: bytes 0x2C and 0x01 would give
            // 0x012C, or 300.
            std::vector<std::byte> block(size);
            ASSERT_TRUE(versions.GetFileVersionInfoW(c.path, handle, size, block.data()));
            // The size is exactly the block, as its root states.
            EXPECT_EQ(std::to_integer<DWORD>(block[0]) | std::to_integer<DWORD>(block[1]) << 8,
                      size);
        }
    }
}

TEST_F(HostVersionTest, AShortBufferGetsWhatFitsAndARootThatSaysSo) {
    Install("version_comma.exe");
    const DWORD size = versions.GetFileVersionInfoSizeW(CONSOLE, nullptr);
    ASSERT_GT(size, 100u);
    // An exact-size buffer, so that a walk past its end is caught by the address sanitizer.
    std::vector<std::byte> buffer(100, std::byte{0xEE});
    ASSERT_TRUE(versions.GetFileVersionInfoW(CONSOLE, 0, 100, buffer.data()));
    EXPECT_EQ(std::to_integer<int>(buffer[0]) | std::to_integer<int>(buffer[1]) << 8, 100);

    // The root's 6-byte header and 32-byte key, padded to 40, plus the 52 bytes of
    // VS_FIXEDFILEINFO make 92, so the fixed part fits in 100 bytes while the strings are cut off.
    const void* value = nullptr;
    platform::UINT length = 0;
    EXPECT_FALSE(platform::VerQueryValueW(buffer.data(), u"\\StringFileInfo\\040904b0\\FileVersion",
                                          &value, &length));
    ASSERT_TRUE(platform::VerQueryValueW(buffer.data(), u"\\", &value, &length));
    EXPECT_EQ(length, sizeof(platform::VS_FIXEDFILEINFO));
}

TEST_F(HostVersionTest, ABiggerBufferKeepsWhatFollowsTheBlock) {
    Install("version_wide.exe");
    const DWORD size = versions.GetFileVersionInfoSizeW(CONSOLE, nullptr);
    // Eight marker bytes past the block show that the copy stops at the block's end, not at the
    // length the caller gave.
    std::vector<std::byte> buffer(size + 8, std::byte{0xEE});
    ASSERT_TRUE(versions.GetFileVersionInfoW(CONSOLE, 0, size + 8, buffer.data()));
    EXPECT_EQ(std::vector<std::byte>(buffer.begin() + size, buffer.end()),
              std::vector<std::byte>(8, std::byte{0xEE}));
}

TEST_F(HostVersionTest, BuffersThatCannotHoldARootAreRefused) {
    Install("version_comma.exe");
    // One byte less than the root's three leading 16-bit fields need.
    std::byte small[5] = {};
    EXPECT_FALSE(versions.GetFileVersionInfoW(CONSOLE, 0, sizeof small, small));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INSUFFICIENT_BUFFER);
    // The length would do here, so the null pointer alone must cause the refusal, with an error of
    // its own.
    EXPECT_FALSE(versions.GetFileVersionInfoW(CONSOLE, 0, 100, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace upman
