// Processes of the device: starting a program, waiting for it, stopping it, and the tool-help
// snapshot that lists the programs running on the device.
#pragma once

#include <string_view>

#include "platform/services.h"
#include "platform/types.h"

namespace upman::platform {

/// What CreateProcessW hands back: a handle to the new process and one to its primary thread.
/// Both handles belong to the caller, who closes them with CloseHandle.
struct PROCESS_INFORMATION {
    HANDLE hProcess = NULL_HANDLE;
    HANDLE hThread = NULL_HANDLE;
    DWORD dwProcessId = 0;
    DWORD dwThreadId = 0;
};

/// Creation flag: the new process runs at the priority of the thread that starts it.
constexpr DWORD INHERIT_CALLER_PRIORITY = 0x00020000;
/// GetExitCodeProcess's answer while the process is running.
constexpr DWORD STILL_ACTIVE = 0x00000103;
/// CreateToolhelp32Snapshot flag: list the running processes.
constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

/// One process of a tool-help snapshot, in the device's layout (564 bytes).
struct PROCESSENTRY32W {
    /// Set by the caller to sizeof(PROCESSENTRY32W) before Process32First.
    DWORD dwSize = 0;
    DWORD cntUsage = 0;
    DWORD th32ProcessID = 0;
    DWORD th32DefaultHeapID = 0;
    DWORD th32ModuleID = 0;
    DWORD cntThreads = 0;
    DWORD th32ParentProcessID = 0;
    LONG pcPriClassBase = 0;
    DWORD dwFlags = 0;
    /// The file name of the program, without its folder, as it is stored.
    char16_t szExeFile[MAX_PATH] = {};
    DWORD th32MemoryBase = 0;
    DWORD th32AccessKey = 0;
};
static_assert(sizeof(PROCESSENTRY32W) == 564);

/// The device's processes. Every handle comes from the one kernel object table; failures set
/// the last error (GetLastError) to a system code.
class Processes {
  public:
    virtual ~Processes() = default;

    /// Mirrors CreateProcessW without security attributes, inheritance, environment, current
    /// folder or start-up information: starts the program at the device path applicationName
    /// with commandLine (nullptr: none) as its one command-line string. FALSE when the program
    /// cannot be started (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
    /// ERROR_BAD_EXE_FORMAT ...); nothing is left running then.
    virtual BOOL CreateProcessW(std::u16string_view applicationName, const char16_t* commandLine,
                                DWORD creationFlags, PROCESS_INFORMATION* processInformation) = 0;

    /// Waits up to ms milliseconds (INFINITE: no limit) for the process, or the process of the
    /// thread handle, to end. WAIT_OBJECT_0 once it has ended, WAIT_TIMEOUT when the time ran
    /// out, WAIT_FAILED for a handle that is not a process. In a thread that is asked to stop
    /// the wait ends with ThreadInterrupted.
    virtual DWORD WaitForSingleObject(HANDLE process, DWORD ms) = 0;

    /// The process's exit code, or STILL_ACTIVE while it runs. A process stopped with
    /// TerminateProcess reports the code given there.
    virtual BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) = 0;

    /// Opens a running process of the device by its id; NULL_HANDLE with
    /// ERROR_INVALID_PARAMETER when no such process runs on the device. Processes of the host
    /// that do not belong to the device are never opened. access and inherit are ignored, as
    /// on the device.
    virtual HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) = 0;

    /// Stops the process without waiting for it to end; from then on no snapshot lists it.
    /// FALSE with ERROR_ACCESS_DENIED when it has already ended.
    virtual BOOL TerminateProcess(HANDLE process, UINT exitCode) = 0;

    /// Closes a process or thread handle that CreateProcessW or OpenProcess returned, or a
    /// snapshot. The process goes on running.
    virtual BOOL CloseHandle(HANDLE object) = 0;

    /// Lists the processes running on the device at this moment. INVALID_HANDLE_VALUE on
    /// failure.
    virtual HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) = 0;
    /// The first process of the snapshot; FALSE with ERROR_BAD_LENGTH when entry->dwSize is too
    /// small, with ERROR_NO_MORE_FILES when the snapshot is empty.
    virtual BOOL Process32First(HANDLE snapshot, PROCESSENTRY32W* entry) = 0;
    /// The next process; FALSE with ERROR_NO_MORE_FILES after the last.
    virtual BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) = 0;
    virtual BOOL CloseToolhelp32Snapshot(HANDLE snapshot) = 0;
};

}  // namespace upman::platform
