// What a power cut leaves under temporary names, removed at the device's next boot.
#include "host/temporary_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/device_root.h"
#include "support/host_tree.h"
#include "support/temp_device.h"
#include "support/test_platform.h"

namespace upman::host {
namespace {

namespace fs = std::filesystem;

// A device after cuts in the middle of a copy over a file, of the controller's memory, of a
// screen picture and of the host's own records, beside files whose names only look alike.
TEST(TemporaryFiles, LeftByACutAreRemovedAndNothingElse) {
    test::TestPlatform device;
    const std::vector<std::string> kept = {
        "Nand Flash/console.exe=program",
        "Nand Flash/data/cache.tmp=the application's own",
        "Nand Flash/upman-new.txt=no dot in front",
        ".device/screen.png=picture",
        ".device/frames/0001.json=frame",
        ".device/settings.ini=screen.width = 800",
        ".device/msp430/memory.bin=memory",
        ".device/notes.tmpx=not a temporary name",
    };
    const std::vector<std::string> left = {
        "Nand Flash/.upman-new.4242.7=half a copy",
        "Nand Flash/data/.upman-new.4242.8=",
        "Nand/.upman-new.99.1=counter copy",
        ".device/msp430/memory.bin.tmp=half the memory",
        ".device/screen.png.4242.3.tmp=half a picture",
        ".device/frames/0002.json.tmp=half a description",
        ".device/power-cut.tmp4242=1",
        ".device/proc/.4242.tmp=registry",
        ".device/windows/4242-0.tmp=window",
    };
    test::MakeHostTree(device.Root(), kept);
    test::MakeHostTree(device.Root(), left);
    // The drive is a link: nothing of it is the device's to clean.
    const test::TempFolder drive;
    test::MakeHostTree(drive.Path(), {".upman-new.1.1=the drive's"});
    host::RecordInsertedDrive(device.Root(), drive.Path());

    EXPECT_EQ(RemoveLeftTemporaries(device.device), left.size());

    for (const std::string& entry : left) {
        const std::string path = entry.substr(0, entry.find('='));
        EXPECT_FALSE(fs::exists(device.Root() / path)) << path << " is left";
    }
    for (const std::string& entry : kept) {
        const std::string path = entry.substr(0, entry.find('='));
        EXPECT_TRUE(fs::exists(device.Root() / path)) << path << " was removed";
    }
    EXPECT_TRUE(fs::exists(drive.Path() / ".upman-new.1.1"));
}

}  // namespace
}  // namespace upman::host
