// The boot-strap-loader library as a Windows DLL, loaded through Win32Libraries from a device's
// "\Nand Flash" as the service loads it: the controller memory it leaves below the device root,
// the progress it reports and the codes it refuses a firmware file with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/msp430_bsl.h"
#include "sim/msp430_bsl_results.h"
#include "win32/win32_files.h"
#include "win32/win32_libraries.h"
// After every platform header: <windows.h> defines macros named like their constants.
#include "win32/windows_api.h"

namespace upman {
namespace {

// Global because the update callback receives a bare percentage and no context pointer; the
// fixture's constructor clears it, so values from one test don't reach the next.
std::vector<std::int32_t> reported;
void RecordPercent(std::int32_t percent) {
    reported.push_back(percent);
}

// Picks the first number whose folder did not exist yet: create_directories returns true only when
// it created something, so if 0 and 1 are left from an earlier run, the folder is 2. A real
// file-system error throws instead of looping.
std::filesystem::path FreshFolder() {
    static std::atomic<int> next{0};
    const auto base = std::filesystem::temp_directory_path() / "upman-bsl";
    for (;;) {
        auto folder = base / std::to_string(next++);
        if (std::filesystem::create_directories(folder)) return folder;
    }
}

/// A device root with the library in "\Nand Flash" and a drive folder "\hdd", named by
/// UPMAN_DEVICE_ROOT while the test runs.
class Msp430BslDllTest : public ::testing::Test {
  protected:
    // Runs after root, files and libraries are initialised. The DLL is copied from the working
    // directory, so the tests must be started where it lies; otherwise copy_file throws.
    Msp430BslDllTest() {
        reported.clear();
        std::filesystem::create_directories(root / "Nand Flash");
        std::filesystem::create_directories(root / "hdd");
        std::filesystem::create_directories(root / ".device" / "msp430");
        std::filesystem::copy_file(std::filesystem::current_path() / UPMAN_MSP430_BSL_DLL,
                                   root / "Nand Flash" / "msp430_bsl.dll");
        ::SetEnvironmentVariableW(L"UPMAN_DEVICE_ROOT", root.wstring().c_str());
    }
    ~Msp430BslDllTest() override {
        ::SetEnvironmentVariableW(L"UPMAN_DEVICE_ROOT", nullptr);
        // The error_code overload keeps a failed removal, such as of a DLL still mapped, from
        // throwing out of the destructor. The leftover folder is skipped by FreshFolder next time.
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }

    /// Loads the library by the service's path, selects port and updates from "\hdd\fw.txt".
    std::int32_t Run(std::int32_t port) {
        const auto module = libraries.LoadLibraryW(platform::MSP430_BSL_LIBRARY);
        EXPECT_NE(module, platform::NULL_MODULE) << platform::GetLastError();
        if (module == platform::NULL_MODULE) return -1;
        const auto setPort = reinterpret_cast<platform::Msp430SetPortProc>(
            libraries.GetProcAddressW(module, platform::MSP430_BSL_SET_PORT));
        const auto update = reinterpret_cast<platform::Msp430UpdateProc>(
            libraries.GetProcAddressW(module, platform::MSP430_BSL_UPDATE));
        // EXPECT, not ASSERT: an ASSERT needs a void function, and carrying on lets FreeLibrary
        // run even when an export is missing.
        EXPECT_NE(setPort, nullptr);
        EXPECT_NE(update, nullptr);
        std::int32_t result = -1;
        if (setPort != nullptr && update != nullptr) {
            // The port has to be chosen before the update, whose result is the only one returned;
            // a wrong port therefore shows up there.
            setPort(port);
            result = update(u"\\hdd\\", u"fw.txt", RecordPercent);
        }
        // Both function pointers are dead after this, and Windows can't delete the DLL file while
        // it is loaded.
        libraries.FreeLibrary(module);
        return result;
    }

    std::filesystem::path MemoryFile() const { return root / ".device" / "msp430" / "memory.bin"; }

    // A missing file reads as an empty string, which MemoryDifference then reports as "size 0".
    std::string Memory() const {
        std::ifstream in(MemoryFile(), std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }

    /// Where the memory file differs from expected, in a line instead of a 64 KiB dump.
    std::string MemoryDifference(const std::string& expected) const {
        const std::string memory = Memory();
        // Sizes must match first, since std::mismatch walks expected for as long as memory lasts.
        // If 0xF000 kept 0x5A where 0x31 belongs, the answer is "byte 61440 is 90, not 49".
        if (memory.size() != expected.size()) return "size " + std::to_string(memory.size());
        const auto [at, wanted] = std::mismatch(memory.begin(), memory.end(), expected.begin());
        if (at == memory.end()) return {};
        return "byte " + std::to_string(at - memory.begin()) + " is " +
               std::to_string(static_cast<unsigned char>(*at)) + ", not " +
               std::to_string(static_cast<unsigned char>(*wanted));
    }

    // Declaration order matters: files is built from root, and libraries from files.
    std::filesystem::path root = FreshFolder();
    win32::Win32FileSystem files{root.u16string()};
    win32::Win32Libraries libraries{files};
};

struct DllCase {
    const char* name;
    std::string settings{};
    std::int32_t port;
    // nullopt writes no file at all, which differs from an empty firmware file.
    std::optional<std::string> firmware;
    std::int32_t result;
    /// The bytes programmed over the erased memory, by address, when the update succeeds.
    std::vector<std::pair<std::uint32_t, std::string>> programmed{};
};

// Strings holding a zero byte need an explicit length, or "\x31\x40\x00\x03" would stop after two
// bytes. In the first case 00 f0 at fffe fills the last two bytes of the 64 KiB; @10000 is the
// first address beyond them.
const DllCase DLL_CASES[] = {
    {.name = "Programs",
     .port = 1,
     .firmware = "@F000\r\n31 40 00 03\r\n@fffe\r\n00 f0\r\nq\r\n",
     .result = sim::BSL_OK,
     .programmed = {{0xF000, std::string("\x31\x40\x00\x03", 4)},
                    {0xFFFE, std::string("\x00\xF0", 2)}}},
    {.name = "PortFromTheSettings",
     .settings = "msp430.port = 3\n",
     .port = 3,
     .firmware = "@1000\n01 02\nq\n",
     .result = sim::BSL_OK,
     .programmed = {{0x1000, "\x01\x02"}}},
    {.name = "Malformed",
     .port = 1,
     .firmware = "@1000\n01 0G\nq\n",
     .result = sim::BSL_FILE_MALFORMED},
    {.name = "AddressOutside",
     .port = 1,
     .firmware = "@10000\n01\nq\n",
     .result = sim::BSL_ADDRESS_OUT_OF_RANGE},
    {.name = "MissingFile", .port = 1, .firmware = std::nullopt, .result = sim::BSL_FILE_NOT_FOUND},
    {.name = "WrongPort", .port = 2, .firmware = "@1000\n01\nq\n", .result = sim::BSL_WRONG_PORT},
    {.name = "ChosenFailure",
     .settings = "msp430.fail_code = 5\n",
     .port = 1,
     .firmware = "@1000\n01\nq\n",
     .result = 5},
};

class Msp430BslDllTable : public Msp430BslDllTest, public ::testing::WithParamInterface<DllCase> {};

TEST_P(Msp430BslDllTable, LeavesTheControllerMemory) {
    const DllCase& given = GetParam();
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // Run loads the library.
    std::ofstream(root / ".device" / "settings.ini", std::ios::binary) << given.settings;
    if (given.firmware) std::ofstream(root / "hdd" / "fw.txt", std::ios::binary) << *given.firmware;
    // 0x5A is neither the erased value 0xFF nor a byte that the table programs, so untouched
    // memory can be told from erased memory.
    const std::string before(sim::MSP430_MEMORY_SIZE, '\x5A');
    std::ofstream(MemoryFile(), std::ios::binary) << before;

    ASSERT_EQ(Run(given.port), given.result);
    if (given.result != sim::BSL_OK) {
        EXPECT_EQ(MemoryDifference(before), "");
        EXPECT_TRUE(reported.empty());
        return;
    }
    // Success means the whole memory was erased, not just the programmed ranges; replacing equal
    // lengths keeps the size unchanged.
    std::string expected(sim::MSP430_MEMORY_SIZE, '\xFF');
    for (const auto& [address, bytes] : given.programmed)
        expected.replace(address, bytes.size(), bytes);
    EXPECT_EQ(MemoryDifference(expected), "");
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), 0);
    EXPECT_EQ(reported.back(), 100);
    // Repeated percentages are accepted; only a step backwards fails.
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
}

// The case name becomes the test name's suffix, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Firmware, Msp430BslDllTable, ::testing::ValuesIn(DLL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The firmware file is well formed and present, so the missing root is what the error code
// reflects.
TEST_F(Msp430BslDllTest, WithoutADeviceRootReportsADeviceError) {
    std::ofstream(root / "hdd" / "fw.txt", std::ios::binary) << "@1000\n01\nq\n";
    // The library is loaded by its Windows path, since without a root there is no device path.
    const std::wstring path = (root / "Nand Flash" / "msp430_bsl.dll").wstring();
    ::SetEnvironmentVariableW(L"UPMAN_DEVICE_ROOT", nullptr);
    win32::Win32FileSystem plainFiles;
    win32::Win32Libraries plainLibraries{plainFiles};
    // wchar_t is 16 bits wide on Windows, so the path's units carry over one for one.
    const auto module = plainLibraries.LoadLibraryW(
        std::u16string(reinterpret_cast<const char16_t*>(path.data()), path.size()));
    ASSERT_NE(module, platform::NULL_MODULE);
    const auto update = reinterpret_cast<platform::Msp430UpdateProc>(
        plainLibraries.GetProcAddressW(module, platform::MSP430_BSL_UPDATE));
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update(u"\\hdd\\", u"fw.txt", RecordPercent), sim::BSL_DEVICE_ERROR);
    plainLibraries.FreeLibrary(module);
}

}  // namespace
}  // namespace upman
