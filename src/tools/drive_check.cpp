// `upman-tool drive check`: walks update.config once for what the reader passes over in silence,
// then follows the loaded record through the update sequence's order and looks at every file a
// step would take from the drive.
#include "tools/drive_check.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>

#include "actions/image_crc.h"
#include "config/config_reader.h"
#include "config/xml_document.h"
#include "core/drive_monitor.h"
#include "host/cabinet.h"
#include "host/device_root.h"
#include "host/host_com.h"
#include "host/host_files.h"
#include "host/host_platform.h"
#include "host/kernel_objects.h"
#include "host/ti_txt.h"
#include "platform/text.h"
#include "tools/config_command.h"
#include "tools/config_report.h"

namespace upman::tools {

namespace {

namespace fs = std::filesystem;
using platform::EqualsIgnoreCase;
using platform::FromUtf8;
using platform::ToUtf8;

constexpr std::string_view CONFIG_FILE = "update.config";
constexpr std::u16string_view DRIVE_PREFIX = u"\\hdd\\";
/// The installer's command line before the package's device path, and its closing quote.
constexpr std::u16string_view INSTALLER_ARGUMENTS = u"/noaskdest /delete 0 /noui /nouninstall \"";

/// Debug lines of the device code run here (the version read) are of no use to the technician.
class SilentDebugOutput final : public platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view /*text*/) override {}
};

// What the reader knows, element by element. A child whose name differs from a known one only
// in case is passed over by the device, which is the mistake worth pointing at.
enum class Value { TEXT, NUMBER, CONTAINER, ENTRY };

struct ElementRule {
    std::string_view name;
    Value value;
    std::span<const ElementRule> children{};
    std::array<std::string_view, 2> attributes{};
};

constexpr ElementRule SLOT_RULES[] = {{"a0", Value::TEXT}, {"a1", Value::TEXT}, {"a2", Value::TEXT},
                                      {"a3", Value::TEXT}, {"a4", Value::TEXT}, {"a5", Value::TEXT},
                                      {"a6", Value::TEXT}, {"a7", Value::TEXT}, {"a8", Value::TEXT},
                                      {"a9", Value::TEXT}};
constexpr ElementRule SECTION_RULES[] = {
    {"updatetext", Value::TEXT},     {"errortext", Value::TEXT},
    {"updatefilename", Value::TEXT}, {"existingfilename", Value::TEXT},
    {"major", Value::NUMBER},        {"minor", Value::NUMBER},
    {"textsize", Value::NUMBER},     {"port", Value::NUMBER},
    {"id", Value::NUMBER},           {"forceupdate", Value::NUMBER},
    {"showdialog", Value::NUMBER},   {"extraappname", Value::CONTAINER, SLOT_RULES}};
constexpr ElementRule WINDOW_RULES[] = {
    {"width", Value::NUMBER}, {"height", Value::NUMBER}, {"FullScreen", Value::NUMBER}};
constexpr ElementRule FILEIO_RULES[] = {{"CopyDir", Value::ENTRY, {}, {"src", "dest"}},
                                        {"CopyFile", Value::ENTRY, {}, {"src", "dest"}},
                                        {"DeleteFile", Value::ENTRY, {}, {"name"}},
                                        {"DeleteDir", Value::ENTRY, {}, {"name"}}};
constexpr ElementRule TESTSUITE_RULES[] = {{"TestApp", Value::ENTRY, {}, {"app"}}};
constexpr ElementRule UPDATE_RULES[] = {{"title", Value::TEXT},
                                        {"removetext", Value::TEXT},
                                        {"titlesize", Value::NUMBER},
                                        {"removetextsize", Value::NUMBER},
                                        {"window", Value::CONTAINER, WINDOW_RULES},
                                        {"ui", Value::CONTAINER, SECTION_RULES},
                                        {"io", Value::CONTAINER, SECTION_RULES},
                                        {"os", Value::CONTAINER, SECTION_RULES},
                                        {"FileIO", Value::CONTAINER, FILEIO_RULES},
                                        {"TestSuite", Value::CONTAINER, TESTSUITE_RULES}};

std::string ConfigPlace(const xml::Node& node, const std::string& path) {
    return std::string(CONFIG_FILE) + ":" + std::to_string(node.Line()) + " " + path;
}

/// Looks at every child of element below path ("update/ui") against the rules of its level.
void WalkElement(const xml::Node& element, const std::string& path,
                 std::span<const ElementRule> rules, std::vector<DriveProblem>& problems) {
    const auto children = element.Children();
    for (const xml::Node& child : children) {
        const std::string name = child.ElementName();
        if (name.empty()) continue;
        const std::string childPath = path + "/" + name;
        const ElementRule* rule = nullptr;
        const ElementRule* nearly = nullptr;
        for (const ElementRule& candidate : rules) {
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
        switch (rule->value) {
            case Value::TEXT:
                if (const auto text = child.Text(); text.size() >= platform::TextField::CAPACITY) {
                    problems.push_back({ConfigPlace(child, childPath),
                                        "the value is " + std::to_string(text.size()) +
                                            " units long; the device keeps at most " +
                                            std::to_string(platform::TextField::CAPACITY - 1) +
                                            " and would leave it empty"});
                }
                break;
            case Value::NUMBER:
                break;
            case Value::CONTAINER:
                if (name == "extraappname" && child.Children().size() > std::size(SLOT_RULES)) {
                    problems.push_back({ConfigPlace(child, childPath),
                                        "has " + std::to_string(child.Children().size()) +
                                            " children; the device acts on ten at most"});
                }
                WalkElement(child, childPath, rule->children, problems);
                break;
            case Value::ENTRY:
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
        if (devicePath.size() <= DRIVE_PREFIX.size() ||
            !EqualsIgnoreCase(devicePath.substr(0, DRIVE_PREFIX.size()), DRIVE_PREFIX)) {
            return std::nullopt;
        }
        platform::DWORD error = 0;
        const auto resolved = root_.Resolve(
            std::u16string(u"\\") + std::u16string(devicePath.substr(DRIVE_PREFIX.size())), &error);
        if (!resolved || !resolved->exists) return fs::path();
        return resolved->hostPath;
    }

  private:
    host::DeviceRoot root_;
};

std::string Quoted(std::u16string_view text) {
    return "'" + ToUtf8(text) + "'";
}

/// The host path of a file a step takes from the drive; a problem when it is not there.
std::optional<fs::path> DriveFile(const Drive& drive, std::u16string_view devicePath,
                                  std::vector<DriveProblem>& problems) {
    const auto path = drive.HostPath(devicePath);
    if (!path) return std::nullopt;
    std::error_code error;
    if (path->empty() || !fs::is_regular_file(*path, error)) {
        problems.push_back({ToUtf8(devicePath), "no such file on the drive"});
        return std::nullopt;
    }
    return path;
}

std::vector<std::byte> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

void CheckPackage(const Drive& drive, const UpdateSection& ui,
                  std::vector<DriveProblem>& problems) {
    const std::u16string devicePath =
        std::u16string(DRIVE_PREFIX) + std::u16string(ui.updatefilename.View());
    if (INSTALLER_ARGUMENTS.size() + devicePath.size() + 1 >= platform::TextField::CAPACITY) {
        problems.push_back(
            {ToUtf8(devicePath), "the name is too long for the installer's command line"});
        return;
    }
    const auto path = DriveFile(drive, devicePath, problems);
    if (!path) return;
    const host::CabinetReport cabinet = host::ReadCabinet(*path);
    if (!cabinet.failure.empty()) {
        problems.push_back({ToUtf8(devicePath), "the package does not open: " + cabinet.failure});
    }
    for (const std::u16string& entry : cabinet.entries) {
        if (!host::ApplicationEntryComponents(entry)) {
            problems.push_back(
                {ToUtf8(devicePath),
                 "entry " + Quoted(entry) + " would be written outside the application folder"});
        }
    }
}

void CheckFirmware(const Drive& drive, const UpdateSection& io,
                   std::vector<DriveProblem>& problems) {
    const std::u16string devicePath =
        std::u16string(DRIVE_PREFIX) + std::u16string(io.updatefilename.View());
    const auto path = DriveFile(drive, devicePath, problems);
    if (!path) return;
    std::ifstream in(*path);
    host::TiTxtFirmware firmware;
    if (const auto fault = host::ParseTiTxt(in, firmware)) {
        problems.push_back({ToUtf8(devicePath) + ":" + std::to_string(fault->line),
                            "the firmware does not parse: " + fault->reason});
    }
}

void CheckOsImage(const Drive& drive, const UpdateSection& os,
                  std::vector<DriveProblem>& problems) {
    const std::u16string devicePath =
        std::u16string(DRIVE_PREFIX) + std::u16string(os.updatefilename.View());
    if (devicePath.size() >= platform::TextField::CAPACITY) {
        problems.push_back({ToUtf8(devicePath), "the name is too long for the image path"});
        return;
    }
    const auto path = DriveFile(drive, devicePath, problems);
    if (!path) return;
    const std::vector<std::byte> image = ReadBytes(*path);
    const std::uint32_t computed = ComputeImageCrc(image);
    const std::uint32_t stored = StoredImageCrc(image);
    if (computed != stored) {
        problems.push_back(
            {ToUtf8(devicePath),
             ToUtf8(platform::Format(u"the image's CRC 0x%08X does not match the stored 0x%08X",
                                     computed, stored))});
    }
}

/// Whether path is folder or lies inside it, as the device compares names: ignoring case.
bool IsInside(std::u16string_view path, std::u16string_view folder) {
    while (!folder.empty() && folder.back() == u'\\') folder.remove_suffix(1);
    if (path.size() < folder.size() || !EqualsIgnoreCase(path.substr(0, folder.size()), folder)) {
        return false;
    }
    return path.size() == folder.size() || path[folder.size()] == u'\\';
}

std::vector<std::string> PendingNames(std::uint32_t pending) {
    static constexpr std::pair<std::uint32_t, std::string_view> KINDS[] = {
        {PENDING_UI, "ui"},
        {PENDING_IO, "io"},
        {PENDING_OS, "os"},
        {PENDING_FILEIO, "FileIO"},
        {PENDING_TESTSUITE, "TestSuite"}};
    std::vector<std::string> names;
    for (const auto& [bit, name] : KINDS) {
        if ((pending & bit) != 0) names.emplace_back(name);
    }
    return names;
}

/// The steps of the update sequence for the record, each with the drive files it takes looked at.
void FollowSequence(const UpdateConfig& config, const Drive& drive,
                    std::optional<std::uint32_t> devicePending, DriveCheckReport& report) {
    auto& steps = report.steps;
    auto& problems = report.problems;
    const UpdateSection& ui = config.ui;
    const bool uiMayRun = devicePending ? (*devicePending & PENDING_UI) != 0 : true;
    if (uiMayRun && !ui.updatefilename.Empty()) {
        for (std::int32_t slot = 0; slot < ui.extraappcount; ++slot) {
            if (!ui.extraappname[slot].Empty()) {
                steps.push_back("ui: stop " + Quoted(ui.extraappname[slot].View()) +
                                " before the install");
            }
        }
        std::string step = "ui: install the package \\hdd\\" + ToUtf8(ui.updatefilename.View());
        if (ui.forceupdate != 0) {
            step += " (forced)";
        } else if (!devicePending) {
            step += " when " + Quoted(ui.existingfilename.View()) + " is older than " +
                    std::to_string(ui.major) + "." + std::to_string(ui.minor);
        }
        steps.push_back(step);
        CheckPackage(drive, ui, problems);
    }
    if (!config.io.updatefilename.Empty()) {
        steps.push_back("io: program the I/O controller on port " + std::to_string(config.io.port) +
                        " from \\hdd\\" + ToUtf8(config.io.updatefilename.View()));
        CheckFirmware(drive, config.io, problems);
    }
    if (!config.os.updatefilename.Empty()) {
        steps.push_back("os: write the OS image \\hdd\\" + ToUtf8(config.os.updatefilename.View()) +
                        " to flash");
        CheckOsImage(drive, config.os, problems);
    }
    for (const std::u16string& app : config.TestSuite) {
        steps.push_back("TestSuite: start " + Quoted(app));
        DriveFile(drive, app, problems);
    }
    for (const std::u16string& name : config.DeleteFile)
        steps.push_back("FileIO: delete file " + Quoted(name));
    for (const std::u16string& name : config.DeleteDir)
        steps.push_back("FileIO: delete folder " + Quoted(name));
    for (const CopyEntry& entry : config.CopyDir) {
        steps.push_back("FileIO: copy folder " + Quoted(entry.src) + " to " + Quoted(entry.dest));
        if (const auto path = drive.HostPath(entry.src)) {
            std::error_code error;
            if (path->empty() || !fs::is_directory(*path, error)) {
                problems.push_back({ToUtf8(entry.src), "no such folder on the drive"});
            }
        }
        if (IsInside(entry.dest, entry.src)) {
            problems.push_back(
                {ToUtf8(entry.dest), "CopyDir would copy " + Quoted(entry.src) + " into itself"});
        }
    }
    for (const CopyEntry& entry : config.CopyFile) {
        steps.push_back("FileIO: copy file " + Quoted(entry.src) + " to " + Quoted(entry.dest));
        DriveFile(drive, entry.src, problems);
    }
}

}  // namespace

DriveCheckReport CheckDrive(const fs::path& drive, const std::optional<fs::path>& device) {
    DriveCheckReport report;
    const std::vector<std::byte> bytes = ReadBytes(drive / CONFIG_FILE);
    const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size());
    auto parser = xml::Parser::Create();
    if (!parser) throw std::bad_alloc();
    const auto document = parser->Parse(content);
    if (!document) {
        const xml::ParseError& error = parser->LastError();
        report.problems.push_back({std::string(CONFIG_FILE) + ":" + std::to_string(error.line) +
                                       ":" + std::to_string(error.column),
                                   "does not parse: " + error.message});
        return report;
    }
    bool rootFound = false;
    for (const xml::Node& node : document->Children()) {
        const std::string name = node.ElementName();
        if (name.empty()) continue;
        if (name == "update") {
            rootFound = true;
            WalkElement(node, "update", UPDATE_RULES, report.problems);
        } else {
            report.problems.push_back(
                {ConfigPlace(node, name),
                 "the root element is '" + name +
                     "'; the device reads only 'update' and would do nothing"});
        }
    }
    if (!rootFound) return report;

    // The record as the device loads it, through the same file system rules.
    host::HostCom com;
    UpdateConfig config(com);
    {
        host::DeviceRoot root(drive);
        host::HandleTable handles;
        host::HostFileSystem files(root, handles);
        SilentDebugOutput debug;
        LoadUpdateConfig(files, debug, config, u"\\update.config");
    }
    std::optional<std::uint32_t> devicePending;
    if (device) {
        // The device's own reading of the installed console version, leaving no trace in its log.
        host::HostPlatform view(*device, {.echoDebug = false, .keepLog = false});
        devicePending = PendingUpdatesOf(view.Get(), config);
        report.pending = PendingNames(*devicePending);
    }
    FollowSequence(config, Drive(drive), devicePending, report);
    return report;
}

std::string DriveCheckJson(const DriveCheckReport& report) {
    std::string out = "{\n  \"steps\": [";
    const auto string = [](const std::string& text) { return JsonString(FromUtf8(text)); };
    for (std::size_t i = 0; i < report.steps.size(); ++i) {
        out += (i == 0 ? "\n    " : ",\n    ") + string(report.steps[i]);
    }
    out += report.steps.empty() ? "]" : "\n  ]";
    out += ",\n  \"problems\": [";
    for (std::size_t i = 0; i < report.problems.size(); ++i) {
        out += (i == 0 ? "\n    " : ",\n    ");
        out += "{\"where\": " + string(report.problems[i].where) +
               ", \"what\": " + string(report.problems[i].what) + "}";
    }
    out += report.problems.empty() ? "]" : "\n  ]";
    if (report.pending) {
        out += ",\n  \"pending\": [";
        for (std::size_t i = 0; i < report.pending->size(); ++i) {
            out += (i == 0 ? "" : ", ") + string((*report.pending)[i]);
        }
        out += "]";
    }
    out += "\n}\n";
    return out;
}

std::string DriveCheckText(const DriveCheckReport& report) {
    std::string out;
    if (report.pending) {
        out += "pending on the device:";
        for (const std::string& kind : *report.pending) out += " " + kind;
        out += report.pending->empty() ? " nothing\n" : "\n";
    }
    out += report.steps.empty() ? "the device would do nothing with this drive\n" : "steps:\n";
    for (const std::string& step : report.steps) out += "  " + step + "\n";
    for (const DriveProblem& problem : report.problems) {
        out += "problem: " + problem.where + ": " + problem.what + "\n";
    }
    out += report.problems.empty() ? "no problems found\n"
                                   : std::to_string(report.problems.size()) + " problem(s) found\n";
    return out;
}

namespace {

constexpr std::string_view USAGE =
    "usage: upman-tool drive check [--json] [--device ROOT] DRIVE_FOLDER\n"
    "  A dry run of an update drive: reads DRIVE_FOLDER/update.config as the device does and\n"
    "  lists the steps the device would take, in its order, and every mistake it can see.\n"
    "  With --device, the installed console version of the simulated device at ROOT decides\n"
    "  what is pending. Nothing is changed.\n"
    "  Exit status: 0 no problems, 1 problems found, 2 usage error.\n";

int UsageError(std::string_view message) {
    std::cerr << "upman-tool drive: " << message << "\n" << USAGE;
    return EXIT_USAGE;
}

int Check(std::span<const std::string_view> arguments) {
    bool json = false;
    std::optional<fs::path> device;
    std::optional<fs::path> drive;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--json") {
            json = true;
        } else if (argument == "--device") {
            if (i + 1 == arguments.size()) return UsageError("--device needs a ROOT");
            device = fs::path(std::string(arguments[++i]));
        } else if (argument.size() > 1 && argument[0] == '-') {
            return UsageError("unknown option '" + std::string(argument) + "'");
        } else if (drive) {
            return UsageError("more than one DRIVE_FOLDER given");
        } else {
            drive = fs::path(std::string(argument));
        }
    }
    if (!drive) return UsageError("no DRIVE_FOLDER given");
    std::error_code error;
    if (!fs::is_directory(*drive, error)) {
        std::cerr << "upman-tool drive: " << drive->string() << " is not a folder\n";
        return EXIT_USAGE;
    }
    if (!fs::is_regular_file(*drive / CONFIG_FILE, error)) {
        std::cerr << "upman-tool drive: " << drive->string()
                  << " holds no update.config; it is not an update drive\n";
        return EXIT_USAGE;
    }
    if (device && !fs::is_directory(*device / ".device", error)) {
        std::cerr << "upman-tool drive: " << device->string()
                  << " is not a simulated device (make one with `upman-device init`)\n";
        return EXIT_USAGE;
    }
    const DriveCheckReport report = CheckDrive(*drive, device);
    std::cout << (json ? DriveCheckJson(report) : DriveCheckText(report));
    return report.problems.empty() ? 0 : 1;
}

}  // namespace

int RunDriveCommand(std::span<const std::string_view> arguments) {
    if (arguments.empty()) return UsageError("no command given");
    if (arguments[0] == "--help" || arguments[0] == "-h") {
        std::cout << USAGE;
        return 0;
    }
    if (arguments[0] == "check") return Check(arguments.subspan(1));
    return UsageError("unknown command '" + std::string(arguments[0]) + "'");
}

}  // namespace upman::tools
