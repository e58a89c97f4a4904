// The one description of what the device reads of an update drive.
#include "config/config_schema.h"

#include <algorithm>

#include "platform/text.h"

namespace upman {

namespace {

constexpr ConfigElement EXTRA_APP_CHILDREN[] = {
    {"a0", ValueKind::TEXT, ExtraAppSlot{0}, {}, {}, "empty", "a program to stop (slot 0)"},
    {"a1", ValueKind::TEXT, ExtraAppSlot{1}, {}, {}, "empty", "a program to stop (slot 1)"},
    {"a2", ValueKind::TEXT, ExtraAppSlot{2}, {}, {}, "empty", "a program to stop (slot 2)"},
    {"a3", ValueKind::TEXT, ExtraAppSlot{3}, {}, {}, "empty", "a program to stop (slot 3)"},
    {"a4", ValueKind::TEXT, ExtraAppSlot{4}, {}, {}, "empty", "a program to stop (slot 4)"},
    {"a5", ValueKind::TEXT, ExtraAppSlot{5}, {}, {}, "empty", "a program to stop (slot 5)"},
    {"a6", ValueKind::TEXT, ExtraAppSlot{6}, {}, {}, "empty", "a program to stop (slot 6)"},
    {"a7", ValueKind::TEXT, ExtraAppSlot{7}, {}, {}, "empty", "a program to stop (slot 7)"},
    {"a8", ValueKind::TEXT, ExtraAppSlot{8}, {}, {}, "empty", "a program to stop (slot 8)"},
    {"a9", ValueKind::TEXT, ExtraAppSlot{9}, {}, {}, "empty", "a program to stop (slot 9)"},
};
static_assert(std::size(EXTRA_APP_CHILDREN) == EXTRA_APP_SLOTS);

constexpr ConfigElement SECTION_CHILDREN[] = {
    {"updatetext",
     ValueKind::TEXT,
     &UpdateSection::updatetext,
     {},
     {},
     "empty",
     "the message shown while the step runs"},
    {"errortext",
     ValueKind::TEXT,
     &UpdateSection::errortext,
     {},
     {},
     "empty",
     "the message shown, in red, when the step fails"},
    {"updatefilename",
     ValueKind::TEXT,
     &UpdateSection::updatefilename,
     {},
     {},
     "empty",
     "the update file's name in the drive's folder \\hdd\\"},
    {"existingfilename",
     ValueKind::TEXT,
     &UpdateSection::existingfilename,
     {},
     {},
     "empty",
     "ui: the full path of the installed console program"},
    {"major",
     ValueKind::NUMBER,
     &UpdateSection::major,
     {},
     {},
     "0",
     "ui: the package's major version"},
    {"minor",
     ValueKind::NUMBER,
     &UpdateSection::minor,
     {},
     {},
     "0",
     "ui: the package's minor version"},
    {"textsize",
     ValueKind::NUMBER,
     &UpdateSection::textsize,
     {},
     {},
     "12",
     "the text height of updatetext and errortext"},
    {"port",
     ValueKind::NUMBER,
     &UpdateSection::port,
     {},
     {},
     "1",
     "io: the port of the I/O controller"},
    {"id", ValueKind::NUMBER, &UpdateSection::id, {}, {}, "0", "stored; no step uses it"},
    {"forceupdate",
     ValueKind::NUMBER,
     &UpdateSection::forceupdate,
     {},
     {},
     "0",
     "ui: nonzero installs the package whatever version is installed"},
    {"showdialog",
     ValueKind::NUMBER,
     &UpdateSection::showdialog,
     {},
     {},
     "0",
     "stored; no step uses it"},
    {"extraappname",
     ValueKind::ELEMENTS,
     {},
     EXTRA_APP_CHILDREN,
     {},
     "none",
     "ui: programs stopped before the install and the controller update"},
};

constexpr ConfigElement WINDOW_CHILDREN[] = {
    {"width",
     ValueKind::NUMBER,
     &UpdateConfig::width,
     {},
     {},
     "0",
     "the progress window's width when FullScreen is 0"},
    {"height",
     ValueKind::NUMBER,
     &UpdateConfig::height,
     {},
     {},
     "0",
     "the progress window's height when FullScreen is 0"},
    {"FullScreen",
     ValueKind::NUMBER,
     &UpdateConfig::FullScreen,
     {},
     {},
     "0",
     "nonzero: the progress window covers the screen"},
};

constexpr ConfigElement FILEIO_CHILDREN[] = {
    {"CopyDir",
     ValueKind::ATTRIBUTES,
     &UpdateConfig::CopyDir,
     {},
     {"src", "dest"},
     "none",
     "copy the contents of folder src into folder dest"},
    {"CopyFile",
     ValueKind::ATTRIBUTES,
     &UpdateConfig::CopyFile,
     {},
     {"src", "dest"},
     "none",
     "copy file src to dest, overwriting it"},
    {"DeleteFile",
     ValueKind::ATTRIBUTES,
     &UpdateConfig::DeleteFile,
     {},
     {"name"},
     "none",
     "delete one file"},
    {"DeleteDir",
     ValueKind::ATTRIBUTES,
     &UpdateConfig::DeleteDir,
     {},
     {"name"},
     "none",
     "delete a folder with everything in it"},
};

constexpr ConfigElement TESTSUITE_CHILDREN[] = {
    {"TestApp",
     ValueKind::ATTRIBUTES,
     &UpdateConfig::TestSuite,
     {},
     {"app"},
     "none",
     "a device program to run to its end"},
};

constexpr ConfigElement UPDATE_CHILDREN[] = {
    {"title",
     ValueKind::TEXT,
     &UpdateConfig::title,
     {},
     {},
     "empty",
     "the title of the progress window"},
    {"removetext",
     ValueKind::TEXT,
     &UpdateConfig::removetext,
     {},
     {},
     "empty",
     "the closing message, asking for the drive to be taken out"},
    {"titlesize",
     ValueKind::NUMBER,
     &UpdateConfig::titlesize,
     {},
     {},
     "14",
     "the text height of title"},
    {"removetextsize",
     ValueKind::NUMBER,
     &UpdateConfig::removetextsize,
     {},
     {},
     "14",
     "the text height of removetext"},
    {"window", ValueKind::ELEMENTS, {}, WINDOW_CHILDREN, {}, "none", "the progress window's size"},
    {"ui",
     ValueKind::ELEMENTS,
     &UpdateConfig::ui,
     SECTION_CHILDREN,
     {},
     "none",
     "the console application package (a cabinet file)"},
    {"io",
     ValueKind::ELEMENTS,
     &UpdateConfig::io,
     SECTION_CHILDREN,
     {},
     "none",
     "the I/O controller firmware (TI-TXT)"},
    {"os",
     ValueKind::ELEMENTS,
     &UpdateConfig::os,
     SECTION_CHILDREN,
     {},
     "none",
     "the OS image written to flash"},
    {"FileIO", ValueKind::ELEMENTS, {}, FILEIO_CHILDREN, {}, "none", "file and folder operations"},
    {"TestSuite", ValueKind::ELEMENTS, {}, TESTSUITE_CHILDREN, {}, "none", "programs to run"},
};

void CollectNames(const ConfigElement& element, std::vector<std::string_view>& names) {
    if (std::find(names.begin(), names.end(), element.name) == names.end()) {
        names.push_back(element.name);
    }
    for (const ConfigElement& child : element.children) CollectNames(child, names);
}

}  // namespace

extern const ConfigElement UPDATE_ELEMENT = {"update", ValueKind::ELEMENTS, {}, UPDATE_CHILDREN, {},
                                             "none",   "the root element"};

std::span<const ConfigElement> UpdateChildren() {
    return UPDATE_CHILDREN;
}
std::span<const ConfigElement> WindowChildren() {
    return WINDOW_CHILDREN;
}
std::span<const ConfigElement> SectionChildren() {
    return SECTION_CHILDREN;
}
std::span<const ConfigElement> ExtraAppChildren() {
    return EXTRA_APP_CHILDREN;
}
std::span<const ConfigElement> FileIOChildren() {
    return FILEIO_CHILDREN;
}
std::span<const ConfigElement> TestSuiteChildren() {
    return TESTSUITE_CHILDREN;
}

std::vector<std::string_view> AllConfigElementNames() {
    std::vector<std::string_view> names;
    CollectNames(UPDATE_ELEMENT, names);
    return names;
}

std::u16string DriveFilePath(std::u16string_view updatefilename) {
    return std::u16string(DRIVE_FOLDER_PREFIX) + std::u16string(updatefilename);
}

std::u16string InstallerCommandLine(std::u16string_view packageName) {
    return platform::Format(u"/noaskdest /delete 0 /noui /nouninstall \"%s%s\"",
                            DRIVE_FOLDER_PREFIX, packageName);
}

bool ApplicationUpdatePending(const UpdateSection& ui, std::optional<InstalledVersion> installed) {
    if (ui.forceupdate != 0) return true;
    if (!installed) return false;
    return installed->major < ui.major ||
           (installed->major == ui.major && installed->minor < ui.minor);
}

std::uint32_t PendingKinds(const UpdateConfig& config, std::optional<InstalledVersion> installed) {
    std::uint32_t pending = 0;
    if (ApplicationUpdatePending(config.ui, installed)) pending |= PENDING_UI;
    if (!config.io.updatefilename.Empty()) pending |= PENDING_IO;
    if (!config.os.updatefilename.Empty()) pending |= PENDING_OS;
    if (!config.CopyFile.empty() || !config.CopyDir.empty() || !config.DeleteFile.empty() ||
        !config.DeleteDir.empty()) {
        pending |= PENDING_FILEIO;
    }
    if (!config.TestSuite.empty()) pending |= PENDING_TESTSUITE;
    return pending;
}

std::vector<std::string_view> PendingKindNames(std::uint32_t pending) {
    std::vector<const UpdateKind*> kinds;
    for (const UpdateKind& kind : UPDATE_STEP_ORDER) kinds.push_back(&kind);
    // Bit order, as the pending set is written everywhere else.
    std::sort(kinds.begin(), kinds.end(),
              [](const UpdateKind* a, const UpdateKind* b) { return a->bit < b->bit; });
    std::vector<std::string_view> names;
    for (const UpdateKind* kind : kinds) {
        if ((pending & kind->bit) != 0) names.push_back(kind->name);
    }
    return names;
}

}  // namespace upman
