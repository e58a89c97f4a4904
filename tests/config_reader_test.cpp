// The update.config reader on small fixture files: each case loads a fixture from the drive over
// the record left by an earlier file and compares the whole record with what the file says.
#include "config/config_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/host_com.h"
#include "support/config_drive.h"
#include "support/config_fixtures.h"
#include "tools/config_report.h"

namespace upman {
namespace {

using platform::TextField;

/// What a case's file sets, written onto a record at its defaults.
using Expectation = std::function<void(UpdateConfig&)>;

enum class OnDrive { File, NoFile, Folder };

struct LoadCase {
    std::string name;
    OnDrive onDrive = OnDrive::File;
    /// A file of tests/fixtures/config.
    std::string fixture;
    bool loaded = true;
    Expectation expect = [](UpdateConfig&) {};
};

/// The record as previous.config leaves it: full screen, a forced application update and three
/// programs to run.
void SetPrevious(UpdateConfig& c) {
    c.title.Assign(u"Old title");
    c.FullScreen = 1;
    c.ui.forceupdate = 1;
    c.ui.updatefilename.Assign(u"old.cab");
    c.TestSuite = {u"\\Nand Flash\\one.exe", u"\\Nand Flash\\two.exe", u"\\Nand Flash\\three.exe"};
}

std::u16string Repeat(char16_t unit, std::size_t count) {
    return std::u16string(count, unit);
}

std::u16string Slots(std::initializer_list<std::u16string_view> parts) {
    std::u16string out;
    for (auto part : parts) out += part;
    return out;
}

const LoadCase CASES[] = {
    {"NoFileKeepsTheRecordOfTheLastLoad", OnDrive::NoFile, "", false,
     [](UpdateConfig& c) { SetPrevious(c); }},
    {"FolderNamedLikeTheFileResetsAndFails", OnDrive::Folder, "", false},
    {"RootNamedUpdateInCapitalsIsNoUpdate", OnDrive::File, "wrong_case_root.config", false},
    {"MalformedXml", OnDrive::File, "malformed.config", false},
    {"EmptyFile", OnDrive::File, "empty.config", false},
    {"RootOnlyGivesDefaultsAndLoads", OnDrive::File, "root_only.config", true},
    {"CompleteFile", OnDrive::File, "complete.config", true,
     [](UpdateConfig& c) {
         c.title.Assign(u"Console update");
         c.titlesize = 20;
         c.removetext.Assign(u"Please remove the USB drive");
         c.removetextsize = 18;
         c.width = 640;
         c.height = 480;
         c.ui.updatetext.Assign(u"Installing the application");
         c.ui.errortext.Assign(u"Application update failed");
         c.ui.updatefilename.Assign(u"Console.cab");
         c.ui.existingfilename.Assign(u"\\Nand Flash\\Console.exe");
         c.ui.major = 2;
         c.ui.minor = 5;
         c.ui.textsize = 16;
         c.ui.extraappname[0].Assign(u"\\Nand Flash\\Helper.exe");
         c.ui.extraappname[1].Assign(u"\\Nand Flash\\Tray.exe");
         c.ui.extraappcount = 2;
         c.io.updatetext.Assign(u"Updating the controller");
         c.io.errortext.Assign(u"Controller update failed");
         c.io.updatefilename.Assign(u"io.txt");
         c.io.textsize = 14;
         c.io.port = 2;
         c.os.updatetext.Assign(u"Writing the OS image");
         c.os.errortext.Assign(u"OS update failed");
         c.os.updatefilename.Assign(u"nk.bin");
         c.os.textsize = 15;
         c.CopyFile = {{u"\\hdd\\a.txt", u"\\Nand Flash\\a.txt"}};
         c.DeleteDir = {u"\\Nand Flash\\Old"};
         c.TestSuite = {u"\\hdd\\check.exe"};
     }},
    {"Title259UnitsIsStoredWhole", OnDrive::File, "title_259.config", true,
     [](UpdateConfig& c) { c.title.Assign(Repeat(u'x', 259)); }},
    {"Title260UnitsLeavesItEmptyAndReadsOn", OnDrive::File, "title_260.config", true,
     [](UpdateConfig& c) { c.titlesize = 20; }},
    // 258 letters and one character outside the BMP are 260 UTF-16 units.
    {"TitleLengthCountsUtf16Units", OnDrive::File, "title_astral_260_units.config", true},
    {"NumbersReadAsTheCRuntimeDoes", OnDrive::File, "numbers.config", true,
     [](UpdateConfig& c) {
         c.titlesize = 16;
         c.removetextsize = 0;
         c.width = 640;
         c.height = -20;
         c.FullScreen = 0;
     }},
    {"NumbersBeyond32BitsSaturate", OnDrive::File, "numbers_out_of_range.config", true,
     [](UpdateConfig& c) {
         c.titlesize = INT32_MAX;
         c.removetextsize = INT32_MAX;
         c.width = INT32_MAX;
         c.height = INT32_MIN;
         c.FullScreen = INT32_MIN;
     }},
    {"ExtraAppNameCountStopsAtTenSlots", OnDrive::File, "extraappname_twelve.config", true,
     [](UpdateConfig& c) {
         for (int i = 0; i < 10; ++i) {
             c.ui.extraappname[static_cast<std::size_t>(i)].Assign(
                 Slots({u"app", std::u16string(1, static_cast<char16_t>(u'0' + i)), u".exe"}));
         }
         c.ui.extraappcount = 10;
     }},
    {"ExtraAppNameA5AloneCountsOne", OnDrive::File, "extraappname_a5_only.config", true,
     [](UpdateConfig& c) {
         c.ui.extraappname[5].Assign(u"five.exe");
         c.ui.extraappcount = 1;
     }},
    {"ExtraAppNameCountsCommentsAndOtherElements", OnDrive::File,
     "extraappname_three_children.config", true,
     [](UpdateConfig& c) {
         c.ui.extraappname[0].Assign(u"zero.exe");
         c.ui.extraappcount = 3;
     }},
    {"ExtraAppNameLayoutWhiteSpaceIsNotCounted", OnDrive::File, "extraappname_pretty.config", true,
     [](UpdateConfig& c) {
         c.ui.extraappname[0].Assign(u"zero.exe");
         c.ui.extraappname[1].Assign(u"one.exe");
         c.ui.extraappcount = 2;
     }},
    {"ExtraAppNameCountsLooseText", OnDrive::File, "extraappname_text.config", true,
     [](UpdateConfig& c) {
         c.ui.extraappname[1].Assign(u"one.exe");
         c.ui.extraappcount = 2;
     }},
    {"SecondUiOverridesOnlyWhatItNames", OnDrive::File, "two_ui.config", true,
     [](UpdateConfig& c) {
         c.ui.updatetext.Assign(u"Second");
         c.ui.major = 3;
         c.ui.minor = 2;
     }},
    {"ListEntriesNeedTheirAttributes", OnDrive::File, "list_attributes.config", true,
     [](UpdateConfig& c) {
         c.CopyFile = {{u"\\hdd\\a.txt", u"\\Nand Flash\\a.txt"},
                       {u"\\hdd\\a.txt", u"\\Nand Flash\\a.txt"}};
         c.CopyDir = {{u"", u""}};
         c.DeleteFile = {u""};
         c.DeleteDir = {u"\\Nand Flash\\Old"};
     }},
    {"TwoFileIOElementsInDocumentOrder", OnDrive::File, "two_fileio.config", true,
     [](UpdateConfig& c) {
         c.DeleteFile = {u"\\one", u"\\two"};
         c.CopyDir = {{u"\\hdd\\d1", u"\\Nand Flash\\d1"}, {u"\\hdd\\d2", u"\\Nand Flash\\d2"}};
         c.TestSuite = {u"\\between.exe"};
     }},
    {"TestAppPathsHaveNoLengthLimit", OnDrive::File, "testapp_long.config", true,
     [](UpdateConfig& c) { c.TestSuite = {u"\\hdd\\" + Repeat(u'p', 300) + u".exe"}; }},
    {"ValueInAnAttributeIsNoValue", OnDrive::File, "value_in_attribute.config", true,
     [](UpdateConfig& c) { c.titlesize = 0; }},
    {"TextJoinsReferencesCdataAndChildElements", OnDrive::File, "references.config", true,
     [](UpdateConfig& c) {
         c.title.Assign(u"a & b \u263A <c>");
         c.removetext.Assign(u"onetwothree");
     }},
    {"NamesAreCaseSensitive", OnDrive::File, "names_case.config", true,
     [](UpdateConfig& c) { c.title.Assign(u"lower"); }},
    {"PrefixedNamesMatchNothing", OnDrive::File, "namespaced_element.config", true,
     [](UpdateConfig& c) {
         c.title.Assign(u"plain");
         c.DeleteFile = {u"\\d"};
     }},
    {"PrefixedRootIsNoUpdate", OnDrive::File, "namespaced_root.config", false},
    {"DefaultNamespaceKeepsPlainNames", OnDrive::File, "default_namespace.config", true,
     [](UpdateConfig& c) { c.title.Assign(u"default namespace"); }},
    {"UndeclaredPrefixDoesNotParse", OnDrive::File, "undeclared_prefix.config", false},
    {"DocumentTypeWithEntityIsRefused", OnDrive::File, "doctype_internal_entity.config", false},
    {"ExternalEntityIsRefused", OnDrive::File, "doctype_external_entity.config", false},
    {"EntityExpansionBombIsRefused", OnDrive::File, "doctype_entity_expansion.config", false},
    {"BareDocumentTypeIsRefused", OnDrive::File, "doctype_only_name.config", false},
    {"OtherNodesAtEveryLevelArePassedOver", OnDrive::File, "top_level_noise.config", true,
     [](UpdateConfig& c) { c.title.Assign(u"t"); }},
    {"Utf8WithByteOrderMark", OnDrive::File, "encoding_utf8_bom.config", true,
     [](UpdateConfig& c) { c.title.Assign(u"Grüße"); }},
    {"Utf16LittleEndianWithByteOrderMark", OnDrive::File, "encoding_utf16le_bom.config", true,
     [](UpdateConfig& c) { c.title.Assign(u"Grüße \U0001F600"); }},
    {"Utf16BigEndianWithByteOrderMark", OnDrive::File, "encoding_utf16be_bom.config", true,
     [](UpdateConfig& c) { c.title.Assign(u"Grüße \U0001F600"); }},
    {"Latin1AsDeclared", OnDrive::File, "encoding_latin1.config", true,
     [](UpdateConfig& c) { c.title.Assign(u"Grüße"); }},
    {"Windows1252AsDeclared", OnDrive::File, "encoding_windows1252.config", true,
     [](UpdateConfig& c) { c.title.Assign(u"Preis 5 \u20AC \u2013 \u201Eok\u201C \u0152uvre"); }},
    {"Windows1252UndefinedByteDoesNotParse", OnDrive::File,
     "encoding_windows1252_undefined_byte.config", false},
    {"InvalidUtf8DoesNotParse", OnDrive::File, "encoding_utf8_invalid.config", false},
    {"NulByteDoesNotParse", OnDrive::File, "nul_byte.config", false},
    {"UndefinedEntityDoesNotParse", OnDrive::File, "undefined_entity.config", false},
    {"UndefinedEntityInAnAttributeDoesNotParse", OnDrive::File, "undefined_entity_attribute.config",
     false},
    {"ReferenceToASurrogateDoesNotParse", OnDrive::File, "surrogate_reference.config", false},
};

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

class ConfigLoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoadTest, RecordHoldsExactlyWhatTheFileSays) {
    const LoadCase& c = GetParam();
    test::ConfigDrive drive;
    host::HostCom com;
    UpdateConfig config(com);
    ASSERT_TRUE(drive.Load(test::ConfigFixture("previous.config"), config));

    switch (c.onDrive) {
        case OnDrive::File:
            drive.PutFile(test::ConfigFixture(c.fixture));
            break;
        case OnDrive::NoFile:
            drive.RemoveFile();
            break;
        case OnDrive::Folder:
            drive.PutFolder();
            break;
    }
    testing::internal::CaptureStderr();
    const bool loaded = drive.Load(config);
    const std::string errorOutput = testing::internal::GetCapturedStderr();

    UpdateConfig expected(com);
    c.expect(expected);
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(tools::UpdateConfigJson(config, loaded), tools::UpdateConfigJson(expected, loaded));
    // The parser's complaints are nobody's business on the device's console.
    EXPECT_EQ(errorOutput, "");
    EXPECT_EQ(drive.DebugLines(), "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConfigLoadTest, testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

TEST(LoadUpdateConfig, FileOverTheSizeLimitFailsWithoutBeingRead) {
    // A valid document padded with comments (libxml2 limits the size of one node): only the
    // file's size is wrong.
    const std::string head = "<update><title>big</title>";
    const std::string comment = "<!--" + std::string(1017, 'x') + "-->";
    const std::string tail = "</update>";
    for (const std::size_t size : {xml::MAX_DOCUMENT_BYTES, xml::MAX_DOCUMENT_BYTES + 1}) {
        SCOPED_TRACE(size);
        std::string text = head;
        while (text.size() + comment.size() + tail.size() <= size) text += comment;
        text.append(size - text.size() - tail.size(), ' ');
        text += tail;
        std::vector<std::uint8_t> content(text.begin(), text.end());
        test::ConfigDrive drive;
        host::HostCom com;
        UpdateConfig config(com);
        ASSERT_TRUE(drive.Load(test::ConfigFixture("previous.config"), config));
        const int before = drive.ReadCalls();
        drive.PutBytes(content);

        const bool loaded = drive.Load(config);

        const bool fits = size <= xml::MAX_DOCUMENT_BYTES;
        EXPECT_EQ(loaded, fits);
        EXPECT_EQ(config.title.View(), fits ? u"big" : u"");
        EXPECT_TRUE(config.TestSuite.empty());
        // An oversized file is refused by its size alone.
        EXPECT_EQ(drive.ReadCalls() > before, fits);
    }
}

}  // namespace
}  // namespace upman
