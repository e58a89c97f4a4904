// The list of processes that run on a simulated device, kept in "<root>/.device/proc/" so that
// every program of the device (the service, the simulator, the programs they start) sees the
// same list, and no other process of the host appears in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace upman::host {

/// One device process: its host pid, the start time the kernel gives it (clock ticks since the
/// host booted; with the pid it names the process for good, since a pid is reused but a pair
/// of pid and start time is not) and the file name of its program as stored on the device.
struct RegisteredProcess {
    int pid = 0;
    unsigned long long startTime = 0;
    std::string exeName;
};

/// What /proc says about a host process.
struct HostProcessStatus {
    unsigned long long startTime = 0;
    /// The parent's pid and the process group's id.
    int parent = 0;
    int group = 0;
    /// False once the process has ended and waits to be reaped (a zombie).
    bool running = false;
    /// True while the process is stopped by a signal (SIGSTOP) or a tracer.
    bool stopped = false;
};

/// The host's view of a pid; nothing when no process has that pid.
std::optional<HostProcessStatus> ReadHostProcessStatus(int pid);

/// The registry: one file "<pid>" per device process, holding its start time and program name.
/// Whoever starts a process adds it; whoever reaps it removes it. Entries of processes that
/// ended without being removed (their parent died) are dropped by the next listing.
class ProcessRegistry {
  public:
    explicit ProcessRegistry(std::filesystem::path folder);

    /// Adds an entry; false with errno set when the file cannot be written.
    bool Add(const RegisteredProcess& process) const;
    /// Removes the entry of pid when it still names the process started at startTime.
    void Remove(int pid, unsigned long long startTime) const;

    /// The device processes still running, oldest first, after dropping the entries of those
    /// that have ended. Nothing when the folder cannot be read (errno set).
    std::optional<std::vector<RegisteredProcess>> Running() const;
    /// The running device process with this pid.
    std::optional<RegisteredProcess> Find(int pid) const;
    /// The registry's folder.
    [[nodiscard]] const std::filesystem::path& Folder() const { return folder_; }

  private:
    std::optional<RegisteredProcess> Read(int pid) const;

    std::filesystem::path folder_;
};

}  // namespace upman::host
