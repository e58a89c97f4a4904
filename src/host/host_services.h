// The host's clock, debug output, threads, message loop and message queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "host/device_root.h"
#include "host/kernel_objects.h"
#include "host/owned_fd.h"
#include "platform/interrupt.h"
#include "platform/services.h"

namespace upman::host {

/// The file in "<root>/.device" that says the service halted its update work after a failed
/// step; `upman-device boot` removes it at every boot.
constexpr char HALT_MARK_FILE[] = "halted";

/// The file in "<root>/.device" that holds the service after a drive's check, while the setting
/// drive.pause_after_check is on; the service goes on once it is removed.
constexpr char PAUSE_MARK_FILE[] = "paused";

/// Real time, scaled: Sleep(ms) sleeps ms × the device's time scale.
class HostClock : public platform::Clock {
  public:
    /// haltMark, when given, is the file written when the update work halts; pauseMark, when
    /// given, the file NoteDriveChecked writes and waits on.
    explicit HostClock(double timeScale, std::filesystem::path haltMark = {},
                       std::filesystem::path pauseMark = {});
    void Sleep(platform::DWORD ms) override;
    platform::DWORD GetTickCount() override;
    /// Writes the halt mark (under a new name, renamed into place).
    void NoteUpdatesHalted() override;
    /// With a pause mark: writes it and waits, in real time, until it is gone.
    void NoteDriveChecked() override;
    /// Runs before the halt mark is written. The screen is written by a recorder thread; a
    /// reader that sees the mark must find the error text already on the screen files (the
    /// host platform flushes the screen here).
    void SetBeforeHaltMark(std::function<void()> hook) { beforeHaltMark_ = std::move(hook); }

  private:
    double timeScale_;
    std::filesystem::path haltMark_;
    std::filesystem::path pauseMark_;
    std::function<void()> beforeHaltMark_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

/// Appends every text to "<root>/.device/debug.log" exactly as given (UTF-8) and echoes it to
/// standard error.
class HostDebugOutput : public platform::DebugOutput {
  public:
    /// Writes to "<root>/.device/debug.log" when keepLog is set, and to standard error when echo
    /// is.
    HostDebugOutput(const DeviceRoot& device, bool echo, bool keepLog);
    void NKDbgPrintfW(std::u16string_view text) override;

  private:
    std::mutex mutex_;
    OwnedFd log_;
    bool echo_;
};

/// Threads whose platform waits end with ThreadInterrupted once they are asked to stop.
class HostThreads : public platform::Threads {
  public:
    explicit HostThreads(HandleTable& handles);
    platform::HANDLE CreateThread(platform::LPTHREAD_START_ROUTINE routine,
                                  void* parameter) override;
    void InterruptThread(platform::HANDLE thread) override;
    platform::DWORD WaitForSingleObject(platform::HANDLE thread, platform::DWORD ms) override;
    platform::BOOL CloseHandle(platform::HANDLE thread) override;

  private:
    HandleTable& handles_;
};

/// The main thread's queue. SIGTERM and SIGINT post WM_QUIT with wParam 0 once
/// QuitOnTerminationSignals has been called.
class HostMessageLoop : public platform::MessageLoop {
  public:
    HostMessageLoop() = default;
    ~HostMessageLoop() override;
    HostMessageLoop(const HostMessageLoop&) = delete;
    HostMessageLoop& operator=(const HostMessageLoop&) = delete;

    platform::BOOL GetMessageW(platform::MSG* message, platform::HWND window,
                               platform::UINT filterMin, platform::UINT filterMax) override;
    platform::LRESULT DispatchMessageW(const platform::MSG* message) override;
    void PostQuitMessage(int exitCode) override;

    /// Blocks SIGTERM and SIGINT in the process (call it before any other thread starts) and
    /// turns each into WM_QUIT.
    void QuitOnTerminationSignals();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<platform::MSG> messages_;
    std::thread signalThread_;
};

/// Point-to-point message queues. Device notifications reach a queue through a FIFO of its
/// own in "<root>/.device/notify/" (see notifications.h), so that another process (upman-device
/// insert) can deliver them.
class HostMessageQueues : public platform::MessageQueues {
  public:
    HostMessageQueues(const DeviceRoot& device, HandleTable& handles);
    platform::HANDLE CreateMsgQueue(std::u16string_view name,
                                    const platform::MSGQUEUEOPTIONS* options) override;
    platform::BOOL CloseMsgQueue(platform::HANDLE queue) override;
    platform::DWORD WaitForSingleObject(platform::HANDLE queue, platform::DWORD ms) override;
    platform::BOOL ReadMsgQueue(platform::HANDLE queue, void* buffer, platform::DWORD size,
                                platform::DWORD* read, platform::DWORD timeoutMs,
                                platform::DWORD* flags) override;
    platform::HANDLE RequestDeviceNotifications(const platform::GUID* deviceClass,
                                                platform::HANDLE queue,
                                                platform::BOOL all) override;
    platform::BOOL StopDeviceNotifications(platform::HANDLE notifications) override;

    /// Called with each drive notification a queue hands out (true: a drive arrived), before
    /// the reader gets it.
    void SetOnDriveNotification(std::function<void(bool attached)> hook) {
        onDriveNotification_ = std::move(hook);
    }

  private:
    const DeviceRoot& device_;
    HandleTable& handles_;
    std::function<void(bool)> onDriveNotification_;
};

}  // namespace upman::host
