// The Win32 processes. Platform headers first, <windows.h> (and the tool-help header) last.
#include "win32/win32_processes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/interrupt.h"
#include "platform/text.h"
#include "platform/types.h"

namespace upman::win32 {
namespace {
// Carries out the platform's process calls with the matching Windows calls, converting handles and
// copying error codes into the platform's own last error. Programs are started from paths that
// files_ resolves, and the resulting handles go straight to the caller, who waits on them, queries
// them and closes them. A process listing is read in full when the snapshot is taken, filtered by
// the device root, and kept in snapshots_ under mutex_. Process32First and Process32Next then step
// through that stored list until the snapshot is closed.
constexpr platform::HANDLE PLATFORM_NULL_HANDLE = platform::NULL_HANDLE;
constexpr platform::HANDLE PLATFORM_INVALID_HANDLE_VALUE = platform::INVALID_HANDLE_VALUE;
// These copies are taken before <windows.h> is included: it defines macros such as INFINITE and
// WAIT_TIMEOUT, after which platform::INFINITE would no longer compile.
constexpr platform::DWORD PLATFORM_INFINITE = platform::INFINITE;
constexpr platform::DWORD PLATFORM_WAIT_OBJECT_0 = platform::WAIT_OBJECT_0;
constexpr platform::DWORD PLATFORM_WAIT_TIMEOUT = platform::WAIT_TIMEOUT;
constexpr platform::DWORD PLATFORM_WAIT_FAILED = platform::WAIT_FAILED;
constexpr platform::DWORD PLATFORM_INVALID_PARAMETER = platform::ERROR_INVALID_PARAMETER;
constexpr platform::DWORD PLATFORM_BAD_LENGTH = platform::ERROR_BAD_LENGTH;
constexpr platform::DWORD PLATFORM_NO_MORE_FILES = platform::ERROR_NO_MORE_FILES;
constexpr platform::DWORD PLATFORM_INVALID_HANDLE = platform::ERROR_INVALID_HANDLE;
constexpr platform::DWORD PLATFORM_INHERIT_CALLER_PRIORITY = platform::INHERIT_CALLER_PRIORITY;
constexpr platform::DWORD PLATFORM_MAX_PATH = platform::MAX_PATH;
}  // namespace
}  // namespace upman::win32

#include "win32/windows_api.h"
// The tool-help header needs <windows.h> before it.
#include <tlhelp32.h>

namespace upman::win32 {

namespace {

// Copies the Windows error of the call that has just failed, so no other Windows call may come in
// between. It returns FALSE so that a BOOL method can return it directly; the others call it only
// for the error.
platform::BOOL Failed() {
    platform::SetLastError(::GetLastError());
    return FALSE;
}

/// A platform wait is an interruption point: the system wait is made in short slices, and a
/// stop request between them ends it with ThreadInterrupted.
constexpr DWORD WAIT_SLICE_MS = 50;

// On input size is the buffer's capacity in characters, on success the length without the
// terminator. A failed query gives an empty string, which can't match a non-empty root, so
// OpenProcess turns such a process away.
std::u16string ImageOf(::HANDLE process) {
    wchar_t image[32768];
    DWORD size = static_cast<DWORD>(std::size(image));
    if (!::QueryFullProcessImageNameW(process, 0, image, &size)) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(image), size);
}

}  // namespace

Win32Processes::Win32Processes(const Win32FileSystem& files, std::u16string deviceRoot)
    : files_(files), root_(std::move(deviceRoot)) {
    while (!root_.empty() && (root_.back() == u'\\' || root_.back() == u'/')) root_.pop_back();
    // One closing backslash makes the prefix test in OpenProcess stop at a folder boundary:
    // C:\dev/ becomes C:\dev\, which matches C:\dev\a.exe but not C:\device\a.exe.
    if (!root_.empty()) root_ += u'\\';
}

// Closes the snapshots the caller left open. Process and thread handles are not recorded here, so
// they remain the caller's to close.
Win32Processes::~Win32Processes() {
    for (const auto& [handle, snapshot] : snapshots_) ::CloseHandle(AsWindowsHandle(handle));
}

platform::BOOL Win32Processes::CreateProcessW(std::u16string_view applicationName,
                                              const char16_t* commandLine,
                                              platform::DWORD creationFlags,
                                              platform::PROCESS_INFORMATION* processInformation) {
    const auto program = files_.WindowsPath(applicationName);
    if (!program) return FALSE;
    // The device hands a program only its arguments; Windows wants the whole command line,
    // the program's name first.
    std::wstring line = L"\"" + *program + L"\"";
    // With arguments -q the line becomes "C:\dev\a.exe" -q; with null or empty arguments it is the
    // quoted program alone.
    if (commandLine != nullptr && *commandLine != u'\0') {
        const std::u16string_view arguments = platform::TerminatedView(commandLine);
        line += L' ';
        line.append(reinterpret_cast<const wchar_t*>(arguments.data()), arguments.size());
    }
    // Inheriting the caller's priority is what a Windows process does anyway; the device's flag
    // means something else there.
    const DWORD flags = creationFlags & ~PLATFORM_INHERIT_CALLER_PRIORITY;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // The line is passed through data() because Windows may write into this buffer, so it can't be
    // a constant string.
    if (!::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          nullptr, &startup, &started)) {
        return Failed();
    }
    // Both handles now belong to the caller, and each needs its own CloseHandle.
    processInformation->hProcess = AsPlatformHandle(started.hProcess);
    processInformation->hThread = AsPlatformHandle(started.hThread);
    processInformation->dwProcessId = started.dwProcessId;
    processInformation->dwThreadId = started.dwThreadId;
    return TRUE;
}

platform::DWORD Win32Processes::WaitForSingleObject(platform::HANDLE process, platform::DWORD ms) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        platform::ThrowIfInterrupted();
        DWORD slice = WAIT_SLICE_MS;
        if (ms != PLATFORM_INFINITE) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            const auto left = static_cast<std::int64_t>(ms) - elapsed;
            // For ms = 120 the slices are about 50, 50 and 20. Time already overrun clamps to 0,
            // which still checks the process once, as does ms = 0.
            slice = static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, WAIT_SLICE_MS));
        }
        switch (::WaitForSingleObject(AsWindowsHandle(process), slice)) {
            case WAIT_OBJECT_0:
                return PLATFORM_WAIT_OBJECT_0;
            case WAIT_TIMEOUT:
                // A slice shorter than the full one was all the time left, so its end is the
                // caller's time-out. A full slice that runs out only leads to another round.
                if (ms != PLATFORM_INFINITE && slice < WAIT_SLICE_MS) return PLATFORM_WAIT_TIMEOUT;
                break;
            default:
                Failed();
                return PLATFORM_WAIT_FAILED;
        }
    }
}

platform::BOOL Win32Processes::GetExitCodeProcess(platform::HANDLE process,
                                                  platform::DWORD* exitCode) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(AsWindowsHandle(process), &code)) return Failed();
    *exitCode = code;
    return TRUE;
}

// The requested access and inheritance are ignored. The rights asked for are the ones the other
// methods need: reading the image and exit code, waiting, and terminating.
platform::HANDLE Win32Processes::OpenProcess(platform::DWORD, platform::BOOL,
                                             platform::DWORD processId) {
    const ::HANDLE process = ::OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, processId);
    if (process == nullptr) {
        // Any failure to open gives the same error as a process outside the root, so a caller
        // can't tell the two apart.
        platform::SetLastError(PLATFORM_INVALID_PARAMETER);
        return PLATFORM_NULL_HANDLE;
    }
    // A process of the PC that is not the device's is, for the device, no process at all.
    if (!root_.empty() &&
        !platform::EqualsIgnoreCase(std::u16string_view(ImageOf(process)).substr(0, root_.size()),
                                    root_)) {
        ::CloseHandle(process);
        platform::SetLastError(PLATFORM_INVALID_PARAMETER);
        return PLATFORM_NULL_HANDLE;
    }
    return AsPlatformHandle(process);
}

// Windows may return before the process has ended; a caller that needs it gone waits on the handle
// afterwards.
platform::BOOL Win32Processes::TerminateProcess(platform::HANDLE process, platform::UINT exitCode) {
    // The handle came from CreateProcessW or OpenProcess, so its image lies below the root.
    return ::TerminateProcess(AsWindowsHandle(process), exitCode) ? TRUE : Failed();
}

platform::BOOL Win32Processes::CloseHandle(platform::HANDLE object) {
    {
        std::lock_guard lock(mutex_);
        // The entry is erased before the handle is closed, because Windows may then reuse the
        // value for a new snapshot.
        if (snapshots_.erase(object) > 0) {
            ::CloseHandle(AsWindowsHandle(object));
            return TRUE;
        }
    }
    return ::CloseHandle(AsWindowsHandle(object)) ? TRUE : Failed();
}

platform::HANDLE Win32Processes::CreateToolhelp32Snapshot(platform::DWORD flags,
                                                          platform::DWORD processId) {
    const ::HANDLE system = ::CreateToolhelp32Snapshot(flags, processId);
    if (system == INVALID_HANDLE_VALUE) {
        Failed();
        return PLATFORM_INVALID_HANDLE_VALUE;
    }
    // The list is read at once, so that what each process's image is is asked only now.
    Snapshot snapshot;
    PROCESSENTRY32W found{};
    found.dwSize = sizeof found;
    for (BOOL more = ::Process32FirstW(system, &found); more;
         more = ::Process32NextW(system, &found)) {
        if (!root_.empty()) {
            // Opening serves purely as the test for the device root, so a process that can't be
            // opened is left out of the list too.
            const platform::HANDLE open = OpenProcess(0, FALSE, found.th32ProcessID);
            if (open == PLATFORM_NULL_HANDLE) continue;
            ::CloseHandle(AsWindowsHandle(open));
        }
        platform::PROCESSENTRY32W entry;
        // NextOf copies the whole entry over the caller's, so this size is what lets the caller's
        // next call pass the size check.
        entry.dwSize = sizeof entry;
        entry.cntUsage = found.cntUsage;
        entry.th32ProcessID = found.th32ProcessID;
        entry.cntThreads = found.cntThreads;
        entry.th32ParentProcessID = found.th32ParentProcessID;
        entry.pcPriClassBase = found.pcPriClassBase;
        entry.dwFlags = found.dwFlags;
        const std::size_t length =
            std::min<std::size_t>(std::wcslen(found.szExeFile), PLATFORM_MAX_PATH - 1);
        std::copy_n(reinterpret_cast<const char16_t*>(found.szExeFile), length, entry.szExeFile);
        snapshot.entries.push_back(entry);
    }
    const platform::HANDLE handle = AsPlatformHandle(system);
    // The lock is taken only for storing, so other snapshots stay usable while the processes are
    // being examined.
    std::lock_guard lock(mutex_);
    snapshots_[handle] = std::move(snapshot);
    return handle;
}

platform::BOOL Win32Processes::NextOf(platform::HANDLE snapshot, platform::PROCESSENTRY32W* entry,
                                      bool first) {
    if (entry->dwSize < sizeof(platform::PROCESSENTRY32W)) {
        platform::SetLastError(PLATFORM_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard lock(mutex_);
    const auto found = snapshots_.find(snapshot);
    if (found == snapshots_.end()) {
        platform::SetLastError(PLATFORM_INVALID_HANDLE);
        return FALSE;
    }
    Snapshot& open = found->second;
    if (first) open.next = 0;
    // With three entries, next runs from 0 to 3 and then stays there, so further calls keep
    // failing until Process32First rewinds it. An empty list fails on the first call.
    if (open.next >= open.entries.size()) {
        platform::SetLastError(PLATFORM_NO_MORE_FILES);
        return FALSE;
    }
    *entry = open.entries[open.next++];
    return TRUE;
}

platform::BOOL Win32Processes::Process32First(platform::HANDLE snapshot,
                                              platform::PROCESSENTRY32W* entry) {
    return NextOf(snapshot, entry, true);
}

platform::BOOL Win32Processes::Process32Next(platform::HANDLE snapshot,
                                             platform::PROCESSENTRY32W* entry) {
    return NextOf(snapshot, entry, false);
}

// Unlike CloseHandle, this accepts snapshots only: a process handle is refused and stays open.
platform::BOOL Win32Processes::CloseToolhelp32Snapshot(platform::HANDLE snapshot) {
    std::lock_guard lock(mutex_);
    if (snapshots_.erase(snapshot) == 0) {
        platform::SetLastError(PLATFORM_INVALID_HANDLE);
        return FALSE;
    }
    ::CloseHandle(AsWindowsHandle(snapshot));
    return TRUE;
}

}  // namespace upman::win32
