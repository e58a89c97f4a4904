// The OS image CRC against its published check value and against python's crcmod.
#include "formats/image_crc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_platform.h"

namespace upman {
namespace {

// The result borrows the characters, so the text must outlive it; the string literals passed here
// do.
std::span<const std::byte> Bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(ImageCrc, MatchesThePublishedCheckValue) {
    EXPECT_EQ(formats::CdRomEdcCrc(Bytes("123456789")), 0x6EC2EDC4u);
}

// The second argument is the CRC of the bytes so far. Parts can be chained like this because the
// CRC starts at zero and has no final XOR, as the crcmod settings below also say.
TEST(ImageCrc, ContinuingACrcEqualsOneRun) {
    EXPECT_EQ(formats::CdRomEdcCrc(Bytes("6789"), formats::CdRomEdcCrc(Bytes("12345"))),
              0x6EC2EDC4u);
}

/// Runs crcmod over each file: the CRC of the whole file, then the image CRC (first 131072
/// bytes, zero-padded, bytes 16-23 left out).
std::vector<std::pair<std::uint32_t, std::uint32_t>> CrcmodResults(
    const std::vector<std::filesystem::path>& files) {
    // The shell sees the script in double quotes, so the Python code uses single quotes inside.
    // File names are added in single quotes and must not contain one. A 20-byte file is padded
    // with 131052 zero bytes, and a longer one than the block is cut.
    std::string command =
        "/usr/bin/python3 -c \"import sys, crcmod\n"
        "f = crcmod.mkCrcFun(0x18001801B, initCrc=0, rev=True, xorOut=0)\n"
        "for name in sys.argv[1:]:\n"
        "    d = open(name, 'rb').read()\n"
        "    b = (d + bytes(131072))[:131072]\n"
        "    print(f(d), f(b[:16] + b[24:]))\n\"";
    for (const auto& file : files) command += " '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // ASSERT_NE cannot be used in a function that returns a value, so the steps below test the
    // pipe again.
    EXPECT_NE(pipe, nullptr);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> results;
    unsigned long whole = 0;
    unsigned long image = 0;
    // Stops at the end of the output or at the first line that is not two numbers. A failed script
    // therefore gives too few results, which the caller checks.
    while (pipe != nullptr && std::fscanf(pipe, "%lu %lu", &whole, &image) == 2) {
        results.emplace_back(static_cast<std::uint32_t>(whole), static_cast<std::uint32_t>(image));
    }
    if (pipe != nullptr) {
        // Waits for Python to end; a status other than zero shows, for example, that crcmod is not
        // installed.
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    return results;
}

TEST(ImageCrc, AgreesWithCrcmodOnRandomBuffers) {
    // Sizes around the skipped bytes and the block's end, where an off-by-one would show.
    const std::size_t sizes[] = {0, 1, 15, 16, 20, 24, 25, 1000, 131071, 131072, 131073, 300000};
    test::TempFolder folder;
    // The fixed seed gives the same buffers on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    std::vector<std::vector<std::byte>> buffers;
    std::vector<std::filesystem::path> files;
    for (const std::size_t size : sizes) {
        std::vector<std::byte> buffer(size);
        for (auto& byte : buffer) byte = static_cast<std::byte>(random() & 0xFF);
        files.push_back(folder.Path() / ("buffer" + std::to_string(size)));
        // The temporary stream closes with this statement, so the file is complete before Python
        // reads it.
        std::ofstream(files.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(buffer.data()),
                   static_cast<std::streamsize>(buffer.size()));
        buffers.push_back(std::move(buffer));
    }
    const auto expected = CrcmodResults(files);
    // Stops here on a short result, since the loop indexes both lists with the same number.
    ASSERT_EQ(expected.size(), buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        SCOPED_TRACE("size " + std::to_string(sizes[i]));
        EXPECT_EQ(formats::CdRomEdcCrc(buffers[i]), expected[i].first);
        EXPECT_EQ(formats::ComputeImageCrc(buffers[i]), expected[i].second);
    }
}

TEST(ImageCrc, StoredCrcIsLittleEndianAtSixteen) {
    std::vector<std::byte> image(24);
    image[16] = std::byte{0x78};
    image[17] = std::byte{0x56};
    image[18] = std::byte{0x34};
    image[19] = std::byte{0x12};
    // A byte just after the CRC that must not leak into the result.
    image[20] = std::byte{0xFF};
    EXPECT_EQ(formats::StoredImageCrc(image), 0x12345678u);
}

}  // namespace
}  // namespace upman
