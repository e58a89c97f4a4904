// The small device services: the clock, the debug output, threads, the message loop and the
// point-to-point message queues.
#pragma once

#include <string_view>

#include "platform/types.h"
#include "platform/windowing.h"

namespace upman::platform {

/// The system clock. Sleep blocks the calling thread; in a thread that has been asked to stop
/// it ends early by raising ThreadInterrupted.
class Clock {
public:
    virtual ~Clock() = default;
    /// Sleeps ms milliseconds; INFINITE sleeps until the thread is stopped.
    virtual void Sleep(DWORD ms) = 0;
    /// Milliseconds since the device started, wrapping at 2^32.
    virtual DWORD GetTickCount() = 0;
};

/// The system debug output. The text arrives formatted; see Format in platform/text.h.
class DebugOutput {
public:
    virtual ~DebugOutput() = default;
    virtual void NKDbgPrintfW(std::u16string_view text) = 0;
};

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

class Threads {
public:
    virtual ~Threads() = default;
    /// Starts routine(parameter) at once on a new thread whose platform waits can be
    /// interrupted. NULL_HANDLE on failure, with the last error set.
    virtual HANDLE CreateThread(LPTHREAD_START_ROUTINE routine, void* parameter) = 0;
    /// Asks the thread to stop: its current or next platform wait raises ThreadInterrupted.
    /// The host's own addition, so that a thread never outlives the objects it uses.
    virtual void InterruptThread(HANDLE thread) = 0;
    /// WAIT_OBJECT_0 once the thread has ended, WAIT_TIMEOUT after ms.
    virtual DWORD WaitForSingleObject(HANDLE thread, DWORD ms) = 0;
    virtual BOOL CloseHandle(HANDLE thread) = 0;
};

/// The main thread's message queue.
class MessageLoop {
public:
    virtual ~MessageLoop() = default;
    /// Blocks for the next message; returns 0 for WM_QUIT, -1 on failure, non-zero otherwise.
    virtual BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax) = 0;
    virtual LRESULT DispatchMessageW(const MSG* message) = 0;
    /// Posts WM_QUIT with the exit code as wParam to the message loop (from any thread).
    virtual void PostQuitMessage(int exitCode) = 0;
};

struct MSGQUEUEOPTIONS {
    DWORD dwSize = 0;
    DWORD dwFlags = 0;
    DWORD dwMaxMessages = 0;
    DWORD cbMaxMessage = 0;
    BOOL bReadAccess = FALSE;
};
constexpr DWORD MSGQUEUE_NOPRECOMMIT = 0x00000001;

/// Named point-to-point message queues.
class MessageQueues {
public:
    virtual ~MessageQueues() = default;
    /// Creates or opens the named queue; NULL_HANDLE on failure.
    virtual HANDLE CreateMsgQueue(std::u16string_view name, const MSGQUEUEOPTIONS* options) = 0;
    virtual BOOL CloseMsgQueue(HANDLE queue) = 0;
};

}  // namespace upman::platform
