// Device programs for tests: small shell scripts placed in a test device, and the clean-up that
// stops whatever a test left running.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"
#include "support/test_platform.h"

namespace upman::test {

/// Writes "#!/bin/sh" and body as an executable program at a host path relative to the root
/// ("Nand Flash/Console.exe"). A program that must keep running ends with "exec sleep 600", so
/// that stopping it stops the one process.
void WriteProgram(const TestPlatform& device, std::string_view relative, std::string_view body);

struct RunningProcess {
    platform::DWORD id = 0;
    std::u16string exeName;
};

/// The device's running processes, in snapshot order.
std::vector<RunningProcess> DeviceProcesses(platform::Processes& processes);

/// Starts a device program, closes its handles and returns its id; it goes on running.
platform::DWORD StartDetached(platform::Processes& processes, std::u16string_view program);

/// Stops every process of the device and waits for each to end.
void StopDeviceProcesses(platform::Processes& processes);

/// Sets the device's time scale, so that its process time limits pass sooner.
void SetTimeScale(TestPlatform& device, double scale);

}  // namespace upman::test
