// upman-send-drive.exe [--device FOLDER] arrive|remove LETTER: tells the service's drive
// notification window that the volume LETTER has come or gone, as Windows announces a USB drive
// that is inserted or pulled. For tests and technicians on a PC where no drive can be inserted
// for real. Windows tells every top-level window, so every service hears it; with --device only
// the service running on that device folder (its window's title) does.
//
// Exit status: 0 when a window took the message, 1 when no window appeared within a few
// seconds (or none answered while its program went on), 2 for bad arguments, 3 when the program
// of the window ended while it took the message: a removal that made the service reboot.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "win32/win32_queues.h"
#include "win32/windows_api.h"
// The device-change structures and the command line's splitting need <windows.h> before them.
#include <dbt.h>
#include <shellapi.h>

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

constexpr char USAGE[] =
    "usage: upman-send-drive [--device FOLDER] arrive|remove LETTER   (LETTER: A to Z, as U, U: "
    "or U:\\)\n";

int Usage(const char* problem) {
    std::fprintf(stderr, "upman-send-drive: %s\n%s", problem, USAGE);
    return BAD_ARGUMENTS;
}

/// The drive letter of "U", "U:" or "U:\" in capitals, or 0.
char DriveLetter(const wchar_t* text) {
    const std::size_t length = std::wcslen(text);
    if (length == 0 || length > 3) return 0;
    wchar_t letter = text[0];
    if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
    if (letter < L'A' || letter > L'Z') return 0;
    if (length >= 2 && text[1] != L':') return 0;
    if (length == 3 && text[2] != L'\\') return 0;
    return static_cast<char>(letter);
}

/// A folder as compared: '/' taken as '\\', without the separators at its end.
std::wstring FolderKey(std::wstring folder) {
    for (wchar_t& unit : folder) {
        if (unit == L'/') unit = L'\\';
    }
    while (folder.size() > 1 && folder.back() == L'\\') folder.pop_back();
    return folder;
}

/// Whether the window is one that should hear the drive: any, or the one whose title names the
/// device folder (letters compared regardless of case, as Windows compares paths).
bool Addressed(HWND window, const std::wstring* device) {
    if (device == nullptr) return true;
    const int length = ::GetWindowTextLengthW(window);
    std::vector<wchar_t> title(static_cast<std::size_t>(length) + 1);
    ::GetWindowTextW(window, title.data(), length + 1);
    return ::lstrcmpiW(FolderKey(title.data()).c_str(), device->c_str()) == 0;
}

/// The first window of the class that should hear the drive, or nullptr.
HWND FirstAddressed(const wchar_t* className, const std::wstring* device) {
    for (HWND window = ::FindWindowExW(nullptr, nullptr, className, nullptr); window != nullptr;
         window = ::FindWindowExW(nullptr, window, className, nullptr)) {
        if (Addressed(window, device)) return window;
    }
    return nullptr;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return Usage("cannot read the command line");
    if (argc == 2 && (std::wcscmp(argv[1], L"--help") == 0 || std::wcscmp(argv[1], L"-h") == 0)) {
        std::printf(
            "%sSends the update service's drive window what Windows sends when volume LETTER "
            "comes or goes.\nEvery service in this Wine prefix or session hears it; with --device "
            "only the one running\non that device folder (its UPMAN_DEVICE_ROOT, e.g. "
            "Z:\\tmp\\dev) "
            "does.\nExit status: 0 sent, 1 no service's window (or none answered), 2 bad "
            "arguments, 3 the\nservice ended while it took the message (a removal that made it "
            "reboot).\n",
            USAGE);
        return 0;
    }
    int first = 1;
    std::wstring device;
    if (argc > 1 && std::wcscmp(argv[1], L"--device") == 0) {
        if (argc < 3 || argv[2][0] == L'\0') return Usage("--device wants a device folder");
        device = FolderKey(argv[2]);
        first = 3;
    }
    const std::wstring* addressed = device.empty() ? nullptr : &device;
    if (argc - first != 2) return Usage("expected arrive or remove and a drive letter");
    WPARAM event = 0;
    if (std::wcscmp(argv[first], L"arrive") == 0) {
        event = DBT_DEVICEARRIVAL;
    } else if (std::wcscmp(argv[first], L"remove") == 0) {
        event = DBT_DEVICEREMOVECOMPLETE;
    } else {
        return Usage("the first argument is arrive or remove");
    }
    const char letter = DriveLetter(argv[first + 1]);
    if (letter == 0) return Usage("the second argument is a drive letter");

    const auto* className =
        reinterpret_cast<const wchar_t*>(upman::win32::DRIVE_WINDOW_CLASS.data());
    for (DWORD waited = 0; FirstAddressed(className, addressed) == nullptr;
         waited += WINDOW_POLL_MS) {
        if (waited >= WINDOW_WAIT_MS) {
            if (addressed != nullptr) {
                std::fprintf(stderr,
                             "upman-send-drive: no service watches for drives on the device "
                             "folder %ls: is upman running there (UPMAN_DEVICE_ROOT)?\n",
                             device.c_str());
            } else {
                std::fprintf(stderr,
                             "upman-send-drive: no window of class UpmanDriveNotifications: "
                             "is upman running and watching for drives?\n");
            }
            return NO_WINDOW;
        }
        ::Sleep(WINDOW_POLL_MS);
    }

    // Every window of the class hears it, as Windows tells every top-level window; with a device
    // folder, only that device's.
    DEV_BROADCAST_VOLUME volume{};
    volume.dbcv_size = sizeof volume;
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    volume.dbcv_unitmask = 1U << (letter - 'A');
    int taken = 0;
    int ended = 0;
    DWORD failure = 0;
    for (HWND window = ::FindWindowExW(nullptr, nullptr, className, nullptr); window != nullptr;
         window = ::FindWindowExW(nullptr, window, className, nullptr)) {
        if (!Addressed(window, addressed)) continue;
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
    ::LocalFree(argv);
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
