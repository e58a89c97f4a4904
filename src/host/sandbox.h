// The confinement of the device's programs: each runs under bubblewrap ("bwrap") in a view of
// the host that holds the device folder (writable, but for its state folder, of which only the
// files programs must write are writable), the inserted drive (read-only, at "<root>/hdd") and the
// system's programs and libraries (read-only), with no network, none of the user's files and no
// other process of the host in sight.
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

/// The environment variable set to "1" in every confined program: it runs in a process namespace
/// of its own and reaches no process of the host.
inline constexpr const char* CONFINED_VARIABLE = "UPMAN_CONFINED";

/// The entries of the state folder "<root>/.device" that confined programs write, each bound
/// writable into the otherwise read-only state folder: the power-cut switch's shared count and
/// its journal of unflushed files, the published windows and the installer's staging folders.
inline constexpr const char* WRITABLE_STATE_FILES[] = {"power-count", "unflushed"};
inline constexpr const char* WRITABLE_STATE_FOLDERS[] = {"windows", "install"};

/// What a confined program sees of the host besides the system's read-only folders.
struct SandboxView {
    /// Bound writable at its own path; empty for none.
    std::filesystem::path deviceRoot;
    /// The inserted drive's folder, bound read-only at "<root>/hdd" and at its own path (where
    /// the service names the drive's programs).
    std::optional<std::filesystem::path> drive;
    /// Whether "<root>/hdd" can take the drive: it is a folder or absent. A link there is left
    /// as it is: the device finds its drive from the drive record and follows no link.
    bool driveFolderFree = false;
    /// The entries of the state folder bound writable (WRITABLE_STATE_*); the rest of the state
    /// folder is read-only. Empty when the device folder has no state folder.
    std::vector<std::filesystem::path> writableState;
    /// The simulator's own programs and libraries, bound read-only at their own paths.
    std::vector<std::filesystem::path> programFolders;
};

/// The view for the programs of the device in deviceRoot: the device folder, the drive
/// inserted at this moment (a drive inserted later is not seen by a program that runs
/// already) and the folder of the running program, where the simulator's programs are built.
/// The writable entries of the state folder are made here when they are missing; one that is
/// a link or of another kind stays read-only.
SandboxView DeviceSandboxView(const std::filesystem::path& deviceRoot);

/// The command line that runs command (a program's host path and its arguments) confined to
/// view: the sandbox program, its options, "--" and command. The program runs in a user
/// namespace of its own with no capabilities, a process namespace of its own (its /proc shows
/// only its own processes, and every process it leaves behind ends with it), its own network
/// namespace with only a loopback device, a private /tmp, a minimal /dev and a session of its
/// own; it is killed when the sandbox process ends, so that stopping the process a device
/// registered stops the program too.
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
