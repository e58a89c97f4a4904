// Device programs for tests.
#include "support/device_programs.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace upman::test {

// Plants shell scripts as device programs and starts, lists and stops processes through the
// device's process interface. StopDeviceProcesses works from a single DeviceProcesses snapshot, so
// a process started after that snapshot is not stopped. Process handles are closed before each
// helper returns, and callers go on with ids alone.
void WriteProgram(const TestPlatform& device, std::string_view relative, std::string_view body) {
    device.WriteHostFile(relative, "#!/bin/sh\n" + std::string(body) + "\n");
    std::filesystem::permissions(device.HostPath(relative), std::filesystem::perms(0755));
}

std::vector<RunningProcess> DeviceProcesses(platform::Processes& processes) {
    std::vector<RunningProcess> running;
    const platform::HANDLE snapshot =
        processes.CreateToolhelp32Snapshot(platform::TH32CS_SNAPPROCESS, 0);
    if (snapshot == platform::INVALID_HANDLE_VALUE) throw std::runtime_error("no snapshot");
    platform::PROCESSENTRY32W entry{};
    // Process32First expects the caller to have filled in the structure's size.
    entry.dwSize = sizeof(entry);
    for (platform::BOOL more = processes.Process32First(snapshot, &entry); more;
         more = processes.Process32Next(snapshot, &entry)) {
        running.push_back(
            {entry.th32ProcessID, std::u16string(platform::TerminatedView(entry.szExeFile))});
    }
    processes.CloseToolhelp32Snapshot(snapshot);
    return running;
}

platform::DWORD StartDetached(platform::Processes& processes, std::u16string_view program) {
    platform::PROCESS_INFORMATION info{};
    if (!processes.CreateProcessW(program, nullptr, 0, &info)) {
        throw std::runtime_error("cannot start " + platform::ToUtf8(program));
    }
    // Closing the handles does not end the process; the id is a plain number and stays readable in
    // info.
    processes.CloseHandle(info.hThread);
    processes.CloseHandle(info.hProcess);
    return info.dwProcessId;
}

void StopDeviceProcesses(platform::Processes& processes) {
    for (const RunningProcess& running : DeviceProcesses(processes)) {
        const platform::HANDLE process = processes.OpenProcess(0, platform::FALSE, running.id);
        // A process may have ended since the snapshot, so one that cannot be opened is skipped.
        if (process == platform::NULL_HANDLE) continue;
        processes.TerminateProcess(process, 0);
        // Termination may complete later than the call, hence the wait without a time limit.
        processes.WaitForSingleObject(process, platform::INFINITE);
        processes.CloseHandle(process);
    }
}

void SetTimeScale(TestPlatform& device, double scale) {
    const auto file = device.device.StateDir() / "settings.ini";
    auto settings = formats::DeviceSettings::Load(file);
    // Set on the loaded settings so that the others survive the save. to_string keeps six
    // decimals: 0.01 is stored as "0.010000".
    settings.Set("time.scale", std::to_string(scale));
    settings.Save(file);
    device.device.ReloadSettings();
}

}  // namespace upman::test
