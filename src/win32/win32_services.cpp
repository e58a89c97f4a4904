// The Win32 clock, threads and debug output. Platform headers first, <windows.h> last.
#include "win32/win32_services.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "formats/device_layout.h"
#include "platform/text.h"
#include "platform/types.h"
#include "win32/win32_files.h"

namespace upman::win32 {
namespace {
// Copied ahead of <windows.h>, which defines INFINITE, WAIT_TIMEOUT and others as macros; after
// it, platform::INFINITE would expand to a number behind the scope operator and not compile.
constexpr platform::HANDLE PLATFORM_NULL_HANDLE = platform::NULL_HANDLE;
constexpr platform::DWORD PLATFORM_INFINITE = platform::INFINITE;
constexpr platform::DWORD PLATFORM_WAIT_OBJECT_0 = platform::WAIT_OBJECT_0;
constexpr platform::DWORD PLATFORM_WAIT_TIMEOUT = platform::WAIT_TIMEOUT;
constexpr platform::DWORD PLATFORM_WAIT_FAILED = platform::WAIT_FAILED;
constexpr platform::DWORD PLATFORM_INVALID_HANDLE = platform::ERROR_INVALID_HANDLE;
}  // namespace
}  // namespace upman::win32

#include "win32/windows_api.h"

namespace upman::win32 {

namespace {

/// What a new thread starts with; the thread owns it.
struct ThreadStart {
    platform::LPTHREAD_START_ROUTINE routine;
    void* parameter;
    // Shared with the map entry in Win32Threads, so the flag outlives a CloseHandle made while the
    // thread still runs.
    std::shared_ptr<platform::InterruptFlag> flag;
};

// Entry point Windows calls for each thread CreateThread starts. It ties the thread to its stop
// flag, runs the routine and turns a stop request into a normal end with exit code 0.
DWORD WINAPI RunThread(LPVOID start) {
    const std::unique_ptr<ThreadStart> owned(static_cast<ThreadStart*>(start));
    // From here on Win32Clock::Sleep, called in this thread, finds the flag through
    // CurrentInterruptFlag and can be ended early.
    platform::SetCurrentInterruptFlag(owned->flag.get());
    DWORD exitCode = 0;
    try {
        exitCode = owned->routine(owned->parameter);
    } catch (const platform::ThreadInterrupted&) {
        // Asked to stop: the thread ends here, its objects unwound.
    }
    // Cleared before owned is destroyed at the return, since the current flag is a raw pointer
    // into what owned may be the last to hold.
    platform::SetCurrentInterruptFlag(nullptr);
    return exitCode;
}

}  // namespace

// The tick count at construction is the origin from which a scaled clock counts.
Win32Clock::Win32Clock(double timeScale) : timeScale_(timeScale), startTicks_(::GetTickCount()) {}

void Win32Clock::Sleep(platform::DWORD ms) {
    platform::InterruptFlag* flag = platform::CurrentInterruptFlag();
    const auto scaled = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(ms * timeScale_));
    // No flag means the thread was not started by RunThread, so nothing can ask it to stop and the
    // system's Sleep will do. Rounding up keeps a short sleep from becoming none: 1 ms at scale
    // 0.1 is 0.1 ms and is slept as 1 ms.
    if (flag == nullptr) {
        // INFINITE has to bypass the scaling: 0xFFFFFFFF ms at scale 0.1 would be a finite sleep
        // of about five days.
        if (ms == PLATFORM_INFINITE) {
            ::Sleep(INFINITE);
        } else {
            ::Sleep(
                static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(scaled).count()));
        }
        return;
    }
    // Nothing returns between the two calls, so the code counts on SleepForever leaving by an
    // exception.
    if (ms == PLATFORM_INFINITE) flag->SleepForever();
    flag->SleepFor(scaled);
}

platform::DWORD Win32Clock::GetTickCount() {
    if (timeScale_ == 1.0) return ::GetTickCount();
    // The device's 32-bit count (CE has no GetTickCount64): the difference of two counts in
    // DWORD arithmetic is the time between them across a wrap-around, for up to 49.7 days.
    const DWORD real = ::GetTickCount() - startTicks_;
    // Dividing matches the scaled Sleep: at scale 0.5 a Sleep(30000) takes 15000 real ms, and
    // 15000 / 0.5 moves this count on by 30000.
    const auto elapsed = static_cast<double>(real) / timeScale_;
    // The sum is made in 64 bits and cut to 32, so it wraps as a real tick count does: a start of
    // 0xFFFFFF00 plus 0x200 gives 0x100.
    return static_cast<platform::DWORD>(startTicks_ + static_cast<std::uint64_t>(elapsed));
}

double TimeScaleFromEnvironment(bool hasDeviceRoot) {
    // Without a device root the variable is not even read, so a stray setting cannot change the
    // timing of the device itself.
    if (!hasDeviceRoot) return 1.0;
    const auto value = EnvironmentVariable(u"UPMAN_TIME_SCALE");
    if (!value) return 1.0;
    const std::string narrow = platform::ToUtf8(*value);
    std::size_t used = 0;
    double scale = 0;
    try {
        // stod stops at the first character that does not fit and reports how many it used; "0.5x"
        // yields 0.5 with used 3 of 4, which the check below refuses.
        scale = std::stod(narrow, &used);
    } catch (const std::logic_error&) {
        // Both exceptions of stod, for no number and for one out of range, are logic errors and
        // end in the same message as a malformed value.
        used = 0;
    }
    if (used == 0 || used != narrow.size() || !std::isfinite(scale) || scale <= 0) {
        throw std::runtime_error("UPMAN_TIME_SCALE = '" + narrow +
                                 "' is not a number greater than 0");
    }
    return scale;
}

std::u16string DebugLogOf(std::u16string_view deviceRoot) {
    return StateFileOf(deviceRoot, layout::DEBUG_LOG_FILE_W);
}

Win32DebugOutput::Win32DebugOutput(std::u16string logFile) : logFile_(std::move(logFile)) {}

void Win32DebugOutput::NKDbgPrintfW(std::u16string_view text) {
    // A string_view need not end in a null, which OutputDebugStringW requires, hence the copy.
    const std::u16string terminated(text);
    ::OutputDebugStringW(reinterpret_cast<const wchar_t*>(terminated.c_str()));
    if (logFile_.empty()) return;
    const std::string bytes = platform::ToUtf8(text);
    // Keeps texts from several threads of this object in whole pieces. Opening with
    // FILE_APPEND_DATA puts each write at the file's present end, also after another program has
    // written there.
    std::lock_guard lock(mutex_);
    // Opened for each text, so that another program reading the log sees every line at once.
    const ::HANDLE log = ::CreateFileW(reinterpret_cast<const wchar_t*>(logFile_.c_str()),
                                       FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A log that cannot be opened costs this text its place in the file but does not disturb the
    // caller; the debugger has it already.
    if (log == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(log, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(log);
}

Win32Threads::~Win32Threads() {
    // Handles the service never closed; the threads themselves are not stopped here.
    for (const auto& [handle, flag] : threads_) ::CloseHandle(AsWindowsHandle(handle));
}

platform::HANDLE Win32Threads::CreateThread(platform::LPTHREAD_START_ROUTINE routine,
                                            void* parameter) {
    auto flag = std::make_shared<platform::InterruptFlag>();
    auto start = std::make_unique<ThreadStart>(ThreadStart{routine, parameter, flag});
    // Held until the map entry exists, so the other methods, which take the same lock, see either
    // nothing of the thread or its complete entry.
    std::lock_guard lock(mutex_);
    const ::HANDLE thread = ::CreateThread(nullptr, 0, RunThread, start.get(), 0, nullptr);
    // start still owns the block here and frees it on return, as no thread exists to do so.
    if (thread == nullptr) {
        platform::SetLastError(::GetLastError());
        return PLATFORM_NULL_HANDLE;
    }
    // The new thread may have run and freed the block already; release just forgets the pointer
    // and does not touch the memory.
    start.release();  // The thread owns it now.
    const platform::HANDLE handle = AsPlatformHandle(thread);
    threads_[handle] = std::move(flag);
    return handle;
}

// Leaves a request and returns without waiting; the thread ends when it next looks at its flag. A
// handle that is not in the map is ignored.
void Win32Threads::InterruptThread(platform::HANDLE thread) {
    std::lock_guard lock(mutex_);
    if (const auto found = threads_.find(thread); found != threads_.end()) {
        found->second->Request();
    }
}

// The lock covers the lookup alone. Held through the wait, it would block InterruptThread, and the
// request that should end the awaited thread could not be made. ms goes to Windows unscaled.
platform::DWORD Win32Threads::WaitForSingleObject(platform::HANDLE thread, platform::DWORD ms) {
    {
        std::lock_guard lock(mutex_);
        if (threads_.find(thread) == threads_.end()) {
            platform::SetLastError(PLATFORM_INVALID_HANDLE);
            return PLATFORM_WAIT_FAILED;
        }
    }
    switch (::WaitForSingleObject(AsWindowsHandle(thread), ms)) {
        case WAIT_OBJECT_0:
            return PLATFORM_WAIT_OBJECT_0;
        case WAIT_TIMEOUT:
            return PLATFORM_WAIT_TIMEOUT;
        default:
            platform::SetLastError(::GetLastError());
            return PLATFORM_WAIT_FAILED;
    }
}

platform::BOOL Win32Threads::CloseHandle(platform::HANDLE thread) {
    std::lock_guard lock(mutex_);
    const auto found = threads_.find(thread);
    if (found == threads_.end()) {
        platform::SetLastError(PLATFORM_INVALID_HANDLE);
        return FALSE;
    }
    // The entry goes first, because Windows may give the closed handle's value to a new object. A
    // thread still running keeps its flag through ThreadStart but can no longer be reached by
    // InterruptThread.
    threads_.erase(found);
    if (::CloseHandle(AsWindowsHandle(thread))) return TRUE;
    platform::SetLastError(::GetLastError());
    return FALSE;
}

}  // namespace upman::win32
