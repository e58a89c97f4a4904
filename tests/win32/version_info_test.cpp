// The version library of Windows behind the platform's VersionInfo: blocks the system reads, and
// its failures as the platform's last error.
#include "win32/version_info.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/text.h"
#include "platform/types.h"
#include "platform/version.h"

namespace upman::win32 {
namespace {

// A program of the system itself carries a version resource, on Windows and under Wine alike.
constexpr std::u16string_view SYSTEM_LIBRARY = u"C:\\windows\\system32\\kernel32.dll";

TEST(Win32VersionInfo, ReadsTheBlockOfASystemLibrary) {
    Win32VersionInfo versions;
    platform::DWORD handle = 7;
    const platform::DWORD size = versions.GetFileVersionInfoSizeW(SYSTEM_LIBRARY, &handle);
    ASSERT_GT(size, 6u);
    std::vector<std::byte> block(size);
    ASSERT_TRUE(versions.GetFileVersionInfoW(SYSTEM_LIBRARY, handle, size, block.data()));
    // The root states its own length, within what the system handed out.
    const std::size_t length =
        std::to_integer<std::size_t>(block[0]) | (std::to_integer<std::size_t>(block[1]) << 8);
    EXPECT_LE(length, size);
    const void* value = nullptr;
    platform::UINT valueLength = 0;
    ASSERT_TRUE(
        platform::QueryVersionValue(std::span(block).first(length), u"\\", &value, &valueLength));
    EXPECT_EQ(valueLength, sizeof(platform::VS_FIXEDFILEINFO));
}

TEST(Win32VersionInfo, FailuresAreThePlatformsLastError) {
    const struct {
        std::u16string path;
        platform::DWORD error;
    } cases[] = {
        {u"C:\\no such folder\\no such file.exe", platform::ERROR_PATH_NOT_FOUND},
        {u"C:\\windows\\no such file.exe", platform::ERROR_FILE_NOT_FOUND},
    };
    Win32VersionInfo versions;
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.path));
        platform::SetLastError(platform::ERROR_SUCCESS);
        EXPECT_EQ(versions.GetFileVersionInfoSizeW(c.path, nullptr), 0u);
        EXPECT_EQ(platform::GetLastError(), c.error);
        std::vector<std::byte> block(64);
        platform::SetLastError(platform::ERROR_SUCCESS);
        EXPECT_FALSE(versions.GetFileVersionInfoW(c.path, 0, 64, block.data()));
        EXPECT_EQ(platform::GetLastError(), c.error);
    }
}

}  // namespace
}  // namespace upman::win32
