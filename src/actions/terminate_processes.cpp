// Stopping a running program by its executable name.
#include "actions/terminate_processes.h"

#include "platform/processes.h"
#include "service/update_service.h"

namespace upman {

using platform::BOOL;
using platform::HANDLE;
using platform::NULL_HANDLE;

// Returns the part after the last backslash, as a view into path, so path's storage must outlive
// it. The search starts one character before the end, so a closing backslash stays in the name:
// "\a\b\" gives "b\". Paths under two characters return early, which also keeps size() - 2 from
// wrapping around.
std::u16string_view ExecutableName(std::u16string_view path) {
    if (path.size() < 2) return path;
    const auto separator = path.rfind(u'\\', path.size() - 2);
    return separator == std::u16string_view::npos ? path : path.substr(separator + 1);
}

// Ends at most one process per call, the first whose name matches without regard to case. False
// means only that TerminateProcess failed; no match or a process that cannot be opened still gives
// true.
bool TerminateProcessesByName(UpdateService& service, std::u16string_view path) {
    platform::Processes& processes = service.platform.processes;
    const HANDLE snapshot = processes.CreateToolhelp32Snapshot(platform::TH32CS_SNAPPROCESS, 0);
    // An invalid snapshot handle is walked like any other: the walk finds nothing.
    if (snapshot == NULL_HANDLE) return true;

    const std::u16string_view name = ExecutableName(path);
    platform::PROCESSENTRY32W entry{};
    // Process32First expects the structure's size to be filled in beforehand.
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = processes.Process32First(snapshot, &entry); more;
         more = processes.Process32Next(snapshot, &entry)) {
        if (platform::EqualsIgnoreCase(platform::TerminatedView(entry.szExeFile), name)) {
            found = true;
            // Leaving here keeps the matching entry, whose process ID is used below.
            break;
        }
    }
    if (!found) {
        processes.CloseToolhelp32Snapshot(snapshot);
        return true;
    }

    service.platform.Debug(u"[UPDATE MANAGER] Found running UI application, killing...\r\n");
    const HANDLE process = processes.OpenProcess(0, platform::FALSE, entry.th32ProcessID);
    if (process == NULL_HANDLE) {
        processes.CloseToolhelp32Snapshot(snapshot);
        return true;
    }
    bool result = true;
    if (!processes.TerminateProcess(process, 0)) {
        service.platform.Debug(u"Failed to terminate process %s! Error = 0x%08X\r\n", path,
                               platform::GetLastError());
        result = false;
    }
    processes.CloseHandle(process);
    processes.CloseToolhelp32Snapshot(snapshot);
    return result;
}

}  // namespace upman
