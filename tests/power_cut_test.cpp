// The power-cut switch's lose-unflushed mode: a device program writes files through the host file
// layer and is cut in a child process; what the files hold afterwards is what a power loss that
// took the host's page cache could have left.
#include "host/power_cut.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "host/device_root.h"
#include "host/host_files.h"
#include "host/kernel_objects.h"
#include "platform/text.h"
#include "support/fake_signatures.h"
#include "support/temp_device.h"

namespace upman::host {
namespace {

using namespace platform;
namespace fs = std::filesystem;

const std::string OLD_BYTES(1000, 'o');
const std::string NEW_BYTES(1000, 'n');

/// What the device program writes, and what a cut may leave of each file: every length from
/// shortest to longest, each a first part of the whole.
struct FileCase {
    const char* name;  // in "Nand Flash"
    std::string whole;
    std::size_t shortest;
};

const FileCase FILE_CASES[] = {
    // Flushed after its write: all of it is on the disk.
    {"Flushed.dat", NEW_BYTES, NEW_BYTES.size()},
    // Grown from its old contents: what it held before is on the disk, what it gained is not.
    {"Grown.dat", OLD_BYTES + NEW_BYTES, OLD_BYTES.size()},
    // New and never flushed: it may be left empty.
    {"New.dat", NEW_BYTES, 0},
    // Written under a stage's name and renamed: the rename lasts, the data may not.
    {"Moved.dat", NEW_BYTES, 0},
    // A copy is not flushed by the copy itself.
    {"Copied.dat", OLD_BYTES, 0},
    // Nor is a copy checked against its digest on its way into place.
    {"Checked.dat", OLD_BYTES, 0},
    // Flushed, then written again: the second write may be lost, not the first.
    {"Rewritten.dat", NEW_BYTES + NEW_BYTES, NEW_BYTES.size()},
    // Written, its whole volume flushed, and written again: as with a flush of the file.
    {"VolumeFlushed.dat", NEW_BYTES + NEW_BYTES, NEW_BYTES.size()},
};

class LoseUnflushedTest : public ::testing::Test {
  protected:
    std::string Read(const char* name) const {
        std::ifstream in(folder.Path() / "Nand Flash" / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    /// Runs the device program in a child process with the switch armed in mode and seed, and
    /// answers the length of each file after the cut.
    std::map<std::string, std::size_t> CutWhileWriting(const char* mode, unsigned seed) {
        fs::remove_all(folder.Path());
        fs::create_directories(folder.Path() / "Nand Flash");
        fs::create_directories(folder.Path() / ".device");
        std::ofstream(folder.Path() / "Nand Flash" / "Grown.dat", std::ios::binary) << OLD_BYTES;
        std::ofstream(folder.Path() / "Nand Flash" / "Source.dat", std::ios::binary) << OLD_BYTES;
        std::ofstream(folder.Path() / ".device" / "settings.ini")
            << "power.cut_after_writes = 1000\npower.cut_mode = " << mode
            << "\npower.cut_seed = " << seed << "\n";

        const pid_t child = ::fork();
        if (child == 0) {
            WriteAndCut();
            ::_exit(0);  // not reached: the cut kills the child
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        std::map<std::string, std::size_t> lengths;
        for (const FileCase& file : FILE_CASES) {
            const std::string left = Read(file.name);
            SCOPED_TRACE(std::string(file.name) + " with seed " + std::to_string(seed));
            EXPECT_GE(left.size(), file.shortest);
            EXPECT_LE(left.size(), file.whole.size());
            EXPECT_TRUE(file.whole.starts_with(left)) << "not a first part of what was written";
            lengths[file.name] = left.size();
        }
        return lengths;
    }

    /// The device program: writes the files of FILE_CASES, then makes changes until the power
    /// goes.
    void WriteAndCut() const {
        const DeviceRoot device(folder.Path());
        HandleTable handles;
        HostFileSystem files(device, handles);
        const auto write = [&files](std::u16string_view path, DWORD disposition,
                                    const std::string& bytes, bool flush) {
            const HANDLE file =
                files.CreateFileW(path, GENERIC_WRITE, 0, disposition, FILE_ATTRIBUTE_NORMAL);
            files.SetFilePointer(file, 0, nullptr, FILE_END);
            DWORD written = 0;
            files.WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
            if (flush) files.FlushFileBuffers(file);
            files.CloseHandle(file);
        };
        // The volume's flush comes first: it must not take what is written after it along.
        write(u"\\Nand Flash\\VolumeFlushed.dat", CREATE_NEW, NEW_BYTES, false);
        files.FlushVolumeBuffers(u"\\Nand Flash");
        write(u"\\Nand Flash\\VolumeFlushed.dat", OPEN_EXISTING, NEW_BYTES, false);
        write(u"\\Nand Flash\\Flushed.dat", CREATE_NEW, NEW_BYTES, true);
        write(u"\\Nand Flash\\Grown.dat", OPEN_EXISTING, NEW_BYTES, false);
        write(u"\\Nand Flash\\New.dat", CREATE_NEW, NEW_BYTES, false);
        write(u"\\Nand Flash\\Stage.dat", CREATE_NEW, NEW_BYTES, false);
        files.MoveFileW(u"\\Nand Flash\\Stage.dat", u"\\Nand Flash\\Moved.dat");
        files.CopyFileW(u"\\Nand Flash\\Source.dat", u"\\Nand Flash\\Copied.dat", TRUE);
        test::FakeSignatures signatures;
        files.CopyFileCheckedW(u"\\Nand Flash\\Source.dat", u"\\Nand Flash\\Checked.dat",
                               *signatures.NewSha256(), test::FakeSignatures::Digest(OLD_BYTES));
        write(u"\\Nand Flash\\Rewritten.dat", CREATE_NEW, NEW_BYTES, true);
        write(u"\\Nand Flash\\Rewritten.dat", OPEN_EXISTING, NEW_BYTES, false);
        for (int i = 0;; ++i) {
            files.CreateDirectoryW(u"\\Nand Flash\\Folder" + platform::FromUtf8(std::to_string(i)));
        }
    }

    test::TempFolder folder;
};

TEST_F(LoseUnflushedTest, ACutLeavesEachFileBetweenItsFlushedAndItsWrittenLength) {
    // Over a few seeds every unflushed file is cut back at least once and left whole at least
    // once; a flushed file never loses anything.
    std::map<std::string, int> cutBack;
    std::map<std::string, int> keptWhole;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        for (const auto& [name, length] : CutWhileWriting("lose-unflushed", seed)) {
            for (const FileCase& file : FILE_CASES) {
                if (name != file.name) continue;
                if (length < file.whole.size()) ++cutBack[name];
                if (length == file.whole.size()) ++keptWhole[name];
            }
        }
    }
    for (const FileCase& file : FILE_CASES) {
        if (file.shortest == file.whole.size()) {
            EXPECT_EQ(cutBack[file.name], 0) << file.name;
        } else {
            EXPECT_GT(cutBack[file.name], 0) << file.name << " never lost its unflushed data";
            EXPECT_GT(keptWhole[file.name], 0) << file.name << " never kept its data";
        }
    }
}

TEST_F(LoseUnflushedTest, TheSameSeedCutsTheSameWay) {
    EXPECT_EQ(CutWhileWriting("lose-unflushed", 7), CutWhileWriting("lose-unflushed", 7));
}

TEST_F(LoseUnflushedTest, TheDefaultModeKeepsEveryWrite) {
    for (const auto& [name, length] : CutWhileWriting("keep-unflushed", 3)) {
        for (const FileCase& file : FILE_CASES) {
            if (name == file.name) {
                EXPECT_EQ(length, file.whole.size()) << name;
            }
        }
    }
}

}  // namespace
}  // namespace upman::host
