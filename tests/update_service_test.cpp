// The service shell: start-up, the monitor thread, the message loop and shutting down.
#include <gtest/gtest.h>

#include "core/drive_monitor.h"
#include "core/service_entry.h"
#include "platform/interrupt.h"
#include "support/test_platform.h"

namespace upman {
namespace {

using namespace platform;

/// Threads that cannot be created, with a chosen error code.
class RefusingThreads : public Threads {
  public:
    explicit RefusingThreads(DWORD code) : code_(code) {}
    // The code is set before the return because the caller learns the reason from the last error
    // and not from the handle.
    HANDLE CreateThread(LPTHREAD_START_ROUTINE, void*) override {
        SetLastError(code_);
        return NULL_HANDLE;
    }
    // No thread handle is ever given out, so these calls have nothing to act on and report
    // failure.
    void InterruptThread(HANDLE) override {}
    DWORD WaitForSingleObject(HANDLE, DWORD) override { return WAIT_FAILED; }
    BOOL CloseHandle(HANDLE) override { return FALSE; }

  private:
    DWORD code_;
};

TEST(UpdateService, ThreadThatCannotStartEndsTheServiceWithCodeZero) {
    test::TestPlatform device;
    RefusingThreads threads(ERROR_NOT_ENOUGH_MEMORY);
    Platform platform = device.Get();
    // Positional, in the order of Platform's members; the sixth is the replacement, and the rest
    // are still the device's own.
    Platform withoutThreads{platform.files,     platform.windows,   platform.messages,
                            platform.clock,     platform.debug,     threads,
                            platform.queues,    platform.com,       platform.processes,
                            platform.devices,   platform.libraries, platform.versions,
                            platform.signatures};
    device.messages.PostQuitMessage(9);  // never read: the loop must not run

    // The quit message posted above carries 9, so a result of 9 would mean that the message loop
    // had run.
    EXPECT_EQ(StartUpdateService(withoutThreads, HINSTANCE{1}), 0);

    // The error is printed as eight hex digits: ERROR_NOT_ENOUGH_MEMORY is 8, hence 0X00000008.
    EXPECT_EQ(device.debug.Lines(),
              (std::vector<std::u16string>{u"Failed to create monitor thread! Error = 0X00000008",
                                           u"Failed to start update manager!\r\n"}));
    EXPECT_EQ(device.handles.OpenCount(), 0U) << "the notification queue was left open";
    EXPECT_EQ(CurrentService.load(), nullptr);
}

TEST(UpdateService, QuitMessageEndsTheLoopWithItsCodeAndStopsTheMonitor) {
    test::TestPlatform device;
    // Quit once the monitor is in its start-up wait, which lasts until the thread is stopped,
    // as a real 30 s wait would.
    device.clock.OnSleep([&device](DWORD) {
        device.messages.PostQuitMessage(7);
        // Holds the monitor thread here until it is interrupted. Without it the simulated sleep
        // would return at once and the monitor would go on past its start-up wait.
        if (InterruptFlag* flag = CurrentInterruptFlag()) flag->SleepForever();
    });

    // Returns only after the shutdown, so the checks below can read the device without waiting.
    EXPECT_EQ(StartUpdateService(device.Get(), HINSTANCE{1}), 7);

    EXPECT_EQ(CurrentService.load(), nullptr);
    EXPECT_EQ(device.handles.OpenCount(), 0U) << "queue or thread handle left open";
    EXPECT_EQ(device.clock.Sleeps(), std::vector<DWORD>{STARTUP_DELAY_MS})
        << "the monitor is stopped in its start-up wait, not after it";
    EXPECT_EQ(device.rebootRequests, 0);
}

TEST(UpdateService, CurrentServicePointsAtTheLiveServiceAndTheQueueIsMadeAsTheDeviceWantsIt) {
    test::TestPlatform device;
    {
        // The inner block ends the service's life before the last two checks, which look at what
        // its destructor leaves.
        UpdateService service(device.Get());
        EXPECT_EQ(CurrentService.load(), &service);
        // The queue is made by CreateMonitorThread, not by the constructor.
        EXPECT_EQ(service.messageQueue, NULL_HANDLE);
        ASSERT_EQ(CreateMonitorThread(service, HINSTANCE{42}), 0U);
        EXPECT_EQ(service.instance, HINSTANCE{42});
        EXPECT_NE(service.messageQueue, NULL_HANDLE);
        const MSGQUEUEOPTIONS options = NotificationQueueOptions();
        // The structure has five fields of 4 bytes each, so its size is 20.
        EXPECT_EQ(options.dwSize, 20U);
        EXPECT_EQ(options.dwFlags, MSGQUEUE_NOPRECOMMIT);
        // Zero sets no limit on the number of waiting messages; the next field limits each message
        // to 64 bytes.
        EXPECT_EQ(options.dwMaxMessages, 0U);
        EXPECT_EQ(options.cbMaxMessage, 64U);
        EXPECT_EQ(options.bReadAccess, TRUE);
    }
    EXPECT_EQ(CurrentService.load(), nullptr);
    EXPECT_EQ(device.handles.OpenCount(), 0U);
}

}  // namespace
}  // namespace upman
