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
    /// The host's addition: the calling thread has stopped the update work after a failed step
    /// and will only sleep from now on, until the device restarts. The simulated device makes
    /// that state visible; a device without a use for it does nothing.
    virtual void NoteUpdatesHalted() {}
    /// The host's addition: the drive's listed files were checked and no step has run yet. The
    /// simulated device can hold the service here, so that a test changes the drive between
    /// the check and the files' use; a device without a use for it does nothing.
    virtual void NoteDriveChecked() {}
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

/// Block devices: the class whose arrivals and removals the service asks to hear of.
/// {A4E7EDDA-E575-4252-9D6B-4195D48BB865}
constexpr GUID BLOCK_DRIVER_GUID = {
    0xA4E7EDDA, 0xE575, 0x4252, {0x9D, 0x6B, 0x41, 0x95, 0xD4, 0x8B, 0xB8, 0x65}};

/// The notification record the device manager writes into a queue: 64 bytes as the service
/// reads them. The device name fills the rest of the buffer.
struct DEVDETAIL {
    GUID guidDevClass;
    DWORD dwReserved = 0;
    BOOL fAttached = FALSE;
    DWORD cbName = 0;
    char16_t szName[18] = {};
};
static_assert(sizeof(DEVDETAIL) == 64);

/// Named point-to-point message queues and the device notifications delivered into them.
class MessageQueues {
  public:
    virtual ~MessageQueues() = default;
    /// Creates or opens the named queue; NULL_HANDLE on failure.
    virtual HANDLE CreateMsgQueue(std::u16string_view name, const MSGQUEUEOPTIONS* options) = 0;
    virtual BOOL CloseMsgQueue(HANDLE queue) = 0;
    /// WAIT_OBJECT_0 when a message is waiting, WAIT_TIMEOUT after ms, WAIT_FAILED for a bad
    /// handle. Ends with ThreadInterrupted when the thread is asked to stop.
    virtual DWORD WaitForSingleObject(HANDLE queue, DWORD ms) = 0;
    /// Reads one message of at most size bytes, waiting up to timeoutMs for it. *flags is 0
    /// for an ordinary message. FALSE with ERROR_TIMEOUT when none came, ERROR_INSUFFICIENT_BUFFER
    /// when the message is larger than the buffer (it is dropped).
    virtual BOOL ReadMsgQueue(HANDLE queue, void* buffer, DWORD size, DWORD* read, DWORD timeoutMs,
                              DWORD* flags) = 0;
    /// Asks for a DEVDETAIL message in queue for every arrival and removal of a device of the
    /// class; with all FALSE, only devices that arrive from now on. NULL_HANDLE on failure.
    virtual HANDLE RequestDeviceNotifications(const GUID* deviceClass, HANDLE queue, BOOL all) = 0;
    virtual BOOL StopDeviceNotifications(HANDLE notifications) = 0;
};

}  // namespace upman::platform
