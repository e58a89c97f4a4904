// What the device reads of an update drive, described once: the elements of "update.config"
// with their kinds and the fields they fill, the drive's folder, the installer's command line,
// the rules that make a kind of update pending and the order of the update's steps. The reader,
// the update steps, `upman-tool drive check` and the reference of the file all take it from here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/update_config.h"

namespace upman {

/// The folder under which the device finds the USB drive's files; a section's updatefilename
/// follows it directly.
constexpr std::u16string_view DRIVE_FOLDER_PREFIX = u"\\hdd\\";
/// The name of the configuration file in the drive's folder.
constexpr std::u16string_view UPDATE_CONFIG_FILE_NAME = u"update.config";
/// Where the drive monitor finds the file once a drive has arrived.
constexpr std::u16string_view UPDATE_CONFIG_PATH = u"\\hdd\\update.config";
static_assert(UPDATE_CONFIG_PATH.starts_with(DRIVE_FOLDER_PREFIX) &&
              UPDATE_CONFIG_PATH.ends_with(UPDATE_CONFIG_FILE_NAME) &&
              UPDATE_CONFIG_PATH.size() ==
                  DRIVE_FOLDER_PREFIX.size() + UPDATE_CONFIG_FILE_NAME.size());

/// The device path of a file named by a section: the drive's folder followed by the name.
std::u16string DriveFilePath(std::u16string_view updatefilename);

/// The command line the installer "\windows\wceload.exe" is started with for a package named
/// relative to the drive's folder (or to folder, with its trailing "\", where the package was
/// copied). The device's buffer for it holds platform::TextField::CAPACITY units with the
/// terminator; a longer line is refused.
std::u16string InstallerCommandLine(std::u16string_view packageName,
                                    std::u16string_view folder = DRIVE_FOLDER_PREFIX);

// ---- The elements of the file -------------------------------------------------------------

/// How an element carries its value.
enum class ValueKind {
    /// Element text into a text field of 260 units; a longer value leaves the field empty.
    TEXT,
    /// Element text read as a decimal number (leading blanks, a sign, digits).
    NUMBER,
    /// Child elements, each described in turn.
    ELEMENTS,
    /// Attributes, each a path of any length, appended to a list as one entry.
    ATTRIBUTES,
};

/// A slot a0 to a9 of the ui section's `extraappname`.
struct ExtraAppSlot {
    std::size_t index;
};

/// Where an element's value goes in the record. Containers without a field of their own
/// (window, FileIO, TestSuite, extraappname) have none: their children say where.
using ConfigTarget =
    std::variant<std::monostate, platform::TextField UpdateConfig::*, std::int32_t UpdateConfig::*,
                 UpdateSection UpdateConfig::*, platform::TextField UpdateSection::*,
                 std::int32_t UpdateSection::*, ExtraAppSlot,
                 std::vector<CopyEntry> UpdateConfig::*,
                 std::vector<std::u16string> UpdateConfig::*>;

/// One element the device reads: its name (case counts), how it carries its value, where that
/// goes, its children or attributes, and its default. docs/update-config.md says what each
/// one does.
struct ConfigElement {
    std::string_view name;
    ValueKind kind;
    ConfigTarget target{};
    std::span<const ConfigElement> children{};
    /// For ATTRIBUTES: the attributes, all required; an unused place is empty.
    std::array<std::string_view, 2> attributes{};
    /// The value when the element is left out, as the reference writes it.
    std::string_view defaultValue{};
};

/// The root element `update`, whose children describe the whole file, level by level, each
/// level in the order in which the reader compares the names.
extern const ConfigElement UPDATE_ELEMENT;

/// The children of each level, as the reader's steps walk them.
std::span<const ConfigElement> UpdateChildren();
std::span<const ConfigElement> WindowChildren();
std::span<const ConfigElement> SectionChildren();
std::span<const ConfigElement> FileIOChildren();
std::span<const ConfigElement> TestSuiteChildren();

// ---- Pending kinds and the order of the steps ----------------------------------------------

// The kinds of update a drive can bring, as bits of the pending set.
constexpr std::uint32_t PENDING_UI = 0x01;
constexpr std::uint32_t PENDING_IO = 0x02;
constexpr std::uint32_t PENDING_OS = 0x04;
constexpr std::uint32_t PENDING_FILEIO = 0x08;
constexpr std::uint32_t PENDING_TESTSUITE = 0x10;

/// One kind of update: its bit and the element that brings it.
struct UpdateKind {
    std::uint32_t bit;
    std::string_view name;
};

/// The steps of an update in the order the device takes them: application, I/O controller, OS
/// image, programs, then the file operations. The file operations run in every update, pending
/// or not (with empty lists they do nothing); their bit only makes a drive that brings nothing
/// else count.
constexpr UpdateKind UPDATE_STEP_ORDER[] = {
    {PENDING_UI, "ui"},         {PENDING_IO, "io"},
    {PENDING_OS, "os"},         {PENDING_TESTSUITE, "TestSuite"},
    {PENDING_FILEIO, "FileIO"},
};

/// The four lists of the file operations in the order they are worked through, whatever their
/// order in the file.
enum class FileOperation { DELETE_FILE, DELETE_DIR, COPY_DIR, COPY_FILE };
constexpr FileOperation FILE_OPERATION_ORDER[] = {
    FileOperation::DELETE_FILE, FileOperation::DELETE_DIR, FileOperation::COPY_DIR,
    FileOperation::COPY_FILE};

/// The version of the installed console application, as ReadFileVersion gives it.
struct InstalledVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
};

/// Whether the application update is pending: forced, or the installed version is known and
/// lower than the section's major.minor (signed, major first). Without a readable installed
/// version an update that is not forced is not pending.
bool ApplicationUpdatePending(const UpdateSection& ui, std::optional<InstalledVersion> installed);

/// The kinds the record makes pending, given what was read of the installed application.
std::uint32_t PendingKinds(const UpdateConfig& config, std::optional<InstalledVersion> installed);

/// The names of the kinds in a pending set, in the order of their bits.
std::vector<std::string_view> PendingKindNames(std::uint32_t pending);

}  // namespace upman
