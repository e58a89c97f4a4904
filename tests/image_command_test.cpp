// "upman-tool image": exit codes, output and the stamped bytes.
#include "tools/image_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "formats/image_crc.h"
#include "support/test_platform.h"

namespace upman {
namespace {

// A file that cannot be opened reads as an empty string without an error here, so a missing file
// shows up as a failed comparison in the calling test.
std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::uint32_t CrcOf(const std::string& image) {
    return formats::ComputeImageCrc(std::as_bytes(std::span(image.data(), image.size())));
}

// Writes the CRC into bytes 16 to 19, lowest byte first: 0x12345678 becomes 78 56 34 12. The image
// must hold at least 20 bytes. It is taken by value, so the caller's copy stays as it was.
std::string WithStoredCrc(std::string image, std::uint32_t crc) {
    for (int i = 0; i < 4; ++i) image[16 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return image;
}

// The 200000 bytes run past the 131072 that the image CRC covers, so the sample also has a tail
// outside the CRC. The pattern starts 3, 10, 17 and repeats every 256 bytes.
std::string SampleImage() {
    std::string image(200000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
    return image;
}

struct CommandCase {
    const char* name;
    std::vector<std::string_view> args;  // "FILE" stands for the image file
    std::string image;                   // not written when empty
    int exitCode;
    std::string outPart;
    std::string errPart;
};

// The TEST_F tests below share this fixture with the parameterized cases, but they have no
// parameter and must not call GetParam.
class ImageCommandTest : public ::testing::TestWithParam<CommandCase> {
  protected:
    // The replaced arguments are views into the local path string, which outlives the call to the
    // command. Output adds up in out and err when a test runs the command more than once.
    int Run(std::vector<std::string_view> args) {
        const std::string path = file.string();
        for (auto& arg : args) {
            if (arg == "FILE") arg = path;
        }
        return tools::RunImageCommand(args, out, err);
    }

    test::TempFolder folder;
    // Must stay below folder, since members are initialized in the order of their declaration. No
    // file exists at this path until a test writes one.
    std::filesystem::path file = folder.Path() / "nk.bin";
    std::ostringstream out;
    std::ostringstream err;
};

TEST_P(ImageCommandTest, ExitsAndPrintsAsExpected) {
    const CommandCase& c = GetParam();
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the command opens it.
    if (!c.image.empty()) std::ofstream(file, std::ios::binary) << c.image;
    EXPECT_EQ(Run(c.args), c.exitCode);
    // An empty expected part is found at position 0, so it accepts any output.
    EXPECT_NE(out.str().find(c.outPart), std::string::npos) << out.str();
    EXPECT_NE(err.str().find(c.errPart), std::string::npos) << err.str();
    if (!c.image.empty()) {
        EXPECT_EQ(ReadAll(file), c.image) << "the command must not change the file";
    }
}

// Computed before a CRC is stamped in, yet still right afterwards, because the image CRC leaves
// out bytes 16 to 23.
const std::uint32_t SAMPLE_CRC = CrcOf(SampleImage());

std::string Hex(std::uint32_t value) {
    // Ten characters and the closing zero: 7 gives 0x00000007.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Exit code 0 means a match or printed help, 1 a CRC that differs, and 2 arguments or a file that
// cannot be used. Nineteen bytes is one short of the end of the stored CRC. The cases with a wrong
// option or command write no file, so their messages must come from the arguments and not from a
// failed open.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageCommandTest,
    ::testing::Values(
        CommandCase{"Match",
                    {"crc", "FILE"},
                    WithStoredCrc(SampleImage(), SAMPLE_CRC),
                    0,
                    "computed " + Hex(SAMPLE_CRC),
                    ""},
        CommandCase{"Mismatch",
                    {"crc", "FILE"},
                    WithStoredCrc(SampleImage(), 0x12345678),
                    1,
                    "stored   0x12345678",
                    ""},
        CommandCase{
            "Json",
            {"crc", "--json", "FILE"},
            WithStoredCrc(SampleImage(), 7),
            1,
            "{\"stored\": 7, \"computed\": " + std::to_string(SAMPLE_CRC) + ", \"match\": false}",
            ""},
        CommandCase{"MissingFile", {"crc", "FILE"}, "", 2, "", "cannot open"},
        CommandCase{"TooShort", {"crc", "FILE"}, std::string(19, 'x'), 2, "", "19 bytes"},
        CommandCase{"StampTooShort", {"stamp", "FILE"}, std::string(19, 'x'), 2, "", "19 bytes"},
        CommandCase{"NoFile", {"crc"}, "", 2, "", "no FILE given"},
        CommandCase{"UnknownOption", {"crc", "--xml", "FILE"}, "", 2, "", "unknown option '--xml'"},
        CommandCase{"UnknownCommand", {"sign", "FILE"}, "", 2, "", "unknown command 'sign'"},
        CommandCase{"CrcHelpIsNoFileName", {"crc", "--help"}, "", 0, "usage: upman-tool image", ""},
        CommandCase{"StampHelpIsNoFileName", {"stamp", "--help"}, "", 0, "usage:", ""},
        CommandCase{"NoCommand", {}, "", 2, "", "no command given"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageCommandTest, StampWritesTheCrcSoThatTheCheckPasses) {
    const std::string image = WithStoredCrc(SampleImage(), 0);
    std::ofstream(file, std::ios::binary) << image;
    EXPECT_EQ(Run({"stamp", "FILE"}), 0);
    // Comparing the whole file also catches a stamp that touches bytes 20 to 23 or the tail.
    EXPECT_EQ(ReadAll(file), WithStoredCrc(image, SAMPLE_CRC));
    EXPECT_EQ(Run({"crc", "FILE"}), 0);
}

}  // namespace
// An empty image holds no CRC: zero-filled, it would match a stored CRC of zero.
TEST_F(ImageCommandTest, AnEmptyFileIsRefused) {
    // Creates a file of zero length. The parameterized cases cannot do this, since an empty image
    // there means that no file is written.
    std::ofstream(file, std::ios::binary).flush();
    EXPECT_EQ(Run({"crc", "FILE"}), 2);
    EXPECT_NE(err.str().find("0 bytes"), std::string::npos) << err.str();
}

// The image area of a simulated device counts as good only with the driver's mark beside it.
TEST_F(ImageCommandTest, AFlashImageAreaNeedsItsMark) {
    const auto flash = folder.Path() / ".device" / "flash";
    std::filesystem::create_directories(flash);
    file = flash / "area2.bin";
    std::ofstream(file, std::ios::binary) << WithStoredCrc(SampleImage(), SAMPLE_CRC);
    // The CRC itself matches here, so the exit code of 1 comes from the missing mark alone.
    EXPECT_EQ(Run({"crc", "--json", "FILE"}), 1);
    EXPECT_NE(out.str().find("\"marked\": false, \"match\": false"), std::string::npos)
        << out.str();

    // A single byte of value 2 in the neighbouring area is enough for the same image to pass.
    std::ofstream(flash / "area0.bin", std::ios::binary) << std::string(1, '\x02');
    out.str("");
    EXPECT_EQ(Run({"crc", "FILE"}), 0) << out.str();
}

}  // namespace upman
