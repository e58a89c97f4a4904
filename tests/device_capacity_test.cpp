// The device folder's capacity: what the service writes through the device's file system fails
// with the device's disk-full error once the folder would hold more, and leaves nothing behind.
#include "host/device_capacity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/device_root.h"
#include "host/host_files.h"
#include "host/host_processes.h"
#include "host/kernel_objects.h"
#include "host/sandbox.h"
#include "support/fake_signatures.h"
#include "support/temp_device.h"

namespace upman::host {
namespace {

using namespace platform;
namespace fs = std::filesystem;

constexpr std::uint64_t KIB = 1024;

enum class Op {
    /// Appends `bytes` to `path` (opened with OPEN_ALWAYS), in one WriteFile.
    WRITE,
    /// Opens `path` with CREATE_ALWAYS, cutting it back to nothing.
    TRUNCATE,
    COPY,
    /// CopyFileCheckedW expecting the digest of `bytes` zero bytes.
    CHECKED_COPY,
    MOVE,
    DELETE,
    /// A confined device program writes `bytes` into "\Nand\prog.bin" and ends.
    PROGRAM,
};

struct Step {
    Op op;
    std::u16string path;
    std::u16string other = {};
    std::uint64_t bytes = 0;
    /// ERROR_SUCCESS: the step succeeds.
    DWORD error = ERROR_SUCCESS;
};

struct Expected {
    const char* relative;
    /// -1: not there.
    long long size;
};

struct CapacityCase {
    const char* name;
    const char* capacityMb;
    std::vector<Step> steps;
    std::vector<Expected> after;
};

// Every case starts from a device of 1 MiB holding "\Nand\old.bin" (600 KiB), with 2 MiB in its
// state folder (which is not the device's file system) and a drive holding "big.bin" (500 KiB)
// and "bigger.bin" (700 KiB).
const CapacityCase CASES[] = {
    {"AWriteThatFits",
     "1",
     {{Op::WRITE, u"\\Nand\\a.bin", {}, 400 * KIB}},
     {{"Nand/a.bin", 400 * KIB}}},
    {"AWriteThatCrossesWritesNothing",
     "1",
     {{Op::WRITE, u"\\Nand\\a.bin", {}, 500 * KIB, ERROR_DISK_FULL}},
     {{"Nand/a.bin", 0}}},
    {"ACopyFromTheDriveThatCrossesLeavesNoFile",
     "1",
     {{Op::COPY, u"\\hdd\\big.bin", u"\\Nand\\big.bin", 0, ERROR_DISK_FULL}},
     {{"Nand/big.bin", -1}}},
    {"ACopyOnTheDeviceThatCrossesLeavesNoFile",
     "1",
     {{Op::COPY, u"\\Nand\\old.bin", u"\\Nand\\copy.bin", 0, ERROR_DISK_FULL}},
     {{"Nand/copy.bin", -1}, {"Nand/old.bin", 600 * KIB}}},
    // The first write measures the folder; what is freed after it is given back to the count.
    {"ADeleteMakesRoom",
     "1",
     {{Op::WRITE, u"\\Nand\\a.bin", {}, 1},
      {Op::DELETE, u"\\Nand\\old.bin"},
      {Op::COPY, u"\\hdd\\bigger.bin", u"\\Nand\\b.bin"}},
     {{"Nand/old.bin", -1}, {"Nand/b.bin", 700 * KIB}}},
    // Only the growth over the replaced file counts, and the larger file is counted after.
    {"AReplacingCopyCountsItsGrowth",
     "1",
     {{Op::COPY, u"\\hdd\\bigger.bin", u"\\Nand\\old.bin"},
      {Op::WRITE, u"\\Nand\\a.bin", {}, 400 * KIB, ERROR_DISK_FULL}},
     {{"Nand/old.bin", 700 * KIB}, {"Nand/a.bin", 0}}},
    {"ATruncationMakesRoom",
     "1",
     {{Op::WRITE, u"\\Nand\\a.bin", {}, 1},
      {Op::TRUNCATE, u"\\Nand\\old.bin"},
      {Op::WRITE, u"\\Nand\\old.bin", {}, 900 * KIB}},
     {{"Nand/old.bin", 900 * KIB}}},
    {"ACheckedCopyFromTheDriveThatCrossesLeavesNoFile",
     "1",
     {{Op::CHECKED_COPY, u"\\hdd\\big.bin", u"\\Nand\\big.bin", 500 * KIB, ERROR_DISK_FULL}},
     {{"Nand/big.bin", -1}}},
    // A checked copy counts what it put in place, and gives back what it did not.
    {"ACheckedCopyCountsWhatItPutInPlace",
     "1",
     {{Op::WRITE, u"\\Nand\\a.bin", {}, 1},
      {Op::DELETE, u"\\Nand\\old.bin"},
      {Op::CHECKED_COPY, u"\\hdd\\bigger.bin", u"\\Nand\\b.bin", 700 * KIB},
      {Op::WRITE, u"\\Nand\\a.bin", {}, 400 * KIB, ERROR_DISK_FULL}},
     {{"Nand/b.bin", 700 * KIB}, {"Nand/a.bin", 1}}},
    {"ACheckedCopyThatDoesNotMatchTakesNoRoom",
     "1",
     {{Op::WRITE, u"\\Nand\\a.bin", {}, 1},
      {Op::DELETE, u"\\Nand\\old.bin"},
      {Op::CHECKED_COPY, u"\\hdd\\bigger.bin", u"\\Nand\\c.bin", 1, CRYPT_E_HASH_VALUE},
      {Op::WRITE, u"\\Nand\\b.bin", {}, 900 * KIB}},
     {{"Nand/c.bin", -1}, {"Nand/b.bin", 900 * KIB}}},
    {"AMoveFromTheDriveThatCrossesMovesNothing",
     "1",
     {{Op::MOVE, u"\\hdd\\big.bin", u"\\Nand\\big.bin", 0, ERROR_DISK_FULL}},
     {{"Nand/big.bin", -1}}},
    // The folder is measured at the first write; the program's 300 KiB come after it and are
    // seen once the program has ended: 600 + 300 + 200 KiB do not fit.
    {"AProgramsWritesCountOnceItEnded",
     "1",
     {{Op::WRITE, u"\\Nand\\a.bin", {}, 1},
      {Op::PROGRAM, {}, {}, 300 * KIB},
      {Op::WRITE, u"\\Nand\\a.bin", {}, 200 * KIB, ERROR_DISK_FULL}},
     {{"Nand/prog.bin", 300 * KIB}, {"Nand/a.bin", 1}}},
    {"NoCapacityIsNoLimit",
     "0",
     {{Op::COPY, u"\\Nand\\old.bin", u"\\Nand\\copy.bin"},
      {Op::WRITE, u"\\Nand\\a.bin", {}, 2048 * KIB}},
     {{"Nand/copy.bin", 600 * KIB}, {"Nand/a.bin", 2048 * KIB}}},
};

void PrintTo(const CapacityCase& c, std::ostream* out) {
    *out << c.name;
}

void WriteZeros(const fs::path& path, std::uint64_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, '\0');
}

class DeviceCapacityTest : public ::testing::TestWithParam<CapacityCase> {
  protected:
    DeviceCapacityTest() {
        fs::create_directories(root() / "Nand");
        fs::create_directories(root() / ".device");
        WriteZeros(root() / "Nand" / "old.bin", 600 * KIB);
        WriteZeros(root() / ".device" / "state.bin", 2048 * KIB);
        WriteZeros(drive.Path() / "big.bin", 500 * KIB);
        WriteZeros(drive.Path() / "bigger.bin", 700 * KIB);
        RecordInsertedDrive(root(), drive.Path());
        std::ofstream(root() / ".device" / "settings.ini")
            << "device.capacity_mb = " << GetParam().capacityMb << "\n";
        device = std::make_unique<DeviceRoot>(root());
        files = std::make_unique<HostFileSystem>(*device, handles);
        processes = std::make_unique<HostProcesses>(*device, handles);
    }
    [[nodiscard]] const fs::path& root() const { return folder.Path(); }

    /// Runs a step; returns its error (ERROR_SUCCESS when it succeeded).
    DWORD Run(const Step& step) {
        switch (step.op) {
            case Op::WRITE: {
                const HANDLE file = files->CreateFileW(step.path, GENERIC_WRITE, 0, OPEN_ALWAYS, 0);
                if (file == INVALID_HANDLE_VALUE) return GetLastError();
                files->SetFilePointer(file, 0, nullptr, FILE_END);
                const std::string data(step.bytes, 'x');
                DWORD written = 99;
                const BOOL wrote =
                    files->WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written);
                const DWORD error = wrote ? ERROR_SUCCESS : GetLastError();
                if (!wrote) {
                    EXPECT_EQ(written, 0U) << "a refused write says it wrote nothing";
                }
                files->CloseHandle(file);
                return error;
            }
            case Op::TRUNCATE: {
                const HANDLE file =
                    files->CreateFileW(step.path, GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
                if (file == INVALID_HANDLE_VALUE) return GetLastError();
                files->CloseHandle(file);
                return ERROR_SUCCESS;
            }
            case Op::COPY:
                return files->CopyFileW(step.path, step.other, FALSE) ? ERROR_SUCCESS
                                                                      : GetLastError();
            case Op::CHECKED_COPY: {
                test::FakeSignatures signatures;
                return files->CopyFileCheckedW(
                           step.path, step.other, *signatures.NewSha256(),
                           test::FakeSignatures::Digest(std::string(step.bytes, '\0')))
                           ? ERROR_SUCCESS
                           : GetLastError();
            }
            case Op::MOVE:
                return files->MoveFileW(step.path, step.other) ? ERROR_SUCCESS : GetLastError();
            case Op::DELETE:
                return files->DeleteFileW(step.path) ? ERROR_SUCCESS : GetLastError();
            case Op::PROGRAM:
                return RunWriter(step.bytes);
        }
        return ERROR_GEN_FAILURE;
    }

    DWORD RunWriter(std::uint64_t bytes) {
        const fs::path program = root() / "Nand" / "writer.exe";
        std::ofstream(program) << "#!/bin/sh\nhead -c " << bytes
                               << " /dev/zero >\"$UPMAN_DEVICE_ROOT/Nand/prog.bin\"\n";
        fs::permissions(program, fs::perms(0755));
        PROCESS_INFORMATION info{};
        if (!processes->CreateProcessW(u"\\Nand\\writer.exe", u"", 0, &info)) {
            return GetLastError();
        }
        EXPECT_EQ(processes->WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
        processes->CloseHandle(info.hThread);
        processes->CloseHandle(info.hProcess);
        return ERROR_SUCCESS;
    }

    test::TempFolder folder;
    test::TempFolder drive;
    HandleTable handles;
    std::unique_ptr<DeviceRoot> device;
    std::unique_ptr<HostFileSystem> files;
    std::unique_ptr<HostProcesses> processes;
};

TEST_P(DeviceCapacityTest, WritesPastTheCapacityFailAsOnAFullDevice) {
    const CapacityCase& c = GetParam();
    for (const Step& step : c.steps) {
        if (step.op == Op::PROGRAM) {
            if (const auto why = SandboxUnavailable()) {
                GTEST_SKIP() << "this host cannot confine programs: " << *why;
            }
        }
        EXPECT_EQ(Run(step), step.error)
            << "step " << (&step - c.steps.data()) << " on " << fs::path(step.path).string();
    }
    for (const Expected& expected : c.after) {
        std::error_code error;
        const auto size = fs::file_size(root() / expected.relative, error);
        EXPECT_EQ(error ? -1 : static_cast<long long>(size), expected.size) << expected.relative;
    }
    // A refused copy or write leaves no file on its way in, and the drive keeps its files.
    for (const auto& entry : fs::recursive_directory_iterator(root() / "Nand")) {
        EXPECT_EQ(entry.path().filename().string().find(".upman-new"), std::string::npos)
            << entry.path();
    }
    EXPECT_EQ(fs::file_size(drive.Path() / "big.bin"), 500 * KIB);
    EXPECT_EQ(fs::file_size(drive.Path() / "bigger.bin"), 700 * KIB);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceCapacityTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// What the measure counts: the device's files once each, not the state folder, not what a link
// points at and not the drive's folder in the root.
TEST(MeasureDeviceFolderTest, CountsEachFileOnceAndNothingOutsideTheDevice) {
    test::TempFolder root;
    test::TempFolder outside;
    fs::create_directories(root.Path() / "Nand" / "Sub");
    fs::create_directories(root.Path() / ".device");
    fs::create_directories(root.Path() / "hdd");
    WriteZeros(root.Path() / "Nand" / "a.bin", 1000);
    WriteZeros(root.Path() / "Nand" / "Sub" / "b.bin", 300);
    fs::create_hard_link(root.Path() / "Nand" / "a.bin", root.Path() / "Nand" / "Sub" / "a2.bin");
    WriteZeros(root.Path() / ".device" / "area.bin", 5000);
    WriteZeros(root.Path() / "hdd" / "drive.bin", 7000);
    WriteZeros(outside.Path() / "big.bin", 9000);
    fs::create_symlink(outside.Path() / "big.bin", root.Path() / "Nand" / "link.bin");
    fs::create_directory_symlink(outside.Path(), root.Path() / "Nand" / "linked");
    EXPECT_EQ(MeasureDeviceFolder(root.Path()), 1300U);
}

}  // namespace
}  // namespace upman::host
