// What upman-tool reads of the PC it runs on, one implementation per build: on Linux through the
// simulated device's rules (pc_files_host.cpp), on Windows through the system
// (pc_files_win32.cpp). Everything else of the tool is the same code in both builds, so that both
// print the same bytes for the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/update_config.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/services.h"
#include "platform/signatures.h"
#include "platform/types.h"

namespace upman::tools {

/// Sets up standard output and standard error so that the tool writes the same bytes in every
/// build: on Windows they are switched to binary, so that a line ends in "\n" as on Linux.
void PrepareStandardStreams();

/// The COM initialisation an UpdateConfig is made with. The tool's XML readers need no COM.
platform::Com& ToolCom();

/// Loads an update.config file of the PC as the device loads "\hdd\update.config" into config;
/// true when it loaded. A parser that cannot be set up is said on debug, as the device says it.
bool LoadConfigFile(const std::filesystem::path& file, platform::DebugOutput& debug,
                    UpdateConfig& config);

/// The file or folder of the drive folder that a device path below "\hdd\" (given without that
/// prefix, as "\dir\name") names, matched as the device matches names; an empty path when it
/// does not exist or cannot be named.
std::filesystem::path DriveEntry(const std::filesystem::path& drive, std::u16string_view path);

/// A drive folder of the PC opened as a device whose root is the folder: "\update.config" is
/// the drive's configuration, and the device's rules for names apply.
class DriveFolderFiles {
  public:
    virtual ~DriveFolderFiles() = default;
    virtual platform::FileSystem& Files() = 0;
};
std::unique_ptr<DriveFolderFiles> OpenDriveFolder(const std::filesystem::path& drive);

/// The SHA-256 and the signature check of this build: OpenSSL on Linux, the system's on Windows.
platform::Signatures& ToolSignatures();

/// Signs content (the manifest) with a key and its certificate, given as files of the PC, and the
/// certificates of chain (a file, or nothing) carried along: a DER CMS SignedData, detached.
platform::DetachedSignature SignWithKeyFiles(std::span<const std::uint8_t> content,
                                             const std::filesystem::path& key,
                                             const std::filesystem::path& certificate,
                                             const std::optional<std::filesystem::path>& chain);

/// Finds a program's version block as the platform's version library does: ERROR_SUCCESS with
/// the block, ERROR_READ_FAULT when the file cannot be read, or another system error code when
/// it holds no version resource.
platform::DWORD ReadProgramVersionBlock(const std::filesystem::path& file,
                                        std::vector<std::byte>* block);

/// Whether a file is the image area of a simulated device's flash and the driver's mark says the
/// image there is whole; nothing for any other file.
std::optional<bool> SimulatedFlashImageMarked(const std::filesystem::path& file);

/// What a read of a whole application package found.
struct PackageReport {
    /// Empty when the package opened and every entry decompressed; otherwise why not.
    std::string failure;
    /// Every entry's name, in the package's order.
    std::vector<std::u16string> entries;
};

/// Opens the package and decompresses every entry, writing nothing.
PackageReport ReadPackage(const std::filesystem::path& package);

/// The bytes of the first entry whose last name component equals fileName, ignoring case;
/// nothing when the package does not open, holds no such entry or it does not decompress.
std::optional<std::vector<std::byte>> ReadPackageEntry(const std::filesystem::path& package,
                                                       std::u16string_view fileName);

/// Whether this build can look at a simulated device (`drive check --device`).
bool SimulatedDevicesAvailable();

/// Checks that root is a simulated device whose settings read; when not, a line that names root
/// and says why.
std::optional<std::string> SimulatedDeviceFault(const std::filesystem::path& root);

/// The update kinds pending on the simulated device at root for config (PENDING_* bits), read as
/// its service reads them, leaving no trace in its log.
std::uint32_t SimulatedDevicePending(const std::filesystem::path& root, const UpdateConfig& config);

/// The certificates the simulated device at root trusts (its "\windows\UpdateTrust"), as its
/// service reads them.
std::vector<std::vector<std::uint8_t>> SimulatedDeviceTrust(const std::filesystem::path& root);

}  // namespace upman::tools
