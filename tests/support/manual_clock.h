// A clock for tests: Sleep returns at once and is recorded, so no test waits in real time.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/services.h"

namespace upman::test {

class ManualClock : public platform::Clock {
  public:
    /// Records the wait and moves the time on. Sleep(INFINITE) blocks until the thread is
    /// stopped; in a thread that cannot be stopped it raises ThreadInterrupted at once, so a
    /// test never hangs.
    void Sleep(platform::DWORD ms) override;
    platform::DWORD GetTickCount() override;

    /// Every wait so far, in milliseconds, in order.
    [[nodiscard]] std::vector<platform::DWORD> Sleeps() const;
    /// The sum of all finite waits.
    [[nodiscard]] std::uint64_t TotalSleptMs() const;
    void ClearSleeps();

    /// The count-th Sleep from now (1 = the next one) raises ThreadInterrupted: how a test
    /// ends an endless halt loop.
    void InterruptAfter(std::size_t count);
    /// Runs hook(ms) inside every Sleep, before it returns (for example to insert a drive
    /// while the service waits).
    void OnSleep(std::function<void(platform::DWORD)> hook);
    /// Runs hook when the service has checked a drive's listed files, before its first step
    /// (for example to change the drive in between).
    void OnDriveChecked(std::function<void()> hook) { driveCheckedHook_ = std::move(hook); }
    void NoteDriveChecked() override {
        if (driveCheckedHook_) driveCheckedHook_();
    }

    /// Waits beyond this many in a row raise ThreadInterrupted: a halt loop in a test that
    /// forgot InterruptAfter ends instead of spinning for ever.
    static constexpr std::size_t RUNAWAY_LIMIT = 1000000;

  private:
    mutable std::mutex mutex_;
    std::vector<platform::DWORD> sleeps_;
    std::uint64_t nowMs_ = 0;
    std::size_t interruptCountdown_ = 0;
    std::function<void(platform::DWORD)> hook_;
    std::function<void()> driveCheckedHook_;
};

}  // namespace upman::test
