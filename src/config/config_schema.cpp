// The one description of what the device reads of an update drive.
#include "config/config_schema.h"

#include <algorithm>

#include "platform/text.h"

namespace upman {

namespace {

// These constant tables describe the elements read from the configuration file, one table per
// level, and the functions below hand them out as spans and decide from the filled record which
// updates are pending. A row's target is a pointer to member, a slot index or nothing, and the
// reader picks its action by which of these the row holds. Inner tables stand before the tables
// that refer to them. The functions keep no state and touch no device, so they can be called in
// any order once the record is filled.
constexpr ConfigElement EXTRA_APP_CHILDREN[] = {
    {"a0", ValueKind::TEXT, ExtraAppSlot{0}, {}, {}, "empty"},
    {"a1", ValueKind::TEXT, ExtraAppSlot{1}, {}, {}, "empty"},
    {"a2", ValueKind::TEXT, ExtraAppSlot{2}, {}, {}, "empty"},
    {"a3", ValueKind::TEXT, ExtraAppSlot{3}, {}, {}, "empty"},
    {"a4", ValueKind::TEXT, ExtraAppSlot{4}, {}, {}, "empty"},
    {"a5", ValueKind::TEXT, ExtraAppSlot{5}, {}, {}, "empty"},
    {"a6", ValueKind::TEXT, ExtraAppSlot{6}, {}, {}, "empty"},
    {"a7", ValueKind::TEXT, ExtraAppSlot{7}, {}, {}, "empty"},
    {"a8", ValueKind::TEXT, ExtraAppSlot{8}, {}, {}, "empty"},
    {"a9", ValueKind::TEXT, ExtraAppSlot{9}, {}, {}, "empty"},
};
// The reader caps extraappcount at EXTRA_APP_SLOTS and indexes extraappname by a row's slot, so
// adding or dropping a row without changing the constant stops the build.
static_assert(std::size(EXTRA_APP_CHILDREN) == EXTRA_APP_SLOTS);

// Shared by ui, io and os: the targets are members of UpdateSection, so one table serves whichever
// section is being read. The last column is descriptive text; the reader does not take a value
// from it, so changing "12" here does not change the default of textsize.
constexpr ConfigElement SECTION_CHILDREN[] = {
    {"updatetext", ValueKind::TEXT, &UpdateSection::updatetext, {}, {}, "empty"},
    {"errortext", ValueKind::TEXT, &UpdateSection::errortext, {}, {}, "empty"},
    {"updatefilename", ValueKind::TEXT, &UpdateSection::updatefilename, {}, {}, "empty"},
    {"existingfilename", ValueKind::TEXT, &UpdateSection::existingfilename, {}, {}, "empty"},
    {"major", ValueKind::NUMBER, &UpdateSection::major, {}, {}, "0"},
    {"minor", ValueKind::NUMBER, &UpdateSection::minor, {}, {}, "0"},
    {"textsize", ValueKind::NUMBER, &UpdateSection::textsize, {}, {}, "12"},
    {"port", ValueKind::NUMBER, &UpdateSection::port, {}, {}, "1"},
    {"id", ValueKind::NUMBER, &UpdateSection::id, {}, {}, "0"},
    {"forceupdate", ValueKind::NUMBER, &UpdateSection::forceupdate, {}, {}, "0"},
    {"showdialog", ValueKind::NUMBER, &UpdateSection::showdialog, {}, {}, "0"},
    {"extraappname", ValueKind::ELEMENTS, {}, EXTRA_APP_CHILDREN, {}, "none"},
};

constexpr ConfigElement WINDOW_CHILDREN[] = {
    {"width", ValueKind::NUMBER, &UpdateConfig::width, {}, {}, "0"},
    {"height", ValueKind::NUMBER, &UpdateConfig::height, {}, {}, "0"},
    {"FullScreen", ValueKind::NUMBER, &UpdateConfig::FullScreen, {}, {}, "0"},
};

// Attribute order matters: the reader takes the first name as the source and the second as the
// destination of a CopyEntry.
constexpr ConfigElement FILEIO_CHILDREN[] = {
    {"CopyDir", ValueKind::ATTRIBUTES, &UpdateConfig::CopyDir, {}, {"src", "dest"}, "none"},
    {"CopyFile", ValueKind::ATTRIBUTES, &UpdateConfig::CopyFile, {}, {"src", "dest"}, "none"},
    {"DeleteFile", ValueKind::ATTRIBUTES, &UpdateConfig::DeleteFile, {}, {"name"}, "none"},
    {"DeleteDir", ValueKind::ATTRIBUTES, &UpdateConfig::DeleteDir, {}, {"name"}, "none"},
};

constexpr ConfigElement TESTSUITE_CHILDREN[] = {
    {"TestApp", ValueKind::ATTRIBUTES, &UpdateConfig::TestSuite, {}, {"app"}, "none"},
};

// For ui, io and os the reader follows the target into ReadUpdateSection, which walks
// SectionChildren() and not the children given in the row.
constexpr ConfigElement UPDATE_CHILDREN[] = {
    {"title", ValueKind::TEXT, &UpdateConfig::title, {}, {}, "empty"},
    {"removetext", ValueKind::TEXT, &UpdateConfig::removetext, {}, {}, "empty"},
    {"titlesize", ValueKind::NUMBER, &UpdateConfig::titlesize, {}, {}, "14"},
    {"removetextsize", ValueKind::NUMBER, &UpdateConfig::removetextsize, {}, {}, "14"},
    {"window", ValueKind::ELEMENTS, {}, WINDOW_CHILDREN, {}, "none"},
    {"ui", ValueKind::ELEMENTS, &UpdateConfig::ui, SECTION_CHILDREN, {}, "none"},
    {"io", ValueKind::ELEMENTS, &UpdateConfig::io, SECTION_CHILDREN, {}, "none"},
    {"os", ValueKind::ELEMENTS, &UpdateConfig::os, SECTION_CHILDREN, {}, "none"},
    {"FileIO", ValueKind::ELEMENTS, {}, FILEIO_CHILDREN, {}, "none"},
    {"TestSuite", ValueKind::ELEMENTS, {}, TESTSUITE_CHILDREN, {}, "none"},
};

}  // namespace

extern const ConfigElement UPDATE_ELEMENT = {"update", ValueKind::ELEMENTS, {}, UPDATE_CHILDREN, {},
                                             "none"};

// The spans returned here and below view static arrays, so they stay valid for the whole run.
std::span<const ConfigElement> UpdateChildren() {
    return UPDATE_CHILDREN;
}
std::span<const ConfigElement> WindowChildren() {
    return WINDOW_CHILDREN;
}
std::span<const ConfigElement> SectionChildren() {
    return SECTION_CHILDREN;
}
std::span<const ConfigElement> FileIOChildren() {
    return FILEIO_CHILDREN;
}
std::span<const ConfigElement> TestSuiteChildren() {
    return TESTSUITE_CHILDREN;
}

std::u16string DriveFilePath(std::u16string_view updatefilename) {
    return std::u16string(DRIVE_FOLDER_PREFIX) + std::u16string(updatefilename);
}

std::u16string InstallerCommandLine(std::u16string_view packageName, std::u16string_view folder) {
    // The folder is printed before the name although it is the second parameter, and no separator
    // is added between them. The quotes keep a path with spaces together as one argument. The
    // length is not checked here.
    return platform::Format(u"/noaskdest /delete 0 /noui /nouninstall \"%s%s\"", folder,
                            packageName);
}

bool ApplicationUpdatePending(const UpdateSection& ui, std::optional<InstalledVersion> installed) {
    if (ui.forceupdate != 0) return true;
    if (!installed) return false;
    // Minor counts only when the majors are equal: installed 2.9 against 3.0 is pending, 3.1
    // against 3.0 is not, and equal versions are not.
    return installed->major < ui.major ||
           (installed->major == ui.major && installed->minor < ui.minor);
}

std::uint32_t PendingKinds(const UpdateConfig& config, std::optional<InstalledVersion> installed) {
    std::uint32_t pending = 0;
    if (ApplicationUpdatePending(config.ui, installed)) pending |= PENDING_UI;
    // For io and os a file name alone makes the kind pending; major and minor are not compared. A
    // name too long for its field was left empty by the reader and so does not count. An io file
    // name plus one CopyFile entry gives 0x02 | 0x08 = 0x0A.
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
    // Pointers are sorted because the step table itself is constant and must keep its own order,
    // where TestSuite (0x10) precedes FileIO (0x08).
    std::vector<const UpdateKind*> kinds;
    for (const UpdateKind& kind : UPDATE_STEP_ORDER) kinds.push_back(&kind);
    // Bit order, as the pending set is written everywhere else.
    std::sort(kinds.begin(), kinds.end(),
              [](const UpdateKind* a, const UpdateKind* b) { return a->bit < b->bit; });
    std::vector<std::string_view> names;
    for (const UpdateKind* kind : kinds) {
        // A set of 0x18 therefore yields "FileIO", then "TestSuite"; bits that no kind owns add no
        // name.
        if ((pending & kind->bit) != 0) names.push_back(kind->name);
    }
    return names;
}

}  // namespace upman
