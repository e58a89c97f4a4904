// The device's cabinet installer "\windows\wceload.exe" on Windows: unpacks an application
// package through the system's cabinet library (FDI) into the application folder "\Nand Flash"
// of the device named by UPMAN_DEVICE_ROOT.
//
// Command line, after the program's name, as the service passes it:
//   /noaskdest /delete 0 /noui /nouninstall "<device path of the package>"
// Exit code 0 when every file of the package was installed; otherwise non-zero with one line on
// standard error saying why, and the application folder as it was. What the installer decides
// (its options, where entries land, the order they move in) is the simulated device's own
// installer's code; this program unpacks, looks at and renames files with Windows' calls.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "formats/cabinet_entries.h"
#include "formats/device_layout.h"
#include "formats/package_install.h"
#include "platform/text.h"
#include "platform/types.h"
#include "win32/win32_cabinet.h"
#include "win32/win32_files.h"

// After the platform's headers: <windows.h> defines macros named as the platform's constants.
#include "win32/windows_api.h"

namespace {

namespace fs = std::filesystem;
using upman::formats::InstallError;
using upman::formats::RefusePackage;
using upman::platform::ToUtf8;

/// The state folder of a device root, where the simulator keeps what is not the device's.
constexpr std::wstring_view STAGE_PREFIX = L"wceload.";

std::u16string AsDeviceText(std::wstring_view text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

/// The arguments of this process's command line: what follows the program's name (quoted or
/// not) and the blanks after it.
std::u16string CommandLineArguments() {
    const std::wstring_view line = ::GetCommandLineW();
    std::size_t at = 0;
    if (!line.empty() && line[0] == L'"') {
        const auto close = line.find(L'"', 1);
        at = close == std::wstring_view::npos ? line.size() : close + 1;
    } else {
        at = std::min(line.find_first_of(L" \t"), line.size());
    }
    while (at < line.size() && (line[at] == L' ' || line[at] == L'\t')) ++at;
    return AsDeviceText(line.substr(at));
}

/// The device as the installer sees it: device paths placed below the root.
class Device {
  public:
    explicit Device(std::u16string root) : root_(std::move(root)), files_(root_) {}

    /// The Windows path of a device path; refuses a path the device cannot reach.
    [[nodiscard]] fs::path PathOf(std::u16string_view devicePath) const {
        const auto path = files_.WindowsPath(devicePath);
        if (!path) {
            RefusePackage("cannot reach '" + ToUtf8(devicePath) + "' on the device (error " +
                          std::to_string(::GetLastError()) + ")");
        }
        return fs::path(*path);
    }

    [[nodiscard]] const upman::win32::Win32FileSystem& Files() const { return files_; }

    [[nodiscard]] fs::path StateFolder() const {
        return fs::path(std::wstring(root_.begin(), root_.end())) / upman::layout::STATE_FOLDER;
    }

  private:
    std::u16string root_;
    upman::win32::Win32FileSystem files_;
};

/// The device's file system as the installer's plan sees it.
class Win32InstallTarget final : public upman::formats::InstallTarget {
  public:
    explicit Win32InstallTarget(const Device& device) : device_(device) {}

    /// A name of NTFS or FAT holds up to 255 UTF-16 units.
    [[nodiscard]] bool NameFits(std::u16string_view component) const override {
        return component.size() <= 255;
    }

    [[nodiscard]] upman::formats::DevicePathState Look(
        std::u16string_view devicePath) const override {
        using Kind = upman::formats::DevicePathState::Kind;
        // As on the device, a name with a unit its file system refuses is no name at all.
        for (const char16_t unit : devicePath) {
            if (unit != u'\\' && upman::formats::IsForbiddenInName(unit)) {
                return {.reached = false, .error = ERROR_INVALID_NAME};
            }
        }
        const auto path = device_.Files().WindowsPath(devicePath);
        if (!path) return {.reached = false, .error = ::GetLastError()};
        const DWORD attributes = ::GetFileAttributesW(path->c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) return {.kind = Kind::MISSING};
            return {.reached = false, .error = error};
        }
        return {.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::FOLDER : Kind::FILE};
    }

  private:
    const Device& device_;
};

/// Whether the process pid runs an installer: a stage of a running installer is its own.
bool IsRunningInstaller(DWORD pid) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    DWORD code = 0;
    wchar_t image[MAX_PATH];
    DWORD size = MAX_PATH;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                         ::QueryFullProcessImageNameW(process, 0, image, &size);
    ::CloseHandle(process);
    return running && upman::platform::EqualsIgnoreCase(
                          AsDeviceText(fs::path(std::wstring(image, size)).filename().wstring()),
                          u"wceload.exe");
}

/// Removes the unpacking folders of installers that no longer run: what a power loss or a
/// stopped installer left.
void RemoveLeftStages(const Device& device) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(device.StateFolder(), error)) {
        const std::wstring name = entry.path().filename().wstring();
        if (!name.starts_with(STAGE_PREFIX)) continue;
        const std::wstring digits = name.substr(STAGE_PREFIX.size());
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of(L"0123456789") != std::wstring::npos) {
            continue;
        }
        const unsigned long long pid = std::stoull(digits);
        if (pid <= 0xFFFFFFFFULL && IsRunningInstaller(static_cast<DWORD>(pid))) continue;
        fs::remove_all(entry.path(), error);
    }
}

/// A folder of its own in the device's state folder, removed with what is left in it.
class StagingFolder {
  public:
    explicit StagingFolder(const Device& device)
        : path_(device.StateFolder() /
                (std::wstring(STAGE_PREFIX) + std::to_wstring(::GetCurrentProcessId()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    [[nodiscard]] const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

/// Writes bytes as the new file path and flushes them to the disk, so that a file renamed into
/// place later is whole even when the power goes right after the rename.
bool WriteWhole(const fs::path& path, const std::vector<std::byte>& bytes) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool whole = true;
    for (std::size_t done = 0; whole && done < bytes.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        DWORD written = 0;
        whole =
            ::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) && written == chunk;
        done += written;
    }
    whole = whole && ::FlushFileBuffers(file);
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    return whole;
}

/// Unpacks every entry into the staging folder, file i of the package as "<i>". The first
/// refused name or damaged entry refuses the whole package.
std::vector<upman::formats::PackageEntry> Extract(const fs::path& package,
                                                  const fs::path& staging) {
    std::vector<upman::formats::PackageEntry> entries;
    upman::win32::CabinetUnpacking unpacking;
    unpacking.starting = [&entries](std::u16string_view name) -> std::string {
        try {
            entries.push_back(upman::formats::CheckedPackageEntry(name));
        } catch (const InstallError& refused) {
            return refused.what();
        }
        return {};
    };
    unpacking.unpacked = [&entries, &staging](std::vector<std::byte>&& bytes) -> std::string {
        const fs::path staged = staging / std::to_wstring(entries.size() - 1);
        if (!WriteWhole(staged, bytes)) {
            return "entry '" + ToUtf8(entries.back().name) + "': write error (error " +
                   std::to_string(::GetLastError()) + ")";
        }
        return {};
    };
    const std::string failure = upman::win32::UnpackCabinet(package, unpacking);
    if (!failure.empty()) {
        // A failure that names no entry is the package's as a whole.
        if (!failure.starts_with("entry '")) {
            RefusePackage("cannot read the package: " + failure);
        }
        RefusePackage(failure);
    }
    if (entries.empty()) RefusePackage("the package holds no file");
    return entries;
}

/// How long a file that is in use may keep the installer waiting.
constexpr DWORD IN_USE_WAIT_MS = 10000;
constexpr DWORD IN_USE_RETRY_MS = 100;

/// Renames staged over target; the staging folder lies on the device's volume. Windows refuses
/// to replace the program of a running process, and the service stops the console without
/// waiting for its end before it starts the installer: a file in use is tried again until the
/// process that holds it has ended, for a while.
bool MoveInto(const fs::path& staged, const fs::path& target) {
    for (DWORD waited = 0;; waited += IN_USE_RETRY_MS) {
        if (::MoveFileExW(staged.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            waited >= IN_USE_WAIT_MS) {
            ::SetLastError(error);
            return false;
        }
        ::Sleep(IN_USE_RETRY_MS);
    }
}

/// Moves the unpacked entries into the application folder, the versioned program last.
void MoveIntoPlace(const Device& device, const fs::path& staging,
                   const std::vector<upman::formats::PackageEntry>& entries,
                   const upman::formats::Placement& placement) {
    for (const std::u16string& folder : placement.folders) {
        const fs::path path = device.PathOf(folder);
        if (!::CreateDirectoryW(path.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            RefusePackage("cannot create folder '" + ToUtf8(folder) + "' (error " +
                          std::to_string(::GetLastError()) + ")");
        }
    }
    for (const std::size_t i : upman::formats::InstallOrder(entries)) {
        const fs::path staged = staging / std::to_wstring(i);
        const fs::path target = device.PathOf(placement.files[i]);
        if (!MoveInto(staged, target)) {
            RefusePackage("cannot install '" + ToUtf8(entries[i].name) + "' (error " +
                          std::to_string(::GetLastError()) + ")");
        }
    }
}

int Install(const Device& device, std::u16string_view commandLine) {
    const std::u16string packagePath = upman::formats::ParseInstallerCommandLine(commandLine);
    const fs::path package = device.PathOf(packagePath);
    const DWORD attributes = ::GetFileAttributesW(package.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RefusePackage("package '" + ToUtf8(packagePath) + "' not found");
    }
    std::error_code error;
    fs::create_directories(device.PathOf(upman::layout::APPLICATION_FOLDER), error);

    const StagingFolder staging(device);
    const auto entries = Extract(package, staging.Path());
    // Only a package that unpacked whole, and whose every entry has its place, reaches the
    // application folder.
    const auto placement = upman::formats::PlaceEntries(entries, Win32InstallTarget(device));
    MoveIntoPlace(device, staging.Path(), entries, placement);
    return 0;
}

}  // namespace

int main() {
    try {
        const auto root = upman::win32::DeviceRootFromEnvironment();
        if (!root || root->empty()) {
            throw InstallError(upman::formats::INSTALL_EXIT_BAD_CALL,
                               "UPMAN_DEVICE_ROOT does not name the device");
        }
        const Device device(*root);
        RemoveLeftStages(device);
        return Install(device, CommandLineArguments());
    } catch (const InstallError& failure) {
        std::cerr << "wceload: " << failure.what() << '\n';
        return failure.exitCode;
    } catch (const std::exception& failure) {
        std::cerr << "wceload: " << failure.what() << '\n';
        return upman::formats::INSTALL_EXIT_BAD_PACKAGE;
    }
}
