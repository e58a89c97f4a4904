// The check of a signed update drive, made before any step of an update: the signature over the
// drive's manifest against the certificates the console trusts, then every file the update reads
// against the manifest. The service runs it on each drive; `upman-tool drive verify` and
// `drive check` run the same code over a drive folder of the PC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/update_manifest.h"
#include "platform/files.h"
#include "platform/signatures.h"

namespace upman {

struct UpdateConfig;

/// The console's folder of trusted certificates (PEM or DER, one per file). It lies in the
/// system folder, which only a signed OS image can change; a console with at least one
/// certificate there requires signed drives.
constexpr std::u16string_view UPDATE_TRUST_FOLDER = u"\\windows\\UpdateTrust";
/// The largest certificate and signature file read; anything larger is no certificate.
constexpr platform::DWORD TRUST_FILE_MAX_BYTES = 256 * 1024;

/// The texts the window shows for a refused drive.
constexpr char16_t NOT_SIGNED_TEXT[] = u"Update files are not signed by a trusted key.";
constexpr char16_t NOT_MATCHING_TEXT[] = u"Update files do not match their signed list.";

/// Every regular file of the trust folder, in the order the folder lists them; a file that
/// cannot be read or is larger than TRUST_FILE_MAX_BYTES still counts, as an empty certificate
/// that nothing chains to (the console requires signatures all the same).
std::vector<std::vector<std::uint8_t>> ReadTrustAnchors(platform::FileSystem& files,
                                                        std::u16string_view folder);

/// How a drive's check ended.
enum class DriveTrust {
    /// No manifest on a console that requires no signature: the update runs as it always did.
    UNCHECKED,
    /// Every file the update reads is listed and matches; on a console that requires signatures,
    /// the manifest's signature chains to a trusted certificate.
    VERIFIED,
    /// Refused: no signature, a bad or untrusted one, no or an invalid manifest, or a file the
    /// update reads that the manifest does not list.
    NOT_SIGNED,
    /// Refused: a file the manifest lists is missing or differs from its digest.
    NOT_MATCHING,
};

struct DriveCheck {
    DriveTrust trust = DriveTrust::UNCHECKED;
    /// Whether the console requires signatures (it holds trusted certificates).
    bool required = false;
    /// Whether the drive carries a signature that verified against the trusted certificates.
    bool signedByTrustedKey = false;
    /// Why it was refused, in a few words, for the debug output and the tool.
    std::u16string reason;
    /// The first file concerned, as the device names it (driveFolder followed by its path).
    std::u16string file;
    /// The signer's subject when the signature could be read that far.
    std::u16string signer;
    /// The manifest as checked, when VERIFIED: the steps check each file against it again as
    /// they read it.
    formats::Manifest manifest;

    [[nodiscard]] bool Refused() const {
        return trust == DriveTrust::NOT_SIGNED || trust == DriveTrust::NOT_MATCHING;
    }
};

/// Checks the drive found at driveFolder ("\hdd\", or "\" for a drive folder opened as a device)
/// for an update of config with the kinds in pending. anchors are the console's trusted
/// certificates: with any, a good signature is required. Without a manifest and without anchors
/// nothing is read and the check is UNCHECKED.
DriveCheck CheckUpdateDrive(platform::FileSystem& files, platform::Signatures& signatures,
                            std::u16string_view driveFolder, const UpdateConfig& config,
                            std::uint32_t pending,
                            const std::vector<std::vector<std::uint8_t>>& anchors);

/// The window's text for a refused check; empty for one that passed.
std::u16string_view RefusalText(DriveTrust trust);

/// Reads a whole file of at most maxBytes: true with its bytes; false when it is missing, cannot
/// be read or is larger (the last error says which; ERROR_INSUFFICIENT_BUFFER for the size).
bool ReadWholeFile(platform::FileSystem& files, std::u16string_view path, platform::DWORD maxBytes,
                   std::vector<std::uint8_t>& bytes);

/// The SHA-256 of a file, read in chunks; false when it cannot be opened or read.
bool HashFile(platform::FileSystem& files, platform::Signatures& signatures,
              std::u16string_view path, platform::Sha256Digest& digest);

}  // namespace upman
