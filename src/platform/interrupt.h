// Stopping a worker thread at its next wait. The device never stops the drive monitor; the host
// does, so that the service object is never destroyed under a running thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace upman::platform {

/// Raised by a platform wait (Sleep, a wait on a queue or process) in a thread that has been
/// asked to stop. The thread routine's wrapper catches it; nothing else should.
class ThreadInterrupted : public std::exception {
  public:
    [[nodiscard]] const char* what() const noexcept override { return "thread interrupted"; }
};

/// The stop request of one thread, and the waits that end early when it is made.
class InterruptFlag {
  public:
    void Request();
    [[nodiscard]] bool Requested() const;

    /// Waits for the duration; raises ThreadInterrupted when a stop is requested first.
    void SleepFor(std::chrono::nanoseconds duration);
    /// Waits until a stop is requested, then raises ThreadInterrupted.
    [[noreturn]] void SleepForever();
    /// Wakes the waits of this flag so they can look at their condition again.
    void Notify();

    template <typename Predicate>
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, Predicate ready);

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
};

/// The flag of the calling thread, or nullptr for threads that cannot be interrupted (the
/// main thread, threads the platform did not start).
InterruptFlag* CurrentInterruptFlag();
void SetCurrentInterruptFlag(InterruptFlag* flag);

/// Raises ThreadInterrupted when the calling thread has been asked to stop.
void ThrowIfInterrupted();

/// Sleeps, ending early with ThreadInterrupted in an interruptible thread.
void InterruptibleSleep(std::chrono::nanoseconds duration);

template <typename Predicate>
bool InterruptFlag::WaitUntil(std::chrono::steady_clock::time_point deadline, Predicate ready) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (requested_) throw ThreadInterrupted();
        if (ready()) return true;
        if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (requested_) throw ThreadInterrupted();
            return ready();
        }
    }
}

}  // namespace upman::platform
