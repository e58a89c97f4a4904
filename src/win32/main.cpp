// The update service process on Windows. Run as the device itself it takes its device paths as
// they are; with UPMAN_DEVICE_ROOT naming a folder made as a simulated device (a Windows path,
// "Z:\devices\console"), every device path lies below that folder, as on the Linux simulator.
// Like the device's service, the program takes no options.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "core/update_service.h"
#include "platform/text.h"
#include "win32/win32_platform.h"

namespace {

constexpr char HELP[] =
    "upman.exe: the update service of the console. It takes no options. With UPMAN_DEVICE_ROOT\n"
    "naming a simulated device's folder (made by 'upman-device init'), it serves that device:\n"
    "drives arrive through WM_DEVICECHANGE, a reboot ends the program with status 75, and\n"
    "UPMAN_TIME_SCALE scales its waits. docs/windows.md tells more.\n";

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

int main(int argc, char** argv) {
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
            std::strcmp(argv[1], "help") == 0) {
            std::fputs(HELP, stdout);
            return 0;
        }
        std::fprintf(stderr, "upman.exe: takes no arguments, not '%s'\n", argv[1]);
        return 2;
    }
    const auto root = upman::win32::DeviceRootFromEnvironment();
    if (root) {
        // Only a folder made as a device is one: the service must not turn any folder it is
        // pointed at into one.
        const std::u16string state = *root + (root->ends_with(u'\\') ? u"" : u"\\") + u".device";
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
