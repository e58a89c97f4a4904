// The device's cabinet installer: real cabinets made with gcab, unpacked by the installer program
// running on a test device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/device_capacity.h"
#include "host/package_installer.h"
#include "support/device_programs.h"
#include "support/test_platform.h"

namespace upman::test {
namespace {

namespace fs = std::filesystem;
using platform::DWORD;

/// Sends this program's standard error, and so that of the programs it starts, to a file.
class CapturedStderr {
  public:
    explicit CapturedStderr(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() { Restore(); }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    std::string Text() {
        Restore();
        std::ifstream in(file_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    fs::path file_;
    int saved_ = -1;
};

enum class Damage {
    NONE,
    FLIPPED_BYTE,
    TRUNCATED,
    PARENT_ENTRY,
    ABSOLUTE_ENTRY,
    ENTRY_UNDER_A_FILE,
    NAME_TOO_LONG_FOR_THE_HOST,
};

struct CabinetCase {
    const char* name;
    bool compressed;
    Damage damage;
    DWORD exitCode;
    /// Part of the line the installer writes on standard error; empty when it succeeds.
    std::string reason;
};

/// Bytes that compress poorly, so that damage lands in the data of a large file.
std::string Noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

void ReplaceOnce(std::string& bytes, std::string_view from, std::string_view to) {
    const auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, from.size(), to);
}

/// A device with the installer in place and an application folder that already holds files.
class InstallerDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host::InstallPackageInstaller(device.device, UPMAN_BINARY_DIR "/bin/wceload");
        // What the device holds before the install: an older file the package replaces, a
        // file it does not name, and a folder the package names in another case.
        device.WriteHostFile("Nand Flash/readme.txt", "old readme");
        device.WriteHostFile("Nand Flash/keep.txt", "kept");
        device.WriteHostFile("Nand Flash/DATA/old.bin", "old data");
        device.WriteHostFile("Nand Flash/console.exe", "old console");
        fs::create_directories(device.HostPath("hdd"));
    }

    void TearDown() override { StopDeviceProcesses(device.Get().processes); }

    /// Makes "\hdd\App.cab" with gcab from a source folder, then damages it as asked.
    void MakeCabinet(bool compressed, Damage damage) {
        const fs::path source = sources_.Path();
        WriteSource("App.exe", "#!/bin/sh\nexit 0\n");
        WriteSource("readme.txt", "new readme");
        WriteSource("data/Big.bin", big_);
        WriteSource("console.exe", "new console");
        std::string extra;
        if (damage == Damage::PARENT_ENTRY) extra = " xx/evil.txt";
        if (damage == Damage::ABSOLUTE_ENTRY) extra = " xa/evil.txt";
        if (damage == Damage::ENTRY_UNDER_A_FILE) extra = " keep.txx/inner.txt";
        if (damage == Damage::NAME_TOO_LONG_FOR_THE_HOST) extra = " " + LONG_NAME;
        if (!extra.empty()) WriteSource(extra.substr(1), "evil");
        // The versioned program comes first in the package, as a packer may put it.
        const std::string command = "cd '" + source.string() + "' && gcab " +
                                    (compressed ? "-cz" : "-c") + " '" +
                                    device.HostPath("hdd/App.cab").string() +
                                    "' console.exe App.exe readme.txt data/Big.bin" + extra;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        std::string bytes = device.ReadHostFile("hdd/App.cab");
        switch (damage) {
            case Damage::NONE:
                break;
            case Damage::FLIPPED_BYTE:
                bytes[bytes.size() / 2] ^= 0x55;
                break;
            case Damage::TRUNCATED:
                bytes.resize(bytes.size() * 3 / 4);
                break;
            // gcab writes only clean names, so the bad ones are patched in; entry names are
            // outside the checksummed data blocks.
            case Damage::PARENT_ENTRY:
                ReplaceOnce(bytes, "xx\\evil.txt", "..\\evil.txt");
                break;
            case Damage::ABSOLUTE_ENTRY:
                ReplaceOnce(bytes, "xa\\evil.txt", "\\a\\evil.txt");
                break;
            // "keep.txt" is a file in the application folder, not a folder.
            case Damage::ENTRY_UNDER_A_FILE:
                ReplaceOnce(bytes, "keep.txx\\inner.txt", "keep.txt\\inner.txt");
                break;
            // 200 ISO-8859-1 letters are 400 bytes of UTF-8: more than a host name holds,
            // while the device path stays within the device's limit.
            case Damage::NAME_TOO_LONG_FOR_THE_HOST:
                ReplaceOnce(bytes, LONG_NAME, std::string(LONG_NAME.size(), '\xE9'));
                break;
        }
        device.WriteHostFile("hdd/App.cab", bytes);
    }

    /// Runs the installer as the service does; its exit code.
    DWORD RunInstaller(const char16_t* commandLine) {
        platform::Processes& processes = device.Get().processes;
        platform::PROCESS_INFORMATION info{};
        EXPECT_TRUE(processes.CreateProcessW(u"\\windows\\wceload.exe", commandLine, 0, &info));
        EXPECT_EQ(processes.WaitForSingleObject(info.hProcess, platform::INFINITE),
                  platform::WAIT_OBJECT_0);
        DWORD exitCode = platform::STILL_ACTIVE;
        processes.GetExitCodeProcess(info.hProcess, &exitCode);
        processes.CloseHandle(info.hThread);
        processes.CloseHandle(info.hProcess);
        return exitCode;
    }

    void ExpectApplicationFolderUntouched() {
        EXPECT_EQ(device.ReadHostFile("Nand Flash/console.exe"), "old console");
        EXPECT_EQ(device.ReadHostFile("Nand Flash/readme.txt"), "old readme");
        EXPECT_EQ(device.ReadHostFile("Nand Flash/keep.txt"), "kept");
        EXPECT_FALSE(device.HostExists("Nand Flash/App.exe"));
        EXPECT_FALSE(device.HostExists("Nand Flash/DATA/Big.bin"));
    }

    /// Whether the application folder holds the whole new package beside the files it kept.
    void ExpectNewPackageInstalled() {
        EXPECT_EQ(device.ReadHostFile("Nand Flash/console.exe"), "new console");
        EXPECT_EQ(device.ReadHostFile("Nand Flash/readme.txt"), "new readme");
        EXPECT_EQ(device.ReadHostFile("Nand Flash/keep.txt"), "kept");
        EXPECT_EQ(device.ReadHostFile("Nand Flash/DATA/Big.bin"), big_);
        EXPECT_EQ(device.ReadHostFile("Nand Flash/DATA/old.bin"), "old data");
        EXPECT_EQ(device.ReadHostFile("Nand Flash/App.exe"), "#!/bin/sh\nexit 0\n");
    }

    /// The unpacking folders of the installer in the device's state folder.
    std::vector<fs::path> InstallerStages() {
        std::vector<fs::path> stages;
        for (const auto& entry : fs::directory_iterator(device.device.StateDir())) {
            if (entry.path().filename().string().starts_with("wceload")) {
                stages.push_back(entry.path());
            }
        }
        return stages;
    }

    static inline const std::string LONG_NAME = std::string(200, 'x');

    TestPlatform device;
    const std::string big_ = Noise(150000);

  private:
    void WriteSource(const std::string& relative, std::string_view contents) {
        const fs::path path = sources_.Path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }

    TempFolder sources_;
};

class WceloadTest : public InstallerDeviceTest,
                    public ::testing::WithParamInterface<CabinetCase> {};

constexpr const char16_t* INSTALL_APP_CAB =
    u"/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\App.cab\"";

TEST_P(WceloadTest, InstallsAWholePackageOrNothing) {
    MakeCabinet(GetParam().compressed, GetParam().damage);
    CapturedStderr errors(device.HostPath(".device/stderr.txt"));

    EXPECT_EQ(RunInstaller(INSTALL_APP_CAB), GetParam().exitCode);

    const std::string stderrText = errors.Text();
    if (GetParam().reason.empty()) {
        EXPECT_EQ(stderrText, "");
        ExpectNewPackageInstalled();
        // An installed program can be started like any other.
        EXPECT_EQ(
            fs::status(device.HostPath("Nand Flash/App.exe")).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
    } else {
        EXPECT_NE(stderrText.find("wceload: "), std::string::npos) << stderrText;
        EXPECT_NE(stderrText.find(GetParam().reason), std::string::npos) << stderrText;
        ExpectApplicationFolderUntouched();
        EXPECT_FALSE(device.HostExists("evil.txt"));
        EXPECT_FALSE(device.HostExists("Nand/evil.txt"));
        EXPECT_FALSE(device.HostExists("a/evil.txt"));
    }
    // Nothing of the unpacking is left behind in the device's state folder.
    EXPECT_EQ(InstallerStages(), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    Wceload, WceloadTest,
    ::testing::Values(CabinetCase{"Stored", false, Damage::NONE, 0, ""},
                      CabinetCase{"Compressed", true, Damage::NONE, 0, ""},
                      CabinetCase{"StoredDamaged", false, Damage::FLIPPED_BYTE, 1, "checksum"},
                      CabinetCase{"CompressedDamaged", true, Damage::FLIPPED_BYTE, 1, "checksum"},
                      CabinetCase{"StoredTruncated", false, Damage::TRUNCATED, 1, "Big.bin"},
                      CabinetCase{"CompressedTruncated", true, Damage::TRUNCATED, 1, "Big.bin"},
                      CabinetCase{"EntryInParentFolder", false, Damage::PARENT_ENTRY, 1,
                                  "leaves the application folder"},
                      CabinetCase{"EntryWithAbsolutePath", true, Damage::ABSOLUTE_ENTRY, 1,
                                  "leaves the application folder"},
                      CabinetCase{"EntryUnderAFileAfterTheOthers", false,
                                  Damage::ENTRY_UNDER_A_FILE, 1, "is a file, not a folder"},
                      CabinetCase{"NameTheHostCannotHoldAfterTheOthers", true,
                                  Damage::NAME_TOO_LONG_FOR_THE_HOST, 1,
                                  "too long for the device's file system"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CallCase {
    const char* name;
    const char16_t* commandLine;
    DWORD exitCode;
    std::string reason;
};

TEST_F(InstallerDeviceTest, RefusesACallItCannotCarryOut) {
    device.WriteHostFile("hdd/NotACab.cab", "plain text, no cabinet");
    const CallCase cases[] = {
        {"MissingPackage", u"/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\None.cab\"", 1,
         "not found"},
        {"NotACabinet", u"/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\NotACab.cab\"", 1,
         "cannot read the package"},
        {"PackageOutsideTheDevice", u"/noaskdest /delete 0 /noui /nouninstall \"\\..\\x.cab\"", 1,
         "cannot reach"},
        {"Unquoted", u"/noaskdest /delete 0 /noui /nouninstall \\hdd\\App.cab", 2, "double quotes"},
        {"UnknownOption", u"/askdest \"\\hdd\\App.cab\"", 2, "unknown option '/askdest'"},
    };
    for (const CallCase& call : cases) {
        CapturedStderr errors(device.HostPath(".device/stderr.txt"));
        EXPECT_EQ(RunInstaller(call.commandLine), call.exitCode) << call.name;
        const std::string text = errors.Text();
        EXPECT_NE(text.find(call.reason), std::string::npos) << call.name << ": " << text;
        ExpectApplicationFolderUntouched();
    }
}

TEST_F(InstallerDeviceTest, FailCodeSettingEndsWithThatCodeAndInstallsNothing) {
    MakeCabinet(true, Damage::NONE);
    device.WriteHostFile(".device/settings.ini", "wceload.fail_code = 7\n");
    CapturedStderr errors(device.HostPath(".device/stderr.txt"));
    EXPECT_EQ(RunInstaller(INSTALL_APP_CAB), 7u);
    EXPECT_NE(errors.Text().find("wceload.fail_code"), std::string::npos) << errors.Text();
    ExpectApplicationFolderUntouched();
}

TEST_F(InstallerDeviceTest, APackageThatDoesNotFitTheDeviceInstallsNothing) {
    MakeCabinet(true, Damage::NONE);
    // The device full but for 1000 bytes, fewer than the new package takes.
    constexpr std::uint64_t MIB = 1 << 20;
    const std::uint64_t used = host::MeasureDeviceFolder(device.Root());
    const std::uint64_t capacityMb = used / MIB + 2;
    device.WriteHostFile("Nand/filler.bin", std::string(capacityMb * MIB - used - 1000, '\0'));
    device.WriteHostFile(".device/settings.ini",
                         "device.capacity_mb = " + std::to_string(capacityMb) + "\n");
    CapturedStderr errors(device.HostPath(".device/stderr.txt"));
    EXPECT_EQ(RunInstaller(INSTALL_APP_CAB), 1u);
    EXPECT_NE(errors.Text().find("wceload: the device is full"), std::string::npos)
        << errors.Text();
    ExpectApplicationFolderUntouched();
    EXPECT_EQ(InstallerStages(), std::vector<fs::path>{});
}

TEST_F(InstallerDeviceTest, UnpackingFoldersLeftByALostInstallerGoAtTheNextStart) {
    // A pid no process of the host has (beyond the kernel's largest).
    device.WriteHostFile(".device/install/wceload.99999999/0", "half unpacked");
    device.WriteHostFile(".device/install/wceload.notapid/0", "not an installer's");
    CapturedStderr errors(device.HostPath(".device/stderr.txt"));
    EXPECT_EQ(RunInstaller(u"/noaskdest /delete 0 /noui /nouninstall \"\\hdd\\None.cab\""), 1u);
    EXPECT_FALSE(device.HostExists(".device/install/wceload.99999999"));
    EXPECT_TRUE(device.HostExists(".device/install/wceload.notapid/0"));
}

TEST_F(InstallerDeviceTest, APowerCutAtAnyChangeLeavesTheOldVersionOrTheWholeNewPackage) {
    MakeCabinet(true, Damage::NONE);
    int cuts = 0;
    for (int cutAt = 1;; ++cutAt) {
        ASSERT_LT(cutAt, 100) << "the install never ends uncut";
        // The device as it was before the install.
        fs::remove_all(device.HostPath("Nand Flash"));
        SetUp();
        device.WriteHostFile(".device/settings.ini",
                             "power.cut_after_writes = " + std::to_string(cutAt) + "\n");
        CapturedStderr errors(device.HostPath(".device/stderr.txt"));
        const DWORD exitCode = RunInstaller(INSTALL_APP_CAB);
        if (exitCode == 0) {
            // The count reached past every change: the install ran whole.
            ExpectNewPackageInstalled();
            break;
        }
        ++cuts;
        SCOPED_TRACE("cut at change " + std::to_string(cutAt));
        EXPECT_EQ(exitCode, 128u + 9u) << errors.Text();
        EXPECT_EQ(device.ReadHostFile(".device/power-cut"), std::to_string(cutAt) + "\n");
        EXPECT_NE(device.ReadHostFile(".device/settings.ini").find("power.cut_after_writes = 0"),
                  std::string::npos);
        // The service reads the version of the console program: the new one only with the
        // whole package in place.
        if (device.ReadHostFile("Nand Flash/console.exe") != "old console") {
            ExpectNewPackageInstalled();
        }
        // The next install, with the power on, completes it and leaves no unpacking behind.
        fs::remove(device.HostPath(".device/power-cut"));
        EXPECT_EQ(RunInstaller(INSTALL_APP_CAB), 0u);
        ExpectNewPackageInstalled();
        EXPECT_EQ(InstallerStages(), std::vector<fs::path>{});
    }
    // Unpacking five entries and moving them in are ten changes at the least.
    EXPECT_GE(cuts, 10);
}

}  // namespace
}  // namespace upman::test
