// The simulated device's cabinet installer "\windows\wceload.exe": unpacks an application
// package (a cabinet file) into the application folder "\Nand Flash".
//
// Command line (one argument, as the device passes it):
//   /noaskdest /delete 0 /noui /nouninstall "<device path of the package>"
// The device is the one named by UPMAN_DEVICE_ROOT. Exit code 0 when every file of the package
// was installed; otherwise non-zero with one line on standard error saying why, and the
// application folder as it was. The settings "wceload.hang" and "wceload.fail_code" rehearse
// an installer that never ends or fails.
#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "formats/device_layout.h"
#include "formats/package_install.h"
#include "host/cabinet.h"
#include "host/device_capacity.h"
#include "host/device_root.h"
#include "host/host_processes.h"
#include "host/owned_fd.h"
#include "host/package_installer.h"
#include "host/power_cut.h"
#include "platform/text.h"

namespace {

using upman::formats::InstallError;
using upman::formats::RefusePackage;
using upman::host::DeviceRoot;
namespace fs = std::filesystem;

/// Programs of the device are executable files on the host, so that they can be started.
bool IsProgramName(std::u16string_view name) {
    constexpr std::u16string_view SUFFIX = u".exe";
    return name.size() >= SUFFIX.size() &&
           upman::platform::EqualsIgnoreCase(name.substr(name.size() - SUFFIX.size()), SUFFIX);
}

/// A folder of its own under the device's host state, removed with what is left in it. What a
/// power loss leaves of it goes at the installer's next start or the device's next boot.
class StagingFolder {
  public:
    StagingFolder(const DeviceRoot& root, upman::host::PowerSwitch& power)
        : path_(upman::host::InstallerStage(root, ::getpid())), power_(power) {
        power_.BeforeChange();
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~StagingFolder() {
        power_.BeforeChange();
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    [[nodiscard]] const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
    upman::host::PowerSwitch& power_;
};

/// An entry of the package and the file it was unpacked into.
struct Entry {
    upman::formats::PackageEntry package;
    fs::path staged;
    bool executable = false;
};

fs::path ResolveOrRefuse(const DeviceRoot& root, std::u16string_view devicePath) {
    upman::platform::DWORD error = 0;
    const auto resolved = root.Resolve(devicePath, &error);
    if (!resolved) {
        RefusePackage("cannot reach '" + upman::platform::ToUtf8(devicePath) +
                      "' on the device (error " + std::to_string(error) + ")");
    }
    return resolved->hostPath;
}

/// The longest name of one entry of a folder on the host, in bytes.
constexpr std::size_t HOST_NAME_MAX_BYTES = 255;

/// The simulated device's file system as the installer's plan sees it.
class HostInstallTarget final : public upman::formats::InstallTarget {
  public:
    explicit HostInstallTarget(const DeviceRoot& root) : root_(root) {}

    [[nodiscard]] bool NameFits(std::u16string_view component) const override {
        return upman::platform::ToUtf8(component).size() <= HOST_NAME_MAX_BYTES;
    }

    [[nodiscard]] upman::formats::DevicePathState Look(
        std::u16string_view devicePath) const override {
        using Kind = upman::formats::DevicePathState::Kind;
        upman::platform::DWORD error = 0;
        const auto resolved = root_.Resolve(devicePath, &error);
        if (!resolved) return {.reached = false, .error = error};
        if (!resolved->exists) return {.kind = Kind::MISSING};
        const mode_t mode = resolved->info.st_mode;
        return {.kind = S_ISDIR(mode) ? Kind::FOLDER : S_ISREG(mode) ? Kind::FILE : Kind::OTHER};
    }

  private:
    const DeviceRoot& root_;
};

/// Makes the empty file an entry unpacks into, so that a power cut knows of its data before the
/// decompressor writes it (into the same file, which it opens for writing).
void PrepareStagedFile(const fs::path& staged, upman::host::PowerSwitch& power) {
    const upman::host::OwnedFd fd(
        ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd) power.BeforeWrite(fd.Get());
}

std::vector<upman::formats::PackageEntry> PackageEntries(const std::vector<Entry>& entries) {
    std::vector<upman::formats::PackageEntry> package;
    for (const Entry& entry : entries) package.push_back(entry.package);
    return package;
}

/// Moves a staged entry to target on another mount: a copy under a temporary name in the
/// target's folder, flushed before it is renamed into place, so that the target is whole or
/// not there. The power switch counted the move already.
void MoveAcross(const Entry& entry, const fs::path& target, upman::host::PowerSwitch& power,
                std::error_code& error) {
    error.clear();
    const fs::path temporary =
        target.parent_path() / (".upman-new.wceload." + std::to_string(::getpid()));
    const upman::host::OwnedFd in(::open(entry.staged.c_str(), O_RDONLY | O_CLOEXEC));
    const upman::host::OwnedFd out(::open(temporary.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                          entry.executable ? 0755 : 0644));
    const auto fail = [&error, &temporary] {
        error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
        ::unlink(temporary.c_str());
    };
    if (!in || !out) return fail();
    power.BeforeWrite(out.Get());
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in.Get(), buffer, sizeof buffer);
        if (got < 0) return fail();
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote =
                ::write(out.Get(), buffer + done, static_cast<std::size_t>(got - done));
            if (wrote < 0) return fail();
            done += wrote;
        }
    }
    if (::fdatasync(out.Get()) != 0) return fail();
    power.AfterFlush(out.Get());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail();
    // The staged file goes: its journalled data with it. Left in the journal, its inode, free
    // again, could be a later file's (the simulator's own settings among them), which a cut
    // would then take back.
    power.AfterFlush(in.Get());
    ::unlink(entry.staged.c_str());
}

/// Refuses a package whose entries do not fit the device's file system, counted as they will be
/// placed (less the files they replace), so that a full device installs nothing of it.
void RefuseWithoutRoom(const DeviceRoot& root, const std::vector<Entry>& entries,
                       const upman::formats::Placement& placement) {
    upman::host::DeviceCapacity capacity(root);
    if (capacity.Bytes() == 0) return;
    std::uint64_t added = 0;
    std::uint64_t replaced = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::error_code error;
        added += fs::file_size(entries[i].staged, error);
        // A target in a folder the package makes replaces nothing.
        upman::platform::DWORD unreached = 0;
        const auto target = root.Resolve(placement.files[i], &unreached);
        if (target && target->exists && S_ISREG(target->info.st_mode) &&
            target->info.st_nlink == 1) {
            replaced += static_cast<std::uint64_t>(target->info.st_size);
        }
    }
    const fs::path application = ResolveOrRefuse(root, upman::layout::APPLICATION_FOLDER);
    if (!capacity.Resize(application / "package", replaced, added).Fits()) {
        RefusePackage("the device is full: the package takes " + std::to_string(added) +
                      " bytes, the device holds " + std::to_string(capacity.Used()) + " of its " +
                      std::to_string(capacity.Bytes()) + " (device.capacity_mb)");
    }
}

/// Moves the unpacked entries into the application folder, the versioned program last.
void MoveIntoPlace(const DeviceRoot& root, const std::vector<Entry>& entries,
                   const upman::formats::Placement& placement, upman::host::PowerSwitch& power) {
    for (const std::u16string& folder : placement.folders) {
        power.BeforeChange();
        std::error_code error;
        if (!fs::create_directory(ResolveOrRefuse(root, folder), error) && error) {
            RefusePackage("cannot create folder '" + upman::platform::ToUtf8(folder) + "'");
        }
    }
    for (const std::size_t i : upman::formats::InstallOrder(PackageEntries(entries))) {
        const Entry& entry = entries[i];
        const fs::path target = ResolveOrRefuse(root, placement.files[i]);
        std::error_code error;
        fs::permissions(entry.staged, entry.executable ? fs::perms(0755) : fs::perms(0644), error);
        power.BeforeChange();
        fs::rename(entry.staged, target, error);
        // A confined installer's staging folder is a mount of its own: the entry is copied
        // beside its target, flushed, and renamed into place from there.
        if (error == std::errc::cross_device_link) MoveAcross(entry, target, power, error);
        if (error) {
            RefusePackage("cannot install '" + upman::platform::ToUtf8(entry.package.name) +
                          "': " + error.message());
        }
    }
}

using Decompressor = std::unique_ptr<mscab_decompressor, void (*)(mscab_decompressor*)>;

/// Unpacks every entry into the staging folder. The first failure refuses the whole package:
/// after a damaged block the decompressor may still report success for later files of the same
/// folder, so nothing extracted after an error can be trusted.
std::vector<Entry> Extract(const fs::path& package, const fs::path& staging, std::uint64_t maxBytes,
                           upman::host::PowerSwitch& power) {
    Decompressor decompressor(mspack_create_cab_decompressor(nullptr),
                              mspack_destroy_cab_decompressor);
    if (!decompressor) RefusePackage("cannot start the cabinet decompressor");
    mscab_decompressor* cab = decompressor.get();
    mscabd_cabinet* cabinet = cab->open(cab, package.c_str());
    if (cabinet == nullptr)
        RefusePackage("cannot read the package: " +
                      upman::host::MspackErrorText(cab->last_error(cab)));
    const std::unique_ptr<mscabd_cabinet, std::function<void(mscabd_cabinet*)>> closer(
        cabinet, [cab](mscabd_cabinet* open) { cab->close(cab, open); });

    // The sizes the file table declares bound what unpacking writes: a package that would
    // unpack to more than the device takes is refused before anything is decompressed.
    std::uint64_t unpacked = 0;
    for (mscabd_file* file = cabinet->files; file != nullptr; file = file->next) {
        unpacked += static_cast<std::uint32_t>(file->length);
    }
    if (unpacked > maxBytes) {
        RefusePackage("the package unpacks to " + std::to_string(unpacked) +
                      " bytes, more than the " + std::to_string(maxBytes) +
                      " this device takes (wceload.max_package_bytes)");
    }
    std::vector<Entry> entries;
    for (mscabd_file* file = cabinet->files; file != nullptr; file = file->next) {
        Entry entry;
        entry.package = upman::formats::CheckedPackageEntry(upman::host::CabinetEntryName(*file));
        entry.executable = (file->attribs & MSCAB_ATTRIB_EXEC) != 0 ||
                           IsProgramName(entry.package.components.back());
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) RefusePackage("the package holds no file");

    std::size_t index = 0;
    for (mscabd_file* file = cabinet->files; file != nullptr; file = file->next, ++index) {
        Entry& entry = entries[index];
        entry.staged = staging / std::to_string(index);
        power.BeforeChange();
        PrepareStagedFile(entry.staged, power);
        const int result = cab->extract(cab, file, entry.staged.c_str());
        std::error_code error;
        if (result != MSPACK_ERR_OK) {
            RefusePackage("entry '" + upman::platform::ToUtf8(entry.package.name) +
                          "': " + upman::host::MspackErrorText(result));
        }
        if (fs::file_size(entry.staged, error) != file->length || error) {
            RefusePackage("entry '" + upman::platform::ToUtf8(entry.package.name) +
                          "' came out short");
        }
    }
    return entries;
}

int Install(const DeviceRoot& root, std::u16string_view commandLine) {
    const std::u16string packagePath = upman::formats::ParseInstallerCommandLine(commandLine);
    const fs::path package = ResolveOrRefuse(root, packagePath);
    std::error_code error;
    if (!fs::is_regular_file(package, error)) {
        RefusePackage("package '" + upman::platform::ToUtf8(packagePath) + "' not found");
    }
    const auto maxBytes = static_cast<std::uint64_t>(
        root.Settings().Number(upman::formats::setting::WCELOAD_MAX_PACKAGE_BYTES));
    if (const std::uintmax_t size = fs::file_size(package, error); !error && size > maxBytes) {
        RefusePackage("package '" + upman::platform::ToUtf8(packagePath) + "' is " +
                      std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) +
                      " this device takes (wceload.max_package_bytes)");
    }
    const fs::path application = ResolveOrRefuse(root, upman::layout::APPLICATION_FOLDER);
    fs::create_directories(application, error);

    upman::host::PowerSwitch power(root.StateDir(), root.Settings());
    StagingFolder staging(root, power);
    const std::vector<Entry> entries = Extract(package, staging.Path(), maxBytes, power);
    // Only a package that unpacked whole, and whose every entry has its place, reaches the
    // application folder.
    const upman::formats::Placement placement =
        upman::formats::PlaceEntries(PackageEntries(entries), HostInstallTarget(root));
    RefuseWithoutRoom(root, entries, placement);
    MoveIntoPlace(root, entries, placement, power);
    return EXIT_SUCCESS;
}

/// The faults a technician can rehearse: "wceload.hang = 1" never ends (until the device
/// stops it), "wceload.fail_code = N" ends at once with exit code N; neither touches the
/// application folder.
void RehearseFaults(const upman::formats::DeviceSettings& settings) {
    if (settings.Number(upman::formats::setting::WCELOAD_HANG) != 0) {
        std::cerr << "wceload: hanging (wceload.hang)" << std::endl;
        for (;;) ::pause();
    }
    if (const long long code = settings.Number(upman::formats::setting::WCELOAD_FAIL_CODE);
        code != 0) {
        throw InstallError(static_cast<int>(code & 0xFF),
                           "failing with code " + std::to_string(code) + " (wceload.fail_code)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc != 2) {
            throw InstallError(upman::formats::INSTALL_EXIT_BAD_CALL,
                               "expected the command line as one argument");
        }
        const char* rootPath = std::getenv(upman::layout::DEVICE_ROOT_VARIABLE);
        if (rootPath == nullptr) {
            throw InstallError(
                upman::formats::INSTALL_EXIT_BAD_CALL,
                std::string(upman::layout::DEVICE_ROOT_VARIABLE) + " does not name the device");
        }
        const DeviceRoot root{fs::path(rootPath)};
        upman::host::RemoveLeftInstallerStages(root);
        RehearseFaults(root.Settings());
        return Install(root, upman::platform::FromUtf8(argv[1]));
    } catch (const InstallError& failure) {
        std::cerr << "wceload: " << failure.what() << '\n';
        return failure.exitCode;
    } catch (const std::exception& failure) {
        std::cerr << "wceload: " << failure.what() << '\n';
        return upman::formats::INSTALL_EXIT_BAD_PACKAGE;
    }
}
