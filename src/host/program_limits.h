// Bounds on what one confined device program may take of the host: processes and memory for the
// program and everything it starts (a control group of its own), processor time per process and
// the size of any file it writes (resource limits, which its sandbox cannot raise again).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/device_settings.h"

namespace upman::host {

/// What a confined program may take, from the device's settings (programs.*).
struct ProgramLimits {
    long long maxProcesses = 0;
    long long maxMemoryBytes = 0;
    long long maxCpuSeconds = 0;
    long long maxFileBytes = 0;
};

/// The limits the settings give; a setting that is not a positive number keeps its default.
ProgramLimits LimitsFromSettings(const formats::DeviceSettings& settings);

/// A control group made for one program, with its process and memory bounds. Processes are
/// put in it by writing their pid into each of ProcsFiles(). When it goes, every process still
/// in it is killed and the group removed.
class ProgramGroup {
  public:
    /// Makes a group below this process's own, named after prefix; nothing when the host does
    /// not let this process make one (why in *reason): no pids and memory controllers in the
    /// cgroup v1 hierarchies, and no delegated cgroup v2 subtree with both enabled.
    static std::unique_ptr<ProgramGroup> Make(const ProgramLimits& limits,
                                              const std::string& prefix, std::string* reason);
    ~ProgramGroup();
    ProgramGroup(const ProgramGroup&) = delete;
    ProgramGroup& operator=(const ProgramGroup&) = delete;

    /// The cgroup.procs files of the group's folders (one per hierarchy).
    [[nodiscard]] const std::vector<std::filesystem::path>& ProcsFiles() const { return procs_; }
    /// Kills every process in the group.
    void KillAll() const;

  private:
    ProgramGroup() = default;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::filesystem::path> procs_;
};

/// Removes the empty groups left by earlier programs whose names start with prefix (their
/// service was killed before it could remove them).
void RemoveLeftProgramGroups(const std::string& prefix);

/// The command that runs command in group (when there is one) with the processor-time and
/// file-size limits set: a shell that enters the group, sets the limits and replaces itself with
/// command, so that the command's first instruction already runs bounded.
std::vector<std::string> LimitedCommand(const ProgramLimits& limits, const ProgramGroup* group,
                                        std::vector<std::string> command);

}  // namespace upman::host
