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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/cabinet.h"
#include "host/device_root.h"
#include "host/host_processes.h"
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
    auto components = upman::host::ApplicationEntryComponents(name);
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

/// A folder of its own under the device's host state, removed with what is left in it.
class StagingFolder {
  public:
    explicit StagingFolder(const DeviceRoot& root)
        : path_(root.StateDir() / ("wceload." + std::to_string(::getpid()))) {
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

/// Creates the folders of an entry below the application folder and returns the host path of
/// its file, each component matched ignoring case like every device path.
fs::path PrepareTarget(const DeviceRoot& root, const Entry& entry) {
    std::u16string devicePath(APPLICATION_FOLDER);
    for (std::size_t i = 0; i + 1 < entry.components.size(); ++i) {
        devicePath += u'\\';
        devicePath += entry.components[i];
        const fs::path folder = ResolveOrRefuse(root, devicePath);
        std::error_code error;
        if (!fs::is_directory(folder, error) && !fs::create_directory(folder, error)) {
            Refuse("cannot create folder '" + upman::platform::ToUtf8(devicePath) + "'");
        }
    }
    devicePath += u'\\';
    devicePath += entry.components.back();
    const fs::path target = ResolveOrRefuse(root, devicePath);
    std::error_code error;
    if (fs::is_directory(target, error)) {
        Refuse("'" + upman::platform::ToUtf8(devicePath) + "' is a folder");
    }
    return target;
}

using Decompressor = std::unique_ptr<mscab_decompressor, void (*)(mscab_decompressor*)>;

/// Unpacks every entry into the staging folder. The first failure refuses the whole package:
/// after a damaged block the decompressor may still report success for later files of the same
/// folder, so nothing extracted after an error can be trusted.
std::vector<Entry> Extract(const fs::path& package, const fs::path& staging) {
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

    StagingFolder staging(root);
    const std::vector<Entry> entries = Extract(package, staging.Path());
    // Only a package that unpacked whole reaches the application folder.
    for (const Entry& entry : entries) {
        const fs::path target = PrepareTarget(root, entry);
        fs::permissions(entry.staged, entry.executable ? fs::perms(0755) : fs::perms(0644), error);
        fs::rename(entry.staged, target, error);
        if (error) {
            Refuse("cannot install '" + upman::platform::ToUtf8(entry.name) +
                   "': " + error.message());
        }
    }
    return EXIT_SUCCESS;
}

/// The faults a technician can rehearse: "wceload.hang = 1" never ends (until the device
/// stops it), "wceload.fail_code = N" ends at once with exit code N; neither touches the
/// application folder.
void RehearseFaults(const upman::host::DeviceSettings& settings) {
    if (settings.Number(upman::host::setting::WCELOAD_HANG) != 0) {
        std::cerr << "wceload: hanging (wceload.hang)" << std::endl;
        for (;;) ::pause();
    }
    if (const long long code = settings.Number(upman::host::setting::WCELOAD_FAIL_CODE);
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
