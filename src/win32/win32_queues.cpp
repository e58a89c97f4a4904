// The Win32 message queues and drive notifications. Platform headers first, <windows.h> last.
#include "win32/win32_queues.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/types.h"

namespace upman::win32 {
namespace {
constexpr platform::HANDLE PLATFORM_NULL_HANDLE = platform::NULL_HANDLE;
constexpr platform::DWORD PLATFORM_INFINITE = platform::INFINITE;
constexpr platform::DWORD PLATFORM_WAIT_OBJECT_0 = platform::WAIT_OBJECT_0;
constexpr platform::DWORD PLATFORM_WAIT_TIMEOUT = platform::WAIT_TIMEOUT;
constexpr platform::DWORD PLATFORM_WAIT_FAILED = platform::WAIT_FAILED;
constexpr platform::DWORD PLATFORM_INVALID_HANDLE = platform::ERROR_INVALID_HANDLE;
constexpr platform::DWORD PLATFORM_INVALID_PARAMETER = platform::ERROR_INVALID_PARAMETER;
constexpr platform::DWORD PLATFORM_NOT_SUPPORTED = platform::ERROR_NOT_SUPPORTED;
constexpr platform::DWORD PLATFORM_TIMEOUT = platform::ERROR_TIMEOUT;
constexpr platform::DWORD PLATFORM_INSUFFICIENT_BUFFER = platform::ERROR_INSUFFICIENT_BUFFER;
constexpr platform::BOOL PLATFORM_TRUE = platform::TRUE;
constexpr platform::BOOL PLATFORM_FALSE = platform::FALSE;
}  // namespace
}  // namespace upman::win32

#include "win32/windows_api.h"
// The device-change structures need <windows.h> before them.
#include <dbt.h>

namespace upman::win32 {

namespace {

/// A platform wait is an interruption point: the wait on the queue's event is made in short
/// slices, and a stop request between them ends it with ThreadInterrupted.
constexpr DWORD WAIT_SLICE_MS = 20;

/// Ends the window's thread: the window is destroyed on its own thread, which then leaves its
/// message loop. WM_CLOSE from outside is ignored, so only the owner ends the window.
constexpr UINT STOP_MESSAGE = WM_APP + 1;

/// Waits up to ms for the event; one of WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (with the
/// platform's last error set).
DWORD WaitSliced(::HANDLE event, DWORD ms) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        platform::ThrowIfInterrupted();
        DWORD slice = WAIT_SLICE_MS;
        if (ms != PLATFORM_INFINITE) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            const auto left = static_cast<std::int64_t>(ms) - elapsed;
            slice = static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, WAIT_SLICE_MS));
        }
        switch (::WaitForSingleObject(event, slice)) {
            case WAIT_OBJECT_0:
                return WAIT_OBJECT_0;
            case WAIT_TIMEOUT:
                if (ms != PLATFORM_INFINITE && slice < WAIT_SLICE_MS) return WAIT_TIMEOUT;
                break;
            default:
                platform::SetLastError(::GetLastError());
                return WAIT_FAILED;
        }
    }
}

DWORD PlatformWaitResult(DWORD result) {
    switch (result) {
        case WAIT_OBJECT_0:
            return PLATFORM_WAIT_OBJECT_0;
        case WAIT_TIMEOUT:
            return PLATFORM_WAIT_TIMEOUT;
        default:
            return PLATFORM_WAIT_FAILED;
    }
}

/// The record the device manager writes for the drive's arrival or removal.
platform::DEVDETAIL DriveRecord(bool attached) {
    platform::DEVDETAIL record;
    record.guidDevClass = platform::BLOCK_DRIVER_GUID;
    record.fAttached = attached ? PLATFORM_TRUE : PLATFORM_FALSE;
    DRIVE_DEVICE_NAME.copy(record.szName, DRIVE_DEVICE_NAME.size());
    record.cbName = static_cast<DWORD>(DRIVE_DEVICE_NAME.size() * sizeof(char16_t));
    return record;
}

struct Message {
    std::vector<std::byte> bytes;
    DWORD flags = 0;
};

}  // namespace

struct Win32MessageQueues::Queue {
    Queue(const platform::MSGQUEUEOPTIONS& options, ::HANDLE readable)
        : maxMessages(options.dwMaxMessages),
          maxMessageSize(options.cbMaxMessage),
          readable(readable) {}
    ~Queue() { ::CloseHandle(readable); }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    /// Appends a message; 0, or the platform's error code.
    DWORD Push(const void* data, DWORD size, DWORD flags) {
        if (size > maxMessageSize) return PLATFORM_INSUFFICIENT_BUFFER;
        std::lock_guard lock(mutex);
        if (maxMessages != 0 && messages.size() >= maxMessages) return PLATFORM_TIMEOUT;
        const auto* bytes = static_cast<const std::byte*>(data);
        messages.push_back(Message{std::vector<std::byte>(bytes, bytes + size), flags});
        ::SetEvent(readable);
        return 0;
    }

    /// Takes the oldest message, if there is one.
    bool Pop(Message& message) {
        std::lock_guard lock(mutex);
        if (messages.empty()) return false;
        message = std::move(messages.front());
        messages.pop_front();
        if (messages.empty()) ::ResetEvent(readable);
        return true;
    }

    const DWORD maxMessages;     // 0: no limit
    const DWORD maxMessageSize;  // bytes
    const ::HANDLE readable;     // manual reset, set while a message waits
    std::mutex mutex;
    std::deque<Message> messages;
};

/// One open handle: a reading or writing end of a queue, or a registration for notifications
/// into it. Its value is its own duplicate of the queue's event.
struct Win32MessageQueues::End {
    End(std::shared_ptr<Queue> queue, ::HANDLE event, bool readAccess, bool notifications)
        : queue(std::move(queue)),
          event(event),
          readAccess(readAccess),
          notifications(notifications) {}
    ~End() { ::CloseHandle(event); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    const std::shared_ptr<Queue> queue;
    const ::HANDLE event;
    const bool readAccess;
    const bool notifications;
};

/// The hidden window that hears WM_DEVICECHANGE, on a thread of its own with its own message
/// loop: the service's threads never pump messages.
class Win32MessageQueues::DriveWindow {
  public:
    explicit DriveWindow(Win32MessageQueues& owner) : owner_(owner) {}
    ~DriveWindow() { Stop(); }
    DriveWindow(const DriveWindow&) = delete;
    DriveWindow& operator=(const DriveWindow&) = delete;

    /// Starts the thread and returns once the window exists: 0, or the error that stopped it.
    DWORD Start() {
        std::promise<DWORD> created;
        std::future<DWORD> result = created.get_future();
        thread_ = std::thread([this, &created] { Run(created); });
        const DWORD error = result.get();
        if (error != 0) thread_.join();
        return error;
    }

    /// Destroys the window and waits for its thread.
    void Stop() {
        if (!thread_.joinable()) return;
        ::PostMessageW(window_, STOP_MESSAGE, 0, 0);
        thread_.join();
    }

  private:
    void Run(std::promise<DWORD>& created) {
        const ::HINSTANCE instance = ::GetModuleHandleW(nullptr);
        const auto* className = reinterpret_cast<const wchar_t*>(DRIVE_WINDOW_CLASS.data());
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = Procedure;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = className;
        // Registered by the first window of the process; later ones find it there.
        if (::RegisterClassW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            created.set_value(::GetLastError());
            return;
        }
        // A top-level window, though never shown: Windows announces volumes to top-level
        // windows only, and FindWindowW does not see message-only windows.
        const auto* title = reinterpret_cast<const wchar_t*>(owner_.files_.DeviceRoot().c_str());
        window_ = ::CreateWindowExW(0, className, title, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    instance, this);
        if (window_ == nullptr) {
            created.set_value(::GetLastError());
            return;
        }
        created.set_value(0);
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<DriveWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_DEVICECHANGE:
                if (self != nullptr) self->OnDeviceChange(wParam, lParam);
                return TRUE;
            case STOP_MESSAGE:
                ::DestroyWindow(window);
                return 0;
            case WM_CLOSE:
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
            default:
                return ::DefWindowProcW(window, message, wParam, lParam);
        }
    }

    void OnDeviceChange(WPARAM event, LPARAM data) const {
        if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
        if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_VOLUME ||
            header->dbch_size < sizeof(DEV_BROADCAST_VOLUME)) {
            return;
        }
        const DWORD units = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(data)->dbcv_unitmask;
        for (int bit = 0; bit < 26; ++bit) {
            if ((units & (1U << bit)) == 0) continue;
            owner_.OnVolumeChange(event == DBT_DEVICEARRIVAL, static_cast<char16_t>(u'A' + bit));
        }
    }

    Win32MessageQueues& owner_;
    std::thread thread_;
    HWND window_ = nullptr;
};

Win32MessageQueues::Win32MessageQueues(Win32FileSystem& files) : files_(files) {}

Win32MessageQueues::~Win32MessageQueues() {
    std::unique_ptr<DriveWindow> window;
    {
        std::lock_guard lock(mutex_);
        window = std::move(window_);
    }
    // The window's thread may be waiting for the lock to deliver; it must finish first.
    window.reset();
}

std::shared_ptr<Win32MessageQueues::End> Win32MessageQueues::Find(platform::HANDLE handle) {
    std::lock_guard lock(mutex_);
    const auto found = ends_.find(handle);
    return found == ends_.end() ? nullptr : found->second;
}

platform::HANDLE Win32MessageQueues::NewHandle(const std::shared_ptr<Queue>& queue, bool readAccess,
                                               bool notifications) {
    ::HANDLE event = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), queue->readable, ::GetCurrentProcess(), &event, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
        platform::SetLastError(::GetLastError());
        return PLATFORM_NULL_HANDLE;
    }
    const platform::HANDLE handle = AsPlatformHandle(event);
    ends_[handle] = std::make_shared<End>(queue, event, readAccess, notifications);
    return handle;
}

platform::HANDLE Win32MessageQueues::CreateMsgQueue(std::u16string_view name,
                                                    const platform::MSGQUEUEOPTIONS* options) {
    // As on the device, a queue must take messages of at least one byte.
    if (options == nullptr || options->dwSize != sizeof(platform::MSGQUEUEOPTIONS) ||
        options->cbMaxMessage == 0) {
        platform::SetLastError(PLATFORM_INVALID_PARAMETER);
        return PLATFORM_NULL_HANDLE;
    }
    std::lock_guard lock(mutex_);
    std::erase_if(named_, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<Queue> queue;
    if (!name.empty()) {
        if (const auto found = named_.find(std::u16string(name)); found != named_.end()) {
            queue = found->second.lock();
        }
    }
    if (!queue) {
        const ::HANDLE readable = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (readable == nullptr) {
            platform::SetLastError(::GetLastError());
            return PLATFORM_NULL_HANDLE;
        }
        queue = std::make_shared<Queue>(*options, readable);
        if (!name.empty()) named_[std::u16string(name)] = queue;
    }
    return NewHandle(queue, options->bReadAccess != PLATFORM_FALSE, false);
}

platform::BOOL Win32MessageQueues::CloseMsgQueue(platform::HANDLE queue) {
    std::shared_ptr<End> closed;  // released after the lock
    std::lock_guard lock(mutex_);
    const auto found = ends_.find(queue);
    if (found == ends_.end() || found->second->notifications) {
        platform::SetLastError(PLATFORM_INVALID_HANDLE);
        return PLATFORM_FALSE;
    }
    closed = std::move(found->second);
    ends_.erase(found);
    return PLATFORM_TRUE;
}

platform::DWORD Win32MessageQueues::WaitForSingleObject(platform::HANDLE queue,
                                                        platform::DWORD ms) {
    const auto end = Find(queue);
    if (!end || end->notifications) {
        platform::SetLastError(PLATFORM_INVALID_HANDLE);
        return PLATFORM_WAIT_FAILED;
    }
    return PlatformWaitResult(WaitSliced(end->event, ms));
}

platform::BOOL Win32MessageQueues::ReadMsgQueue(platform::HANDLE queue, void* buffer,
                                                platform::DWORD size, platform::DWORD* read,
                                                platform::DWORD timeoutMs, platform::DWORD* flags) {
    if (read != nullptr) *read = 0;
    if (flags != nullptr) *flags = 0;
    const auto end = Find(queue);
    if (!end || end->notifications || !end->readAccess) {
        platform::SetLastError(PLATFORM_INVALID_HANDLE);
        return PLATFORM_FALSE;
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        Message message;
        if (end->queue->Pop(message)) {
            if (message.bytes.size() > size) {
                platform::SetLastError(PLATFORM_INSUFFICIENT_BUFFER);
                return PLATFORM_FALSE;
            }
            std::memcpy(buffer, message.bytes.data(), message.bytes.size());
            if (read != nullptr) *read = static_cast<DWORD>(message.bytes.size());
            if (flags != nullptr) *flags = message.flags;
            return PLATFORM_TRUE;
        }
        // Another reader of the same queue may take the message the event announced; the wait
        // then goes on for what is left of the time-out.
        DWORD left = timeoutMs;
        if (timeoutMs != PLATFORM_INFINITE) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            left = static_cast<DWORD>(std::max<std::int64_t>(0, timeoutMs - elapsed));
        }
        switch (WaitSliced(end->event, left)) {
            case WAIT_OBJECT_0:
                break;
            case WAIT_TIMEOUT:
                platform::SetLastError(PLATFORM_TIMEOUT);
                return PLATFORM_FALSE;
            default:
                return PLATFORM_FALSE;
        }
    }
}

platform::BOOL Win32MessageQueues::WriteMsgQueue(platform::HANDLE queue, const void* data,
                                                 platform::DWORD size, platform::DWORD flags) {
    const auto end = Find(queue);
    if (!end || end->notifications || end->readAccess) {
        platform::SetLastError(PLATFORM_INVALID_HANDLE);
        return PLATFORM_FALSE;
    }
    if (const DWORD error = end->queue->Push(data, size, flags); error != 0) {
        platform::SetLastError(error);
        return PLATFORM_FALSE;
    }
    return PLATFORM_TRUE;
}

platform::HANDLE Win32MessageQueues::RequestDeviceNotifications(const platform::GUID* deviceClass,
                                                                platform::HANDLE queue,
                                                                platform::BOOL all) {
    const auto end = Find(queue);
    if (!end || end->notifications || deviceClass == nullptr) {
        platform::SetLastError(PLATFORM_INVALID_PARAMETER);
        return PLATFORM_NULL_HANDLE;
    }
    if (*deviceClass != platform::BLOCK_DRIVER_GUID) {
        platform::SetLastError(PLATFORM_NOT_SUPPORTED);  // only drives are announced
        return PLATFORM_NULL_HANDLE;
    }
    std::lock_guard lock(mutex_);
    if (!window_) {
        auto window = std::make_unique<DriveWindow>(*this);
        if (const DWORD error = window->Start(); error != 0) {
            platform::SetLastError(error);
            return PLATFORM_NULL_HANDLE;
        }
        window_ = std::move(window);
    }
    const platform::HANDLE handle = NewHandle(end->queue, false, true);
    if (handle == PLATFORM_NULL_HANDLE) return PLATFORM_NULL_HANDLE;
    if (all != PLATFORM_FALSE && driveLetter_ != 0) {
        // A drive already inserted is announced at once.
        const platform::DEVDETAIL record = DriveRecord(true);
        end->queue->Push(&record, sizeof record, 0);
    }
    return handle;
}

platform::BOOL Win32MessageQueues::StopDeviceNotifications(platform::HANDLE notifications) {
    std::unique_ptr<DriveWindow> window;
    std::shared_ptr<End> stopped;
    {
        std::lock_guard lock(mutex_);
        const auto found = ends_.find(notifications);
        if (found == ends_.end() || !found->second->notifications) {
            platform::SetLastError(PLATFORM_INVALID_HANDLE);
            return PLATFORM_FALSE;
        }
        stopped = std::move(found->second);
        ends_.erase(found);
        const bool registered = std::any_of(ends_.begin(), ends_.end(), [](const auto& entry) {
            return entry.second->notifications;
        });
        if (!registered) window = std::move(window_);
    }
    // Outside the lock: the window's thread may be waiting for it to deliver a notification.
    window.reset();
    return PLATFORM_TRUE;
}

void Win32MessageQueues::OnVolumeChange(bool attached, char16_t letter) {
    std::lock_guard lock(mutex_);
    if (attached) {
        driveLetter_ = letter;
        files_.SetDriveRoot(std::u16string{letter, u':', u'\\'});
    } else {
        // Only the volume "\hdd" stands for is the device's drive; others come and go unheard.
        if (letter != driveLetter_) return;
        driveLetter_ = 0;
        files_.SetDriveRoot({});
    }
    NotifyAll(attached);
}

void Win32MessageQueues::NotifyAll(bool attached) {
    const platform::DEVDETAIL record = DriveRecord(attached);
    for (const auto& [handle, end] : ends_) {
        // A queue that is full or takes smaller messages loses the record, as a device
        // manager's write that finds no room does.
        if (end->notifications) end->queue->Push(&record, sizeof record, 0);
    }
}

}  // namespace upman::win32
