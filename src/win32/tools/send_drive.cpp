// upman-send-drive.exe arrive|remove LETTER: tells the service's drive notification window
// that the volume LETTER has come or gone, as Windows announces a USB drive that is inserted or
// pulled. For tests and technicians on a PC where no drive can be inserted for real.
//
// Exit status: 0 when a window took the message, 1 when no window appeared within a few
// seconds (or none answered while its program went on), 2 for bad arguments, 3 when the program
// of the window ended while it took the message: a removal that made the service reboot.
#include <cstdio>
#include <cstring>

#include "win32/win32_queues.h"
#include "win32/windows_api.h"
// The device-change structures need <windows.h> before them.
#include <dbt.h>

namespace {

constexpr int SENT = 0;
constexpr int NO_WINDOW = 1;
constexpr int BAD_ARGUMENTS = 2;
constexpr int TOOK_IT_AND_ENDED = 3;

/// How long the window may take to appear: the service makes it only once its start-up wait
/// is over, which a test may have just begun.
constexpr DWORD WINDOW_WAIT_MS = 5000;
constexpr DWORD WINDOW_POLL_MS = 50;
/// A window that does not take the message within this time counts as none.
constexpr UINT SEND_TIMEOUT_MS = 10000;
/// How long a window's program that did not answer may take to end, for its end to count as the
/// answer (a reboot ends the service right after it took a removal).
constexpr DWORD END_WAIT_MS = 3000;

/// Whether the program of a window that did not answer has ended.
bool Ended(HANDLE process) {
    return process != nullptr && ::WaitForSingleObject(process, END_WAIT_MS) == WAIT_OBJECT_0;
}

int Usage(const char* problem) {
    std::fprintf(stderr,
                 "upman-send-drive: %s\nusage: upman-send-drive arrive|remove LETTER   "
                 "(LETTER: A to Z, as U, U: or U:\\)\n",
                 problem);
    return BAD_ARGUMENTS;
}

/// The drive letter of "U", "U:" or "U:\" in capitals, or 0.
char DriveLetter(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > 3) return 0;
    char letter = text[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return 0;
    if (length >= 2 && text[1] != ':') return 0;
    if (length == 3 && text[2] != '\\') return 0;
    return letter;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "usage: upman-send-drive arrive|remove LETTER   (LETTER: A to Z, as U, U: or U:\\)\n"
            "Sends the update service's drive window what Windows sends when volume LETTER comes "
            "or goes.\nExit status: 0 sent, 1 no window of class UpmanDriveNotifications (or none "
            "answered), 2 bad\narguments, 3 the service ended while it took the message (a "
            "removal that made it reboot).\n");
        return 0;
    }
    if (argc != 3) return Usage("expected two arguments");
    WPARAM event = 0;
    if (std::strcmp(argv[1], "arrive") == 0) {
        event = DBT_DEVICEARRIVAL;
    } else if (std::strcmp(argv[1], "remove") == 0) {
        event = DBT_DEVICEREMOVECOMPLETE;
    } else {
        return Usage("the first argument is arrive or remove");
    }
    const char letter = DriveLetter(argv[2]);
    if (letter == 0) return Usage("the second argument is a drive letter");

    const auto* className =
        reinterpret_cast<const wchar_t*>(upman::win32::DRIVE_WINDOW_CLASS.data());
    for (DWORD waited = 0; ::FindWindowW(className, nullptr) == nullptr; waited += WINDOW_POLL_MS) {
        if (waited >= WINDOW_WAIT_MS) {
            std::fprintf(stderr,
                         "upman-send-drive: no window of class UpmanDriveNotifications: "
                         "is upman running and watching for drives?\n");
            return NO_WINDOW;
        }
        ::Sleep(WINDOW_POLL_MS);
    }

    // Every window of the class hears it, as Windows tells every top-level window.
    DEV_BROADCAST_VOLUME volume{};
    volume.dbcv_size = sizeof volume;
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    volume.dbcv_unitmask = 1U << (letter - 'A');
    int taken = 0;
    int ended = 0;
    DWORD failure = 0;
    for (HWND window = ::FindWindowExW(nullptr, nullptr, className, nullptr); window != nullptr;
         window = ::FindWindowExW(nullptr, window, className, nullptr)) {
        // The window's program, opened before the message, so that its end can be told.
        DWORD processId = 0;
        ::GetWindowThreadProcessId(window, &processId);
        const HANDLE process =
            processId != 0 ? ::OpenProcess(SYNCHRONIZE, FALSE, processId) : nullptr;
        DWORD_PTR answer = 0;
        if (::SendMessageTimeoutW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&volume),
                                  SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS, &answer) != 0) {
            ++taken;
        } else {
            failure = ::GetLastError();
            if (Ended(process)) ++ended;
        }
        if (process != nullptr) ::CloseHandle(process);
    }
    if (ended > 0 && taken == 0) {
        std::fprintf(stderr,
                     "upman-send-drive: the service ended while it took the message (a reboot "
                     "after a removal)\n");
        return TOOK_IT_AND_ENDED;
    }
    if (taken == 0) {
        std::fprintf(stderr, "upman-send-drive: no window took the message (error %lu)\n",
                     static_cast<unsigned long>(failure));
        return NO_WINDOW;
    }
    return SENT;
}
