// Which files of a drive an update reads.
#include "service/update_files.h"

#include <unordered_set>

#include "config/config_schema.h"
#include "config/update_config.h"
#include "formats/device_layout.h"
#include "formats/device_path.h"
#include "formats/update_manifest.h"
#include "platform/owned_handle.h"
#include "platform/text.h"

namespace upman {

using namespace platform;

namespace {

/// Collects paths once each, compared ignoring case.
class FileList {
  public:
    // Folds a copy one UTF-16 unit at a time and uses it only as the duplicate key; the list keeps
    // the spelling and position of the first arrival. Adding "Package\A.cab" and then
    // "package\a.CAB" leaves just "Package\A.cab".
    void Add(std::u16string path) {
        std::u16string folded(path);
        for (char16_t& unit : folded) unit = FoldCase(unit);
        if (seen_.insert(std::move(folded)).second) paths_.push_back(std::move(path));
    }
    // Drops two results without a word: no value, for a path refused or outside the drive's
    // folder, and an empty one, for the folder itself, which names no file.
    void AddDevicePath(std::u16string_view devicePath) {
        if (auto relative = DriveRelativePath(devicePath); relative && !relative->empty())
            Add(std::move(*relative));
    }
    // Call this last: it moves the paths out but leaves the keys in seen_, so a path added again
    // afterwards would be ignored.
    std::vector<std::u16string> Take() { return std::move(paths_); }

  private:
    std::vector<std::u16string> paths_;
    std::unordered_set<std::u16string> seen_;
};

/// Every file below folder (drive-relative), depth first in the order the search reports them,
/// as the copy of the tree meets them.
void AddTree(FileSystem& files, std::u16string_view driveFolder, const std::u16string& folder,
             FileList& list) {
    WIN32_FIND_DATAW entry;
    // The drive's root gets no separator, so its entries stay free of a leading '\'. For "package"
    // the prefix is "package\", and with "\hdd\" as driveFolder the search pattern becomes
    // "\hdd\package\*.*".
    const std::u16string prefix = folder.empty() ? folder : folder + u"\\";
    OwnedSearch search(files,
                       files.FindFirstFileW(std::u16string(driveFolder) + prefix + u"*.*", &entry));
    // A folder that can't be searched adds nothing, and the caller isn't told.
    if (!search.Valid()) return;
    do {
        const std::u16string path = prefix + std::u16string(TerminatedView(entry.cFileName));
        // Each level has its own entry and search, so the recursion leaves this level's position
        // in the folder untouched.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            AddTree(files, driveFolder, path, list);
        } else if (!folder.empty() ||
                   (!EqualsIgnoreCase(path, formats::MANIFEST_FILE_NAME) &&
                    !EqualsIgnoreCase(path, formats::MANIFEST_SIGNATURE_FILE_NAME))) {
            // A copy of the whole drive takes the manifest and its signature too, which the
            // signature itself covers and the list cannot.
            list.Add(path);
        }
    } while (files.FindNextFileW(search.Get(), &entry) != FALSE);
}

}  // namespace

std::optional<std::u16string> DriveRelativePath(std::u16string_view devicePath) {
    const formats::DevicePathCheck check = formats::CheckDevicePath(devicePath);
    // The test for no components must come before front(), which needs at least one.
    if (check.Refused() || check.components.empty() ||
        !EqualsIgnoreCase(check.components.front(), layout::DRIVE_FOLDER_W)) {
        return std::nullopt;
    }
    // For "\hdd\" the loop never runs and the result is an empty string, not nullopt; callers rely
    // on that difference.
    std::u16string relative;
    for (std::size_t i = 1; i < check.components.size(); ++i) {
        if (i > 1) relative += u'\\';
        relative += check.components[i];
    }
    return relative;
}

std::vector<std::u16string> UpdateDriveFiles(FileSystem& files, std::u16string_view driveFolder,
                                             const UpdateConfig& config, std::uint32_t pending) {
    FileList list;
    // Added before pending is looked at, so even a pending of 0 lists it.
    list.AddDevicePath(UPDATE_CONFIG_PATH);
    for (const UpdateKind& step : UPDATE_STEP_ORDER) {
        const bool runs = (pending & step.bit) != 0;
        switch (step.bit) {
            case PENDING_UI:
                if (runs) list.AddDevicePath(DriveFilePath(config.ui.updatefilename.View()));
                break;
            case PENDING_IO:
                if (runs) list.AddDevicePath(DriveFilePath(config.io.updatefilename.View()));
                break;
            case PENDING_OS:
                if (runs) list.AddDevicePath(DriveFilePath(config.os.updatefilename.View()));
                break;
            case PENDING_TESTSUITE:
                if (runs) {
                    // These are full device paths already, so they skip DriveFilePath; programs
                    // outside the drive's folder drop out in AddDevicePath.
                    for (const std::u16string& program : config.TestSuite)
                        list.AddDevicePath(program);
                }
                break;
            case PENDING_FILEIO:
                for (const FileOperation operation : FILE_OPERATION_ORDER) {
                    if (operation == FileOperation::COPY_DIR) {
                        for (const CopyEntry& entry : config.CopyDir) {
                            // Tests only for a value, since an empty folder is valid here: a
                            // source of "\hdd\" walks the whole drive.
                            if (const auto folder = DriveRelativePath(entry.src))
                                AddTree(files, driveFolder, *folder, list);
                        }
                    } else if (operation == FileOperation::COPY_FILE) {
                        for (const CopyEntry& entry : config.CopyFile)
                            list.AddDevicePath(entry.src);
                    }
                }
                break;
            default:
                break;
        }
    }
    return list.Take();
}

}  // namespace upman
