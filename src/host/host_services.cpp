// The host's clock, debug output, threads, message loop and message queues.
#include "host/host_services.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "formats/device_layout.h"
#include "host/errno_map.h"
#include "host/notifications.h"
#include "host/state_file.h"
#include "platform/text.h"

namespace upman::host {

using namespace platform;

// An empty haltMark or pauseMark turns the matching mark off. The time scale multiplies sleeps and
// divides the tick count, so both agree on device time.
HostClock::HostClock(double timeScale, std::filesystem::path haltMark,
                     std::filesystem::path pauseMark)
    : timeScale_(timeScale), haltMark_(std::move(haltMark)), pauseMark_(std::move(pauseMark)) {}

// Puts the pause mark in place and then blocks the calling thread until somebody removes it.
// Without a pause path it returns at once.
void HostClock::NoteDriveChecked() {
    if (pauseMark_.empty()) return;
    const std::filesystem::path temporary = pauseMark_.string() + ".new";
    std::error_code error;
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "the service checked the drive and waits until this file is removed\n";
    }
    std::filesystem::rename(temporary, pauseMark_, error);
    // Without a new mark there is nothing to wait for.
    if (error) return;
    // An error while looking also counts as absent and ends the wait. The 10 ms between looks are
    // host time, not scaled.
    while (std::filesystem::exists(pauseMark_, error)) {
        InterruptibleSleep(std::chrono::milliseconds(10));
    }
}

void HostClock::NoteUpdatesHalted() {
    // The hook runs before the mark appears, and also when no mark is configured, so anyone who
    // sees the mark can rely on the hook having finished.
    if (beforeHaltMark_) beforeHaltMark_();
    if (haltMark_.empty()) return;
    const std::filesystem::path temporary = haltMark_.string() + ".new";
    std::error_code error;
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "the service halted its update work after a failed step\n";
    }
    std::filesystem::rename(temporary, haltMark_, error);
}

void HostClock::Sleep(DWORD ms) {
    // INFINITE is a special value and must not reach the scaling below, which would turn it into a
    // finite time. A thread with an interrupt flag sleeps on that flag, so a stop request can
    // reach it; a thread without one sleeps in an endless loop.
    if (ms == INFINITE) {
        if (InterruptFlag* flag = CurrentInterruptFlag()) flag->SleepForever();
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    // Scaled as a double and cut down to nanoseconds only afterwards, so fractions survive: 5 ms
    // at a scale of 0.1 becomes 0.5 ms, or 500000 ns, instead of zero.
    const auto scaled = std::chrono::duration<double, std::milli>(ms * timeScale_);
    InterruptibleSleep(std::chrono::duration_cast<std::chrono::nanoseconds>(scaled));
}

DWORD HostClock::GetTickCount() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Host time is stretched back to device time: 200 ms at a scale of 0.1 reads as 2000. A scale
    // of zero or less counts as 1 to avoid the division. Going through 64 bits makes a large count
    // wrap around in the DWORD.
    return static_cast<DWORD>(static_cast<std::uint64_t>(ms / (timeScale_ > 0 ? timeScale_ : 1)));
}

HostDebugOutput::HostDebugOutput(const DeviceRoot& device, bool echo, bool keepLog) : echo_(echo) {
    // log_ then stays unopened, and NKDbgPrintfW skips its writing loop.
    if (!keepLog) return;
    std::error_code error;
    std::filesystem::create_directories(device.StateDir(), error);
    // The device's programs can write its state folder: a link planted as the log (or as the
    // folder) is not followed into a host file, and a FIFO there is not waited on.
    try {
        // O_APPEND keeps what earlier runs wrote and puts every write at the current end. If
        // opening fails, the device runs on without a log.
        log_ = OpenBelow(device.Path(),
                         std::filesystem::path(layout::STATE_FOLDER) / layout::DEBUG_LOG_FILE,
                         FileKind::Regular, O_WRONLY | O_APPEND | O_CREAT);
    } catch (const std::exception& refused) {
        std::cerr << "[device] no debug log: " << refused.what() << std::endl;
    }
}

void HostDebugOutput::NKDbgPrintfW(std::u16string_view text) {
    const std::string bytes = ToUtf8(text);
    // Held over both the log and the echo, so texts from different threads do not mix and have the
    // same order in both.
    std::lock_guard lock(mutex_);
    // A write may take only part of the text: if 60 of 100 bytes go out, the next round starts at
    // offset 60. An interrupted write is repeated; any other failure drops the rest of this text
    // without telling the caller.
    for (std::size_t done = 0; log_ && done < bytes.size();) {
        const ssize_t wrote = ::write(log_.Get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    if (echo_) {
        std::cerr << bytes;
        std::cerr.flush();
    }
}

namespace {

// Shared by the running thread and the HostThread behind its handle, so it outlives whichever of
// them ends first.
struct ThreadState {
    InterruptFlag flag;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

class HostThread : public KernelObject {
  public:
    HostThread(std::shared_ptr<ThreadState> state, std::thread thread)
        : state(std::move(state)), thread(std::move(thread)) {}
    ~HostThread() override {
        // A thread whose handle is closed while it runs goes on by itself; its state lives as
        // long as it does.
        if (thread.joinable()) thread.detach();
    }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    std::shared_ptr<ThreadState> state;
    std::thread thread;
    // Several callers may wait on one thread at once, but a std::thread can be joined only once;
    // this lets one join while the others then find it no longer joinable.
    std::mutex joinMutex;
};

}  // namespace

HostThreads::HostThreads(HandleTable& handles) : handles_(handles) {}

HANDLE HostThreads::CreateThread(LPTHREAD_START_ROUTINE routine, void* parameter) {
    // Made before the thread starts, and the lambda keeps its own reference, so the flag and the
    // mutex stay valid even if the handle is closed immediately.
    auto state = std::make_shared<ThreadState>();
    try {
        std::thread thread([state, routine, parameter] {
            // Makes this thread's flag the current one, which is how Sleep and the queue waits
            // running on it learn of InterruptThread.
            SetCurrentInterruptFlag(&state->flag);
            try {
                routine(parameter);
            } catch (const ThreadInterrupted&) {
                // Asked to stop: the thread ends here, its objects unwound.
            }
            SetCurrentInterruptFlag(nullptr);
            {
                // Set under the mutex, so a waiter that has just found done false cannot miss the
                // notification that follows.
                std::lock_guard lock(state->mutex);
                state->done = true;
            }
            state->finished.notify_all();
        });
        return handles_.Add(std::make_shared<HostThread>(std::move(state), std::move(thread)));
    } catch (const std::system_error&) {
        // std::thread throws system_error when the host cannot start another thread.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL_HANDLE;
    }
}

// Only asks: the thread ends when it next notices the request, so a caller that needs it gone must
// wait on the handle afterwards. An unknown handle is ignored.
void HostThreads::InterruptThread(HANDLE thread) {
    if (const auto open = handles_.Get<HostThread>(thread)) open->state->flag.Request();
}

// Waits for done first, because join has no time limit, and joins only once the routine has ended.
// ms is host time here, unlike in Sleep. Waiting again on a finished thread succeeds at once.
DWORD HostThreads::WaitForSingleObject(HANDLE thread, DWORD ms) {
    const auto open = handles_.Get<HostThread>(thread);
    if (!open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    {
        std::unique_lock lock(open->state->mutex);
        auto done = [&] { return open->state->done; };
        if (ms == INFINITE) {
            open->state->finished.wait(lock, done);
        } else if (!open->state->finished.wait_for(lock, std::chrono::milliseconds(ms), done)) {
            return WAIT_TIMEOUT;
        }
    }
    // The thread has set done by now and has only its notification left, so the join is short.
    std::lock_guard join(open->joinMutex);
    if (open->thread.joinable()) open->thread.join();
    return WAIT_OBJECT_0;
}

// Closing a handle does not stop its thread; HostThread's destructor detaches one that was never
// joined.
BOOL HostThreads::CloseHandle(HANDLE thread) {
    if (handles_.CloseOf<HostThread>(thread)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

HostMessageLoop::~HostMessageLoop() {
    // SIGUSR2 is sent to the signal thread alone and makes its sigwait loop return, without which
    // the join would never end. If QuitOnTerminationSignals was never called there is no thread to
    // stop.
    if (signalThread_.joinable()) {
        ::pthread_kill(signalThread_.native_handle(), SIGUSR2);
        signalThread_.join();
    }
}

// Blocks until a message is queued and takes them in posting order; the window and filter
// arguments are ignored. FALSE on WM_QUIT ends the caller's loop. The quit message is removed too,
// so a further call waits for a new one.
BOOL HostMessageLoop::GetMessageW(MSG* message, HWND, UINT, UINT) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !messages_.empty(); });
    *message = messages_.front();
    messages_.pop_front();
    return message->message == WM_QUIT ? FALSE : TRUE;
}

LRESULT HostMessageLoop::DispatchMessageW(const MSG*) {
    // The main thread owns no window, so there is nobody to hand a message to.
    return 0;
}

void HostMessageLoop::PostQuitMessage(int exitCode) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
    }
    ready_.notify_all();
}

// Call this before other threads are started: they inherit the blocked mask, and a thread that
// does not block these signals could receive one and take its default action instead of leaving it
// to sigwait.
void HostMessageLoop::QuitOnTerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The signal set is captured by copy because the thread outlives this call. Posting from an
    // ordinary thread, not a signal handler, is what allows PostQuitMessage to take a mutex.
    signalThread_ = std::thread([this, signals] {
        for (;;) {
            int received = 0;
            if (::sigwait(&signals, &received) != 0 || received == SIGUSR2) return;
            PostQuitMessage(0);
        }
    });
}

namespace {

/// A registration for device notifications: the FIFO they arrive through.
class HostNotifications : public KernelObject {
  public:
    HostNotifications(std::filesystem::path path, int fd) : path(std::move(path)), fd(fd) {}
    // The object owns both the descriptor and the file, so the FIFO disappears from the folder
    // together with its reader.
    ~HostNotifications() override {
        ::close(fd);
        std::error_code error;
        std::filesystem::remove(path, error);
    }
    HostNotifications(const HostNotifications&) = delete;
    HostNotifications& operator=(const HostNotifications&) = delete;

    const std::filesystem::path path;
    const int fd;
};

// The queue refers to its registration only weakly. The notification handle owns the FIFO, so
// ending the registration cuts the queue off while the queue itself stays open.
class HostQueue : public KernelObject {
  public:
    HostQueue(std::u16string name, MSGQUEUEOPTIONS options)
        : name(std::move(name)), options(options) {}
    const std::u16string name;
    const MSGQUEUEOPTIONS options;

    // The returned reference keeps the descriptor open while a caller polls or reads it, even if
    // the registration is closed meanwhile.
    std::shared_ptr<HostNotifications> Source() {
        std::lock_guard lock(mutex);
        return source.lock();
    }
    std::mutex mutex;
    std::weak_ptr<HostNotifications> source;
};

/// Waits until the queue has a message or ms pass. Stop requests are looked at every few
/// milliseconds, so a stopped thread leaves the wait quickly.
bool WaitReadable(HostQueue& queue, DWORD ms) {
    using namespace std::chrono;
    constexpr milliseconds SLICE{20};
    const auto deadline = steady_clock::now() + milliseconds(ms);
    for (;;) {
        ThrowIfInterrupted();
        // With ms at 50 the wait takes slices of about 20, 20 and the remainder. INFINITE has no
        // remainder to count, so it uses full slices and ignores the deadline.
        const auto left =
            ms == INFINITE ? SLICE : duration_cast<milliseconds>(deadline - steady_clock::now());
        if (ms != INFINITE && left.count() <= 0) return false;
        const auto slice = std::min(left, SLICE);
        // Looked up afresh for each slice, so a registration made during the wait is noticed
        // within about 20 ms. Without one the slice is slept through.
        if (const auto source = queue.Source()) {
            pollfd poll{source->fd, POLLIN, 0};
            if (::poll(&poll, 1, static_cast<int>(slice.count())) > 0 &&
                (poll.revents & POLLIN) != 0) {
                return true;
            }
        } else {
            InterruptibleSleep(slice);
        }
    }
}

// Together with the process id this keeps FIFO names apart: process 1234 makes 1234-0.fifo, then
// 1234-1.fifo.
std::atomic<unsigned> notificationCounter{0};

}  // namespace

HostMessageQueues::HostMessageQueues(const DeviceRoot& device, HandleTable& handles)
    : device_(device), handles_(handles) {}

// The options are copied into the queue. Each call makes a separate queue, even for a name used
// before, and it receives nothing until RequestDeviceNotifications ties a FIFO to it.
HANDLE HostMessageQueues::CreateMsgQueue(std::u16string_view name, const MSGQUEUEOPTIONS* options) {
    if (options == nullptr || options->dwSize != sizeof(MSGQUEUEOPTIONS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL_HANDLE;
    }
    return handles_.Add(std::make_shared<HostQueue>(std::u16string(name), *options));
}

BOOL HostMessageQueues::CloseMsgQueue(HANDLE queue) {
    if (handles_.CloseOf<HostQueue>(queue)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// Leaves the message in the FIFO, so another reader may still take it before this caller reads.
DWORD HostMessageQueues::WaitForSingleObject(HANDLE queue, DWORD ms) {
    const auto open = handles_.Get<HostQueue>(queue);
    if (!open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitReadable(*open, ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL HostMessageQueues::ReadMsgQueue(HANDLE queue, void* buffer, DWORD size, DWORD* read,
                                     DWORD timeoutMs, DWORD* flags) {
    // Cleared first, so every failure below reports zero bytes.
    if (read != nullptr) *read = 0;
    if (flags != nullptr) *flags = 0;
    const auto open = handles_.Get<HostQueue>(queue);
    if (!open || open->options.bReadAccess == FALSE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (;;) {
        if (!WaitReadable(*open, timeoutMs)) {
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        const auto source = open->Source();
        // The registration was closed between the wait and the read; go back to waiting.
        if (!source) continue;
        DEVDETAIL record;
        const ssize_t got = ::read(source->fd, &record, sizeof record);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;  // another reader was first
        if (got != static_cast<ssize_t>(sizeof record)) {
            SetLastError(ERROR_READ_FAULT);
            return FALSE;
        }
        if (size < sizeof record) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        // Runs on the reading thread before the caller gets the record, and only for a record that
        // is about to be handed over.
        if (onDriveNotification_) onDriveNotification_(record.fAttached != FALSE);
        std::memcpy(buffer, &record, sizeof record);
        if (read != nullptr) *read = sizeof record;
        return TRUE;
    }
}

HANDLE HostMessageQueues::RequestDeviceNotifications(const GUID* deviceClass, HANDLE queue,
                                                     BOOL all) {
    const auto open = handles_.Get<HostQueue>(queue);
    if (!open || deviceClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL_HANDLE;
    }
    if (*deviceClass != BLOCK_DRIVER_GUID) {
        SetLastError(ERROR_NOT_SUPPORTED);  // the simulator has block devices only
        return NULL_HANDLE;
    }
    const auto folder = NotificationFolder(device_);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const auto path = folder / (std::to_string(::getpid()) + "-" +
                                std::to_string(notificationCounter++) + ".fifo");
    // Made under another name and given its own only once open: a deliverer that found the
    // FIFO before its reader would take it for a dead listener's and remove it, leaving this
    // queue deaf to every drive.
    const auto making = std::filesystem::path(path.string() + ".new");
    // A process that had the same id may have left this name behind, and mkfifo fails on an
    // existing one.
    std::filesystem::remove(making, error);
    if (::mkfifo(making.c_str(), 0600) != 0) {
        FailFromErrno(errno);
        return NULL_HANDLE;
    }
    // Opened for reading and writing, so the FIFO never reads as ended while no writer is
    // there, and a writer never finds it without a reader.
    const int fd = ::open(making.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::rename(making.c_str(), path.c_str()) != 0) {
        // errno is used before close and remove can change it. It comes from open or rename,
        // whichever failed, since rename is not tried without a descriptor.
        FailFromErrno(errno);
        if (fd >= 0) ::close(fd);
        std::filesystem::remove(making, error);
        return NULL_HANDLE;
    }
    auto notifications = std::make_shared<HostNotifications>(path, fd);
    {
        // A later registration on the same queue replaces this one as its source.
        std::lock_guard lock(open->mutex);
        open->source = notifications;
    }
    if (all) {
        // Devices already there are announced at once.
        if (std::filesystem::exists(device_.Path() / std::string(layout::DRIVE_FOLDER), error)) {
            DEVDETAIL record;
            record.guidDevClass = BLOCK_DRIVER_GUID;
            record.fAttached = TRUE;
            DRIVE_DEVICE_NAME.copy(record.szName, DRIVE_DEVICE_NAME.size());
            record.cbName = static_cast<DWORD>(DRIVE_DEVICE_NAME.size() * sizeof(char16_t));
            // The record goes through the queue's own FIFO, so ReadMsgQueue treats it like any
            // delivered one. The descriptor is non-blocking, so this cannot hang.
            [[maybe_unused]] const auto written = ::write(fd, &record, sizeof record);
        }
    }
    // The table receives the only lasting reference: the registration lives as long as this
    // handle.
    return handles_.Add(std::move(notifications));
}

BOOL HostMessageQueues::StopDeviceNotifications(HANDLE notifications) {
    if (handles_.CloseOf<HostNotifications>(notifications)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

}  // namespace upman::host
