// The drive's files at use, for a drive that lists them in a manifest: a removable drive can
// change between the check made before the first step and the moment a step reads a file, so
// every file the update applies is hashed as it is read and used only when it is the file the
// manifest lists. Files another program reads (the package, the firmware, the TestSuite
// programs) are first copied to a private folder of the console and checked there; that copy is
// what the program is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/signatures.h"
#include "service/directory_tree.h"

namespace upman {

class UpdateService;

/// The console's private folder for the drive's checked files. Only the service writes it; it
/// is removed when an update ends and at every start-up, so nothing in it outlives the next
/// start.
constexpr std::u16string_view VERIFIED_FILES_FOLDER = u"\\Nand\\VerifiedUpdate";
/// Where the private copies lie, under the same relative paths as on the drive, with the
/// trailing "\" that the installer's command line and the controller library take.
constexpr std::u16string_view VERIFIED_DRIVE_PREFIX = u"\\Nand\\VerifiedUpdate\\drive\\";

/// Whether the drive of the running update lists its files, so that every file read from it is
/// checked at use.
bool DriveFilesListed(const UpdateService& service);

/// The digest the drive's manifest lists for a device path below "\hdd\"; nothing for a path
/// elsewhere, one the manifest does not list, or when the drive has no manifest.
std::optional<platform::Sha256Digest> ListedDigest(const UpdateService& service,
                                                   std::u16string_view devicePath);

/// How a copy checked against its digest ended.
enum class HashedCopy {
    MATCHED,     // the copy holds the expected bytes
    MISMATCHED,  // src held other bytes; the copy was left as it was
    FAILED,      // src could not be copied (the last error says)
};

/// Copies src over copy with CopyFileCheckedW: the bytes are hashed as they are copied, and copy
/// holds them (with what CopyFileW carries over) only when they match; otherwise copy is left as
/// it was.
HashedCopy CopyAndCheck(platform::FileSystem& files, platform::Signatures& signatures,
                        std::u16string_view src, std::u16string_view copy,
                        const platform::Sha256Digest& expected);

/// The copy of FileIO files from the drive, one file at a time: src is copied over dest in one
/// pass, hashed as it is copied, and takes dest's name only when it matches the manifest
/// (CopyFileCheckedW), so dest holds the old file or the whole checked one. A file that does
/// not match, or that the manifest does not list, is skipped with one debug line naming it and
/// dest is left as it was. It is the tree copy's per-file copy for a CopyDir source on a listed
/// drive.
class ListedFileCopier final : public TreeFileCopier {
  public:
    explicit ListedFileCopier(UpdateService& service) : service_(service) {}
    FileCopyResult CopyFile(std::u16string_view src, std::u16string_view dest) override;

  private:
    UpdateService& service_;
};

/// Copies a file of the drive ("\hdd\" + relative) to VERIFIED_DRIVE_PREFIX + the same relative
/// path and checks it there. The private copy's path when it matches the manifest; nothing when
/// it does not, is not listed or cannot be copied (one debug line names the file; the caller
/// fails its step or skips the program).
std::optional<std::u16string> PrivateCopyOf(UpdateService& service, std::u16string_view devicePath);

/// Removes the private folder with everything in it. True when it is gone.
bool RemoveVerifiedFiles(platform::FileSystem& files);

}  // namespace upman
