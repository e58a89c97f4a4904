// The frames a device keeps of its screen: numbering across writers, the window of kept frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/screen_files.h"
#include "support/temp_device.h"

namespace upman {
namespace {

namespace fs = std::filesystem;

// Tests an archive that keeps the newest pictures as numbered files in a folder and drops older
// ones. Each table row runs one or more archives in turn over the same folder, adds numbered text
// files as pictures, then lists the folder to see which numbers remain. A new archive over that
// folder must find the newest frame from the files alone, which is what lets one writer carry on
// from another.
struct FrameCase {
    const char* name;
    long keep;
    int pictures;
    // Archives made one after another over the folder, as boots and programs do.
    int writers;
    std::vector<long> kept;
};

class FrameArchiveTest : public ::testing::TestWithParam<FrameCase> {
  protected:
    fs::path Picture(int n) {
        const fs::path file = folder.Path() / ("picture" + std::to_string(n));
        // The text carries the number, so a frame can be traced back to the picture it came from.
        std::ofstream(file) << "picture " << n;
        return file;
    }
    static std::string Contents(const fs::path& file) {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    test::TempFolder folder;
};

TEST_P(FrameArchiveTest, KeepsTheNewestFramesNumberedOn) {
    const FrameCase& c = GetParam();
    const fs::path frames = folder.Path() / "frames";
    int added = 0;
    for (int writer = 0; writer < c.writers; ++writer) {
        host::FrameArchive archive(frames, c.keep);
        // Each writer adds an equal share, 6 / 3 = 2 in the last row, so pictures must be a
        // multiple of writers for the expected numbers to hold.
        for (int i = 0; i < c.pictures / c.writers; ++i, ++added) {
            ASSERT_TRUE(archive.Add(Picture(added)));
        }
    }
    std::vector<long> kept;
    for (const auto& entry : fs::directory_iterator(frames)) {
        if (entry.path().extension() == ".png") kept.push_back(std::stol(entry.path().stem()));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    const host::FrameArchive reader(frames, c.keep);
    ASSERT_TRUE(reader.Newest().has_value());
    EXPECT_EQ(*reader.Newest(), reader.FrameFile(added - 1));
    EXPECT_EQ(Contents(*reader.Newest()), "picture " + std::to_string(added - 1));
    // Four digits and ".png" make 8 characters.
    EXPECT_EQ(reader.FrameFile(added - 1).filename().string().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameArchiveTest,
    ::testing::Values(FrameCase{"FewerThanKept", 5, 3, 1, {0, 1, 2}},
                      FrameCase{"ExactlyKept", 3, 3, 1, {0, 1, 2}},
                      FrameCase{"OldestDropped", 3, 7, 1, {4, 5, 6}},
                      FrameCase{"NumberingGoesOnAcrossWriters", 4, 6, 3, {2, 3, 4, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameArchive, NoFramesBeforeTheFirst) {
    test::TempFolder folder;
    EXPECT_FALSE(host::FrameArchive(folder.Path() / "frames").Newest().has_value());
}

TEST(FrameArchive, AFolderThatCannotBeMadeKeepsNothing) {
    test::TempFolder folder;
    // A regular file stands where a parent folder is needed, so "frames" cannot be made below it.
    std::ofstream(folder.Path() / "file") << "x";
    std::ofstream(folder.Path() / "picture") << "x";
    EXPECT_FALSE(
        host::FrameArchive(folder.Path() / "file" / "frames").Add(folder.Path() / "picture"));
}

}  // namespace
}  // namespace upman
