// `upman-tool drive check`: a dry run of an update drive. Reads the drive's update.config as the
// device reads it and lists what the device would do with it and every mistake that can be seen
// from a PC, without changing anything on the drive or the device.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/drive_signing.h"

namespace upman::tools {

/// How bad a mistake is: an error destroys something on the device (a system folder deleted,
/// an empty OS image written to flash); a warning makes a step fail, do nothing or do more
/// than meant.
enum class Severity { WARNING, ERROR };

/// One mistake: where it is (a place in update.config or a file of the drive) and what is wrong.
struct DriveProblem {
    std::string where;
    std::string what;
    Severity severity = Severity::WARNING;

    friend bool operator==(const DriveProblem&, const DriveProblem&) = default;
};

struct DriveCheckReport {
    /// What the device would do, in its order, one line each.
    std::vector<std::string> steps;
    std::vector<DriveProblem> problems;
    /// The kinds pending on the device given (ui, io, os, FileIO, TestSuite); nothing without one.
    std::optional<std::vector<std::string>> pending;
    /// The drive's manifest and signature as the device (or, without one, a console that trusts
    /// no certificate) would judge them. CheckDrive always fills it.
    std::optional<SignatureState> signature;
};

/// Checks the drive folder (the device's "\hdd"), which must hold update.config. With device (a
/// simulated device's root) the console application's installed version decides whether the
/// `ui` step runs, as it does on that device. Reads only.
DriveCheckReport CheckDrive(const std::filesystem::path& drive,
                            const std::optional<std::filesystem::path>& device);

/// The report as one JSON object with "steps", "problems" (each with "where", "what" and
/// "severity", "error" or "warning"), "pending" (null without a device) and, when the report has
/// one, "signature" (WriteSignatureState). Ends in a newline.
std::string DriveCheckJson(const DriveCheckReport& report);

/// The report for a person: the steps, then the problems (an error as "error: ", a warning as
/// "problem: "), then a last line that sums up.
std::string DriveCheckText(const DriveCheckReport& report);

/// Runs `drive <command> [arguments]`: check, sign (drive_signing.h) or verify.
/// `drive check [--json] [--device ROOT] DRIVE_FOLDER` exits
/// 0 for a clean drive, 1 with problems, EXIT_USAGE for a command line it cannot carry out
/// (among them a drive folder that is missing or holds no update.config).
int RunDriveCommand(std::span<const std::string_view> arguments);

}  // namespace upman::tools
