// `upman-tool drive sign` and `drive verify`, and the signature state `drive check` reports: the
// drive's manifest and its signature, made and checked with the service's own list of the files
// an update reads and its own check (service/drive_signature.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json_writer.h"
#include "service/drive_signature.h"

namespace upman {
struct UpdateConfig;
}

namespace upman::tools {

/// What a drive carries and what a device would make of it.
struct SignatureState {
    bool manifest = false;
    bool signature = false;
    /// Whether the device requires signed drives; nothing when no device (or trust) was given.
    std::optional<bool> required;
    DriveCheck check;
};

/// Checks the drive folder for an update of config with the kinds in pending, as a device
/// holding anchors would (none: the check a console without trusted certificates makes).
SignatureState CheckDriveSignature(
    const std::filesystem::path& drive, const UpdateConfig& config, std::uint32_t pending,
    const std::optional<std::vector<std::vector<std::uint8_t>>>& anchors);

/// The state as the value of `drive check --json`'s "signature": an object with "manifest",
/// "signature", "required" (null without a device), "state" ("unchecked", "verified", "not
/// signed", "not matching"), "signer", "reason" and "file", written as the writer's next value.
void WriteSignatureState(formats::JsonWriter& json, const SignatureState& state);

/// The state in one line for a person, ending in a newline.
std::string SignatureStateText(const SignatureState& state);

/// `drive sign --key KEY --cert CERT [--chain FILE] DRIVE_FOLDER`.
int SignDriveCommand(std::span<const std::string_view> arguments);

/// `drive verify [--trust FOLDER|CERT] DRIVE_FOLDER`: 0 when the device would run the drive's
/// update, 1 when it would refuse it (or, without --trust, the drive has no manifest).
int VerifyDriveCommand(std::span<const std::string_view> arguments);

constexpr std::string_view SIGN_USAGE =
    "usage: upman-tool drive sign --key KEY --cert CERT [--chain FILE] DRIVE_FOLDER\n"
    "  Writes DRIVE_FOLDER/update.manifest (the SHA-256 of every file the drive's update.config\n"
    "  makes the device read) and update.manifest.sig (a detached CMS signature over it by KEY,\n"
    "  with CERT and the certificates of FILE inside). Refuses a drive whose update.config does\n"
    "  not load or that lacks a file the configuration names.\n";

constexpr std::string_view VERIFY_USAGE =
    "usage: upman-tool drive verify [--trust FOLDER|CERT] DRIVE_FOLDER\n"
    "  Checks the drive as a console does before any step: with --trust, the signature against\n"
    "  the certificates given (a file, or every file of a folder); then every file the update\n"
    "  reads against update.manifest. Names the first file or reason that fails.\n"
    "  Exit status: 0 the console would run the update, 1 it would refuse it, 2 usage error.\n";

}  // namespace upman::tools
