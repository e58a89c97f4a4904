// The update service process on Windows. Run as the device itself it takes its device paths as
// they are; with UPMAN_DEVICE_ROOT naming a folder made as a simulated device (a Windows path,
// "Z:\devices\console"), every device path lies below that folder, as on the Linux simulator.
// Like the device's service, the program ignores its command line; docs/windows.md tells how to
// run it.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "core/service_entry.h"
#include "formats/device_layout.h"
#include "platform/text.h"
#include "win32/win32_platform.h"

namespace {

/// The message loop Ctrl-C and Ctrl-Break end, as a termination signal ends the Linux service.
upman::win32::Win32MessageLoop* quitLoop = nullptr;

}  // namespace

// The console control handler and the quit it posts are the only Windows calls of this file.
#include "win32/windows_api.h"

namespace {

BOOL WINAPI QuitOnControl(DWORD control) {
    if (control == CTRL_C_EVENT || control == CTRL_BREAK_EVENT || control == CTRL_CLOSE_EVENT) {
        if (quitLoop != nullptr) quitLoop->PostQuitMessage(0);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

// The device starts its service with whatever command line; the service takes nothing from it,
// so any command line, "--help" included, behaves as none.
int main() {
    const auto root = upman::win32::DeviceRootFromEnvironment();
    if (root) {
        // Only a folder made as a device is one: the service must not turn any folder it is
        // pointed at into one.
        const std::u16string state =
            *root + (root->ends_with(u'\\') ? u"" : u"\\") + std::u16string(upman::layout::STATE_FOLDER_W);
        const DWORD attributes =
            ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(state.c_str()));
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            std::fprintf(stderr,
                         "upman.exe: %s is not a simulated device (no .device folder); make one "
                         "with 'upman-device init ROOT'\n",
                         upman::platform::ToUtf8(*root).c_str());
            return 2;
        }
    }
    try {
        upman::win32::Win32Platform device(root.value_or(std::u16string()));
        quitLoop = &device.Messages();
        ::SetConsoleCtrlHandler(QuitOnControl, TRUE);
        const int status = upman::StartUpdateService(
            device.Get(), upman::platform::HINSTANCE{
                              reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr))});
        ::SetConsoleCtrlHandler(QuitOnControl, FALSE);
        quitLoop = nullptr;
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upman.exe: %s\n", error.what());
        return 2;
    }
}
