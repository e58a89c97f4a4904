// A whole device for tests: the host implementation over a fresh temporary device root, with a
// manual clock, a recording debug output and a fault-injecting file system in front.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/device_root.h"
#include "host/host_com.h"
#include "host/host_devices.h"
#include "host/host_files.h"
#include "host/host_libraries.h"
#include "host/host_processes.h"
#include "host/host_services.h"
#include "host/host_version.h"
#include "host/host_windowing.h"
#include "host/kernel_objects.h"
#include "platform/platform.h"
#include "support/fake_signatures.h"
#include "support/faulty_file_system.h"
#include "support/manual_clock.h"
#include "support/recording_debug.h"
#include "support/temp_device.h"

namespace upman::test {

class TestPlatform {
  public:
    /// A device with the folders a fresh device has ("Nand Flash", "Nand", "windows").
    TestPlatform();
    ~TestPlatform();
    TestPlatform(const TestPlatform&) = delete;
    TestPlatform& operator=(const TestPlatform&) = delete;

    platform::Platform& Get() { return platform_; }
    const std::filesystem::path& Root() const { return folder_.Path(); }
    /// The host path of a device path written with "/" ("Nand Flash/App.exe").
    [[nodiscard]] std::filesystem::path HostPath(std::string_view relative) const;

    /// Writes a file (creating its folders) at a path relative to the root.
    void WriteHostFile(std::string_view relative, std::string_view contents) const;
    [[nodiscard]] std::string ReadHostFile(std::string_view relative) const;
    [[nodiscard]] bool HostExists(std::string_view relative) const;
    /// Opens a hidden top-level window named as the console application's main window, as a
    /// running console application does. Returns it (nullptr if it could not be made).
    platform::HWND ShowConsoleWindow();

    ManualClock clock;
    RecordingDebug debug;
    /// Reboot requests made through "coredll.dll"; each comes back to its caller.
    std::atomic<int> rebootRequests{0};

  private:
    TempFolder folder_;

  public:
    host::DeviceRoot device;
    host::HandleTable handles;
    host::HostFileSystem hostFiles;
    FaultyFileSystem files;
    host::HostWindowing windows;
    host::HostMessageLoop messages;
    host::HostThreads threads;
    host::HostMessageQueues queues;
    host::HostCom com;
    host::HostProcesses processes;
    host::HostDeviceIo devices;
    host::HostLibraries libraries;
    /// Reads through the faulty file system, so its faults reach version reading too.
    host::HostVersionInfo versions;
    FakeSignatures signatures;

  private:
    platform::Platform platform_;
};

}  // namespace upman::test
