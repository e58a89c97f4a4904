// The clock, threads and debug output on Windows, each onto the Win32 call of the same name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/interrupt.h"
#include "platform/services.h"

namespace upman::win32 {

/// GetTickCount and Sleep. A Sleep in a thread of Win32Threads ends early with
/// ThreadInterrupted once the thread is asked to stop; elsewhere it is the system's Sleep.
/// With a time scale other than 1, as on a simulated device, every Sleep(ms) lasts ms × scale
/// and the tick count runs 1/scale times as fast, so that an update under Wine need not wait
/// out the device's 30 s start-up.
class Win32Clock : public platform::Clock {
  public:
    explicit Win32Clock(double timeScale = 1.0);
    void Sleep(platform::DWORD ms) override;
    platform::DWORD GetTickCount() override;

  private:
    double timeScale_;
    platform::DWORD startTicks_;
};

/// The time scale of a simulated device: UPMAN_TIME_SCALE, a number greater than 0, or 1 when
/// it is not set. The device itself (no device root) always runs in real time. A bad value
/// throws std::runtime_error saying what it is and what is wanted.
double TimeScaleFromEnvironment(bool hasDeviceRoot);

/// OutputDebugStringW, and each text appended to the device's debug log file (UTF-8, byte for
/// byte as given) when one is named.
class Win32DebugOutput : public platform::DebugOutput {
  public:
    /// logFile is a Windows path ("<root>\.device\debug.log"); empty, no file is written.
    explicit Win32DebugOutput(std::u16string logFile = {});
    void NKDbgPrintfW(std::u16string_view text) override;

  private:
    std::mutex mutex_;
    std::u16string logFile_;
};

/// The debug log file of a device root, as the simulated device keeps it.
std::u16string DebugLogOf(std::u16string_view deviceRoot);

/// CreateThread and WaitForSingleObject. A platform handle is the Windows thread handle's value;
/// each thread also has the stop request its platform waits look at.
class Win32Threads : public platform::Threads {
  public:
    Win32Threads() = default;
    ~Win32Threads() override;
    Win32Threads(const Win32Threads&) = delete;
    Win32Threads& operator=(const Win32Threads&) = delete;

    platform::HANDLE CreateThread(platform::LPTHREAD_START_ROUTINE routine,
                                  void* parameter) override;
    void InterruptThread(platform::HANDLE thread) override;
    platform::DWORD WaitForSingleObject(platform::HANDLE thread, platform::DWORD ms) override;
    platform::BOOL CloseHandle(platform::HANDLE thread) override;

  private:
    std::mutex mutex_;
    std::map<platform::HANDLE, std::shared_ptr<platform::InterruptFlag>> threads_;
};

}  // namespace upman::win32
