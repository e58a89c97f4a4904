// The simulated controller's boot-strap-loader library, loaded as the service loads it: the
// firmware file's checks, the controller memory it leaves and the progress it reports.
#include "platform/msp430_bsl.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/bsl_install.h"
#include "host/host_libraries.h"
#include "sim/msp430_bsl_results.h"
#include "support/test_platform.h"

namespace upman {
namespace {

// The library's callback takes a percent and no context pointer, so the reports have to land at
// namespace scope. The list outlives a test, which is why SetUp clears it.
std::vector<std::int32_t> reported;
void RecordPercent(std::int32_t percent) {
    reported.push_back(percent);
}

// One refused update. An empty stderrPart accepts any output, since find("") returns 0.
struct FirmwareCase {
    const char* name;
    std::string settings;
    std::int32_t port;
    std::string file;  // written to "\hdd\fw.txt" unless empty
    std::int32_t result;
    std::string stderrPart;
};

class Msp430BslTest : public ::testing::TestWithParam<FirmwareCase> {
  protected:
    // Order matters: the library must be installed under the root before Run can load it by its
    // device path. Setting the variable here for each test also undoes the unsetenv of
    // WithoutADeviceReportsADeviceError.
    void SetUp() override {
        reported.clear();
        std::filesystem::create_directories(folder.Path() / ".device");
        std::filesystem::create_directories(folder.Path() / "hdd");
        ::setenv("UPMAN_DEVICE_ROOT", folder.Path().c_str(), 1);
        root.emplace(folder.Path());
        host::InstallBootStrapLoader(*root, UPMAN_MSP430_BSL);
        libraries.emplace(*root);
    }

    // Goes through the whole life of the library: load, look up both entry points, set the port,
    // update, free. The port has to be set before the update that uses it.
    std::int32_t Run(std::int32_t port, const char16_t* fileName = u"fw.txt") {
        const auto module = libraries->LoadLibraryW(u"\\Nand Flash\\MSP430_BSL.DLL");
        EXPECT_NE(module, platform::NULL_MODULE);
        const auto setPort = reinterpret_cast<platform::Msp430SetPortProc>(
            libraries->GetProcAddressW(module, platform::MSP430_BSL_SET_PORT));
        const auto update = reinterpret_cast<platform::Msp430UpdateProc>(
            libraries->GetProcAddressW(module, platform::MSP430_BSL_UPDATE));
        EXPECT_NE(setPort, nullptr);
        EXPECT_NE(update, nullptr);
        // EXPECT does not stop a function, and ASSERT cannot be used in one that returns a value,
        // so this check keeps a failed lookup from being called.
        if (setPort == nullptr || update == nullptr) return -1;
        setPort(port);
        const std::int32_t result = update(u"\\hdd\\", fileName, RecordPercent);
        libraries->FreeLibrary(module);
        return result;
    }

    std::filesystem::path MemoryFile() const {
        return folder.Path() / ".device" / "msp430" / "memory.bin";
    }

    // A memory file that does not exist reads as an empty string.
    std::string Memory() const {
        std::ifstream in(MemoryFile(), std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }

    test::TempFolder folder;
    std::optional<host::DeviceRoot> root;
    std::optional<host::HostLibraries> libraries;
};

// The input mixes upper and lower case hex and ends its lines in CRLF, so the parser must take
// both.
TEST_F(Msp430BslTest, ProgramsTheControllerAndReportsProgressToHundred) {
    std::ofstream(folder.Path() / "hdd" / "fw.txt")
        << "@F000\r\n31 40 00 03\r\n@fffe\r\n00 f0\r\nq\r\n";
    ASSERT_EQ(Run(1), sim::BSL_OK);

    // Bytes the file does not name must read 0xFF. The explicit lengths 4 and 2 are needed because
    // both literals hold a zero byte, where a plain C string would end.
    std::string expected(sim::MSP430_MEMORY_SIZE, '\xFF');
    expected.replace(0xF000, 4, "\x31\x40\x00\x03", 4);
    expected.replace(0xFFFE, 2, "\x00\xF0", 2);
    EXPECT_EQ(Memory(), expected);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), 0);
    EXPECT_EQ(reported.back(), 100);
    // Sorted allows a percent to repeat but never to go back.
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
}

// 4096 lines of 16 bytes make 65536, filling addresses 0x0000 to 0xFFFF. With that much data the
// expected 101 reports leave room for one at each percent from 0 to 100.
TEST_F(Msp430BslTest, ReportsEachPercentOfALargeFirmware) {
    std::ofstream file(folder.Path() / "hdd" / "fw.txt");
    file << "@0000\n";
    for (int line = 0; line < 4096; ++line)
        file << "AA BB CC DD EE FF 00 11 22 33 44 55 66 77 88 99\n";
    file << "q\n";
    // The stream has a name and lives to the end of the test, so it must be closed here for its
    // buffered tail to reach the file before the library reads it.
    file.close();
    ASSERT_EQ(Run(1), sim::BSL_OK);
    EXPECT_EQ(reported.size(), 101u);
    EXPECT_EQ(Memory().substr(0, 4), "\xAA\xBB\xCC\xDD");
}

TEST_P(Msp430BslTest, RefusesAndLeavesTheControllerAsItWas) {
    const FirmwareCase& c = GetParam();
    std::ofstream(folder.Path() / ".device" / "settings.ini") << c.settings;
    if (!c.file.empty()) std::ofstream(folder.Path() / "hdd" / "fw.txt") << c.file;
    std::filesystem::create_directories(MemoryFile().parent_path());
    // 0x5A differs from the 0xFF of unwritten memory, so an erase shows up as well as a write.
    const std::string before(sim::MSP430_MEMORY_SIZE, '\x5A');
    std::ofstream(MemoryFile(), std::ios::binary) << before;

    ::testing::internal::CaptureStderr();
    const std::int32_t result = Run(c.port);
    const std::string error = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, c.result);
    EXPECT_NE(error.find(c.stderrPart), std::string::npos) << error;
    EXPECT_EQ(Memory(), before);
    // Not even a 0 percent may be reported: a refusal comes before the progress starts.
    EXPECT_TRUE(reported.empty());
}

// The smallest well-formed firmware used here: 01 at 0x1000 and 02 at 0x1001. Cases that use it
// can fail only for their port or settings.
const std::string GOOD = "@1000\n01 02\nq\n";

// Line numbers in the messages count from 1, so "fw.txt:2:" is the line after the address. In
// DataPastTheEnd, 0xFFFF has room for 01, and 02 would fall at 0x10000. In PortFromSettings the
// caller still asks for port 1 while the settings move the controller to 3. ChosenFailure expects
// the configured code 5 to come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Faults, Msp430BslTest,
    ::testing::Values(FirmwareCase{"MissingFile", "", 1, "", sim::BSL_FILE_NOT_FOUND,
                                   "cannot open \\hdd\\fw.txt"},
                      FirmwareCase{"BadByte", "", 1, "@1000\n01 0G\nq\n", sim::BSL_FILE_MALFORMED,
                                   "fw.txt:2: '0G' is not a hex byte"},
                      FirmwareCase{"ThreeDigitByte", "", 1, "@1000\n012\nq\n",
                                   sim::BSL_FILE_MALFORMED, "fw.txt:2:"},
                      FirmwareCase{"DataBeforeAddress", "", 1, "01 02\nq\n",
                                   sim::BSL_FILE_MALFORMED, "fw.txt:1: data before"},
                      FirmwareCase{"BadAddress", "", 1, "@12X4\n01\nq\n", sim::BSL_FILE_MALFORMED,
                                   "fw.txt:1: bad address"},
                      FirmwareCase{"NoClosingQ", "", 1, "@1000\n01 02\n", sim::BSL_FILE_MALFORMED,
                                   "missing the closing 'q'"},
                      FirmwareCase{"TextAfterQ", "", 1, "@1000\n01\nq\n02\n",
                                   sim::BSL_FILE_MALFORMED, "fw.txt:4: text after"},
                      FirmwareCase{"NoData", "", 1, "q\n", sim::BSL_FILE_MALFORMED, "no data"},
                      FirmwareCase{"AddressOutside", "", 1, "@10000\n01\nq\n",
                                   sim::BSL_ADDRESS_OUT_OF_RANGE, "fw.txt:1:"},
                      FirmwareCase{"DataPastTheEnd", "", 1, "@FFFF\n01 02\nq\n",
                                   sim::BSL_ADDRESS_OUT_OF_RANGE, "fw.txt:2: data runs past"},
                      FirmwareCase{"WrongPort", "", 2, GOOD, sim::BSL_WRONG_PORT, "port 2"},
                      FirmwareCase{"PortFromSettings", "msp430.port = 3\n", 1, GOOD,
                                   sim::BSL_WRONG_PORT, "on port 3"},
                      FirmwareCase{"ChosenFailure", "msp430.fail_code = 5\n", 1, GOOD, 5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A drive's firmware file can be any size; the library keeps no more of it than the parser's
// bound (a sparse 1 GiB file once cost the service 1.4 GB).
TEST_F(Msp430BslTest, KeepsNoMoreOfAHugeFileThanItsBound) {
    constexpr std::uintmax_t HUGE_FILE = std::uintmax_t{1} << 30;
    std::ofstream(folder.Path() / "hdd" / "fw.txt").close();
    std::filesystem::resize_file(folder.Path() / "hdd" / "fw.txt", HUGE_FILE);
    // The library runs inside this process, so RUSAGE_SELF includes its memory. ru_maxrss is a
    // peak in KiB on Linux, and the limit below is therefore 64 MiB.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Run(1), sim::BSL_FILE_MALFORMED);
    const std::string error = ::testing::internal::GetCapturedStderr();

    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak KiB grew that much";
}

TEST_F(Msp430BslTest, UsesThePortTheSettingsName) {
    std::ofstream(folder.Path() / ".device" / "settings.ini") << "msp430.port = 3\n";
    std::ofstream(folder.Path() / "hdd" / "fw.txt") << GOOD;
    EXPECT_EQ(Run(3), sim::BSL_OK);
    // The third byte, still 0xFF, shows that writing stopped after the two bytes of the file.
    EXPECT_EQ(Memory().substr(0x1000, 3), "\x01\x02\xFF");
}

// The loader got its root in SetUp and still finds the library; only the library itself misses the
// variable.
TEST_F(Msp430BslTest, WithoutADeviceReportsADeviceError) {
    ::unsetenv("UPMAN_DEVICE_ROOT");
    std::ofstream(folder.Path() / "hdd" / "fw.txt") << GOOD;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Run(1), sim::BSL_DEVICE_ERROR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("UPMAN_DEVICE_ROOT"),
              std::string::npos);
}

}  // namespace
}  // namespace upman
