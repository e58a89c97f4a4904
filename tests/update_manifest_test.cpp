// The update manifest's reader and writer: a table of lines good and bad, and manifests that
// sha256sum itself wrote.
#include "formats/update_manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/test_platform.h"

namespace upman {
namespace {

using formats::Manifest;
using formats::ManifestEntry;

// Runs the manifest reader and writer against text built in memory and against output of the real
// sha256sum program. The table cases each go through ParseManifest, which must give the expected
// paths in order or report the faulty line with part of a reason. Single tests then cover the size
// limit, lookup by path, the entries the writer refuses and the round trip from text to entries
// and back. The sha256sum tests write files into a temporary folder first and run the program
// there, so they need a POSIX shell with that program on its path.
const std::string A(64, 'a');
// Both strings have the 64 hex digits of a SHA-256 digest. A decodes to bytes of 0xAA and this one
// to bytes of 0x00, so the first byte tells which line an entry came from. This is also how a
// digest of zero bytes is written.
const std::string Z(64, '0');

// The span borrows the string's memory. A temporary passed here lives until the end of the full
// expression, which covers a ParseManifest call made in that expression, but a span kept in a
// variable would dangle.
std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct ParseCase {
    const char* name;
    std::string text;
    /// 0 and empty: the manifest reads; otherwise the faulty line and a part of its reason.
    std::size_t faultLine = 0;
    // Searched for as a substring, so a case fixes the telling words of a message and not its
    // whole wording.
    std::string reason{};
    // Expected in line order and in the device's form: UTF-16 with backslashes, so
    // package/sub/console.cab in the text is package\sub\console.cab here.
    std::vector<std::u16string> paths{};
};

class ManifestParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ManifestParse, ReadsOrNamesTheLine) {
    const ParseCase& c = GetParam();
    Manifest manifest;
    const auto fault = formats::ParseManifest(Bytes(c.text), manifest);
    if (c.faultLine == 0) {
        // The streamed text is evaluated when the assertion fails, which is when there is a fault
        // to dereference.
        ASSERT_FALSE(fault) << fault->Text();
        std::vector<std::u16string> paths;
        for (const ManifestEntry& entry : manifest.entries) paths.push_back(entry.path);
        EXPECT_EQ(paths, c.paths);
        return;
    }
    // Has to stop the test on failure, because the lines below dereference the fault.
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->line, c.faultLine) << fault->Text();
    EXPECT_NE(fault->reason.find(c.reason), std::string::npos) << fault->Text();
    EXPECT_TRUE(manifest.entries.empty());
}

// Each case changes one thing in a good line, "<digest>  <path>" with two spaces. Names written as
// \x escapes are UTF-8 bytes; such an escape runs on while hex digits follow, so a letter from a
// to f placed right after one would be swallowed. The case names become test names through the
// function at the end, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, ManifestParse,
    testing::Values(
        ParseCase{.name = "Empty", .text = ""},
        ParseCase{.name = "TwoFiles",
                  .text = A + "  update.config\n" + Z + "  package/sub/console.cab\n",
                  .paths = {u"update.config", u"package\\sub\\console.cab"}},
        ParseCase{.name = "LastLineWithoutNewline",
                  .text = A + "  update.config",
                  .paths = {u"update.config"}},
        ParseCase{.name = "Utf8Name",
                  .text = A + "  d\xc3\xa9j\xc3\xa0 vu.txt\n",
                  .paths = {u"d\u00e9j\u00e0 vu.txt"}},
        ParseCase{.name = "SpaceInsideAndAtTheEnd", .text = A + "  a  b \n", .paths = {u"a  b "}},
        ParseCase{.name = "BlankLine",
                  .text = A + "  a\n\n" + A + "  b\n",
                  .faultLine = 2,
                  .reason = "blank"},
        ParseCase{.name = "Escaped",
                  .text = A + "  a\n\\" + A + "  a\\\\b\n",
                  .faultLine = 2,
                  .reason = "escaped"},
        ParseCase{
            .name = "BackslashInName", .text = A + "  a\\b\n", .faultLine = 1, .reason = "'\\'"},
        ParseCase{.name = "UppercaseDigest",
                  .text = std::string(64, 'A') + "  a\n",
                  .faultLine = 1,
                  .reason = "lowercase hex"},
        ParseCase{.name = "ShortDigest",
                  .text = std::string(63, 'a') + "  a\n",
                  .faultLine = 1,
                  .reason = "<64 lowercase hex digits>"},
        ParseCase{.name = "BinaryModeMarker",
                  .text = A + " *a\n",
                  .faultLine = 1,
                  .reason = "<64 lowercase hex digits>"},
        ParseCase{.name = "NoPath", .text = A + "  \n", .faultLine = 1, .reason = "no path"},
        ParseCase{.name = "CarriageReturn",
                  .text = A + "  a\r\n",
                  .faultLine = 1,
                  .reason = "carriage return"},
        ParseCase{.name = "Absolute", .text = A + "  /a\n", .faultLine = 1, .reason = "'/'"},
        ParseCase{.name = "EmptyFolder",
                  .text = A + "  a//b\n",
                  .faultLine = 1,
                  .reason = "empty folder"},
        ParseCase{.name = "TrailingSlash",
                  .text = A + "  a/\n",
                  .faultLine = 1,
                  .reason = "empty folder"},
        ParseCase{.name = "Parent", .text = A + "  a/../b\n", .faultLine = 1, .reason = "'..'"},
        ParseCase{.name = "Dot", .text = A + "  ./b\n", .faultLine = 1, .reason = "'.'"},
        ParseCase{.name = "Colon", .text = A + "  c:x\n", .faultLine = 1, .reason = "cannot name"},
        ParseCase{.name = "ControlCharacter",
                  .text = A + "  a\tb\n",
                  .faultLine = 1,
                  .reason = "cannot name"},
        ParseCase{.name = "NotUtf8", .text = A + "  a\xff\n", .faultLine = 1, .reason = "UTF-8"},
        ParseCase{.name = "TwiceIgnoringCase",
                  .text = A + "  Pkg/A.cab\n" + Z + "  x\n" + Z + "  pkg/a.CAB\n",
                  .faultLine = 3,
                  .reason = "second time"},
        ParseCase{.name = "TwiceLatin1Case",
                  .text = A + "  \xc3\x89t\xc3\xa9\n" + Z + "  \xc3\xa9t\xc3\x89\n",
                  .faultLine = 2,
                  .reason = "second time"},
        ParseCase{.name = "TooLongForTheDevice",
                  .text = A + "  " + std::string(260, 'x') + "\n",
                  .faultLine = 1,
                  .reason = "cannot name"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(Manifest, TooLargeIsRefusedUnread) {
    const std::string big(formats::MANIFEST_MAX_BYTES + 1, 'a');
    Manifest manifest;
    const auto fault = formats::ParseManifest(Bytes(big), manifest);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->line, 0u);
}

// Lookup ignores case but wants the whole path in its stored form.
TEST(Manifest, FindMatchesIgnoringCase) {
    Manifest manifest;
    ASSERT_FALSE(
        formats::ParseManifest(Bytes(A + "  Package/Console.CAB\n" + Z + "  b\n"), manifest));
    ASSERT_NE(manifest.Find(u"package\\console.cab"), nullptr);
    EXPECT_EQ(manifest.Find(u"package\\console.cab")->sha256[0], 0xAA);
    EXPECT_EQ(manifest.Find(u"B")->sha256[0], 0x00);
    // Slashes are converted when a manifest is read, not when it is searched, and a bare file name
    // does not match an entry inside a folder.
    EXPECT_EQ(manifest.Find(u"package/console.cab"), nullptr);
    EXPECT_EQ(manifest.Find(u"console.cab"), nullptr);
}

// Each refused path breaks a rule of the reader: a duplicate apart from case, a line break that
// would split the line, a slash that would come back as a backslash, and a parent folder.
TEST(Manifest, WriterRefusesWhatCannotBeReadBack) {
    ManifestEntry good{.sha256 = {}, .path = u"dir\\a.txt"};
    const auto written = formats::WriteManifest(std::vector{good});
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, Z + "  dir/a.txt\n");
    EXPECT_FALSE(formats::WriteManifest(std::vector{good, ManifestEntry{{}, u"DIR\\A.TXT"}}));
    EXPECT_FALSE(formats::WriteManifest(std::vector{ManifestEntry{{}, u"a\nb"}}));
    EXPECT_FALSE(formats::WriteManifest(std::vector{ManifestEntry{{}, u"a/b"}}));
    EXPECT_FALSE(formats::WriteManifest(std::vector{ManifestEntry{{}, u"..\\b"}}));
}

/// What sha256sum writes for a folder's files, run in the folder.
std::string Sha256sum(const std::filesystem::path& folder, const std::string& names) {
    // The names go to the shell as given, so the caller quotes those with spaces or backslashes.
    // Changing folder first keeps the printed paths relative.
    const std::string command = "cd '" + folder.string() + "' && sha256sum " + names;
    FILE* pipe = ::popen(command.c_str(), "r");
    // ASSERT macros need a function that returns void, so a failed popen is noted here and guarded
    // against below.
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    std::size_t got = 0;
    // The chunk has no terminating zero, so it is appended by its length; a count of 0 ends the
    // output.
    while (pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    if (pipe != nullptr) {
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    return out;
}

TEST(Manifest, ReadsWhatSha256sumWritesAndWritesItBack) {
    test::TempFolder folder;
    std::filesystem::create_directories(folder.Path() / "pkg");
    // The unnamed stream is closed at the end of its statement, so the contents are in the file
    // before sha256sum reads it.
    std::ofstream(folder.Path() / "update.config") << "<update/>";
    std::ofstream(folder.Path() / "pkg" / "a b.cab") << "cabinet";
    const std::string text = Sha256sum(folder.Path(), "update.config 'pkg/a b.cab'");
    Manifest manifest;
    const auto fault = formats::ParseManifest(Bytes(text), manifest);
    ASSERT_FALSE(fault) << fault->Text();
    // The entries follow the order of the names on the command line, which makes the cabinet entry
    // 1.
    ASSERT_EQ(manifest.entries.size(), 2u);
    EXPECT_EQ(manifest.entries[1].path, u"pkg\\a b.cab");
    // sha256 of "<update/>"
    EXPECT_EQ(formats::Sha256Hex(manifest.entries[0].sha256), text.substr(0, 64));
    // Compares the whole text, so order, digests, separators and the final newline must all
    // survive the round trip.
    EXPECT_EQ(formats::WriteManifest(manifest.entries), text);
}

// A backslash is an ordinary character in a file name here. sha256sum marks such a line with a
// leading backslash and doubles the one in the name, a form the reader refuses.
TEST(Manifest, RefusesTheLineSha256sumEscapes) {
    test::TempFolder folder;
    std::ofstream(folder.Path() / "a\\b") << "x";
    const std::string text = Sha256sum(folder.Path(), "'a\\b'");
    ASSERT_EQ(text.front(), '\\') << text;
    Manifest manifest;
    const auto fault = formats::ParseManifest(Bytes(text), manifest);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->line, 1u);
}

}  // namespace
}  // namespace upman
