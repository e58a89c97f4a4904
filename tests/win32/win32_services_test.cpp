// The smaller services of the Win32 backend, run under Wine: COM initialisation, the kernel
// module's reboot request and the scaled clock of a simulated device.
#include "win32/win32_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/com.h"
#include "platform/devices.h"
#include "platform/services.h"
#include "win32/win32_com.h"
#include "win32/win32_files.h"
#include "win32/win32_libraries.h"
#include "win32/win32_reboot.h"

namespace upman::test {
namespace {

using platform::DWORD;

constexpr DWORD COINIT_APARTMENT = 0x2;
/// Named before <windows.h> defines it as a macro.
constexpr DWORD THREAD_ENDED = platform::WAIT_OBJECT_0;

TEST(Win32Com, InitialisationIsCountedPerThreadAndBalanced) {
    std::thread([] {
        win32::Win32Com com;
        EXPECT_EQ(com.CoInitializeEx(platform::COINIT_MULTITHREADED), platform::S_OK);
        EXPECT_EQ(com.CoInitializeEx(platform::COINIT_MULTITHREADED), platform::S_FALSE);
        EXPECT_EQ(com.CoInitializeEx(COINIT_APARTMENT), platform::RPC_E_CHANGED_MODE);
        com.CoUninitialize();
        com.CoUninitialize();
        // Once balanced, the thread is free to choose another apartment.
        EXPECT_EQ(com.CoInitializeEx(COINIT_APARTMENT), platform::S_OK);
        com.CoUninitialize();
    }).join();
}

using KernelIoControlRoutine = platform::BOOL (*)(DWORD, void*, DWORD, void*, DWORD, DWORD*);

/// The kernel module of a simulated device, as RebootDevice reaches it.
class KernelModule : public ::testing::Test {
  protected:
    void SetUp() override {
        win32::SetRebootHandler([this] { ++requests_; });
        module_ = libraries_.LoadLibraryW(u"coredll.dll");
        ASSERT_NE(module_, platform::NULL_MODULE);
        kernelIoControl_ = reinterpret_cast<KernelIoControlRoutine>(
            libraries_.GetProcAddressW(module_, u"KernelIoControl"));
        ASSERT_NE(kernelIoControl_, nullptr);
    }
    void TearDown() override {
        EXPECT_TRUE(libraries_.FreeLibrary(module_));
        win32::SetRebootHandler({});
    }

    win32::Win32FileSystem files_{std::filesystem::temp_directory_path().u16string()};
    win32::Win32Libraries libraries_{files_};
    platform::HMODULE module_ = platform::NULL_MODULE;
    KernelIoControlRoutine kernelIoControl_ = nullptr;
    int requests_ = 0;
};

TEST_F(KernelModule, RebootRequestReachesTheHandlerAndComesBack) {
    DWORD returned = 99;
    EXPECT_TRUE(kernelIoControl_(platform::IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(requests_, 1);
    EXPECT_EQ(returned, 0U);
    EXPECT_TRUE(kernelIoControl_(platform::IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(requests_, 2);
}

TEST_F(KernelModule, OtherControlsAndEntryPointsAreRefused) {
    platform::SetLastError(0);
    EXPECT_FALSE(kernelIoControl_(platform::IOCTL_HAL_REBOOT + 4, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
    EXPECT_EQ(requests_, 0);

    EXPECT_EQ(libraries_.GetProcAddressW(module_, u"KernelLibIoControl"), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_PROC_NOT_FOUND);
    // Names of libraries are looked up ignoring case, as on the device.
    const platform::HMODULE again = libraries_.LoadLibraryW(u"CoreDll.DLL");
    EXPECT_EQ(again, module_);
    EXPECT_TRUE(libraries_.FreeLibrary(again));
}

using KernelModuleDeathTest = KernelModule;

TEST_F(KernelModuleDeathTest, WithoutHandlerASimulatedDeviceEndsWithTheRebootStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            win32::SetRebootHandler({});
            kernelIoControl_(platform::IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
            std::fputs("the reboot request came back\n", stderr);
        },
        ::testing::ExitedWithCode(win32::REBOOT_EXIT_STATUS), "");
    EXPECT_EQ(win32::REBOOT_EXIT_STATUS, 75);
}

}  // namespace
}  // namespace upman::test

// The clock tests set the process's environment.
#include "win32/windows_api.h"

namespace upman::test {
namespace {

/// Sets UPMAN_TIME_SCALE (or removes it, for null) while the object lives.
class TimeScaleVariable {
  public:
    explicit TimeScaleVariable(const wchar_t* value) {
        ::SetEnvironmentVariableW(L"UPMAN_TIME_SCALE", value);
    }
    ~TimeScaleVariable() { ::SetEnvironmentVariableW(L"UPMAN_TIME_SCALE", nullptr); }
    TimeScaleVariable(const TimeScaleVariable&) = delete;
    TimeScaleVariable& operator=(const TimeScaleVariable&) = delete;
};

struct TimeScaleCase {
    const char* name;
    const wchar_t* value;  // null: not set
    bool deviceRoot;
    double scale;       // what is taken, when it is taken
    const char* error;  // the message of a refused value, or null
};

class TimeScaleCases : public ::testing::TestWithParam<TimeScaleCase> {};

TEST_P(TimeScaleCases, AreTakenOrRefusedWithAClearMessage) {
    const TimeScaleCase& c = GetParam();
    const TimeScaleVariable variable(c.value);
    if (c.error == nullptr) {
        EXPECT_DOUBLE_EQ(win32::TimeScaleFromEnvironment(c.deviceRoot), c.scale);
        return;
    }
    try {
        win32::TimeScaleFromEnvironment(c.deviceRoot);
        ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), c.error);
    }
}

const TimeScaleCase TIME_SCALE_CASES[] = {
    {"NotSet", nullptr, true, 1.0, nullptr},
    {"Fraction", L"0.001", true, 0.001, nullptr},
    {"Slower", L"2", true, 2.0, nullptr},
    {"DeviceItselfRunsInRealTime", L"0.001", false, 1.0, nullptr},
    {"DeviceItselfDoesNotReadIt", L"fast", false, 1.0, nullptr},
    {"Word", L"fast", true, 0, "UPMAN_TIME_SCALE = 'fast' is not a number greater than 0"},
    {"Zero", L"0", true, 0, "UPMAN_TIME_SCALE = '0' is not a number greater than 0"},
    {"Negative", L"-1", true, 0, "UPMAN_TIME_SCALE = '-1' is not a number greater than 0"},
    {"TrailingText", L"0.5x", true, 0, "UPMAN_TIME_SCALE = '0.5x' is not a number greater than 0"},
    {"Infinite", L"inf", true, 0, "UPMAN_TIME_SCALE = 'inf' is not a number greater than 0"},
    {"Empty", L"", true, 0, "UPMAN_TIME_SCALE = '' is not a number greater than 0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TimeScaleCases, ::testing::ValuesIn(TIME_SCALE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

/// How long a Sleep(3000) of a clock at scale 0.01 takes, and how far its tick count moved.
struct ScaledSleep {
    win32::Win32Clock* clock = nullptr;
    std::chrono::steady_clock::duration took{};
    DWORD ticks = 0;
};

DWORD SleepScaled(void* parameter) {
    auto* sleep = static_cast<ScaledSleep*>(parameter);
    const auto start = std::chrono::steady_clock::now();
    const DWORD startTicks = sleep->clock->GetTickCount();
    sleep->clock->Sleep(3000);
    sleep->took = std::chrono::steady_clock::now() - start;
    sleep->ticks = sleep->clock->GetTickCount() - startTicks;
    return 0;
}

class ScaledClock : public ::testing::TestWithParam<bool> {};

TEST_P(ScaledClock, SleepsTheScaledTimeAndTicksAsTheDevice) {
    win32::Win32Clock clock(0.01);
    ScaledSleep sleep;
    sleep.clock = &clock;
    if (GetParam()) {
        win32::Win32Threads threads;
        const platform::HANDLE thread = threads.CreateThread(SleepScaled, &sleep);
        ASSERT_NE(thread, platform::NULL_HANDLE);
        ASSERT_EQ(threads.WaitForSingleObject(thread, 10000), THREAD_ENDED);
        threads.CloseHandle(thread);
    } else {
        SleepScaled(&sleep);
    }
    EXPECT_GE(sleep.took, std::chrono::milliseconds(25));
    EXPECT_LT(sleep.took, std::chrono::milliseconds(1500));
    // 30 ms of real time are 3 s of the device's; the system's tick moves in steps of up to
    // 16 ms, 1.6 s at this scale.
    EXPECT_GE(sleep.ticks, 1000U);
}

INSTANTIATE_TEST_SUITE_P(Threads, ScaledClock, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WorkerThread" : "MainThread");
});

}  // namespace
}  // namespace upman::test
