// The message loop on Windows' own queue: messages posted to a window reach its platform
// procedure through DispatchMessageW, and a quit asked for on another thread ends the loop.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/windowing.h"
#include "win32/win32_windowing.h"

namespace upman::test {
namespace {
/// The message the tests post; named before <windows.h> defines WM_USER as a macro.
constexpr platform::UINT RECORDED = platform::WM_USER + 7;
}  // namespace
}  // namespace upman::test

#include "win32/windows_api.h"

namespace upman::test {
namespace {

using platform::HWND;
using platform::LPARAM;
using platform::LRESULT;
using platform::UINT;
using platform::WPARAM;

/// What the procedure saw of RECORDED messages, on the loop's thread.
std::vector<WPARAM> recorded;

LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == RECORDED) {
        recorded.push_back(wParam);
        return 0;
    }
    return platform::CallingWindowing().DefWindowProcW(window, message, wParam, lParam);
}

// Runs the loop as the service does, until WM_QUIT; the answer is GetMessageW's last result and
// WM_QUIT's exit code.
std::pair<platform::BOOL, WPARAM> RunLoop(win32::Win32MessageLoop& loop) {
    platform::MSG message;
    platform::BOOL result = 0;
    while ((result = loop.GetMessageW(&message, nullptr, 0, 0)) > 0)
        loop.DispatchMessageW(&message);
    return {result, message.wParam};
}

// Twice over, each time with a window manager of its own: a class goes with the manager that
// registered it, so the second registers it again with its own procedure.
TEST(Win32MessageLoop, PostedMessagesReachThePlatformProcedureInOrder) {
    for (int round = 0; round < 2; ++round) {
        recorded.clear();
        win32::Win32Windowing windows;
        win32::Win32MessageLoop loop;
        platform::WNDCLASSW windowClass;
        windowClass.lpfnWndProc = RecordingProc;
        windowClass.lpszClassName = u"MessageLoopTest";
        ASSERT_NE(windows.RegisterClassW(windowClass), 0) << "round " << round;
        const HWND window = windows.CreateWindowExW(0, u"MessageLoopTest", u"", 0, 0, 0, 10, 10,
                                                    nullptr, nullptr, {}, nullptr);
        ASSERT_NE(window, nullptr);

        std::thread poster([&] {
            for (WPARAM n = 1; n <= 3; ++n) {
                EXPECT_TRUE(::PostMessageW(reinterpret_cast<::HWND>(window), RECORDED, n, 0));
            }
            loop.PostQuitMessage(0);
        });
        const auto [result, code] = RunLoop(loop);
        poster.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(recorded, (std::vector<WPARAM>{1, 2, 3})) << "round " << round;
        windows.DestroyWindow(window);
    }
}

TEST(Win32MessageLoop, QuitFromAnotherThreadEndsTheLoopWithItsCode) {
    win32::Win32MessageLoop loop;
    std::thread quitter([&] { loop.PostQuitMessage(42); });
    const auto [result, code] = RunLoop(loop);
    quitter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, 42u);
}

TEST(Win32MessageLoop, QuitOnTheLoopsOwnThreadEndsTheLoopWithItsCode) {
    win32::Win32MessageLoop loop;
    loop.PostQuitMessage(5);
    const auto [result, code] = RunLoop(loop);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, 5u);
}

}  // namespace
}  // namespace upman::test
