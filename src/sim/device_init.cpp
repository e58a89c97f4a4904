// upman-device init: lays out a fresh device in a new folder, with the simulator's stand-ins for
// the device's own programs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "formats/device_layout.h"
#include "formats/device_settings.h"
#include "formats/version_block_writer.h"
#include "host/bsl_install.h"
#include "host/device_root.h"
#include "host/package_installer.h"
#include "platform/text.h"
#include "service/drive_signature.h"
#include "sim/device_command.h"

extern char** environ;

namespace fs = std::filesystem;

namespace upman::sim {

namespace {

std::pair<int, int> ParseScreen(const std::string& text) {
    int width = 0;
    int height = 0;
    char separator = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%d%c%d%c", &width, &separator, &height, &rest) != 3 ||
        (separator != 'x' && separator != 'X') || width < 64 || height < 64 || width > 8192 ||
        height > 8192) {
        throw UsageError("--screen wants WIDTHxHEIGHT between 64 and 8192, not '" + text + "'");
    }
    return {width, height};
}

std::array<platform::WORD, 4> ParseVersion(const std::string& text) {
    std::array<platform::WORD, 4> numbers{};
    unsigned parts[4] = {};
    char rest = 0;
    if (std::sscanf(text.c_str(), "%u,%u,%u,%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &rest) != 4) {
        throw UsageError("--console-version wants four numbers A,B,C,D, not '" + text + "'");
    }
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 0xFFFF) throw UsageError("--console-version numbers go up to 65535");
        numbers[i] = static_cast<platform::WORD>(parts[i]);
    }
    return numbers;
}

/// Installs the console stand-in as "\Nand Flash\console.exe" with the given version resource,
/// carried in the program's ".upman_version" section (replaced with objcopy).
void InstallConsole(const host::DeviceRoot& device, const std::array<platform::WORD, 4>& version,
                    const std::string& versionText) {
    formats::VersionBlockContents contents;
    contents.fileVersion = version;
    contents.strings = {{u"FileVersion", platform::FromUtf8(versionText)}};
    const auto block = formats::BuildVersionBlock(contents);
    const fs::path target = device.Path() / layout::APPLICATION_FOLDER_NAME / layout::CONSOLE_FILE;
    const fs::path blockFile = device.StateDir() / "console.version";
    fs::copy_file(host::ProgramBesideThisOne("console"), target,
                  fs::copy_options::overwrite_existing);
    std::ofstream(blockFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(block.size()));
    std::string section = ".upman_version=" + blockFile.string();
    std::string targetText = target.string();
    const char* argv[] = {"objcopy",       "--remove-section", ".upman_version", "--add-section",
                          section.c_str(), targetText.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "objcopy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw UsageError("cannot give the console program its version (objcopy failed)");
    }
    fs::remove(blockFile);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

/// Reads a certificate given with --trust: a PEM certificate or a DER structure (a SEQUENCE),
/// of at most the size the service reads. Whether it is a good certificate is the service's
/// verifier's to say; this catches a wrong file (a key, a folder, a text) before it is copied.
std::vector<char> TrustedCertificate(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        throw UsageError("--trust: " + file.string() + " is not a file");
    if (fs::file_size(file, error) > TRUST_FILE_MAX_BYTES)
        throw UsageError("--trust: " + file.string() + " is too large for a certificate");
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view text(bytes.data(), bytes.size());
    const bool pem = text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos;
    const bool der = !bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30;
    if (!pem && !der) {
        throw UsageError("--trust: " + file.string() +
                         " is not a certificate (PEM 'BEGIN CERTIFICATE' or DER)");
    }
    return bytes;
}

/// The folder a new device is laid out in before it is renamed into place: beside it, so that
/// the rename stays on one file system, and hidden.
fs::path Scaffold(const fs::path& root) {
    fs::path absolute = fs::absolute(root).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    return absolute.parent_path() /
           ("." + absolute.filename().string() + ".init-" + std::to_string(::getpid()));
}

/// Removes the half-made device when init does not finish.
struct ScaffoldGuard {
    fs::path folder;
    bool kept = false;
    ~ScaffoldGuard() {
        if (kept) return;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

}  // namespace

int Init(const InitOptions& options) {
    const fs::path& root = options.root;
    std::error_code error;
    // Everything the user gave is checked before anything is made: a refused init leaves
    // nothing behind.
    std::vector<std::pair<std::string, std::string>> extra;
    for (const std::string& text : options.settings) extra.push_back(SplitSetting(text));
    std::vector<std::pair<std::string, std::vector<char>>> certificates;
    for (const fs::path& file : options.trust) {
        const std::string name = file.filename().string();
        for (const auto& [taken, bytes] : certificates) {
            if (platform::EqualsIgnoreCase(platform::FromUtf8(taken), platform::FromUtf8(name)))
                throw UsageError("--trust: two certificates are named " + name);
        }
        certificates.emplace_back(name, TrustedCertificate(file));
    }
    if (fs::exists(root / layout::STATE_FOLDER)) {
        throw UsageError(root.string() + " is a device already; remove the folder to start anew");
    }
    const bool rootExists = fs::exists(root, error);
    if (rootExists && (!fs::is_directory(root, error) || !fs::is_empty(root, error))) {
        throw UsageError(root.string() + " exists and is not empty; name a new folder");
    }
    const auto [width, height] =
        options.screen
            ? ParseScreen(*options.screen)
            : std::pair{std::stoi(std::string(formats::setting::SCREEN_WIDTH.defaultValue)),
                        std::stoi(std::string(formats::setting::SCREEN_HEIGHT.defaultValue))};
    const auto consoleVersion = ParseVersion(options.consoleVersion);
    // An empty folder given through a link is replaced, not the link.
    const fs::path place = rootExists ? fs::canonical(root, error) : fs::absolute(root);
    if (error) throw UsageError("cannot resolve " + root.string() + ": " + error.message());
    fs::create_directories(Scaffold(place).parent_path(), error);
    if (error) throw UsageError("cannot create " + root.string() + ": " + error.message());

    // The device is laid out beside its folder and renamed into place whole.
    ScaffoldGuard scaffold{Scaffold(place)};
    const fs::path& building = scaffold.folder;
    fs::remove_all(building, error);
    for (const std::string_view folder :
         {layout::SYSTEM_FOLDER_NAMES[0], layout::SYSTEM_FOLDER_NAMES[1],
          layout::SYSTEM_FOLDER_NAMES[2], layout::STATE_FOLDER}) {
        fs::create_directories(building / folder, error);
        if (error) {
            throw UsageError("cannot create " + (building / folder).string() + ": " +
                             error.message());
        }
    }
    if (!certificates.empty()) {
        // The system folder is the device's ROM: only a new OS image changes what it trusts.
        std::string folder = platform::ToUtf8(UPDATE_TRUST_FOLDER.substr(1));
        std::replace(folder.begin(), folder.end(), '\\', '/');
        const fs::path trust = building / folder;
        fs::create_directories(trust, error);
        for (const auto& [name, bytes] : certificates) {
            std::ofstream out(trust / name, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out) throw UsageError("cannot write " + (trust / name).string());
        }
    }
    formats::DeviceSettings settings;
    settings.Set(std::string(formats::setting::SCREEN_WIDTH.key), std::to_string(width));
    settings.Set(std::string(formats::setting::SCREEN_HEIGHT.key), std::to_string(height));
    for (auto& [key, value] : extra) settings.Set(key, value);
    settings.Save(SettingsFile(building));
    // The device's own programs and libraries: the simulator's stand-ins, built beside this
    // program.
    {
        const host::DeviceRoot device(building);
        host::InstallPackageInstaller(device, host::ProgramBesideThisOne("wceload"));
        host::InstallBootStrapLoader(
            device, host::ProgramBesideThisOne(host::BOOT_STRAP_LOADER_BUILD_NAME));
        InstallConsole(device, consoleVersion, options.consoleVersion);
    }
    // Over an empty folder of that name, or where there was none.
    fs::rename(building, place, error);
    if (error) {
        throw UsageError("cannot move the new device into " + root.string() + ": " +
                         error.message());
    }
    scaffold.kept = true;
    std::cout << "A new device is in " << fs::absolute(root).string() << " (screen " << width << "x"
              << height << ")" << (certificates.empty() ? "" : ", requiring signed drives")
              << ".\nStart it with: upman-device boot " << root.string() << "\n";
    return 0;
}

}  // namespace upman::sim
