// The check of a signed update drive.
#include "service/drive_signature.h"

#include "config/config_schema.h"
#include "formats/update_manifest.h"
#include "platform/owned_handle.h"
#include "platform/text.h"
#include "service/update_files.h"

namespace upman {

using namespace platform;

namespace {

// Decides whether an update drive may be used, by tying its files to a manifest and, where the
// console holds certificates, the manifest to a signer. The certificates from ReadTrustAnchors go
// into CheckUpdateDrive, and having at least one makes a signature mandatory. The check then runs
// in a fixed order: read the manifest, verify the signature over its bytes, parse it, compare
// names, hash the listed files. The first fault ends it with a DriveCheck that carries the reason
// and the file, and RefusalText turns its trust value into the window's text.
constexpr DWORD HASH_CHUNK = 64 * 1024;

std::u16string ReasonOf(const std::string& text) {
    return FromUtf8(text);
}

// Takes the check by value, so what was learned before the refusal (required, signer,
// signedByTrustedKey) stays in the result.
DriveCheck Refuse(DriveCheck check, DriveTrust trust, std::u16string reason, std::u16string file) {
    check.trust = trust;
    check.reason = std::move(reason);
    check.file = std::move(file);
    return check;
}

std::u16string_view VerdictText(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::Good:
            return u"good";
        case SignatureVerdict::Malformed:
            return u"the signature is malformed";
        case SignatureVerdict::ContentMismatch:
            return u"the signature is not over this manifest";
        case SignatureVerdict::Untrusted:
            return u"the signer is not trusted";
    }
    // Reached only by a verdict that the switch does not name.
    return u"the signature does not verify";
}

}  // namespace

// Relies on the last error to tell callers why it failed, so a size refusal sets one itself.
bool ReadWholeFile(FileSystem& files, std::u16string_view path, DWORD maxBytes,
                   std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    OwnedFile file(files, files.CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
    if (!file.Valid()) return false;
    DWORD high = 0;
    const DWORD size = files.GetFileSize(file.Get(), &high);
    // The high word must be tested too: a file of 4 GiB plus 10 bytes has a low word of 10 and
    // would otherwise pass the limit.
    if (high != 0 || size > maxBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    bytes.resize(size);
    DWORD done = 0;
    // One read may return fewer bytes than asked for, so the loop goes on from done until size is
    // reached or a read returns 0.
    while (done < size) {
        DWORD read = 0;
        if (files.ReadFile(file.Get(), bytes.data() + done, size - done, &read) == FALSE) {
            return false;
        }
        if (read == 0) break;
        done += read;
    }
    // A file that changed size while read is read to what it held when opened; the check then
    // compares what was read.
    bytes.resize(done);
    return true;
}

// Memory use stays at one chunk whatever the file's size. A 150,000-byte file read in full chunks
// gives 65,536, 65,536 and 18,928 bytes, then a read of 0 ends the loop. digest is written only on
// success.
bool HashFile(FileSystem& files, Signatures& signatures, std::u16string_view path,
              Sha256Digest& digest) {
    OwnedFile file(files, files.CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
    if (!file.Valid()) return false;
    const auto sha = signatures.NewSha256();
    std::vector<std::uint8_t> chunk(HASH_CHUNK);
    for (;;) {
        DWORD read = 0;
        if (files.ReadFile(file.Get(), chunk.data(), HASH_CHUNK, &read) == FALSE) return false;
        if (read == 0) break;
        // Only the first read bytes are new; after a short read the rest of the chunk still holds
        // older data.
        sha->Update(std::span(chunk.data(), read));
    }
    digest = sha->Finish();
    return true;
}

std::vector<std::vector<std::uint8_t>> ReadTrustAnchors(FileSystem& files,
                                                        std::u16string_view folder) {
    std::vector<std::vector<std::uint8_t>> anchors;
    const std::u16string prefix = std::u16string(folder) + u"\\";
    WIN32_FIND_DATAW entry;
    OwnedSearch search(files, files.FindFirstFileW(prefix + u"*.*", &entry));
    // An empty list makes CheckUpdateDrive require no signature.
    if (!search.Valid()) return anchors;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        std::vector<std::uint8_t> bytes;
        // The result is ignored on purpose: a file that cannot be opened or is too large leaves
        // bytes empty, and the entry is still added so that the list does not become empty.
        ReadWholeFile(files, prefix + std::u16string(TerminatedView(entry.cFileName)),
                      TRUST_FILE_MAX_BYTES, bytes);
        anchors.push_back(std::move(bytes));
    } while (files.FindNextFileW(search.Get(), &entry) != FALSE);
    return anchors;
}

DriveCheck CheckUpdateDrive(FileSystem& files, Signatures& signatures,
                            std::u16string_view driveFolder, const UpdateConfig& config,
                            std::uint32_t pending,
                            const std::vector<std::vector<std::uint8_t>>& anchors) {
    DriveCheck check;
    check.required = !anchors.empty();
    // Adds no separator, so driveFolder must end in a backslash: "\hdd\" and "a.bin" give
    // "\hdd\a.bin".
    const auto onDrive = [&](std::u16string_view relative) {
        return std::u16string(driveFolder) + std::u16string(relative);
    };
    const std::u16string manifestPath = onDrive(formats::MANIFEST_FILE_NAME);
    const std::u16string signaturePath = onDrive(formats::MANIFEST_SIGNATURE_FILE_NAME);
    // On a console that requires no signature, every refusal says the files do not match: the
    // drive asked for the check by carrying a manifest, and signatures are not its concern.
    const DriveTrust listFault = check.required ? DriveTrust::NOT_SIGNED : DriveTrust::NOT_MATCHING;

    std::vector<std::uint8_t> manifestBytes;
    if (!ReadWholeFile(files, manifestPath, formats::MANIFEST_MAX_BYTES, manifestBytes)) {
        const DWORD error = GetLastError();
        // Only a manifest that is not there lets the drive pass unchecked, and only without
        // anchors; one that exists but cannot be read is refused on either kind of console.
        if (!check.required && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
            return check;
        return Refuse(check, listFault,
                      error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                          ? u"no manifest"
                          : Format(u"the manifest cannot be read (error %u)", error),
                      manifestPath);
    }

    if (check.required) {
        std::vector<std::uint8_t> signature;
        if (!ReadWholeFile(files, signaturePath, static_cast<DWORD>(MAX_SIGNATURE_BYTES),
                           signature)) {
            const DWORD error = GetLastError();
            return Refuse(check, DriveTrust::NOT_SIGNED,
                          error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                              ? u"no signature"
                              : Format(u"the signature cannot be read (error %u)", error),
                          signaturePath);
        }
        // Verifies the same buffer that is parsed below, so the entries used are the ones signed.
        // Parsing comes afterwards, so where signatures are required no unverified manifest
        // reaches the parser.
        const SignatureCheck verdict = signatures.VerifyDetached(signature, manifestBytes, anchors);
        // Set before the verdict is looked at, so a refusal can name the signer too.
        check.signer = FromUtf8(verdict.signer);
        if (verdict.verdict != SignatureVerdict::Good) {
            std::u16string reason(VerdictText(verdict.verdict));
            if (!verdict.reason.empty()) reason += u" (" + FromUtf8(verdict.reason) + u")";
            return Refuse(check, DriveTrust::NOT_SIGNED, reason, signaturePath);
        }
        check.signedByTrustedKey = true;
    }

    formats::Manifest manifest;
    if (const auto fault = formats::ParseManifest(manifestBytes, manifest)) {
        return Refuse(check, listFault, u"the manifest is invalid: " + ReasonOf(fault->Text()),
                      manifestPath);
    }
    // What the update reads must be listed; what is listed must be there and match, so that a
    // file taken away from a copied folder is found as well as one added or changed.
    for (const std::u16string& path : UpdateDriveFiles(files, driveFolder, config, pending)) {
        if (manifest.Find(path) == nullptr) {
            return Refuse(check, listFault, u"a file the update reads is not in the manifest",
                          onDrive(path));
        }
    }
    // Goes through all entries, including those this update would not read, so a damaged file of
    // another kind also refuses the drive.
    for (const formats::ManifestEntry& entry : manifest.entries) {
        Sha256Digest digest{};
        if (!HashFile(files, signatures, onDrive(entry.path), digest)) {
            return Refuse(check, DriveTrust::NOT_MATCHING,
                          Format(u"a listed file cannot be read (error %u)", GetLastError()),
                          onDrive(entry.path));
        }
        if (digest != entry.sha256) {
            return Refuse(check, DriveTrust::NOT_MATCHING,
                          u"a listed file does not match its SHA-256", onDrive(entry.path));
        }
    }
    // Reached only when both loops found no fault. Without anchors the result is VERIFIED as well,
    // with signedByTrustedKey still false.
    check.trust = DriveTrust::VERIFIED;
    check.manifest = std::move(manifest);
    return check;
}

std::u16string_view RefusalText(DriveTrust trust) {
    switch (trust) {
        case DriveTrust::NOT_SIGNED:
            return NOT_SIGNED_TEXT;
        case DriveTrust::NOT_MATCHING:
            return NOT_MATCHING_TEXT;
        case DriveTrust::UNCHECKED:
        case DriveTrust::VERIFIED:
            break;
    }
    return {};
}

}  // namespace upman
