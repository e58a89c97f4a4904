// The simulated device's cabinet installer "\windows\wceload.exe": unpacks an application
// package (a cabinet file) into the application folder "\Nand Flash".
//
// Command line (one argument, as the device passes it):
//   /noaskdest /delete 0 /noui /nouninstall "<device path of the package>"
// The device is the one named by UPMAN_DEVICE_ROOT. Exit code 0 when every file of the package
// was installed; otherwise non-zero with one line on standard error saying why, and the
// application folder as it was. The settings "wceload.hang" and "wceload.fail_code" rehearse
// an installer that never ends or fails.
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

#include "formats/cabinet_entries.h"
#include "host/cabinet.h"
#include "host/device_root.h"
#include "host/host_processes.h"
#include "host/package_installer.h"
#include "host/power_cut.h"
#include "platform/text.h"

namespace {

using upman::host::DeviceRoot;
namespace fs = std::filesystem;

constexpr int EXIT_BAD_PACKAGE = 1;
constexpr int EXIT_BAD_CALL = 2;
constexpr std::u16string_view APPLICATION_FOLDER = u"\\Nand Flash";

/// A failure that ends the install; its text is the line written to standard error.
class InstallError : public std::runtime_error {
  public:
    InstallError(int exitCode, const std::string& why)
        : std::runtime_error(why), exitCode(exitCode) {}
    int exitCode;
};

[[noreturn]] void Refuse(const std::string& why) {
    throw InstallError(EXIT_BAD_PACKAGE, why);
}

/// The package path of a command line "/option ... "<path>"": the options must be the ones the
/// device's installer knows, the path the quoted text that ends the line.
std::u16string ParseCommandLine(std::u16string_view line) {
    const auto open = line.find(u'"');
    if (open == std::u16string_view::npos || line.size() < open + 2 || line.back() != u'"') {
        throw InstallError(EXIT_BAD_CALL,
                           "expected the package path in double quotes at the end "
                           "of the command line");
    }
    std::vector<std::u16string_view> options;
    std::u16string_view rest = line.substr(0, open);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(u' ');
        if (start == std::u16string_view::npos) break;
        rest = rest.substr(start);
        const auto end = std::min(rest.find(u' '), rest.size());
        options.push_back(rest.substr(0, end));
        rest = rest.substr(end);
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
        const auto option = options[i];
        if (option == u"/delete" && i + 1 < options.size()) {
            ++i;  // The package file is the service's to keep or delete; its value changes nothing.
        } else if (option != u"/noaskdest" && option != u"/noui" && option != u"/nouninstall") {
            throw InstallError(EXIT_BAD_CALL,
                               "unknown option '" + upman::platform::ToUtf8(option) + "'");
        }
    }
    return std::u16string(line.substr(open + 1, line.size() - open - 2));
}

/// The folders and file name of an entry below the application folder; refuses a name that
/// would lead anywhere else.
std::vector<std::u16string> EntryComponents(std::u16string_view name) {
    auto components = upman::formats::ApplicationEntryComponents(name);
    if (!components) {
        Refuse("entry '" + upman::platform::ToUtf8(name) + "' leaves the application folder");
    }
    return std::move(*components);
}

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

struct Entry {
    std::u16string name;
    std::vector<std::u16string> components;
    fs::path staged;
    bool executable = false;
};

fs::path ResolveOrRefuse(const DeviceRoot& root, std::u16string_view devicePath) {
    upman::platform::DWORD error = 0;
    const auto resolved = root.Resolve(devicePath, &error);
    if (!resolved) {
        Refuse("cannot reach '" + upman::platform::ToUtf8(devicePath) + "' on the device (error " +
               std::to_string(error) + ")");
    }
    return resolved->hostPath;
}

/// The program whose version the service reads to decide whether a package is installed.
/// It is moved in last, so that it tells the new version only once the rest is in place.
constexpr std::u16string_view VERSIONED_PROGRAM = u"console.exe";

/// The longest name of one entry of a folder on the host, in bytes.
constexpr std::size_t HOST_NAME_MAX_BYTES = 255;

std::u16string Folded(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& unit : folded) unit = upman::platform::FoldCase(unit);
    return folded;
}

/// Where each entry goes, checked for every entry before the first one moves: a package
/// that cannot be installed whole is not installed at all.
struct Placement {
    /// Folders to create, parents first, as device paths.
    std::vector<std::u16string> folders;
    /// The device path of each entry's file, in the order of the entries.
    std::vector<std::u16string> files;
};

Placement PlaceEntries(const DeviceRoot& root, const std::vector<Entry>& entries) {
    enum class Kind { FOLDER, FILE };
    // What the package itself makes of each path, by its folded device path.
    std::map<std::u16string, Kind> planned;
    Placement placement;
    for (const Entry& entry : entries) {
        const std::string name = upman::platform::ToUtf8(entry.name);
        std::u16string devicePath(APPLICATION_FOLDER);
        for (std::size_t i = 0; i < entry.components.size(); ++i) {
            const std::u16string& component = entry.components[i];
            if (upman::platform::ToUtf8(component).size() > HOST_NAME_MAX_BYTES) {
                Refuse("entry '" + name + "': the name '" + upman::platform::ToUtf8(component) +
                       "' is too long for the device's file system");
            }
            devicePath += u'\\';
            devicePath += component;
            if (devicePath.size() >= upman::platform::MAX_PATH) {
                Refuse("entry '" + name + "': its path on the device is " +
                       std::to_string(devicePath.size()) + " characters, the device holds " +
                       std::to_string(upman::platform::MAX_PATH - 1));
            }
            const bool isFile = i + 1 == entry.components.size();
            const auto before = planned.find(Folded(devicePath));
            if (before != planned.end() && before->second == (isFile ? Kind::FOLDER : Kind::FILE)) {
                Refuse("entry '" + name + "': the package holds '" +
                       upman::platform::ToUtf8(devicePath) + "' as a " +
                       (isFile ? "folder" : "file") + " too");
            }
            upman::platform::DWORD error = 0;
            const auto resolved = root.Resolve(devicePath, &error);
            // A folder the package creates is not there yet; its entries are all new.
            if (!resolved && error != upman::platform::ERROR_PATH_NOT_FOUND) {
                Refuse("entry '" + name + "': cannot reach '" +
                       upman::platform::ToUtf8(devicePath) + "' on the device (error " +
                       std::to_string(error) + ")");
            }
            const bool exists = resolved && resolved->exists;
            const mode_t mode = exists ? resolved->info.st_mode : 0;
            if (!isFile && exists && !S_ISDIR(mode)) {
                Refuse("entry '" + name + "': '" + upman::platform::ToUtf8(devicePath) +
                       "' is a file, not a folder");
            }
            if (isFile && exists && S_ISDIR(mode)) {
                Refuse("'" + upman::platform::ToUtf8(devicePath) + "' is a folder");
            }
            if (isFile && exists && !S_ISREG(mode)) {
                Refuse("'" + upman::platform::ToUtf8(devicePath) + "' is no regular file");
            }
            if (before != planned.end()) continue;
            planned.emplace(Folded(devicePath), isFile ? Kind::FILE : Kind::FOLDER);
            if (!isFile && !exists) placement.folders.push_back(devicePath);
        }
        placement.files.push_back(devicePath);
    }
    return placement;
}

/// Moves the unpacked entries into the application folder, the versioned program last.
void MoveIntoPlace(const DeviceRoot& root, const std::vector<Entry>& entries,
                   const Placement& placement, upman::host::PowerSwitch& power) {
    for (const std::u16string& folder : placement.folders) {
        power.BeforeChange();
        std::error_code error;
        if (!fs::create_directory(ResolveOrRefuse(root, folder), error) && error) {
            Refuse("cannot create folder '" + upman::platform::ToUtf8(folder) + "'");
        }
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool versioned =
            entries[i].components.size() == 1 &&
            upman::platform::EqualsIgnoreCase(entries[i].components[0], VERSIONED_PROGRAM);
        if (!versioned) order.push_back(i);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    }
    for (const std::size_t i : order) {
        const Entry& entry = entries[i];
        const fs::path target = ResolveOrRefuse(root, placement.files[i]);
        std::error_code error;
        fs::permissions(entry.staged, entry.executable ? fs::perms(0755) : fs::perms(0644), error);
        power.BeforeChange();
        fs::rename(entry.staged, target, error);
        if (error) {
            Refuse("cannot install '" + upman::platform::ToUtf8(entry.name) +
                   "': " + error.message());
        }
    }
}

using Decompressor = std::unique_ptr<mscab_decompressor, void (*)(mscab_decompressor*)>;

/// Unpacks every entry into the staging folder. The first failure refuses the whole package:
/// after a damaged block the decompressor may still report success for later files of the same
/// folder, so nothing extracted after an error can be trusted.
std::vector<Entry> Extract(const fs::path& package, const fs::path& staging,
                           upman::host::PowerSwitch& power) {
    Decompressor decompressor(mspack_create_cab_decompressor(nullptr),
                              mspack_destroy_cab_decompressor);
    if (!decompressor) Refuse("cannot start the cabinet decompressor");
    mscab_decompressor* cab = decompressor.get();
    mscabd_cabinet* cabinet = cab->open(cab, package.c_str());
    if (cabinet == nullptr)
        Refuse("cannot read the package: " + upman::host::MspackErrorText(cab->last_error(cab)));
    const std::unique_ptr<mscabd_cabinet, std::function<void(mscabd_cabinet*)>> closer(
        cabinet, [cab](mscabd_cabinet* open) { cab->close(cab, open); });

    std::vector<Entry> entries;
    for (mscabd_file* file = cabinet->files; file != nullptr; file = file->next) {
        Entry entry;
        entry.name = upman::host::CabinetEntryName(*file);
        entry.components = EntryComponents(entry.name);
        entry.executable =
            (file->attribs & MSCAB_ATTRIB_EXEC) != 0 || IsProgramName(entry.components.back());
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) Refuse("the package holds no file");

    std::size_t index = 0;
    for (mscabd_file* file = cabinet->files; file != nullptr; file = file->next, ++index) {
        Entry& entry = entries[index];
        entry.staged = staging / std::to_string(index);
        power.BeforeChange();
        const int result = cab->extract(cab, file, entry.staged.c_str());
        std::error_code error;
        if (result != MSPACK_ERR_OK) {
            Refuse("entry '" + upman::platform::ToUtf8(entry.name) +
                   "': " + upman::host::MspackErrorText(result));
        }
        if (fs::file_size(entry.staged, error) != file->length || error) {
            Refuse("entry '" + upman::platform::ToUtf8(entry.name) + "' came out short");
        }
    }
    return entries;
}

int Install(const DeviceRoot& root, std::u16string_view commandLine) {
    const std::u16string packagePath = ParseCommandLine(commandLine);
    const fs::path package = ResolveOrRefuse(root, packagePath);
    std::error_code error;
    if (!fs::is_regular_file(package, error)) {
        Refuse("package '" + upman::platform::ToUtf8(packagePath) + "' not found");
    }
    const fs::path application = ResolveOrRefuse(root, APPLICATION_FOLDER);
    fs::create_directories(application, error);

    upman::host::PowerSwitch power(root.StateDir(), root.Settings());
    StagingFolder staging(root, power);
    const std::vector<Entry> entries = Extract(package, staging.Path(), power);
    // Only a package that unpacked whole, and whose every entry has its place, reaches the
    // application folder.
    const Placement placement = PlaceEntries(root, entries);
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
            throw InstallError(EXIT_BAD_CALL, "expected the command line as one argument");
        }
        const char* rootPath = std::getenv(upman::host::DEVICE_ROOT_VARIABLE);
        if (rootPath == nullptr) {
            throw InstallError(EXIT_BAD_CALL, std::string(upman::host::DEVICE_ROOT_VARIABLE) +
                                                  " does not name the device");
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
        return EXIT_BAD_PACKAGE;
    }
}
