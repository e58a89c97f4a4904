// What the device's cabinet installer "\windows\wceload.exe" decides before it writes anything:
// its command line, where each entry of a package lands and in which order the entries move
// in. Shared by the simulator's installer (libmspack, Linux) and the Windows one (FDI), which
// differ only in how they unpack, look at and rename files.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace upman::formats {

/// Exit codes of the installer besides 0: a package it refuses or could not install, and a call
/// it cannot carry out (no device, a command line it does not understand).
inline constexpr int INSTALL_EXIT_BAD_PACKAGE = 1;
inline constexpr int INSTALL_EXIT_BAD_CALL = 2;

/// The folder every entry of a package lands below.

/// The program whose version the service reads to decide whether a package is installed.
/// It is moved in last, so that it tells the new version only once the rest is in place.
inline constexpr std::u16string_view VERSIONED_PROGRAM = u"console.exe";

/// A failure that ends the install; its text is the line written to standard error.
class InstallError : public std::runtime_error {
  public:
    InstallError(int exitCode, const std::string& why)
        : std::runtime_error(why), exitCode(exitCode) {}
    int exitCode;
};

/// Ends the install with INSTALL_EXIT_BAD_PACKAGE.
[[noreturn]] void RefusePackage(const std::string& why);

/// The package path of a command line "/option ... "<path>"": the options must be the ones the
/// device's installer knows, the path the quoted text that ends the line.
std::u16string ParseInstallerCommandLine(std::u16string_view line);

/// An entry of a package, with its folders and file name below the application folder.
struct PackageEntry {
    std::u16string name;
    std::vector<std::u16string> components;
};

/// The entry of that name; refuses a name that would lead outside the application folder.
PackageEntry CheckedPackageEntry(std::u16string_view name);

/// What a device path names, as far as the installer needs to know.
struct DevicePathState {
    enum class Kind { MISSING, FOLDER, FILE, OTHER };
    /// False when the path cannot be reached at all; error says why.
    bool reached = true;
    platform::DWORD error = 0;
    Kind kind = Kind::MISSING;
};

/// The device's file system as the installer's plan looks at it.
class InstallTarget {
  public:
    virtual ~InstallTarget() = default;
    /// Whether the file system can hold a file or folder of that name.
    [[nodiscard]] virtual bool NameFits(std::u16string_view component) const = 0;
    /// What the device path names now. A path below a folder that does not exist yet is not
    /// reached, with ERROR_PATH_NOT_FOUND.
    [[nodiscard]] virtual DevicePathState Look(std::u16string_view devicePath) const = 0;
};

/// Where each entry goes, checked for every entry before the first one moves: a package
/// that cannot be installed whole is not installed at all.
struct Placement {
    /// Folders to create, parents first, as device paths.
    std::vector<std::u16string> folders;
    /// The device path of each entry's file, in the order of the entries.
    std::vector<std::u16string> files;
};

/// The placement of every entry; refuses the package at the first entry that has no place.
Placement PlaceEntries(const std::vector<PackageEntry>& entries, const InstallTarget& target);

/// The order in which the entries move in: the package's order, the versioned program last.
std::vector<std::size_t> InstallOrder(const std::vector<PackageEntry>& entries);

}  // namespace upman::formats
