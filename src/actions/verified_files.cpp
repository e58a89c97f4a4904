// The drive's files checked at use.
#include "actions/verified_files.h"

#include "platform/owned_handle.h"
#include "platform/text.h"
#include "service/drive_signature.h"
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

/// Deletes a stage whatever its attributes. A read-only one (the copy of a read-only file) is
/// made writable first; any other file goes with one call.
void DeleteStage(FileSystem& files, std::u16string_view path) {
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
    if (files.CopyFileW(src, copy, FALSE) == FALSE) return HashedCopy::FAILED;
    Sha256Digest digest{};
    if (!HashFile(files, signatures, copy, digest)) return HashedCopy::FAILED;
    return digest == expected ? HashedCopy::MATCHED : HashedCopy::MISMATCHED;
}

FileCopyResult ListedFileCopier::CopyFile(std::u16string_view src, std::u16string_view dest) {
    FileSystem& files = service_.platform.files;
    const auto expected = ListedDigest(service_, src);
    if (!expected) {
        // Added to the drive since the check: nothing vouches for it.
        NoteSkipped(service_, src);
        return FileCopyResult::SKIPPED;
    }
    if (!folderMade_) {
        files.CreateDirectoryW(VERIFIED_FILES_FOLDER);
        folderMade_ = true;
    }
    // Each file has a stage name of its own: a name new to the folder is known to be free
    // without a look at the folder, where one name used over and over (made, deleted, made
    // again) would have the folder read for every file.
    stage_.assign(VERIFIED_COPY_STAGE_PREFIX);
    stage_.append(Format(u"%u.tmp", ++staged_));
    const HashedCopy copy =
        CopyAndCheck(files, service_.platform.signatures, src, stage_, *expected);
    if (copy != HashedCopy::MATCHED) {
        const DWORD error = GetLastError();
        DeleteStage(files, stage_);
        if (copy == HashedCopy::MISMATCHED) {
            NoteSkipped(service_, src);
            return FileCopyResult::SKIPPED;
        }
        SetLastError(error);
        return FileCopyResult::FAILED;
    }
    // Only the stage's checked bytes go into place, as CopyFileW puts a file there: the old
    // file or the whole new one, never a part.
    const BOOL copied = files.CopyFileW(stage_, dest, FALSE);
    const DWORD error = GetLastError();
    DeleteStage(files, stage_);
    if (copied != FALSE) return FileCopyResult::COPIED;
    SetLastError(error);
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
    DeleteStage(files, copy);
    const HashedCopy result =
        CopyAndCheck(files, service.platform.signatures, devicePath, copy, *expected);
    if (result == HashedCopy::MATCHED) return copy;
    const DWORD error = GetLastError();
    DeleteStage(files, copy);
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
