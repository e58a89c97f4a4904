// The drive's files checked at use.
#include "actions/verified_files.h"

#include "platform/text.h"
#include "service/update_files.h"
#include "service/update_service.h"

namespace upman {

using namespace platform;

namespace {

/// Creates each folder of VERIFIED_DRIVE_PREFIX + relative up to, not including, its last
/// component; a folder that is there already is reused.
void MakeFoldersFor(FileSystem& files, std::u16string_view relative) {
    files.CreateDirectoryW(VERIFIED_FILES_FOLDER);
    std::u16string folder(VERIFIED_DRIVE_PREFIX);
    folder.pop_back();
    files.CreateDirectoryW(folder);
    for (std::size_t end = relative.find(u'\\'); end != std::u16string_view::npos;
         end = relative.find(u'\\', end + 1)) {
        files.CreateDirectoryW(std::u16string(VERIFIED_DRIVE_PREFIX) +
                               std::u16string(relative.substr(0, end)));
    }
}

/// Deletes a private copy whatever its attributes. A read-only one (the copy of a read-only file)
/// is made writable first; any other file goes with one call.
void DeleteCopy(FileSystem& files, std::u16string_view path) {
    if (files.DeleteFileW(path) != FALSE || GetLastError() != ERROR_ACCESS_DENIED) return;
    files.SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    files.DeleteFileW(path);
}

void NoteSkipped(UpdateService& service, std::u16string_view path) {
    service.platform.Debug(
        u"[UPDATE MANAGER] Skipped a file that does not match its signed list: %s\r\n", path);
}

void NoteNotMatching(UpdateService& service, std::u16string_view path) {
    service.platform.Debug(u"[UPDATE MANAGER] Update file does not match its signed list: %s\r\n",
                           path);
}

}  // namespace

bool DriveFilesListed(const UpdateService& service) {
    return service.driveManifest.has_value();
}

std::optional<Sha256Digest> ListedDigest(const UpdateService& service,
                                         std::u16string_view devicePath) {
    if (!service.driveManifest) return std::nullopt;
    const auto relative = DriveRelativePath(devicePath);
    if (!relative || relative->empty()) return std::nullopt;
    const formats::ManifestEntry* entry = service.driveManifest->Find(*relative);
    if (entry == nullptr) return std::nullopt;
    return entry->sha256;
}

HashedCopy CopyAndCheck(FileSystem& files, Signatures& signatures, std::u16string_view src,
                        std::u16string_view copy, const Sha256Digest& expected) {
    const auto hash = signatures.NewSha256();
    if (files.CopyFileCheckedW(src, copy, *hash, expected) != FALSE) return HashedCopy::MATCHED;
    return GetLastError() == CRYPT_E_HASH_VALUE ? HashedCopy::MISMATCHED : HashedCopy::FAILED;
}

FileCopyResult ListedFileCopier::CopyFile(std::u16string_view src, std::u16string_view dest) {
    const auto expected = ListedDigest(service_, src);
    if (!expected) {
        // Added to the drive since the check: nothing vouches for it.
        NoteSkipped(service_, src);
        return FileCopyResult::SKIPPED;
    }
    // The bytes are read from the drive once, hashed on their way to dest, and take dest's name
    // only when they are the listed ones: the old file or the whole checked one, never a part.
    switch (
        CopyAndCheck(service_.platform.files, service_.platform.signatures, src, dest, *expected)) {
        case HashedCopy::MATCHED:
            return FileCopyResult::COPIED;
        case HashedCopy::MISMATCHED:
            NoteSkipped(service_, src);
            return FileCopyResult::SKIPPED;
        case HashedCopy::FAILED:
            break;
    }
    return FileCopyResult::FAILED;
}

std::optional<std::u16string> PrivateCopyOf(UpdateService& service,
                                            std::u16string_view devicePath) {
    FileSystem& files = service.platform.files;
    const auto relative = DriveRelativePath(devicePath);
    const auto expected = ListedDigest(service, devicePath);
    if (!relative || !expected) {
        NoteNotMatching(service, devicePath);
        return std::nullopt;
    }
    MakeFoldersFor(files, *relative);
    std::u16string copy = std::u16string(VERIFIED_DRIVE_PREFIX) + *relative;
    // A copy made earlier in this update (one file named by two steps) may be read-only.
    DeleteCopy(files, copy);
    const HashedCopy result =
        CopyAndCheck(files, service.platform.signatures, devicePath, copy, *expected);
    if (result == HashedCopy::MATCHED) return copy;
    const DWORD error = GetLastError();
    if (result == HashedCopy::MISMATCHED) {
        NoteNotMatching(service, devicePath);
    } else {
        service.platform.Debug(u"Failed to copy update file %s! Error = 0x%08X\r\n", devicePath,
                               error);
    }
    return std::nullopt;
}

bool RemoveVerifiedFiles(FileSystem& files) {
    if (files.GetFileAttributesW(VERIFIED_FILES_FOLDER) == INVALID_FILE_ATTRIBUTES) return true;
    return RemoveDirectoryTree(files, VERIFIED_FILES_FOLDER);
}

}  // namespace upman
