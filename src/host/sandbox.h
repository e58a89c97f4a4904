// The confinement of the device's programs: each runs under bubblewrap ("bwrap") in a view of
// the host that holds the device folder (writable), the inserted drive (read-only) and the
// system's programs and libraries (read-only), with no network and none of the user's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace upman::host {

/// The environment variable that, set to "1", lets a device start its programs unconfined
/// (`upman-device boot --unconfined` sets it).
inline constexpr const char* UNCONFINED_VARIABLE = "UPMAN_UNCONFINED";

/// The environment variable in which a process that has found the sandbox program working on
/// this host names that program to the processes it starts, so that they need not try it again.
inline constexpr const char* SANDBOX_CHECKED_VARIABLE = "UPMAN_SANDBOX_CHECKED";

/// What a confined program sees of the host besides the system's read-only folders.
struct SandboxView {
    /// Bound writable at its own path; empty for none.
    std::filesystem::path deviceRoot;
    /// The folder behind the device's drive link, bound read-only at its own path, so that the
    /// link inside the device folder leads to it.
    std::optional<std::filesystem::path> drive;
    /// The simulator's own programs and libraries, bound read-only at their own paths.
    std::vector<std::filesystem::path> programFolders;
};

/// The view for the programs of the device in deviceRoot: the device folder, the drive
/// inserted at this moment (a drive inserted later is not seen by a program that runs
/// already) and the folder of the running program, where the simulator's programs are built.
SandboxView DeviceSandboxView(const std::filesystem::path& deviceRoot);

/// The command line that runs command (a program's host path and its arguments) confined to
/// view: the sandbox program, its options, "--" and command. The program runs in a user
/// namespace of its own with no capabilities (so that even the host's /proc leads into no
/// other process's files), its own network namespace with only a loopback device, a private
/// /tmp, a minimal /dev and a session of its own; it is killed when the sandbox process ends,
/// so that stopping the process a device registered stops the program too.
std::vector<std::string> ConfinedCommand(const SandboxView& view,
                                         const std::vector<std::string>& command);

/// Whether this host can confine programs: nothing when it can, else one sentence saying why
/// not. The sandbox program is looked up in PATH at every call; whether it works on this host
/// is probed (by running a confined "true") once per sandbox program and process, unless the
/// process that started this one found that very program working (SANDBOX_CHECKED_VARIABLE).
std::optional<std::string> SandboxUnavailable();

/// Tells the processes this one starts from now on whether the sandbox program works here:
/// SANDBOX_CHECKED_VARIABLE names it when SandboxUnavailable() finds nothing against it, and is
/// removed otherwise. A device's supervisor calls it once, so that its service does not make a
/// sandbox of its own to try while a drive waits for its first program.
void PassOnSandboxVerdict();

/// Whether the user asked for unconfined device programs (UNCONFINED_VARIABLE is "1").
bool UnconfinedAllowed();

}  // namespace upman::host
