// The installer's plan: command line, placement of entries and their order.
#include "formats/package_install.h"

#include <algorithm>
#include <map>

#include "formats/cabinet_entries.h"
#include "formats/device_layout.h"
#include "platform/text.h"

namespace upman::formats {

namespace {

using platform::ToUtf8;

// Folding unit by unit gives one spelling for names that differ only in case. PlaceEntries uses
// the result as a map key and keeps the package's own spelling for the paths it returns.
std::u16string Folded(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& unit : folded) unit = platform::FoldCase(unit);
    return folded;
}

}  // namespace

// Throws on every call, which lets callers go on without a return of their own:
// CheckedPackageEntry dereferences its optional right after the test that calls this.
void RefusePackage(const std::string& why) {
    throw InstallError(INSTALL_EXIT_BAD_PACKAGE, why);
}

// Splits the line at its first quote: options before it, the path between it and the closing
// quote. The result may be empty (""), and a quote inside the path stays part of it.
std::u16string ParseInstallerCommandLine(std::u16string_view line) {
    const auto open = line.find(u'"');
    // The size test makes the closing quote a different character from the opening one. A line
    // that is a single quote has open = 0 and size 1, which is less than 2, so it is refused here
    // and the length in the final substr cannot wrap below zero.
    if (open == std::u16string_view::npos || line.size() < open + 2 || line.back() != u'"') {
        throw InstallError(INSTALL_EXIT_BAD_CALL,
                           "expected the package path in double quotes at the end "
                           "of the command line");
    }
    std::vector<std::u16string_view> options;
    std::u16string_view rest = line.substr(0, open);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(u' ');
        if (start == std::u16string_view::npos) break;
        rest = rest.substr(start);
        // With no space left, find gives npos; min turns that into the end of the text, so the
        // last option is taken whole.
        const auto end = std::min(rest.find(u' '), rest.size());
        options.push_back(rest.substr(0, end));
        rest = rest.substr(end);
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
        const auto option = options[i];
        // /delete takes the next word as its value, whatever that word is. As the last option it
        // has no value, fails this test and ends up refused as unknown below.
        if (option == u"/delete" && i + 1 < options.size()) {
            ++i;  // The package file is the service's to keep or delete; its value changes nothing.
        } else if (option != u"/noaskdest" && option != u"/noui" && option != u"/nouninstall") {
            throw InstallError(INSTALL_EXIT_BAD_CALL, "unknown option '" + ToUtf8(option) + "'");
        }
    }
    return std::u16string(line.substr(open + 1, line.size() - open - 2));
}

// Keeps the name as the package spells it, for messages, next to the components that PlaceEntries
// builds the device path from.
PackageEntry CheckedPackageEntry(std::u16string_view name) {
    auto components = ApplicationEntryComponents(name);
    if (!components) RefusePackage("entry '" + ToUtf8(name) + "' leaves the application folder");
    return PackageEntry{std::u16string(name), std::move(*components)};
}

// Walks every entry from its outermost folder down to its file, checking each step against the
// package's own earlier entries and against what the device holds now. It changes nothing on the
// device; the first conflict throws, so a caller gets a complete placement or none.
Placement PlaceEntries(const std::vector<PackageEntry>& entries, const InstallTarget& target) {
    using Kind = DevicePathState::Kind;
    enum class Planned { FOLDER, FILE };
    // What the package itself makes of each path, by its folded device path.
    std::map<std::u16string, Planned> planned;
    Placement placement;
    for (const PackageEntry& entry : entries) {
        const std::string name = ToUtf8(entry.name);
        std::u16string devicePath(layout::APPLICATION_FOLDER);
        for (std::size_t i = 0; i < entry.components.size(); ++i) {
            const std::u16string& component = entry.components[i];
            if (!target.NameFits(component)) {
                RefusePackage("entry '" + name + "': the name '" + ToUtf8(component) +
                              "' is too long for the device's file system");
            }
            devicePath += u'\\';
            devicePath += component;
            // The longest path accepted is MAX_PATH - 1 units. The test runs at each component, so
            // a folder path that is already too long is reported before its file name is added.
            if (devicePath.size() >= platform::MAX_PATH) {
                RefusePackage("entry '" + name + "': its path on the device is " +
                              std::to_string(devicePath.size()) + " characters, the device holds " +
                              std::to_string(platform::MAX_PATH - 1));
            }
            // The last component is the file, the ones before it are folders: for components a, b,
            // c.dll the paths of a and b are folders and c.dll is the file.
            const bool isFile = i + 1 == entry.components.size();
            // Catches a package that contradicts itself, which the device cannot show because
            // nothing has been written yet. After an entry "a", an entry "A\b" needs the same
            // folded path as a folder and is refused, in either order of the two.
            const auto before = planned.find(Folded(devicePath));
            if (before != planned.end() &&
                before->second == (isFile ? Planned::FOLDER : Planned::FILE)) {
                RefusePackage("entry '" + name + "': the package holds '" + ToUtf8(devicePath) +
                              "' as a " + (isFile ? "folder" : "file") + " too");
            }
            const DevicePathState state = target.Look(devicePath);
            // A folder the package creates is not there yet; its entries are all new.
            if (!state.reached && state.error != platform::ERROR_PATH_NOT_FOUND) {
                RefusePackage("entry '" + name + "': cannot reach '" + ToUtf8(devicePath) +
                              "' on the device (error " + std::to_string(state.error) + ")");
            }
            // An unreached path gets here only with ERROR_PATH_NOT_FOUND, so it counts as missing,
            // like a name absent from an existing folder.
            const Kind kind = state.reached ? state.kind : Kind::MISSING;
            if (!isFile && kind != Kind::MISSING && kind != Kind::FOLDER) {
                RefusePackage("entry '" + name + "': '" + ToUtf8(devicePath) +
                              "' is a file, not a folder");
            }
            // An existing regular file passes all three kind checks, so an entry may land on a
            // file that is already there.
            if (isFile && kind == Kind::FOLDER) {
                RefusePackage("'" + ToUtf8(devicePath) + "' is a folder");
            }
            if (isFile && kind == Kind::OTHER) {
                RefusePackage("'" + ToUtf8(devicePath) + "' is no regular file");
            }
            // A path planned earlier is not planned again. This keeps a folder shared by several
            // entries from being listed twice, in whatever case the later entries spell it.
            if (before != planned.end()) continue;
            planned.emplace(Folded(devicePath), isFile ? Planned::FILE : Planned::FOLDER);
            // Since the walk goes from the outside in, a missing parent is added before its
            // children: for x\y\f with nothing there, x comes first, then x\y.
            if (!isFile && kind == Kind::MISSING) placement.folders.push_back(devicePath);
        }
        // Runs once per entry, even for a file named before, so files[i] belongs to entries[i].
        // The indexes from InstallOrder rely on that.
        placement.files.push_back(devicePath);
    }
    return placement;
}

// Returns indexes into entries, which fit Placement::files as well. Both groups keep the package's
// order: console.exe, a.dll, sub\console.exe gives 1, 2, 0, because a program of that name inside
// a folder is not the versioned one.
std::vector<std::size_t> InstallOrder(const std::vector<PackageEntry>& entries) {
    std::vector<std::size_t> order;
    std::vector<std::size_t> versioned;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool isVersioned =
            entries[i].components.size() == 1 &&
            platform::EqualsIgnoreCase(entries[i].components[0], VERSIONED_PROGRAM);
        (isVersioned ? versioned : order).push_back(i);
    }
    order.insert(order.end(), versioned.begin(), versioned.end());
    return order;
}

}  // namespace upman::formats
