// The test clock.
#include "support/manual_clock.h"

#include "platform/interrupt.h"

namespace upman::test {

using platform::DWORD;

// Simulated time moves only through Sleep, which records the wait, adds it to the time and may
// then throw, so an interrupted wait is still in Sleeps. The hook runs last and without the lock,
// which lets it call the clock's other methods.
void ManualClock::Sleep(DWORD ms) {
    platform::ThrowIfInterrupted();
    std::function<void(DWORD)> hook;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(ms);
        if (ms != platform::INFINITE) nowMs_ += ms;
        // With InterruptAfter(2) the next Sleep lowers the countdown to 1 and the one after
        // throws; 0 means off.
        if (interruptCountdown_ > 0 && --interruptCountdown_ == 0)
            throw platform::ThreadInterrupted();
        if (sleeps_.size() >= RUNAWAY_LIMIT) throw platform::ThreadInterrupted();
        hook = hook_;
    }
    if (hook) hook(ms);
    if (ms == platform::INFINITE) {
        if (platform::InterruptFlag* flag = platform::CurrentInterruptFlag()) flag->SleepForever();
        throw platform::ThreadInterrupted();
    }
}

DWORD ManualClock::GetTickCount() {
    std::lock_guard lock(mutex_);
    // Cut to 32 bits, so it wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(nowMs_);
}

std::vector<DWORD> ManualClock::Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::uint64_t ManualClock::TotalSleptMs() const {
    std::lock_guard lock(mutex_);
    return nowMs_;
}

void ManualClock::ClearSleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

void ManualClock::InterruptAfter(std::size_t count) {
    std::lock_guard lock(mutex_);
    interruptCountdown_ = count;
}

void ManualClock::OnSleep(std::function<void(DWORD)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

}  // namespace upman::test
