// Signing and verifying an update drive from a PC.
#include "tools/drive_signing.h"

#include <fstream>
#include <iostream>

#include "config/config_schema.h"
#include "config/update_config.h"
#include "formats/update_manifest.h"
#include "platform/text.h"
#include "service/update_files.h"
#include "tools/command_line.h"
#include "tools/config_command.h"
#include "tools/pc_files.h"

namespace upman::tools {

namespace fs = std::filesystem;
using platform::FromUtf8;
using platform::ToUtf8;

namespace {

/// The drive folder opened as a device has its files at "\"; the device finds them at "\hdd\".
constexpr std::u16string_view DRIVE_ROOT = u"\\";

// Swallows the debug text that LoadConfigFile is handed a sink for. Sign and verify each print one
// message of their own when the configuration does not load.
class SilentDebugOutput final : public platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view /*text*/) override {}
};

// Serves for failed reads, signing and writes as well as bad operands, so exit status 1 stays free
// for a verdict on the drive itself.
int InputError(const std::string& message) {
    std::cerr << "upman-tool drive: " << message << "\n";
    return EXIT_USAGE;
}

/// A file of the drive as the device names it.
std::string DevicePlace(std::u16string_view file) {
    // Names arrive with or without the leading backslash. Cutting it first makes "\a.bin" and
    // "a.bin" both come out as the prefix followed by "a.bin", with no doubled separator.
    if (file.starts_with(DRIVE_ROOT)) file.remove_prefix(DRIVE_ROOT.size());
    return ToUtf8(DRIVE_FOLDER_PREFIX) + ToUtf8(file);
}

// These words are also the "state" values of the JSON report, so rewording one changes what
// scripts read.
std::string_view TrustWord(DriveTrust trust) {
    switch (trust) {
        case DriveTrust::UNCHECKED:
            return "unchecked";
        case DriveTrust::VERIFIED:
            return "verified";
        case DriveTrust::NOT_SIGNED:
            return "not signed";
        case DriveTrust::NOT_MATCHING:
            return "not matching";
    }
    return "unchecked";
}

// DriveEntry is given the name with a leading backslash, and an empty result counts as no such
// entry.
bool IsEntry(const fs::path& drive, std::u16string_view name) {
    return !DriveEntry(drive, u"\\" + std::u16string(name)).empty();
}

/// The drive folder given, checked as `drive check` checks it: a folder holding update.config.
std::optional<std::string> DriveFolderFault(const fs::path& drive) {
    // The overloads taking an error_code keep a file system failure from throwing, so that it ends
    // as a message.
    std::error_code error;
    if (!fs::is_directory(drive, error)) return drive.string() + " is not a folder";
    const fs::file_status config = fs::status(drive / ToUtf8(UPDATE_CONFIG_FILE_NAME), error);
    // Both tests look at the one status fetched above. A folder named update.config passes this
    // test and is turned away by the next.
    if (!fs::exists(config))
        return drive.string() + " holds no update.config; it is not an update drive";
    if (!fs::is_regular_file(config))
        return (drive / ToUtf8(UPDATE_CONFIG_FILE_NAME)).string() + " is not a regular file";
    return std::nullopt;
}

/// Writes bytes under a new name beside path and renames it into place, so that a drive pulled
/// out halfway holds the old file or the new one.
bool WriteReplacing(const fs::path& path, std::span<const std::uint8_t> bytes, std::string& error) {
    // The temporary file sits in the same folder as the target, so the rename stays within one
    // volume and needs no copy.
    const fs::path temporary = path.string() + ".new";
    {
        // Binary mode keeps line ends untranslated: the bytes on the drive must be exactly those
        // that were hashed and signed. The enclosing block closes the stream before the rename,
        // which Windows can refuse for an open file.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Flushing pushes buffered bytes out now, so that a full drive shows in the stream's
        // state. An error met while the destructor closes the file would go unnoticed.
        out.flush();
        if (!out) {
            error = "cannot write " + temporary.string();
            return false;
        }
    }
    std::error_code code;
    fs::rename(temporary, path, code);
    if (code) {
        // The message is built before the clean-up because remove reuses code and would overwrite
        // the reason the rename failed.
        error =
            "cannot rename " + temporary.string() + " to " + path.string() + ": " + code.message();
        fs::remove(temporary, code);
        return false;
    }
    return true;
}

// The braces pick the vector's range constructor, since stream iterators cannot themselves be
// elements of a byte vector.
std::vector<std::uint8_t> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Combines what lies on the drive with the service's own verdict. The manifest and signature flags
// only tell that the entries are there; whether they hold good is for state.check to say.
SignatureState CheckDriveSignature(
    const fs::path& drive, const UpdateConfig& config, std::uint32_t pending,
    const std::optional<std::vector<std::vector<std::uint8_t>>>& anchors) {
    SignatureState state;
    state.manifest = IsEntry(drive, formats::MANIFEST_FILE_NAME);
    state.signature = IsEntry(drive, formats::MANIFEST_SIGNATURE_FILE_NAME);
    // Three outcomes are kept apart: no anchors given leaves required unset, an empty list makes
    // it false, and one certificate or more makes it true. The check below receives an empty list
    // in both of the first two cases, so only this field preserves the difference.
    if (anchors) state.required = !anchors->empty();
    const auto files = OpenDriveFolder(drive);
    state.check = CheckUpdateDrive(files->Files(), ToolSignatures(), DRIVE_ROOT, config, pending,
                                   anchors ? *anchors : std::vector<std::vector<std::uint8_t>>{});
    return state;
}

void WriteSignatureState(formats::JsonWriter& json, const SignatureState& state) {
    json.BeginObject();
    json.Key("manifest").Bool(state.manifest);
    json.Key("signature").Bool(state.signature);
    json.Key("required").Optional(state.required);
    json.Key("state").String(TrustWord(state.check.trust));
    json.Key("signer").String(state.check.signer);
    json.Key("reason").String(state.check.reason);
    json.Key("file");
    // An empty name means the check blames no particular file. Passing it to DevicePlace would
    // yield the bare prefix, which looks like a place, so null is written.
    if (state.check.file.empty()) {
        json.Null();
    } else {
        json.String(DevicePlace(state.check.file));
    }
    json.EndObject();
}

std::string SignatureStateText(const SignatureState& state) {
    const DriveCheck& check = state.check;
    std::string out = "signature: ";
    // Refusal is tested first, so the branches after it describe only drives that the device would
    // accept.
    if (check.Refused()) {
        out += "refused (" + std::string(TrustWord(check.trust)) + "): " + ToUtf8(check.reason) +
               ": " + DevicePlace(check.file);
    } else if (check.trust == DriveTrust::VERIFIED) {
        out += "every file the update reads matches update.manifest";
        if (check.signedByTrustedKey) {
            out += "; signed by " + ToUtf8(check.signer) + ", trusted by the device";
        } else if (state.signature) {
            // This asks whether required holds a value, not what the value is. Without a device it
            // is unset and the text says the signature was not checked.
            out += state.required ? "; the device requires no signature"
                                  : "; the signature was not checked (no device given)";
        } else {
            out += "; not signed";
        }
    } else {
        out += "none (the drive carries no update.manifest)";
    }
    // With no device there is no requirement to report, and the line ends without this part.
    if (state.required) {
        out += *state.required ? "; the device requires signed drives"
                               : "; the device does not require signed drives";
    }
    return out + "\n";
}

// Loads the configuration, hashes each file it names, builds the manifest and signs it, all in
// memory. The drive is first written to after all of that has succeeded, so an earlier failure
// leaves its old manifest and signature as they were.
int SignDriveCommand(std::span<const std::string_view> arguments) {
    static constexpr ValueOption OPTIONS[] = {
        {"--key", "a FILE"}, {"--cert", "a FILE"}, {"--chain", "a FILE"}};
    static constexpr CommandSyntax SIGN{.group = "drive",
                                        .command = "drive sign",
                                        .usage = SIGN_USAGE,
                                        .operand = "DRIVE_FOLDER",
                                        .options = OPTIONS};
    const CommandArguments read = ReadCommandLine(SIGN, arguments, std::cout, std::cerr);
    if (read.exit) return *read.exit;
    const auto path = [&read](std::string_view option) -> std::optional<fs::path> {
        const auto value = read.Value(option);
        if (!value) return std::nullopt;
        return fs::path(std::string(*value));
    };
    const std::optional<fs::path> key = path("--key");
    const std::optional<fs::path> certificate = path("--cert");
    const std::optional<fs::path> chain = path("--chain");
    const fs::path drive(std::string(read.operand));
    if (!key || !certificate) {
        return UsageError(std::cerr, SIGN.group, SIGN.command, "--key and --cert are both needed");
    }
    // A chain that was not given becomes a null pointer in the list and is skipped; the key and
    // the certificate are known to be present here.
    for (const fs::path* file : {&*key, &*certificate, chain ? &*chain : nullptr}) {
        std::error_code error;
        if (file != nullptr && !fs::is_regular_file(*file, error))
            return InputError(file->string() + " is not a file");
    }
    if (const auto fault = DriveFolderFault(drive)) return InputError(*fault);

    UpdateConfig config(ToolCom());
    SilentDebugOutput debug;
    if (!LoadConfigFile(drive / ToUtf8(UPDATE_CONFIG_FILE_NAME), debug, config)) {
        return InputError((drive / ToUtf8(UPDATE_CONFIG_FILE_NAME)).string() +
                          " does not load on the device (see `upman-tool config check`); "
                          "nothing was signed");
    }
    const auto files = OpenDriveFolder(drive);
    std::vector<formats::ManifestEntry> entries;
    // All kinds are listed, not just those pending somewhere, because what is pending depends on
    // the device and none is known when signing. The reference is not const so that each path can
    // be moved into its entry.
    for (std::u16string& path :
         UpdateDriveFiles(files->Files(), DRIVE_ROOT, config, ALL_UPDATE_KINDS)) {
        formats::ManifestEntry entry;
        // The listed paths lack the root, which opening a file needs. The manifest entry keeps the
        // path without it.
        if (!HashFile(files->Files(), ToolSignatures(), std::u16string(DRIVE_ROOT) + path,
                      entry.sha256)) {
            return InputError("update.config names " + DevicePlace(path) +
                              ", which cannot be read on the drive (error " +
                              std::to_string(platform::GetLastError()) + "); nothing was signed");
        }
        // Moved only now, because the error message above still needs the path.
        entry.path = std::move(path);
        entries.push_back(std::move(entry));
    }
    const auto manifest = formats::WriteManifest(entries);
    if (!manifest) {
        return InputError(
            "a file the update reads has a name the manifest cannot hold; nothing "
            "was signed");
    }
    // A view of the manifest's own characters, without a copy. The same span is signed and
    // written, so the signature covers exactly what lands on the drive.
    const std::span<const std::uint8_t> manifestBytes(
        reinterpret_cast<const std::uint8_t*>(manifest->data()), manifest->size());
    const platform::DetachedSignature signature =
        SignWithKeyFiles(manifestBytes, *key, *certificate, chain);
    // An empty signature is how SignWithKeyFiles reports failure, with the reason in error.
    if (signature.signature.empty()) return InputError("cannot sign: " + signature.error);

    std::string error;
    // The manifest goes first, and if it cannot be written the old signature is left untouched.
    if (!WriteReplacing(drive / ToUtf8(formats::MANIFEST_FILE_NAME), manifestBytes, error) ||
        !WriteReplacing(drive / ToUtf8(formats::MANIFEST_SIGNATURE_FILE_NAME), signature.signature,
                        error)) {
        return InputError(error);
    }
    std::cout << "signed " << entries.size()
              << " file(s): " << (drive / ToUtf8(formats::MANIFEST_FILE_NAME)).string() << " and "
              << ToUtf8(formats::MANIFEST_SIGNATURE_FILE_NAME) << "\n";
    return 0;
}

// Exits with 0 only when a manifest was present and matched. A drive that is refused, or has no
// manifest to check, gives 1, and input that cannot be used gives EXIT_USAGE.
int VerifyDriveCommand(std::span<const std::string_view> arguments) {
    static constexpr ValueOption OPTIONS[] = {{"--trust", "a FOLDER or CERT"}};
    static constexpr CommandSyntax VERIFY{.group = "drive",
                                          .command = "drive verify",
                                          .usage = VERIFY_USAGE,
                                          .operand = "DRIVE_FOLDER",
                                          .options = OPTIONS};
    const CommandArguments read = ReadCommandLine(VERIFY, arguments, std::cout, std::cerr);
    if (read.exit) return *read.exit;
    std::optional<fs::path> trust;
    if (const auto value = read.Value("--trust")) trust = fs::path(std::string(*value));
    const fs::path drive(std::string(read.operand));
    if (const auto fault = DriveFolderFault(drive)) return InputError(*fault);

    // Stays unset without --trust, which CheckDriveSignature treats differently from an empty
    // list.
    std::optional<std::vector<std::vector<std::uint8_t>>> anchors;
    if (trust) {
        anchors.emplace();
        std::error_code error;
        if (fs::is_directory(*trust, error)) {
            // Only the folder's own regular files are taken, whatever their names; subfolders are
            // not entered.
            for (const fs::directory_entry& entry : fs::directory_iterator(*trust, error)) {
                if (entry.is_regular_file(error)) anchors->push_back(ReadFileBytes(entry.path()));
            }
        } else if (fs::is_regular_file(*trust, error)) {
            anchors->push_back(ReadFileBytes(*trust));
        } else {
            return InputError(trust->string() + " is neither a certificate file nor a folder");
        }
        // A folder holding only subfolders, say, ends here. Passed on, its empty list would stand
        // for a device that requires no signature.
        if (anchors->empty()) return InputError(trust->string() + " holds no certificate");
    }

    UpdateConfig config(ToolCom());
    SilentDebugOutput debug;
    if (!LoadConfigFile(drive / ToUtf8(UPDATE_CONFIG_FILE_NAME), debug, config)) {
        // The device never reaches its check: it finds no update on the drive.
        std::cout << "refused: update.config does not load; the device would do nothing\n";
        return 1;
    }
    // Checks all kinds, matching the set that signing puts into the manifest.
    const SignatureState state = CheckDriveSignature(drive, config, ALL_UPDATE_KINDS, anchors);
    const DriveCheck& check = state.check;
    if (check.Refused()) {
        std::cout << "refused: " << ToUtf8(check.reason) << ": " << DevicePlace(check.file)
                  << "\nthe console shows \"" << ToUtf8(RefusalText(check.trust)) << "\"\n";
        return 1;
    }
    // Not a refusal, yet still exit status 1: with no manifest nothing was compared, so success
    // would mislead.
    if (check.trust == DriveTrust::UNCHECKED) {
        std::cout << "not verified: the drive carries no update.manifest\n";
        return 1;
    }
    std::cout << "verified: every file the update reads matches update.manifest";
    if (check.signedByTrustedKey) {
        std::cout << "; signed by " << ToUtf8(check.signer) << ", trusted";
    } else {
        std::cout << "; the signature was not checked (no --trust given)";
    }
    std::cout << "\n";
    return 0;
}

}  // namespace upman::tools
