// The one description of update.config against what is built on it: the reference in
// docs/update-config.md, the installer's command line and the pending rules.
#include "config/config_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_com.h"

namespace upman {
namespace {

/// One row of an element table of the reference: the names in its first cell, its kind, and
/// the rest of the row.
struct DocumentedElement {
    // The Kind cell as written; it must equal one of the words KindWord returns.
    std::string kind;
    /// Empty in tables without a Default column (those of elements with attributes).
    std::string defaultValue;
    // The whole line, first cell included, because an attribute may be named in any cell.
    std::string row;
};

// Splits a table row at its bars and trims spaces: "| `a` | text | 0 |" gives "`a`", "text" and
// "0", and a cell of spaces alone gives "". The line must not be empty, as substr(1) drops the
// leading bar; the closing bar adds no cell.
std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|')) {
        const auto first = cell.find_first_not_of(' ');
        const auto last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// Takes backquotes in pairs, so "`a`, `b`" gives a and b; an opening one without a partner ends
// the search.
std::vector<std::string> BackquotedNames(const std::string& cell) {
    std::vector<std::string> names;
    for (auto open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
        const auto close = cell.find('`', open + 1);
        if (close == std::string::npos) break;
        names.push_back(cell.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return names;
}

/// Every element the reference's tables describe: the rows of each table whose header starts
/// with "| Element | Kind |". A name described twice is a mistake of the reference.
std::map<std::string, DocumentedElement> ReadReference(std::vector<std::string>& repeated) {
    // If the file cannot be opened, the loop never runs and the empty result fails the comparison
    // of names in the test.
    std::ifstream in(std::string(UPMAN_SOURCE_DIR) + "/docs/update-config.md");
    std::map<std::string, DocumentedElement> elements;
    std::string line;
    bool inTable = false;
    bool withDefaults = false;
    while (std::getline(in, line)) {
        if (line.rfind("| Element | Kind |", 0) == 0) {
            inTable = true;
            withDefaults = line.rfind("| Element | Kind | Default |", 0) == 0;
            std::getline(in, line);  // The separator row.
            continue;
        }
        // Any line that does not start with a bar ends the table, so rows of tables with other
        // headers are passed over.
        if (line.empty() || line[0] != '|') {
            inTable = false;
            continue;
        }
        if (!inTable) continue;
        const auto cells = Cells(line);
        if (cells.size() < 2) continue;
        for (const std::string& name : BackquotedNames(cells[0])) {
            // Each name in the first cell gets the same kind, default and row. On a repeat the
            // later row replaces the earlier one, and the name is reported through `repeated`.
            if (elements.contains(name)) repeated.push_back(name);
            elements[name] = {cells[1], withDefaults ? cells.at(2) : "", line};
        }
    }
    return elements;
}

std::string KindWord(ValueKind kind) {
    switch (kind) {
        case ValueKind::TEXT:
            return "text";
        case ValueKind::NUMBER:
            return "number";
        case ValueKind::ELEMENTS:
            return "elements";
        case ValueKind::ATTRIBUTES:
            return "attributes";
    }
    return "?";
}

// Walks the tree parent first. emplace keeps the first element met under a name, and the map holds
// pointers, so the tree must outlive it.
void Collect(const ConfigElement& element, std::map<std::string, const ConfigElement*>& all) {
    all.emplace(std::string(element.name), &element);
    for (const ConfigElement& child : element.children) Collect(child, all);
}

TEST(ConfigReference, NamesExactlyTheElementsTheDeviceReadsWithTheirKindsAndDefaults) {
    std::vector<std::string> repeated;
    const auto documented = ReadReference(repeated);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(repeated.empty()) << "described twice: " << repeated.front();

    std::map<std::string, const ConfigElement*> described;
    Collect(UPDATE_ELEMENT, described);
    std::set<std::string> describedNames;
    for (const auto& [name, element] : described) describedNames.insert(name);
    std::set<std::string> documentedNames;
    for (const auto& [name, element] : documented) documentedNames.insert(name);
    EXPECT_EQ(documentedNames, describedNames);

    for (const auto& [name, element] : described) {
        const auto row = documented.find(name);
        // A missing row has already failed the comparison of the two name sets.
        if (row == documented.end()) continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(row->second.kind, KindWord(element->kind));
        // Empty means the table has no Default column or the cell is blank; neither is compared.
        if (!row->second.defaultValue.empty()) {
            EXPECT_EQ(row->second.defaultValue, element->defaultValue);
        }
        for (const std::string_view attribute : element->attributes) {
            if (attribute.empty()) continue;
            // The backquotes are part of the search, so a short name is not found inside a longer
            // one.
            EXPECT_NE(row->second.row.find("`" + std::string(attribute) + "`"), std::string::npos)
                << "the attribute '" << attribute << "' is not named: " << row->second.row;
        }
    }
}

// The fixed text is 47 units, 46 before the name and the closing quote after it: 212 + 47 = 259,
// and the terminator makes 260.
TEST(InstallerCommandLine, PutsTheDriveFolderBeforeThePackageInQuotes) {
    EXPECT_EQ(InstallerCommandLine(u"App.cab"),
              u"/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\App.cab\"");
    // With its terminator the line must fit 260 units: 212 units of name do, 213 do not.
    EXPECT_EQ(InstallerCommandLine(std::u16string(212, u'p')).size(), 259u);
}

struct PendingCase {
    std::string name;
    std::int32_t forceupdate;
    std::int32_t major;
    std::int32_t minor;
    // With nullopt there is no version to compare, so only forceupdate can make the update
    // pending.
    std::optional<InstalledVersion> installed;
    bool pending;
};

class ApplicationPending : public ::testing::TestWithParam<PendingCase> {};

// PendingKinds must agree with the direct answer; the mask leaves its other bits out of the check.
TEST_P(ApplicationPending, FollowsForceAndTheInstalledVersion) {
    const PendingCase& c = GetParam();
    host::HostCom com;
    UpdateConfig config(com);
    config.ui.forceupdate = c.forceupdate;
    config.ui.major = c.major;
    config.ui.minor = c.minor;
    EXPECT_EQ(ApplicationUpdatePending(config.ui, c.installed), c.pending);
    EXPECT_EQ((PendingKinds(config, c.installed) & PENDING_UI) != 0, c.pending);
}

// The major number decides first: 1.9 against an installed 2.3 is not pending although 9 is above
// 3. Numbers compare as signed, so 0.0 is above an installed -1.5.
INSTANTIATE_TEST_SUITE_P(
    Versions, ApplicationPending,
    ::testing::Values(PendingCase{"Forced", 1, 0, 0, std::nullopt, true},
                      PendingCase{"Unreadable", 0, 9, 9, std::nullopt, false},
                      PendingCase{"MinorLower", 0, 2, 4, InstalledVersion{2, 3}, true},
                      PendingCase{"Same", 0, 2, 3, InstalledVersion{2, 3}, false},
                      PendingCase{"MajorHigherMinorLower", 0, 1, 9, InstalledVersion{2, 3}, false},
                      PendingCase{"NegativeMajor", 0, 0, 0, InstalledVersion{-1, 5}, true}),
    [](const auto& info) { return info.param.name; });

// The flags are ORed together, which keeps no order, so the order of the names comes from
// PendingKindNames itself.
TEST(PendingKindNames, NamesTheBitsInTheirOrder) {
    const std::vector<std::string_view> names =
        PendingKindNames(PENDING_TESTSUITE | PENDING_UI | PENDING_FILEIO);
    EXPECT_EQ(names, (std::vector<std::string_view>{"ui", "FileIO", "TestSuite"}));
}

}  // namespace
}  // namespace upman
