// The update configuration record: defaults, resets, its COM initialisation, the number rule and
// the JSON the tool prints of it.
#include "config/update_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_reader.h"
#include "host/host_com.h"
#include "tools/config_report.h"

namespace upman {
namespace {

/// Fills every field of a record with something other than its default.
void FillEverything(UpdateConfig& c) {
    // The values differ from the defaults the reset must bring back: 7 is none of 14, 12, 1 and 0.
    // A field added to the record has to be filled here too, or the reset test cannot notice that
    // it was left alone.
    c.title.Assign(u"t");
    c.removetext.Assign(u"r");
    c.titlesize = c.removetextsize = c.width = c.height = c.FullScreen = 7;
    // Pointers, so that the sections of the record itself are filled and not copies of them.
    for (UpdateSection* s : {&c.ui, &c.io, &c.os}) {
        s->updatetext.Assign(u"u");
        s->errortext.Assign(u"e");
        s->updatefilename.Assign(u"f");
        s->existingfilename.Assign(u"x");
        for (auto& slot : s->extraappname) slot.Assign(u"a");
        s->major = s->minor = s->textsize = s->port = s->id = s->forceupdate = s->showdialog = 7;
        s->extraappcount = 10;
    }
    c.CopyFile = {{u"s", u"d"}};
    c.CopyDir = {{u"s", u"d"}};
    c.DeleteFile = {u"f"};
    c.DeleteDir = {u"d"};
    c.TestSuite = {u"p"};
}

// The first line has no indentation because it follows a key. The numbers default to 0 apart from
// textsize, which is 12, and port, which is 1.
constexpr std::string_view DEFAULT_SECTION = R"({
    "updatetext": "",
    "errortext": "",
    "updatefilename": "",
    "existingfilename": "",
    "extraappname": ["", "", "", "", "", "", "", "", "", ""],
    "major": 0,
    "minor": 0,
    "textsize": 12,
    "port": 1,
    "id": 0,
    "forceupdate": 0,
    "showdialog": 0,
    "extraappcount": 0
  })";

// The report is compared as one text, so the order of the keys, the blanks and the final line
// break count. loaded is not read from the record: it is what the caller passes to the report.
std::string DefaultJson(bool loaded) {
    const std::string section(DEFAULT_SECTION);
    return std::string("{\n  \"loaded\": ") + (loaded ? "true" : "false") + R"(,
  "title": "",
  "removetext": "",
  "titlesize": 14,
  "removetextsize": 14,
  "width": 0,
  "height": 0,
  "FullScreen": 0,
  "ui": )" +
           section + ",\n  \"io\": " + section + ",\n  \"os\": " + section + R"(,
  "CopyFile": [],
  "CopyDir": [],
  "DeleteFile": [],
  "DeleteDir": [],
  "TestSuite": []
}
)";
}

TEST(UpdateConfig, FreshRecordHoldsTheDefaults) {
    host::HostCom com;
    const UpdateConfig config(com);
    EXPECT_EQ(tools::UpdateConfigJson(config, false), DefaultJson(false));
}

TEST(UpdateConfig, ResetReturnsEveryFieldToItsDefault) {
    host::HostCom com;
    UpdateConfig config(com);
    FillEverything(config);
    ResetUpdateConfig(config);
    EXPECT_EQ(tools::UpdateConfigJson(config, false), DefaultJson(false));
}

/// Counts COM calls and answers CoInitializeEx with a given result.
class RecordingCom : public platform::Com {
  public:
    explicit RecordingCom(platform::HRESULT answer) : answer_(answer) {}
    platform::HRESULT CoInitializeEx(platform::DWORD coInit) override {
        // Kept as a list, so that a second call is noticed and not just a wrong argument.
        initialisations.push_back(coInit);
        return answer_;
    }
    void CoUninitialize() override { ++uninitialisations; }

    std::vector<platform::DWORD> initialisations;
    int uninitialisations = 0;

  private:
    platform::HRESULT answer_;
};

// S_FALSE means that COM was already initialised on the thread; it is a success and needs its
// CoUninitialize just as S_OK does. RPC_E_CHANGED_MODE is a failure, and uninitialising after it
// would undo an initialisation the record did not make.
TEST(UpdateConfig, ComIsInitialisedMultithreadedAndBalancedOnlyWhenItSucceeded) {
    const struct {
        platform::HRESULT answer;
        int uninitialisations;
    } cases[] = {{platform::S_OK, 1}, {platform::S_FALSE, 1}, {platform::RPC_E_CHANGED_MODE, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        RecordingCom com(c.answer);
        {
            // The inner block ends the record's life before the count below is read, since the
            // balancing call comes when the record is destroyed.
            const UpdateConfig config(com);
            EXPECT_EQ(com.initialisations, std::vector{platform::COINIT_MULTITHREADED});
            // A failed initialisation still gives a usable record at its defaults.
            EXPECT_EQ(tools::UpdateConfigJson(config, false), DefaultJson(false));
        }
        EXPECT_EQ(com.uninitialisations, c.uninitialisations);
    }
}

// After white space and one optional sign, decimal digits are read up to the first other
// character: 16px gives 16, and 0x10 gives 0 because reading stops at the x. Without a leading
// digit the result is 0.
TEST(NumberValue, ReadsLikeTheCRuntimeAndSaturatesBeyond32Bits) {
    const struct {
        std::u16string_view text;
        std::int32_t value;
    } cases[] = {
        {u"20", 20},
        {u"16px", 16},
        {u"px16", 0},
        {u"", 0},
        {u" \t\r\n+7", 7},
        {u"-12", -12},
        {u"--1", 0},
        {u"- 1", 0},
        {u"0x10", 0},
        {u"007", 7},
        {u"\u00A05", 0},  // only the C locale's white space is skipped
        {u"\uFF15", 0},   // a full-width digit is no digit
        {u"2147483647", INT32_MAX},
        {u"2147483648", INT32_MAX},
        {u"-2147483648", INT32_MIN},
        {u"-2147483649", INT32_MIN},
        {u"99999999999999999999999999999999999999", INT32_MAX},
        {u"-00000000000000000000000000000000000042", -42},
    };
    for (const auto& c : cases) {
        // The conversion to char serves the failure message alone; it cuts characters wider than a
        // byte, which does not affect the comparison.
        EXPECT_EQ(NumberValue(c.text), c.value) << std::string(c.text.begin(), c.text.end());
    }
}

TEST(UpdateConfigJson, EscapesWhatJsonCannotCarryAndKeepsTheRestAsUtf8) {
    const struct {
        std::u16string text;
        std::string json;
    } cases[] = {
        {u"plain", R"("plain")"},
        {u"\\Nand Flash\\a \"b\"", R"("\\Nand Flash\\a \"b\"")"},
        {u"line\r\n\ttab\x01", R"("line\r\n\ttab\u0001")"},
        {u"Grüße \u20AC \U0001F600", "\"Grüße \u20AC \U0001F600\""},
        {std::u16string(1, 0xD83D) + u"x", R"("\uD83Dx")"},
        {u"x" + std::u16string(1, 0xDE00), R"("x\uDE00")"},
        {std::u16string(2, 0xD83D), R"("\uD83D\uD83D")"},
    };
    host::HostCom com;
    UpdateConfig config(com);
    for (const auto& c : cases) {
        config.TestSuite = {c.text};
        const std::string json = tools::UpdateConfigJson(config, true);
        // The search text includes the brackets of the list, so the value must be its sole element
        // and be escaped exactly as given.
        EXPECT_NE(json.find("\"TestSuite\": [\n    " + c.json + "\n  ]"), std::string::npos)
            << json.substr(json.find("TestSuite"));
    }
}

}  // namespace
}  // namespace upman
