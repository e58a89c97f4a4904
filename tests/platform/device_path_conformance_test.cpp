// The device path table against the file system of this build: the simulated device on Linux,
// the Win32 file system under Wine. An accepted path lands where the device puts it; a refused
// one fails every call with the device's error and leaves nothing behind.
#include <gtest/gtest.h>

#include <string>

#include "platform/device_path_cases.h"
#include "platform/file_system_conformance.h"
#include "platform/files.h"
#include "platform/text.h"

namespace upman::test {
namespace {

using platform::DWORD;

class DevicePathTable : public ::testing::TestWithParam<DevicePathCase> {};

/// The names in "\work", one a line.
std::string WorkEntries(platform::FileSystem& files) {
    platform::WIN32_FIND_DATAW found{};
    const platform::HANDLE search = files.FindFirstFileW(u"\\work\\*", &found);
    if (search == platform::INVALID_HANDLE_VALUE) return {};
    std::string names;
    do {
        names += platform::ToUtf8(platform::TerminatedView(found.cFileName)) + "\n";
    } while (files.FindNextFileW(search, &found));
    files.FindClose(search);
    return names;
}

TEST_P(DevicePathTable, LandsWhereTheDevicePutsItOrIsRefused) {
    const DevicePathCase& row = GetParam();
    const auto backend = MakeConformanceBackend();
    platform::FileSystem& files = backend->Files();
    const bool windows = CurrentBackend() != FileSystemBackend::HOST;
    const DWORD expected = windows && row.windowsRefuses ? platform::ERROR_INVALID_NAME : row.error;
    const platform::HANDLE source =
        files.CreateFileW(u"\\work\\src.txt", platform::GENERIC_WRITE, 0, platform::CREATE_NEW, 0);
    ASSERT_NE(source, platform::INVALID_HANDLE_VALUE);
    files.CloseHandle(source);

    platform::SetLastError(0xDEAD);
    const platform::HANDLE file =
        files.CreateFileW(row.path, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, 0);
    if (expected == platform::ERROR_SUCCESS) {
        ASSERT_NE(file, platform::INVALID_HANDLE_VALUE) << platform::GetLastError();
        files.CloseHandle(file);
        EXPECT_NE(files.GetFileAttributesW(row.lands), platform::INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(files.DeleteFileW(row.path));
        EXPECT_EQ(files.GetFileAttributesW(row.lands), platform::INVALID_FILE_ATTRIBUTES);
        return;
    }
    EXPECT_EQ(file, platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), expected);
    platform::SetLastError(0xDEAD);
    EXPECT_EQ(files.GetFileAttributesW(row.path), platform::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(platform::GetLastError(), expected);
    platform::SetLastError(0xDEAD);
    EXPECT_FALSE(files.CreateDirectoryW(row.path));
    EXPECT_EQ(platform::GetLastError(), expected);
    EXPECT_FALSE(files.CopyFileW(u"\\work\\src.txt", row.path, platform::FALSE));
    EXPECT_FALSE(files.MoveFileW(u"\\work\\src.txt", row.path));
    EXPECT_EQ(WorkEntries(files), "src.txt\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, DevicePathTable, ::testing::ValuesIn(DevicePathCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman::test
