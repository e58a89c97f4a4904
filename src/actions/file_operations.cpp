// The FileIO step: deletions first, then copies, one line on the progress window per entry.
#include "actions/file_operations.h"

#include <string>

#include "actions/verified_files.h"
#include "config/config_schema.h"
#include "config/update_config.h"
#include "service/directory_tree.h"
#include "service/update_files.h"
#include "service/update_service.h"

namespace upman {

using platform::FileSystem;

namespace {

/// Shows one entry's line; the font height is the number of characters in the line.
void ShowEntry(UpdateService& service, const std::u16string& line) {
    service.progressWindow.SetMessage(line.c_str(), static_cast<int>(line.size()), platform::FALSE);
}

/// Makes sure a CopyDir destination exists: a search on the path itself, and when it finds
/// nothing, a folder of that name (whose parent must exist).
void EnsureFolder(FileSystem& files, const std::u16string& path) {
    platform::WIN32_FIND_DATAW found{};
    const platform::HANDLE search = files.FindFirstFileW(path, &found);
    if (search == platform::INVALID_HANDLE_VALUE) {
        files.CreateDirectoryW(path);
    } else {
        files.FindClose(search);
    }
}

/// Whether a copy's source lies on a drive whose files are checked at use. Sources on the
/// console itself are copied as they are.
bool FromListedDrive(const UpdateService& service, std::u16string_view src) {
    return DriveFilesListed(service) && DriveRelativePath(src).has_value();
}

}  // namespace

bool RunFileOperations(UpdateService& service, const UpdateConfig& config) {
    FileSystem& files = service.platform.files;
    platform::Clock& clock = service.platform.clock;
    // A file from a listed drive is copied through the check, by one copier for the whole step.
    ListedFileCopier listed(service);

    for (const FileOperation operation : FILE_OPERATION_ORDER) {
        switch (operation) {
            case FileOperation::DELETE_FILE:
                for (const std::u16string& name : config.DeleteFile) {
                    ShowEntry(service,
                              platform::Format(u"Deleting file %s", std::u16string_view(name)));
                    files.DeleteFileW(name);
                }
                break;
            case FileOperation::DELETE_DIR:
                for (const std::u16string& name : config.DeleteDir) {
                    ShowEntry(service, platform::Format(u"Deleting directory %s",
                                                        std::u16string_view(name)));
                    DeleteDirectoryTree(files, name);
                }
                break;
            case FileOperation::COPY_DIR:
                for (const CopyEntry& entry : config.CopyDir) {
                    ShowEntry(service, platform::Format(u"Copying directory %s to %s",
                                                        std::u16string_view(entry.src),
                                                        std::u16string_view(entry.dest)));
                    EnsureFolder(files, entry.dest);
                    CopyDirectoryTree(files, entry.src, entry.dest,
                                      FromListedDrive(service, entry.src) ? &listed : nullptr);
                    clock.Sleep(COPY_DIR_WAIT_MS);
                }
                break;
            case FileOperation::COPY_FILE:
                for (const CopyEntry& entry : config.CopyFile) {
                    ShowEntry(service, platform::Format(u"Copying file %s to %s",
                                                        std::u16string_view(entry.src),
                                                        std::u16string_view(entry.dest)));
                    if (FromListedDrive(service, entry.src)) {
                        listed.CopyFile(entry.src, entry.dest);
                    } else {
                        files.CopyFileW(entry.src, entry.dest, platform::FALSE);
                    }
                    clock.Sleep(COPY_FILE_WAIT_MS);
                }
                break;
        }
    }
    return true;
}

}  // namespace upman
