// The clock, threads and debug output on Windows, each onto the Win32 call of the same name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/interrupt.h"
#include "platform/services.h"

namespace upman::win32 {

/// GetTickCount and Sleep. A Sleep in a thread of Win32Threads ends early with
/// ThreadInterrupted once the thread is asked to stop; elsewhere it is the system's Sleep.
class Win32Clock : public platform::Clock {
  public:
    void Sleep(platform::DWORD ms) override;
    platform::DWORD GetTickCount() override;
};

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
