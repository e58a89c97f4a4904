// Stop requests for worker threads.
#include "platform/interrupt.h"

#include <thread>

namespace upman::platform {

namespace {
// Delivers a stop request to a worker thread through a thread-local pointer. Once a thread has
// been given a flag with SetCurrentInterruptFlag, Request makes its sleeps and checks end in
// ThreadInterrupted; a thread left with nullptr sleeps its full time. The pointer does not own the
// flag, which must outlive its use here.
thread_local InterruptFlag* currentFlag = nullptr;
}

void InterruptFlag::Request() {
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
    }
    wake_.notify_all();
}

bool InterruptFlag::Requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

// Taking and releasing the mutex waits out a thread that has tested its condition but not yet
// begun to wait, which would otherwise miss this wake-up.
void InterruptFlag::Notify() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
}

void InterruptFlag::SleepFor(std::chrono::nanoseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    while (!requested_) {
        if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (requested_) throw ThreadInterrupted();
}

void InterruptFlag::SleepForever() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return requested_; });
    throw ThreadInterrupted();
}

InterruptFlag* CurrentInterruptFlag() {
    return currentFlag;
}

void SetCurrentInterruptFlag(InterruptFlag* flag) {
    currentFlag = flag;
}

void ThrowIfInterrupted() {
    if (currentFlag != nullptr && currentFlag->Requested()) throw ThreadInterrupted();
}

void InterruptibleSleep(std::chrono::nanoseconds duration) {
    if (currentFlag != nullptr) {
        currentFlag->SleepFor(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

}  // namespace upman::platform
