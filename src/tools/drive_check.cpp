// `upman-tool drive check`: walks update.config once for what the reader passes over in silence,
// then follows the loaded record through the update sequence's order and looks at every file a
// step would take from the drive. What the device reads, and in which order it acts, comes from
// the service's own description (config/config_schema.h), so that the check cannot drift from
// the device.
#include "tools/drive_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <new>

#include "config/config_reader.h"
#include "config/config_schema.h"
#include "config/xml_document.h"
#include "core/drive_monitor.h"
#include "core/file_version.h"
#include "formats/cabinet_entries.h"
#include "formats/cabinet_header.h"
#include "formats/device_layout.h"
#include "formats/device_path.h"
#include "formats/device_settings.h"
#include "formats/image_crc.h"
#include "formats/json_writer.h"
#include "formats/ti_txt.h"
#include "formats/version_resource.h"
#include "platform/text.h"
#include "service/directory_tree.h"
#include "service/update_files.h"
#include "tools/command_line.h"
#include "tools/config_command.h"
#include "tools/pc_files.h"

namespace upman::tools {

namespace {

namespace fs = std::filesystem;
using platform::EqualsIgnoreCase;
using platform::FromUtf8;
using platform::TextField;
using platform::ToUtf8;

const std::string CONFIG_FILE = ToUtf8(UPDATE_CONFIG_FILE_NAME);
/// The application folder, where the installer unpacks a package.
/// Folders of the device whose deletion leaves it without its system, application or backup.
constexpr std::u16string_view SYSTEM_FOLDERS[] = {u"\\", u"\\Nand Flash", u"\\Nand", u"\\windows"};
/// Units of a place shown for a path too long to show whole.
constexpr std::size_t SHOWN_PATH_UNITS = 60;

/// Debug lines of the device code run here (the version read) are of no use to the technician.
class SilentDebugOutput final : public platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view /*text*/) override {}
};

std::string ConfigPlace(const xml::Node& node, const std::string& path) {
    return CONFIG_FILE + ":" + std::to_string(node.Line()) + " " + path;
}

/// Looks at every child of element below path ("update/ui") against its level of the
/// description. A child whose name differs from a known one only in case is passed over by the
/// device, which is the mistake worth pointing at.
void WalkElement(const xml::Node& element, const std::string& path,
                 std::span<const ConfigElement> level, std::vector<DriveProblem>& problems) {
    const auto children = element.Children();
    for (const xml::Node& child : children) {
        const std::string name = child.ElementName();
        if (name.empty()) continue;
        const std::string childPath = path + "/" + name;
        const ConfigElement* rule = nullptr;
        const ConfigElement* nearly = nullptr;
        for (const ConfigElement& candidate : level) {
            if (candidate.name == name) rule = &candidate;
            if (EqualsIgnoreCase(FromUtf8(candidate.name), FromUtf8(name))) nearly = &candidate;
        }
        if (rule == nullptr) {
            if (nearly != nullptr) {
                problems.push_back({ConfigPlace(child, childPath),
                                    "the device ignores '" + name + "': it reads '" +
                                        std::string(nearly->name) + "' (names count case)"});
            }
            continue;
        }
        switch (rule->kind) {
            case ValueKind::TEXT:
                if (const auto text = child.Text(); text.size() >= TextField::CAPACITY) {
                    problems.push_back({ConfigPlace(child, childPath),
                                        "the value is " + std::to_string(text.size()) +
                                            " units long; the device keeps at most " +
                                            std::to_string(TextField::CAPACITY - 1) +
                                            " and would leave it empty"});
                }
                break;
            case ValueKind::NUMBER:
                break;
            case ValueKind::ELEMENTS:
                if (std::holds_alternative<std::monostate>(rule->target) &&
                    !rule->children.empty() &&
                    std::holds_alternative<ExtraAppSlot>(rule->children.front().target) &&
                    child.Children().size() > rule->children.size()) {
                    problems.push_back({ConfigPlace(child, childPath),
                                        "has " + std::to_string(child.Children().size()) +
                                            " children; the device acts on ten at most"});
                }
                WalkElement(child, childPath, rule->children, problems);
                break;
            case ValueKind::ATTRIBUTES:
                for (const std::string_view attribute : rule->attributes) {
                    if (!attribute.empty() && !child.Attribute(attribute)) {
                        problems.push_back({ConfigPlace(child, childPath),
                                            "has no '" + std::string(attribute) +
                                                "' attribute; the device skips it"});
                    }
                }
                break;
        }
    }
}

/// The drive's files as the device reaches them: "\hdd\..." lands in the drive folder.
class Drive {
  public:
    explicit Drive(const fs::path& folder) : root_(folder) {}

    /// The host path of a device path under "\hdd\", or nothing for a path elsewhere.
    [[nodiscard]] std::optional<fs::path> HostPath(std::u16string_view devicePath) const {
        if (devicePath.size() <= DRIVE_FOLDER_PREFIX.size() ||
            !EqualsIgnoreCase(devicePath.substr(0, DRIVE_FOLDER_PREFIX.size()),
                              DRIVE_FOLDER_PREFIX)) {
            return std::nullopt;
        }
        return DriveEntry(root_, std::u16string(u"\\") +
                                     std::u16string(devicePath.substr(DRIVE_FOLDER_PREFIX.size())));
    }

  private:
    fs::path root_;
};

std::string Quoted(std::u16string_view text) {
    return "'" + ToUtf8(text) + "'";
}

/// A path as a place: whole, or its start when it is too long to read.
std::string Place(std::u16string_view path) {
    if (path.size() <= SHOWN_PATH_UNITS) return ToUtf8(path);
    return ToUtf8(path.substr(0, SHOWN_PATH_UNITS)) + "...";
}

/// The host path of a file a step takes from the drive; a problem when it is not there.
std::optional<fs::path> DriveFile(const Drive& drive, std::u16string_view devicePath,
                                  std::vector<DriveProblem>& problems) {
    const auto path = drive.HostPath(devicePath);
    if (!path) return std::nullopt;
    std::error_code error;
    if (path->empty() || !fs::exists(*path, error)) {
        problems.push_back({ToUtf8(devicePath), "no such file on the drive"});
        return std::nullopt;
    }
    // A FIFO or a device would block or fail the device's read; only plain files are files.
    if (!fs::is_regular_file(*path, error)) {
        problems.push_back({ToUtf8(devicePath), "not a regular file"});
        return std::nullopt;
    }
    return path;
}

/// The file's first limit bytes (all of a shorter file).
std::vector<std::byte> ReadBytes(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::byte> out;
    std::array<char, 65536> chunk{};
    while (out.size() < limit) {
        const std::size_t want = std::min(chunk.size(), limit - out.size());
        in.read(chunk.data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        const std::size_t at = out.size();
        out.resize(at + got);
        std::memcpy(out.data() + at, chunk.data(), got);
    }
    return out;
}

/// The last component of a device path, as the device names a program by it.
std::u16string_view LastComponent(std::u16string_view path) {
    const auto separator = path.find_last_of(u'\\');
    return separator == std::u16string_view::npos ? path : path.substr(separator + 1);
}

/// What keeps the installer from writing each entry of a package, one problem per entry.
void CheckEntryNames(const std::u16string& devicePath, const std::vector<std::u16string>& entries,
                     std::vector<DriveProblem>& problems) {
    // Every folder an entry needs, folded to one case, to find a file that is also a folder.
    std::map<std::u16string, std::u16string> folders;
    std::vector<std::pair<std::u16string, const std::u16string*>> files;
    const auto fold = [](std::u16string_view text) {
        std::u16string folded(text);
        for (char16_t& unit : folded) unit = platform::FoldCase(unit);
        return folded;
    };
    for (const std::u16string& entry : entries) {
        const auto components = formats::ApplicationEntryComponents(entry);
        if (!components) {
            problems.push_back(
                {ToUtf8(devicePath),
                 "entry " + Quoted(entry) + " would be written outside the application folder"});
            continue;
        }
        std::u16string target(layout::APPLICATION_FOLDER);
        std::u16string folder;
        bool forbidden = false;
        for (std::size_t i = 0; i < components->size(); ++i) {
            const std::u16string& component = (*components)[i];
            for (const char16_t unit : component)
                forbidden = forbidden || formats::IsForbiddenInName(unit);
            target += u'\\';
            target += component;
            if (i + 1 < components->size()) {
                folder += (folder.empty() ? u"" : u"\\") + component;
                folders.emplace(fold(folder), folder);
            }
        }
        if (forbidden) {
            problems.push_back({ToUtf8(devicePath),
                                "entry " + Quoted(entry) +
                                    " holds a character the device's file names cannot "
                                    "(control, < > : \" | ? *); the installer cannot write it"});
        } else if (target.size() >= TextField::CAPACITY) {
            problems.push_back(
                {ToUtf8(devicePath), "entry " + Quoted(entry) + " would land at a path of " +
                                         std::to_string(target.size()) +
                                         " units; the installer cannot write 260 or more"});
        } else {
            std::u16string relative;
            for (const std::u16string& component : *components)
                relative += (relative.empty() ? u"" : u"\\") + component;
            files.emplace_back(fold(relative), &entry);
        }
    }
    for (const auto& [folded, entry] : files) {
        if (folders.contains(folded)) {
            problems.push_back({ToUtf8(devicePath),
                                "entry " + Quoted(*entry) +
                                    " is a file, and other entries need a folder of that name; "
                                    "the installer cannot write both"});
        }
    }
}

/// The program the package brings: existingfilename's last component, console.exe without one.
std::u16string_view PackageProgram(const UpdateSection& ui) {
    return ui.existingfilename.Empty() ? u"console.exe" : LastComponent(ui.existingfilename.View());
}

/// The installer writes an entry below the application folder at the entry's own path, so the
/// program must be an entry at the cabinet's root. A cabinet packed from the folder above its
/// files ("pkg\console.exe") lands the program in a folder of its own, and the console keeps its
/// old version. Returns whether the program is at the root.
bool CheckPackageProgram(const std::u16string& devicePath,
                         const std::vector<std::u16string>& entries, const UpdateSection& ui,
                         std::vector<DriveProblem>& problems) {
    const std::u16string_view program = PackageProgram(ui);
    // The first entry of that name in a folder, and where the installer would write it.
    std::optional<std::pair<std::u16string, std::u16string>> elsewhere;
    for (const std::u16string& entry : entries) {
        const auto components = formats::ApplicationEntryComponents(entry);
        if (!components || !EqualsIgnoreCase(components->back(), program)) continue;
        if (components->size() == 1) return true;
        if (elsewhere) continue;
        std::u16string target(layout::APPLICATION_FOLDER);
        for (const std::u16string& component : *components) target += u"\\" + component;
        elsewhere.emplace(entry, target);
    }
    std::string what = "the package holds no " + Quoted(program) + " at its root";
    if (elsewhere) {
        what += "; it holds " + Quoted(elsewhere->first) + ", which the installer writes to " +
                Quoted(elsewhere->second) +
                " (pack the cabinet from inside the folder of its files)";
    }
    // Without the program the installed one keeps its version: an update that is not forced
    // is installed again at every insertion.
    what += ui.forceupdate != 0 ? "; the console application would not change"
                                : "; the console application would keep its version and the "
                                  "device would install the package again at every insertion";
    problems.push_back(
        {ToUtf8(devicePath), what, ui.forceupdate != 0 ? Severity::WARNING : Severity::ERROR});
    return false;
}

/// The version the device would read of the installed program once the package is in: that
/// of the package's entry named as existingfilename's last component (console.exe without one).
void CheckPackageVersion(const fs::path& package, const std::u16string& devicePath,
                         const UpdateSection& ui, std::vector<DriveProblem>& problems) {
    // A forced update installs at every insertion whatever the versions say.
    if (ui.forceupdate != 0) return;
    const std::u16string_view program = PackageProgram(ui);
    const auto bytes = ReadPackageEntry(package, program);
    if (!bytes) return;
    formats::MemorySource source(*bytes);
    std::vector<std::byte> block;
    if (formats::ReadVersionBlock(source, &block) != platform::ERROR_SUCCESS) return;
    const auto text = FileVersionText(block);
    if (!text) return;
    int major = 0;
    int minor = 0;
    int build = 0;
    int revision = 0;
    ScanVersionNumbers(*text, {&major, &minor, &build, &revision});
    if (major == ui.major && minor == ui.minor) return;
    const bool older = major < ui.major || (major == ui.major && minor < ui.minor);
    problems.push_back(
        {ToUtf8(devicePath),
         "the package's " + Quoted(program) + " has version " + std::to_string(major) + "." +
             std::to_string(minor) + " but the configuration says " + std::to_string(ui.major) +
             "." + std::to_string(ui.minor) +
             (older ? "; the device would install it again at every insertion"
                    : "; the device would not install it on a console at " + std::to_string(major) +
                          "." + std::to_string(minor) + " or newer")});
}

/// A package the device's installer refuses by its size or by the sizes its file table declares
/// (wceload.max_package_bytes, at its default): one problem, and nothing of it is unpacked.
bool PackageTooLarge(const fs::path& package, const std::u16string& devicePath,
                     std::vector<DriveProblem>& problems) {
    const auto limit = static_cast<std::uint64_t>(
        formats::DeviceSettings::Parse("", "").Number(formats::setting::WCELOAD_MAX_PACKAGE_BYTES));
    std::error_code error;
    const std::uintmax_t size = fs::file_size(package, error);
    std::ifstream in(package, std::ios::binary);
    const auto sizes = formats::ReadCabinetSizes(in);
    std::string what;
    if (!error && size > limit) {
        what = "the package is " + std::to_string(size) + " bytes";
    } else if (sizes && sizes->unpacked > limit) {
        what = "the package unpacks to " + std::to_string(sizes->unpacked) + " bytes (entry " +
               Quoted(FromUtf8(sizes->largestName)) + ": " + std::to_string(sizes->largest) + ")";
    } else {
        return false;
    }
    problems.push_back({ToUtf8(devicePath),
                        what + ", more than the " + std::to_string(limit) +
                            " (256 MiB) the installer takes; the device would halt",
                        Severity::ERROR});
    return true;
}

void CheckPackage(const Drive& drive, const UpdateSection& ui,
                  std::vector<DriveProblem>& problems) {
    const std::u16string devicePath = DriveFilePath(ui.updatefilename.View());
    if (ui.updatefilename.Empty()) {
        problems.push_back({"update/ui/updatefilename",
                            "the application update would run with no package; the installer "
                            "fails and the device halts with the error text"});
        return;
    }
    if (InstallerCommandLine(ui.updatefilename.View()).size() >= TextField::CAPACITY) {
        problems.push_back(
            {ToUtf8(devicePath), "the name is too long for the installer's command line"});
        return;
    }
    const auto path = DriveFile(drive, devicePath, problems);
    if (!path) return;
    if (PackageTooLarge(*path, devicePath, problems)) return;
    const PackageReport cabinet = ReadPackage(*path);
    if (!cabinet.failure.empty()) {
        problems.push_back({ToUtf8(devicePath), "the package does not open: " + cabinet.failure});
    }
    CheckEntryNames(devicePath, cabinet.entries, problems);
    if (cabinet.failure.empty() && CheckPackageProgram(devicePath, cabinet.entries, ui, problems))
        CheckPackageVersion(*path, devicePath, ui, problems);
}

void CheckFirmware(const Drive& drive, const UpdateSection& io,
                   std::vector<DriveProblem>& problems) {
    const std::u16string devicePath = DriveFilePath(io.updatefilename.View());
    const auto path = DriveFile(drive, devicePath, problems);
    if (!path) return;
    std::ifstream in(*path);
    formats::TiTxtFirmware firmware;
    if (const auto fault = formats::ParseTiTxt(in, firmware)) {
        problems.push_back(
            {ToUtf8(devicePath) + (fault->line > 0 ? ":" + std::to_string(fault->line) : ""),
             "the firmware does not parse: " + fault->reason});
    }
}

void CheckOsImage(const Drive& drive, const UpdateSection& os,
                  std::vector<DriveProblem>& problems) {
    const std::u16string devicePath = DriveFilePath(os.updatefilename.View());
    if (devicePath.size() >= TextField::CAPACITY) {
        problems.push_back({ToUtf8(devicePath), "the name is too long for the image path"});
        return;
    }
    const auto path = DriveFile(drive, devicePath, problems);
    if (!path) return;
    // The CRC covers the first block only: that is all that is read, whatever the image's size.
    std::error_code error;
    const std::uintmax_t size = fs::file_size(*path, error);
    const std::vector<std::byte> image = ReadBytes(*path, formats::IMAGE_CRC_BLOCK);
    // An image that cannot even hold its CRC field fails the device's check, which then halts.
    if (error || size < formats::IMAGE_MIN_SIZE) {
        problems.push_back({ToUtf8(devicePath),
                            "the image is " + std::to_string(error ? 0 : size) +
                                " bytes long, shorter than its CRC field (bytes 16 to 19); the "
                                "device fails its CRC check and halts",
                            Severity::ERROR});
        return;
    }
    const std::uint32_t computed = formats::ComputeImageCrc(image);
    const std::uint32_t stored = formats::StoredImageCrc(image);
    if (computed != stored) {
        problems.push_back(
            {ToUtf8(devicePath),
             ToUtf8(platform::Format(u"the image's CRC 0x%08X does not match the stored 0x%08X",
                                     computed, stored))});
    }
}

/// A program the device can start: a PE file of the device or an ELF program of the simulator.
void CheckProgram(const Drive& drive, std::u16string_view app,
                  std::vector<DriveProblem>& problems) {
    const auto path = DriveFile(drive, app, problems);
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    std::array<char, 4> magic{};
    in.read(magic.data(), magic.size());
    const std::string_view start(magic.data(), static_cast<std::size_t>(in.gcount()));
    if (start.starts_with("MZ") || start == std::string_view("\x7f"
                                                             "ELF",
                                                             4))
        return;
    problems.push_back({ToUtf8(app),
                        "is not a device program (neither a PE nor an ELF executable); the "
                        "device cannot start it"});
}

/// Whether a DeleteDir entry names the root or one of the device's own folders, however it is
/// spelt (\NAND\, \.\windows).
bool IsSystemFolder(std::u16string_view path) {
    for (const std::u16string_view folder : SYSTEM_FOLDERS) {
        if (SamePath(path, folder)) return true;
    }
    return false;
}

/// A path of a file operation the device cannot use: the platform fails it without a word.
void CheckPathLength(std::u16string_view path, std::string_view role,
                     std::vector<DriveProblem>& problems) {
    if (path.size() < TextField::CAPACITY) return;
    problems.push_back({Place(path), std::string(role) + " is " + std::to_string(path.size()) +
                                         " units long; the device fails paths of " +
                                         std::to_string(TextField::CAPACITY) +
                                         " or more without a word"});
}

/// A path of a file operation that the device refuses (it would leave its folder, name another
/// drive or the simulator's state) is an error: on a device that does not refuse it, the step
/// reaches what no update may touch. A name Windows cannot hold ("nul", "COM1.txt", a trailing
/// '.') is a warning: the Windows build refuses it, the device takes it as any name. The length
/// has its own check above.
void CheckDevicePathRules(std::u16string_view path, std::string_view role,
                          std::vector<DriveProblem>& problems) {
    const formats::DevicePathCheck check = formats::CheckDevicePath(path);
    if (check.fault == formats::DevicePathFault::TOO_LONG) return;
    if (check.Refused()) {
        problems.push_back({Place(path),
                            std::string(role) + " is refused by the device: " +
                                std::string(formats::DevicePathFaultText(check.fault)),
                            Severity::ERROR});
        return;
    }
    for (const std::u16string_view component : check.components) {
        if (const auto problem = formats::WindowsNameProblem(component)) {
            problems.push_back(
                {Place(path), std::string(role) + " has the name " + Quoted(component) +
                                  ", which Windows cannot hold (" + std::string(*problem) +
                                  "); the Windows build refuses it"});
            return;
        }
    }
}

/// Both checks of a file operation's path.
void CheckOperationPath(std::u16string_view path, std::string_view role,
                        std::vector<DriveProblem>& problems) {
    CheckPathLength(path, role, problems);
    CheckDevicePathRules(path, role, problems);
}

/// What the device meets below a CopyDir source on the drive: entries that are neither files nor
/// folders (a FIFO, a socket, a link), which it refuses, and paths that the copy composes to
/// 260 units or more below the source or the destination, which fail without a word.
void CheckCopyDirTree(const fs::path& source, const CopyEntry& entry,
                      std::vector<DriveProblem>& problems) {
    const auto prefix = [](std::u16string_view folder) {
        std::u16string path(folder);
        if (path.empty() || path.back() != u'\\') path += u'\\';
        return path;
    };
    const std::u16string srcPrefix = prefix(entry.src);
    const std::u16string destPrefix = prefix(entry.dest);
    std::size_t tooLong = 0;
    std::u16string firstTooLong;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(source, error), end; !error && walk != end;
         walk.increment(error)) {
        std::u16string relative;
        for (const fs::path& component : walk->path().lexically_relative(source)) {
            relative += (relative.empty() ? u"" : u"\\") + FromUtf8(component.string());
        }
        const fs::file_status status = walk->symlink_status(error);
        if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
            problems.push_back({ToUtf8(srcPrefix + relative),
                                "is neither a file nor a folder; the device refuses to copy it"});
            continue;
        }
        const std::size_t longest = std::max(srcPrefix.size(), destPrefix.size()) + relative.size();
        if (longest >= TextField::CAPACITY && tooLong++ == 0) firstTooLong = relative;
    }
    if (tooLong > 0) {
        problems.push_back(
            {ToUtf8(entry.src), std::to_string(tooLong) + " entr" + (tooLong == 1 ? "y" : "ies") +
                                    " below would be copied at paths of " +
                                    std::to_string(TextField::CAPACITY) +
                                    " units or more, which the device fails without a word "
                                    "(the first: " +
                                    Quoted(firstTooLong) + ")"});
    }
}

/// The file operations' steps, in the device's order of the four lists.
void FollowFileOperations(const UpdateConfig& config, const Drive& drive,
                          DriveCheckReport& report) {
    auto& steps = report.steps;
    auto& problems = report.problems;
    for (const FileOperation operation : FILE_OPERATION_ORDER) {
        switch (operation) {
            case FileOperation::DELETE_FILE:
                for (const std::u16string& name : config.DeleteFile) {
                    steps.push_back("FileIO: delete file " + Quoted(name));
                    CheckOperationPath(name, "the DeleteFile path", problems);
                }
                break;
            case FileOperation::DELETE_DIR:
                for (const std::u16string& name : config.DeleteDir) {
                    steps.push_back("FileIO: delete folder " + Quoted(name));
                    CheckOperationPath(name, "the DeleteDir path", problems);
                    if (IsSystemFolder(name)) {
                        problems.push_back({ToUtf8(name),
                                            "DeleteDir would delete a folder the device needs "
                                            "(its system, application or backup)",
                                            Severity::ERROR});
                    }
                }
                break;
            case FileOperation::COPY_DIR:
                for (const CopyEntry& entry : config.CopyDir) {
                    steps.push_back("FileIO: copy folder " + Quoted(entry.src) + " to " +
                                    Quoted(entry.dest));
                    CheckOperationPath(entry.src, "the CopyDir source", problems);
                    CheckOperationPath(entry.dest, "the CopyDir destination", problems);
                    if (const auto path = drive.HostPath(entry.src)) {
                        std::error_code error;
                        if (path->empty() || !fs::is_directory(*path, error)) {
                            problems.push_back({ToUtf8(entry.src), "no such folder on the drive"});
                        } else {
                            CheckCopyDirTree(*path, entry, problems);
                        }
                    }
                    if (SamePath(entry.dest, entry.src) || LiesInside(entry.dest, entry.src)) {
                        problems.push_back(
                            {ToUtf8(entry.dest),
                             "CopyDir would copy " + Quoted(entry.src) + " into itself"});
                    }
                }
                break;
            case FileOperation::COPY_FILE:
                for (const CopyEntry& entry : config.CopyFile) {
                    steps.push_back("FileIO: copy file " + Quoted(entry.src) + " to " +
                                    Quoted(entry.dest));
                    CheckOperationPath(entry.src, "the CopyFile source", problems);
                    CheckOperationPath(entry.dest, "the CopyFile destination", problems);
                    if (entry.src.size() < TextField::CAPACITY)
                        DriveFile(drive, entry.src, problems);
                }
                break;
        }
    }
}

/// Whether the application step would run. On a device its pending set says; without one,
/// when it is forced or when an installed program is named whose version may be older.
bool ApplicationStepRuns(const UpdateSection& ui, std::optional<std::uint32_t> devicePending) {
    if (devicePending) return (*devicePending & PENDING_UI) != 0;
    return ApplicationUpdatePending(ui, std::nullopt) || !ui.existingfilename.Empty();
}

/// The steps of the update sequence for the record, each with the drive files it takes looked at.
void FollowSequence(const UpdateConfig& config, const Drive& drive,
                    std::optional<std::uint32_t> devicePending, DriveCheckReport& report) {
    auto& steps = report.steps;
    auto& problems = report.problems;
    // Without a device, every kind the record brings counts, the application as far as the
    // record alone can tell.
    const std::uint32_t pending =
        devicePending ? *devicePending
                      : PendingKinds(config, std::nullopt) |
                            (ApplicationStepRuns(config.ui, std::nullopt) ? PENDING_UI : 0);
    if (!devicePending && (pending & PENDING_UI) == 0 && !config.ui.updatefilename.Empty()) {
        problems.push_back(
            {"update/ui", "the device never installs " +
                              ToUtf8(DriveFilePath(config.ui.updatefilename.View())) +
                              ": the update is not forced and names no existingfilename whose "
                              "version could be older"});
    }
    for (const UpdateKind& kind : UPDATE_STEP_ORDER) {
        if (kind.bit != PENDING_FILEIO && (pending & kind.bit) == 0) continue;
        switch (kind.bit) {
            case PENDING_UI: {
                const UpdateSection& ui = config.ui;
                for (std::int32_t slot = 0; slot < ui.extraappcount; ++slot) {
                    if (!ui.extraappname[slot].Empty()) {
                        steps.push_back("ui: stop " + Quoted(ui.extraappname[slot].View()) +
                                        " before the install");
                    }
                }
                std::string step =
                    "ui: install the package " + ToUtf8(DriveFilePath(ui.updatefilename.View()));
                if (ui.forceupdate != 0) {
                    step += " (forced)";
                } else if (!devicePending) {
                    step += " when " + Quoted(ui.existingfilename.View()) + " is older than " +
                            std::to_string(ui.major) + "." + std::to_string(ui.minor);
                }
                steps.push_back(step);
                CheckPackage(drive, ui, problems);
                break;
            }
            case PENDING_IO:
                steps.push_back("io: program the I/O controller on port " +
                                std::to_string(config.io.port) + " from " +
                                ToUtf8(DriveFilePath(config.io.updatefilename.View())));
                CheckFirmware(drive, config.io, problems);
                break;
            case PENDING_OS:
                steps.push_back("os: write the OS image " +
                                ToUtf8(DriveFilePath(config.os.updatefilename.View())) +
                                " to flash");
                CheckOsImage(drive, config.os, problems);
                break;
            case PENDING_TESTSUITE:
                for (const std::u16string& app : config.TestSuite) {
                    steps.push_back("TestSuite: start " + Quoted(app));
                    CheckProgram(drive, app, problems);
                }
                break;
            case PENDING_FILEIO:
                FollowFileOperations(config, drive, report);
                break;
            default:
                break;
        }
    }
}

}  // namespace

DriveCheckReport CheckDrive(const fs::path& drive, const std::optional<fs::path>& device) {
    DriveCheckReport report;
    // The device reads no larger file; it is refused by its size, without reading it.
    std::error_code sizeError;
    if (const std::uintmax_t size = fs::file_size(drive / CONFIG_FILE, sizeError);
        !sizeError && size > xml::MAX_DOCUMENT_BYTES) {
        report.problems.push_back({CONFIG_FILE,
                                   std::to_string(size) + " bytes, more than the " +
                                       std::to_string(xml::MAX_DOCUMENT_BYTES) +
                                       " (1 MiB) the device reads; it would load nothing",
                                   Severity::ERROR});
        return report;
    }
    const std::vector<std::byte> bytes =
        ReadBytes(drive / CONFIG_FILE, xml::MAX_DOCUMENT_BYTES + 1);
    const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size());
    auto parser = xml::Parser::Create();
    if (!parser) throw std::bad_alloc();
    const auto document = parser->Parse(content);
    if (!document) {
        const xml::ParseError& error = parser->LastError();
        // The device loads nothing of such a file: every update on the drive is lost.
        report.problems.push_back(
            {CONFIG_FILE + ":" + std::to_string(error.line) + ":" + std::to_string(error.column),
             "does not parse: " + error.message, Severity::ERROR});
        return report;
    }
    bool rootFound = false;
    for (const xml::Node& node : document->Children()) {
        const std::string name = node.ElementName();
        if (name.empty()) continue;
        if (name == UPDATE_ELEMENT.name) {
            rootFound = true;
            WalkElement(node, "update", UPDATE_ELEMENT.children, report.problems);
        } else {
            report.problems.push_back(
                {ConfigPlace(node, name),
                 "the root element is '" + name +
                     "'; the device reads only 'update' and would do nothing"});
        }
    }
    if (!rootFound) return report;

    // The record as the device loads it, through the same file system rules.
    UpdateConfig config(ToolCom());
    SilentDebugOutput debug;
    LoadConfigFile(drive / CONFIG_FILE, debug, config);
    std::optional<std::uint32_t> devicePending;
    if (device) {
        // The device's own reading of the installed console version, leaving no trace in its log.
        devicePending = SimulatedDevicePending(*device, config);
        report.pending.emplace();
        for (const std::string_view name : PendingKindNames(*devicePending)) {
            report.pending->emplace_back(name);
        }
    }
    FollowSequence(config, Drive(drive), devicePending, report);

    // The check the device makes before any step, against the trust of the device given, or as a
    // console that trusts no certificate would make it.
    std::optional<std::vector<std::vector<std::uint8_t>>> anchors;
    if (device) anchors = SimulatedDeviceTrust(*device);
    report.signature =
        CheckDriveSignature(drive, config, devicePending.value_or(ALL_UPDATE_KINDS), anchors);
    const DriveCheck& check = report.signature->check;
    if (check.Refused()) {
        std::u16string_view file = check.file;
        if (file.starts_with(u'\\')) file.remove_prefix(1);
        report.problems.push_back({ToUtf8(DriveFilePath(file)),
                                   "the device refuses the drive before any step (" +
                                       ToUtf8(check.reason) + ") and shows \"" +
                                       ToUtf8(RefusalText(check.trust)) + "\"",
                                   Severity::ERROR});
    }
    return report;
}

std::string DriveCheckJson(const DriveCheckReport& report) {
    using formats::JsonLayout;
    formats::JsonWriter json;
    json.BeginObject(JsonLayout::LINES);
    json.Key("steps").BeginArray(JsonLayout::LINES);
    for (const std::string& step : report.steps) json.String(step);
    json.EndArray();
    json.Key("problems").BeginArray(JsonLayout::LINES);
    for (const DriveProblem& problem : report.problems) {
        json.BeginObject();
        json.Key("where").String(problem.where);
        json.Key("what").String(problem.what);
        json.Key("severity").String(problem.severity == Severity::ERROR ? "error" : "warning");
        json.EndObject();
    }
    json.EndArray();
    // Always there, so that a reader finds the same keys: null when no device was given.
    json.Key("pending");
    if (report.pending) {
        json.BeginArray();
        for (const std::string& kind : *report.pending) json.String(kind);
        json.EndArray();
    } else {
        json.Null();
    }
    if (report.signature) {
        json.Key("signature");
        WriteSignatureState(json, *report.signature);
    }
    json.EndObject();
    return json.TextLine();
}

/// Text from a drive as a terminal should get it: every control character (the ESC that starts
/// an escape sequence, C1 controls such as CSI, line breaks) written as \xHH and the rest as
/// it is, so that no drive can move the cursor, retitle the window or hide a line.
std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [&out](unsigned value) {
        constexpr char DIGITS[] = "0123456789ABCDEF";
        out += "\\x";
        out += DIGITS[(value >> 4) & 0xF];
        out += DIGITS[value & 0xF];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            hex(byte);
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: a C1 control, CSI (U+009B) among them.
            hex(static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string DriveCheckText(const DriveCheckReport& report) {
    std::string out;
    if (report.pending) {
        out += "pending on the device:";
        for (const std::string& kind : *report.pending) out += " " + kind;
        out += report.pending->empty() ? " nothing\n" : "\n";
    }
    if (report.signature) out += SignatureStateText(*report.signature);
    out += report.steps.empty() ? "the device would do nothing with this drive\n" : "steps:\n";
    for (const std::string& step : report.steps) out += "  " + Printable(step) + "\n";
    std::size_t errors = 0;
    for (const DriveProblem& problem : report.problems) {
        const bool error = problem.severity == Severity::ERROR;
        errors += error ? 1 : 0;
        out += (error ? "error: " : "problem: ") + Printable(problem.where) + ": " +
               Printable(problem.what) + "\n";
    }
    if (report.problems.empty()) {
        out += "no problems found\n";
    } else {
        out += std::to_string(report.problems.size()) + " problem(s) found";
        // An error loses or destroys what the drive is for: nothing is applied, the system is
        // deleted, or the application update never takes.
        out += errors == 0 ? "\n"
                           : ", " + std::to_string(errors) +
                                 (errors == 1 ? " of them an error\n" : " of them errors\n");
    }
    return out;
}

namespace {

constexpr std::string_view CHECK_USAGE =
    "usage: upman-tool drive check [--json] [--device ROOT] [--] DRIVE_FOLDER\n"
    "  A dry run of an update drive: reads DRIVE_FOLDER/update.config as the device does and\n"
    "  lists the steps the device would take, in its order, and every mistake it can see.\n"
    "  With --device, the installed console version of the simulated device at ROOT decides\n"
    "  what is pending, and its trusted certificates judge the drive's signature. Nothing is\n"
    "  changed.\n"
    "  Exit status: 0 no problems, 1 problems found, 2 usage error.\n";

constexpr std::string_view CHECK_FLAGS[] = {"--json"};
constexpr ValueOption CHECK_OPTIONS[] = {{"--device", "a ROOT"}};

constexpr CommandSyntax CHECK{.group = "drive",
                              .command = "drive check",
                              .usage = CHECK_USAGE,
                              .operand = "DRIVE_FOLDER",
                              .flags = CHECK_FLAGS,
                              .options = CHECK_OPTIONS,
                              .doubleDash = DoubleDash::ENDS_OPTIONS};

/// A command line of the group that cannot be carried out: one line on standard error.
int UsageError(std::string_view message) {
    return tools::UsageError(std::cerr, CHECK.group, CHECK.command, message);
}

int InputError(const std::string& message) {
    std::cerr << "upman-tool drive: " << message << "\n";
    return EXIT_USAGE;
}

int Check(std::span<const std::string_view> arguments) {
    // After "--" a name that starts with '-' is a folder, not an option.
    const CommandArguments read = ReadCommandLine(CHECK, arguments, std::cout, std::cerr);
    if (read.exit) return *read.exit;
    const bool json = read.Flag("--json");
    std::optional<fs::path> device;
    if (const auto root = read.Value("--device")) device = fs::path(std::string(*root));
    const fs::path drive(std::string(read.operand));
    std::error_code error;
    if (!fs::is_directory(drive, error)) return InputError(drive.string() + " is not a folder");
    // The status of the entry itself, without opening it: a FIFO would block an open for good.
    const fs::file_status config = fs::status(drive / CONFIG_FILE, error);
    if (!fs::exists(config)) {
        return InputError(drive.string() + " holds no update.config; it is not an update drive");
    }
    if (!fs::is_regular_file(config)) {
        return InputError((drive / CONFIG_FILE).string() + " is not a regular file");
    }
    if (device && !SimulatedDevicesAvailable()) {
        return UsageError("--device takes a simulated device, which only the Linux build runs");
    }
    if (device) {
        // A damaged settings file is the device's mistake, not the drive's: said in one line.
        if (const auto fault = SimulatedDeviceFault(*device)) return InputError(*fault);
    }
    DriveCheckReport report;
    try {
        report = CheckDrive(drive, device);
    } catch (const std::exception& failure) {
        return InputError(drive.string() + ": " + failure.what());
    }
    std::cout << (json ? DriveCheckJson(report) : DriveCheckText(report));
    return report.problems.empty() ? 0 : 1;
}

}  // namespace

int RunDriveCommand(std::span<const std::string_view> arguments) {
    if (arguments.empty()) return UsageError("no command given");
    if (arguments[0] == "--help" || arguments[0] == "-h") {
        std::cout << CHECK_USAGE << SIGN_USAGE << VERIFY_USAGE;
        return 0;
    }
    if (arguments[0] == "check") return Check(arguments.subspan(1));
    if (arguments[0] == "sign") return SignDriveCommand(arguments.subspan(1));
    if (arguments[0] == "verify") return VerifyDriveCommand(arguments.subspan(1));
    return UsageError("unknown command '" + std::string(arguments[0]) + "' of group 'drive'");
}

}  // namespace upman::tools
