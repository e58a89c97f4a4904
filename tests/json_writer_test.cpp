// The JSON writer: how strings are escaped in both spellings of control characters, and the bytes
// each layout gives, nested and empty.
#include "formats/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace upman {
namespace {

using formats::JsonControls;
using formats::JsonLayout;
using formats::JsonWriter;

// One text with its expected JSON in both spellings, quotes included. The type held by the variant
// decides whether the UTF-16 or the UTF-8 overload is tested.
struct StringCase {
    const char* name;
    /// Device text (UTF-16) or UTF-8 text from a file or a path.
    std::variant<std::u16string, std::string> text;
    std::string named;
    std::string numbered;
};

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

// Each text goes through JsonString and through a JsonWriter, in both spellings, so the two routes
// cannot drift apart.
TEST_P(JsonStringTest, EscapesWhatJsonCannotCarry) {
    const StringCase& c = GetParam();
    const auto quoted = [&c](JsonControls controls) {
        return std::visit(
            [controls](const auto& text) { return formats::JsonString(text, controls); }, c.text);
    };
    EXPECT_EQ(quoted(JsonControls::NAMED), c.named);
    EXPECT_EQ(quoted(JsonControls::NUMBERED), c.numbered);
    // The writer's strings are the same strings.
    const auto written = [&c](JsonControls controls) {
        // A new writer for each call, because the spelling is set at construction and the text
        // would otherwise add up.
        JsonWriter json(controls);
        std::visit([&json](const auto& text) { json.String(text); }, c.text);
        return json.Text();
    };
    EXPECT_EQ(written(JsonControls::NAMED), c.named);
    EXPECT_EQ(written(JsonControls::NUMBERED), c.numbered);
}

const StringCase STRING_CASES[] = {
    {"Empty", u"", R"("")", R"("")"},
    {"QuotesAndBackslashes", u"say \"hi\" \\hdd\\x", R"("say \"hi\" \\hdd\\x")",
     R"("say \"hi\" \\hdd\\x")"},
    {"LineBreaksAndTabs", u"a\nb\r\nc\td", R"("a\nb\r\nc\td")",
     R"("a\u000ab\u000d\u000ac\u0009d")"},
    {"OtherControls", std::u16string{u'\0', u'\x01', u'\x1B', u'\x1F'},
     R"("\u0000\u0001\u001B\u001F")", R"("\u0000\u0001\u001b\u001f")"},
    {"DeleteAndSlashStayAsTheyAre", u"\x7F/", "\"\x7F/\"", "\"\x7F/\""},
    {"NonAsciiDeviceTextAsUtf8", u"caf\u00E9 \u20AC \U0001F600",
     "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
     "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    {"UnpairedSurrogatesKeepTheirUnits",
     std::u16string{u'a', char16_t{0xDBFF}, u'b', char16_t{0xDC0A}}, R"("a\uDBFFb\uDC0A")",
     R"("a\udbffb\udc0a")"},
    {"Utf8PassesAsItIs", std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"\t"),
     "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \\\"q\\\"\\t\"",
     "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \\\"q\\\"\\u0009\""},
    {"MalformedUtf8BecomesReplacementCharacters", std::string("bad \xFF\xFE end \xC3"),
     "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\"",
     "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\""},
};

INSTANTIATE_TEST_SUITE_P(Strings, JsonStringTest, ::testing::ValuesIn(STRING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A document is a function that drives the writer, so a case can use any sequence of calls.
struct DocumentCase {
    const char* name;
    std::function<void(JsonWriter&)> write;
    std::string expected;
};

class JsonDocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(JsonDocumentTest, LaysOutAsAsked) {
    const DocumentCase& c = GetParam();
    // Uses the default spelling and layout; a case asks for another layout in its Begin calls.
    JsonWriter json;
    c.write(json);
    EXPECT_EQ(json.Text(), c.expected);
    // Also shows that reading the text first does not use it up.
    EXPECT_EQ(json.TextLine(), c.expected + "\n");
}

const DocumentCase DOCUMENT_CASES[] = {
    {"BareValue", [](JsonWriter& json) { json.String("x"); }, R"("x")"},
    {"EmptyContainersInEveryLayout",
     [](JsonWriter& json) {
         json.BeginArray();
         json.BeginObject().EndObject();
         json.BeginArray().EndArray();
         // An empty container in LINES closes on the same line, as {} or [].
         json.BeginObject(JsonLayout::LINES).EndObject();
         json.BeginArray(JsonLayout::LINES).EndArray();
         // LINES_ALWAYS breaks the line even with nothing inside, which gives the bracket, a line
         // break and the closing bracket.
         json.BeginArray(JsonLayout::LINES_ALWAYS).EndArray();
         json.EndArray();
     },
     "[{}, [], {}, [], [\n]]"},
    {"InlineMembersOfEveryKind",
     [](JsonWriter& json) {
         json.BeginObject();
         json.Key("s").String(u"t");
         json.Key("n").Number(-7);
         // The largest unsigned 64-bit value would come out wrong if it passed through a signed or
         // floating-point number.
         json.Key("big").Number(std::numeric_limits<std::uint64_t>::max());
         json.Key("yes").Bool(true);
         json.Key("no").Bool(false);
         json.Key("none").Null();
         json.Key("list").BeginArray().Number(1).Number(2).EndArray();
         // An empty optional still writes null, so the key is not left without a value.
         json.Key("absent").Optional(std::optional<long>());
         json.Key("some").BeginArray();
         // A filled optional is written as the type it holds: 3, false and "u".
         json.Optional(std::optional<long>(3)).Optional(std::optional<bool>(false));
         json.Optional(std::optional<std::string>("u")).EndArray();
         json.EndObject();
     },
     R"({"s": "t", "n": -7, "big": 18446744073709551615, "yes": true, "no": false, )"
     R"("none": null, "list": [1, 2], "absent": null, "some": [3, false, "u"]})"},
    {"LinesNestTwoSpacesPerLevel",
     [](JsonWriter& json) {
         json.BeginObject(JsonLayout::LINES);
         json.Key("a").Number(1);
         json.Key("inner").BeginObject(JsonLayout::LINES);
         json.Key("list").BeginArray(JsonLayout::LINES);
         // A container without a layout stays on one line even inside a LINES array, and counts as
         // a single element there.
         json.BeginObject().Key("src").String("x").Key("dest").String("y").EndObject();
         json.String("z");
         json.EndArray();
         // The empty array adds no line of its own, even at this depth.
         json.Key("empty").BeginArray(JsonLayout::LINES).EndArray();
         json.EndObject();
         json.Key("b").BeginArray().String("c").EndArray();
         json.EndObject();
     },
     "{\n"
     "  \"a\": 1,\n"
     "  \"inner\": {\n"
     "    \"list\": [\n"
     "      {\"src\": \"x\", \"dest\": \"y\"},\n"
     "      \"z\"\n"
     "    ],\n"
     "    \"empty\": []\n"
     "  },\n"
     "  \"b\": [\"c\"]\n"
     "}"},
    {"LinesInsideAnInlineObjectCloseAtItsLine",
     [](JsonWriter& json) {
         // The outer object is inline and adds no indent, so the frames stand two blanks in and
         // the closing bracket at the start of its line.
         json.BeginObject().Key("n").Null().Key("frames");
         json.BeginArray(JsonLayout::LINES_ALWAYS);
         json.BeginObject().Key("frame").Number(1).EndObject();
         json.BeginObject().Key("frame").Number(2).EndObject();
         json.EndArray().EndObject();
     },
     "{\"n\": null, \"frames\": [\n  {\"frame\": 1},\n  {\"frame\": 2}\n]}"},
    {"RawTextNestsAtTheIndentOfItsLine",
     [](JsonWriter& json) {
         json.BeginObject(JsonLayout::LINES);
         // Each line break in raw text is followed by the indent of the place where it is written.
         // One level deep, the two blanks before "visible" become four.
         json.Key("screen").Raw("{\n  \"visible\": true\n}");
         // Two levels deep, the 1 gets six blanks and its closing bracket four. Raw text counts as
         // an element, so a comma separates it from the 2.
         json.Key("list").BeginArray(JsonLayout::LINES).Raw("[\n  1\n]").Raw("2").EndArray();
         json.EndObject();
     },
     "{\n"
     "  \"screen\": {\n"
     "    \"visible\": true\n"
     "  },\n"
     "  \"list\": [\n"
     "    [\n"
     "      1\n"
     "    ],\n"
     "    2\n"
     "  ]\n"
     "}"},
    {"KeysAreEscapedToo",
     [](JsonWriter& json) { json.BeginObject().Key("a\"b").Number(0).EndObject(); },
     R"({"a\"b": 0})"},
};

// The case names become test names, so each must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(Documents, JsonDocumentTest, ::testing::ValuesIn(DOCUMENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman
