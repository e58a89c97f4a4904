// The recorder's queue and thread, and the list of recorders a quick exit drains.
#include "host/screen_recorder.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace upman::host {

namespace {

/// How much the recorder's thread yields to the others of its process.
constexpr int RECORDER_NICE = 5;

std::mutex recordersMutex;
std::vector<ScreenRecorder*> recorders;

/// The processor time the calling thread has used, in seconds.
double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

ScreenRecorder::ScreenRecorder(std::filesystem::path folder, platform::DebugOutput& debug,
                               std::optional<long> boot, Options options)
    : folder_(std::move(folder)), debug_(debug), boot_(boot), options_(std::move(options)) {
    const std::lock_guard lock(recordersMutex);
    recorders.push_back(this);
}

ScreenRecorder::~ScreenRecorder() {
    {
        const std::lock_guard lock(recordersMutex);
        std::erase(recorders, this);
    }
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread writes what is queued before it ends.
    if (thread_.joinable()) thread_.join();
}

void ScreenRecorder::Record(ScreenFrame frame) {
    std::size_t waiting = 0;
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(frame));
        waiting = queue_.size();
        if (!thread_.joinable()) {
            // The new thread inherits the mask in force here: with every signal blocked, a
            // SIGTERM meant for the service's signal thread is never taken by this one, whose
            // default action would end the process.
            sigset_t all;
            sigset_t previous;
            ::sigfillset(&all);
            ::pthread_sigmask(SIG_SETMASK, &all, &previous);
            thread_ = std::thread([this] { Run(); });
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
        if (waiting < options_.behindLimit || behind_) waiting = 0;
        if (waiting != 0) behind_ = true;
    }
    wake_.notify_one();
    if (waiting != 0) {
        debug_.NKDbgPrintfW(u"The screen recorder is " +
                            platform::FromUtf8(std::to_string(waiting)) + u" frames behind.\r\n");
    }
}

void ScreenRecorder::Drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

ScreenRecorder::Totals ScreenRecorder::Written() const {
    const std::lock_guard lock(mutex_);
    return written_;
}

void ScreenRecorder::Run() {
    // The recording yields to the service it records when both want a processor; a nice value
    // is a thread's own on Linux. Failing to set it changes nothing else.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), RECORDER_NICE);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        const ScreenFrame frame = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        if (options_.beforeWrite) options_.beforeWrite();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ThreadCpuSeconds();
        const bool written = Write(frame);
        const double cpuSpent = ThreadCpuSeconds() - cpuStart;
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        // One line when writing starts failing, not one per frame.
        if (!written && !writeFailed_) {
            debug_.NKDbgPrintfW(u"The screen files cannot be written to " +
                                platform::FromUtf8(folder_.string()) + u".\r\n");
        }
        writeFailed_ = !written;
        lock.lock();
        ++written_.frames;
        written_.seconds += spent.count();
        written_.cpuSeconds += cpuSpent;
        writing_ = false;
        if (queue_.empty()) {
            behind_ = false;
            idle_.notify_all();
        }
    }
}

bool ScreenRecorder::Write(const ScreenFrame& frame) {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    const ShownTexts* shown = frame.shown ? &*frame.shown : nullptr;
    FrameArchive frames(folder_ / "frames");
    const FrameDescriber describe = [&](long number) {
        return FrameStateJson(shown, FrameStamp{number, frame.time, boot_});
    };
    return WriteEncodedPngAtomically(folder_ / "screen.png", encoder_.Encode(*frame.picture),
                                     &frames, describe) &&
           WriteFileAtomically(folder_ / "screen.json", ScreenStateJson(shown));
}

void DrainScreenRecorders() {
    const std::lock_guard lock(recordersMutex);
    for (ScreenRecorder* recorder : recorders) recorder->Drain();
}

}  // namespace upman::host
