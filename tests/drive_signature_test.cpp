// The up-front check of an update drive: which files an update reads, and the verdict on a drive
// whose manifest, signature or files were changed, over the simulated device's file system with
// the stand-in signature library.
#include "service/drive_signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "config/config_schema.h"
#include "config/update_config.h"
#include "core/drive_monitor.h"
#include "core/update_sequence.h"
#include "formats/update_manifest.h"
#include "host/device_root.h"
#include "service/update_files.h"
#include "service/update_service.h"
#include "support/fake_signatures.h"
#include "support/test_platform.h"

namespace upman {
namespace {

using test::FakeSignatures;

/// A drive in the device's "\hdd" that brings every kind: each file the update reads, one
/// file the update does not read, and the record that names them.
struct SignedDrive {
    // The device has to be declared before the config, because members are built in declaration
    // order and the config is built from device.com.
    test::TestPlatform device;
    FakeSignatures signatures;
    UpdateConfig config{device.com};
    // Each trust anchor is kept as raw bytes. Here they are simply the letters of a signer's name,
    // and Check passes the list as it stands at that moment, so a case can add or clear anchors
    // right up to the call.
    std::vector<std::vector<std::uint8_t>> anchors;

    // The order matters. The files must exist before the manifest is made, since it holds their
    // digests and the search of the copied folder has to find them. The manifest must exist before
    // it is signed. The result is a drive that passes the check, and each case then breaks one
    // thing about it.
    SignedDrive() {
        Write("update.config", "<update/>");
        Write("pkg/console.cab", "cabinet");
        Write("fw.txt", "@f000\nq\n");
        // The image has 1000 equal bytes, so a case can change just the last one, or all of them,
        // and keep the length. Only the digest can then tell the difference.
        Write("nk.bin", std::string(1000, 'n'));
        Write("prog.exe", "program");
        Write("tree/a.txt", "a");
        Write("tree/Sub/b.txt", "b");
        Write("single.txt", "single");
        // No list in the config below names this file, so it stays out of the manifest and a
        // change to it must not alter the verdict.
        Write("unread.txt", "not read by the update");
        config.ui.updatefilename.Assign(u"pkg\\console.cab");
        config.io.updatefilename.Assign(u"fw.txt");
        config.os.updatefilename.Assign(u"nk.bin");
        // One program lies on the drive and one on the console. Only the first belongs in the list
        // of files read from the drive.
        config.TestSuite = {u"\\hdd\\prog.exe", u"\\windows\\onboard.exe"};
        // The drive's folder is written in capitals to show that the prefix is matched without
        // regard to case. The second pair stays within the console and adds nothing to the list.
        config.CopyDir = {{u"\\HDD\\tree", u"\\Nand\\tree"}, {u"\\Nand\\x", u"\\Nand\\y"}};
        // The "." component has to be resolved before the path is listed: the tests expect plain
        // "single.txt".
        config.CopyFile = {{u"\\hdd\\.\\single.txt", u"\\Nand\\s.txt"},
                           {u"\\Nand\\a", u"\\Nand\\b"}};
        // The manifest is made from the very list the check works with, so the untouched drive has
        // neither an unlisted file nor a missing one.
        WriteManifest(UpdateDriveFiles(device.files, u"\\hdd\\", config, ALL_UPDATE_KINDS));
        Sign("maker");
        Trust("maker");
    }

    void Write(const std::string& path, std::string_view bytes) {
        device.WriteHostFile("hdd/" + path, bytes);
    }
    // Digests are taken from the files as they are now. Calling this again after a change would
    // therefore list the changed contents, and any earlier signature would no longer fit the new
    // manifest.
    void WriteManifest(const std::vector<std::u16string>& paths) {
        std::vector<formats::ManifestEntry> entries;
        for (const std::u16string& path : paths) {
            std::string host = platform::ToUtf8(path);
            // The entry keeps the backslashes of the device path, while the host copy is read with
            // forward slashes: "pkg\console.cab" is read from "hdd/pkg/console.cab".
            for (char& c : host) c = c == '\\' ? '/' : c;
            entries.push_back({FakeSignatures::Digest(device.ReadHostFile("hdd/" + host)), path});
        }
        Write("update.manifest", *formats::WriteManifest(entries));
    }
    // The signature covers the manifest's present bytes, so a case that rewrites the manifest and
    // still wants a good signature must call this afterwards.
    void Sign(std::string_view signer) {
        Write("update.manifest.sig",
              FakeSignatures::Sign(device.ReadHostFile("hdd/update.manifest"), signer));
    }
    void Trust(std::string_view name) { anchors.emplace_back(name.begin(), name.end()); }

    // All update kinds are checked, the same set the constructor used for the manifest. With fewer
    // kinds, some changed files would not be looked at.
    DriveCheck Check() {
        return CheckUpdateDrive(device.files, signatures, u"\\hdd\\", config, ALL_UPDATE_KINDS,
                                anchors);
    }
};

// Two entries are added that must not lengthen the list: the same file again in another case, and
// a path that starts on the drive but leaves it through "..". The count stays at eight.
TEST(UpdateDriveFiles, ListsWhatTheStepsReadFromTheDriveOnceInTheirOrder) {
    SignedDrive drive;
    drive.config.CopyFile.push_back({u"\\hdd\\SINGLE.TXT", u"\\Nand\\again"});
    drive.config.CopyFile.push_back({u"\\hdd\\..\\windows\\x", u"\\Nand\\x"});
    auto files = UpdateDriveFiles(drive.device.files, u"\\hdd\\", drive.config, ALL_UPDATE_KINDS);
    // A folder's entries come in the order its search gives them.
    ASSERT_EQ(files.size(), 8u);
    // Positions 5 and 6 hold the two files of the copied folder, after the config, three images
    // and one program. Sorting just those two fixes their order without hiding a wrong order
    // elsewhere. "Sub" comes before "a.txt" because capitals have the lower character codes.
    std::sort(files.begin() + 5, files.begin() + 7);
    EXPECT_EQ(files, (std::vector<std::u16string>{u"update.config", u"pkg\\console.cab", u"fw.txt",
                                                  u"nk.bin", u"prog.exe", u"tree\\Sub\\b.txt",
                                                  u"tree\\a.txt", u"single.txt"}));
}

// With only the OS step pending, the cabinet, the firmware and the test program drop out. The
// config, the image, two folder files and the single file remain, which makes five.
TEST(UpdateDriveFiles, StepsThatDoNotRunReadNothingButTheFileOperationsAlwaysRun) {
    SignedDrive drive;
    auto files = UpdateDriveFiles(drive.device.files, u"\\hdd\\", drive.config, PENDING_OS);
    // This must stop the test on a wrong count, because the sort below reaches up to position 4
    // and would run past the end of a shorter list.
    ASSERT_EQ(files.size(), 5u);
    std::sort(files.begin() + 2, files.begin() + 4);
    EXPECT_EQ(files, (std::vector<std::u16string>{u"update.config", u"nk.bin", u"tree\\Sub\\b.txt",
                                                  u"tree\\a.txt", u"single.txt"}));
}

// No update kind is pending here, so whatever is listed besides the config comes from the folder
// copy. The manifest cannot hold its own digest, nor that of a signature made over it, so listing
// either file would make every such drive fail.
TEST(UpdateDriveFiles, ACopyOfTheWholeDriveLeavesOutTheManifestAndItsSignature) {
    SignedDrive drive;
    drive.config.CopyDir = {{u"\\hdd", u"\\Nand\\all"}};
    drive.config.CopyFile.clear();
    const auto files = UpdateDriveFiles(drive.device.files, u"\\hdd\\", drive.config, 0);
    // The file that is otherwise ignored now counts, since copying the whole drive does read it.
    EXPECT_EQ(std::count(files.begin(), files.end(), u"unread.txt"), 1);
    EXPECT_EQ(std::count(files.begin(), files.end(), u"update.manifest"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), u"update.manifest.sig"), 0);
}

// One change to a good drive and the verdict it must lead to. The last two fields have defaults,
// so a case that gives only four values expects a required check and a verified signature.
struct CheckCase {
    const char* name;
    // Runs on a freshly built drive that is already signed and trusted, just before the check.
    std::function<void(SignedDrive&)> change;
    DriveTrust trust;
    /// The first file named, relative to "\hdd\"; empty for none.
    std::u16string file;
    // Whether the console insists on a signature. It is false in exactly the cases that clear the
    // anchors.
    bool required = true;
    /// Whether the signature verified (before any fault of the manifest or the files).
    bool signedByKey = true;
};

class DriveCheckCases : public testing::TestWithParam<CheckCase> {};

TEST_P(DriveCheckCases, VerdictAndFirstFile) {
    const CheckCase& c = GetParam();
    SignedDrive drive;
    c.change(drive);
    const DriveCheck check = drive.Check();
    EXPECT_EQ(check.trust, c.trust) << platform::ToUtf8(check.reason);
    // The cases give the path relative to the drive while the check reports the full device path,
    // so the prefix is added here, but not when no file is expected.
    EXPECT_EQ(check.file, c.file.empty() ? u"" : u"\\hdd\\" + c.file)
        << platform::ToUtf8(check.reason);
    EXPECT_EQ(check.required, c.required);
    // Without anchors no signature can count as trusted. The cases that set required to false
    // leave signedByKey at its default of true, and the conjunction turns that into the expected
    // false.
    EXPECT_EQ(check.signedByTrustedKey, c.required && c.signedByKey)
        << platform::ToUtf8(check.reason);
}

const auto NOTHING = [](SignedDrive&) {};
// Clearing the anchors turns the signature requirement off. A manifest that is present is still
// compared with the files.
const auto UNTRUSTED = [](SignedDrive& d) { d.anchors.clear(); };

INSTANTIATE_TEST_SUITE_P(
    Drives, DriveCheckCases,
    testing::Values(
        CheckCase{"SignedAndTrusted", NOTHING, DriveTrust::VERIFIED, u""},
        CheckCase{"TrustedAmongOthers",
                  [](SignedDrive& d) {
                      // The foreign anchor goes in front, so the check has to carry on past one
                      // that does not match.
                      d.anchors.insert(d.anchors.begin(), std::vector<std::uint8_t>{'x'});
                  },
                  DriveTrust::VERIFIED, u""},
        CheckCase{"NoSignature",
                  [](SignedDrive& d) {
                      std::filesystem::remove(d.device.HostPath("hdd/update.manifest.sig"));
                  },
                  DriveTrust::NOT_SIGNED, u"update.manifest.sig", true, false},
        CheckCase{"NoManifest",
                  [](SignedDrive& d) {
                      // The signature file is still there, but with nothing to verify it against,
                      // the manifest is the file named.
                      std::filesystem::remove(d.device.HostPath("hdd/update.manifest"));
                  },
                  DriveTrust::NOT_SIGNED, u"update.manifest", true, false},
        CheckCase{"UntrustedSigner", [](SignedDrive& d) { d.Sign("stranger"); },
                  DriveTrust::NOT_SIGNED, u"update.manifest.sig", true, false},
        CheckCase{"MalformedSignature",
                  [](SignedDrive& d) { d.Write("update.manifest.sig", "junk"); },
                  DriveTrust::NOT_SIGNED, u"update.manifest.sig", true, false},
        CheckCase{"ManifestEditedAfterSigning",
                  [](SignedDrive& d) {
                      // The added line has the shape of a real entry, 64 hex digits, two spaces
                      // and a path, so it is the signature that has to catch the edit and not the
                      // parser.
                      d.Write("update.manifest", d.device.ReadHostFile("hdd/update.manifest") +
                                                     std::string(64, '0') + "  extra\n");
                  },
                  DriveTrust::NOT_SIGNED, u"update.manifest.sig", true, false},
        CheckCase{"InvalidManifestSigned",
                  [](SignedDrive& d) {
                      d.Write("update.manifest", "junk\n");
                      // Signing the junk separates two faults: the signature verifies, so
                      // signedByKey stays true, and the manifest itself is named as the bad file.
                      d.Sign("maker");
                  },
                  DriveTrust::NOT_SIGNED, u"update.manifest"},
        CheckCase{"ConfigChanged", [](SignedDrive& d) { d.Write("update.config", "<update />"); },
                  DriveTrust::NOT_MATCHING, u"update.config"},
        CheckCase{"PackageChanged", [](SignedDrive& d) { d.Write("pkg/console.cab", "cabinex"); },
                  DriveTrust::NOT_MATCHING, u"pkg\\console.cab"},
        CheckCase{"FirmwareChanged", [](SignedDrive& d) { d.Write("fw.txt", "@f000\nq\nq\n"); },
                  DriveTrust::NOT_MATCHING, u"fw.txt"},
        CheckCase{"ImageTailZeroed",
                  [](SignedDrive& d) { d.Write("nk.bin", std::string(999, 'n') + '\0'); },
                  DriveTrust::NOT_MATCHING, u"nk.bin"},
        CheckCase{"ProgramChanged", [](SignedDrive& d) { d.Write("prog.exe", "programme"); },
                  DriveTrust::NOT_MATCHING, u"prog.exe"},
        CheckCase{"CopiedFolderFileChanged", [](SignedDrive& d) { d.Write("tree/Sub/b.txt", "B"); },
                  DriveTrust::NOT_MATCHING, u"tree\\Sub\\b.txt"},
        CheckCase{"CopiedFolderFileAdded", [](SignedDrive& d) { d.Write("tree/new.txt", "n"); },
                  DriveTrust::NOT_SIGNED, u"tree\\new.txt"},
        CheckCase{
            "CopiedFolderFileRemoved",
            [](SignedDrive& d) { std::filesystem::remove(d.device.HostPath("hdd/tree/a.txt")); },
            DriveTrust::NOT_MATCHING, u"tree\\a.txt"},
        CheckCase{"CopiedFileChanged", [](SignedDrive& d) { d.Write("single.txt", "double"); },
                  DriveTrust::NOT_MATCHING, u"single.txt"},
        CheckCase{"FileNotListed",
                  [](SignedDrive& d) {
                      // The list leaves out prog.exe, which the update reads. Nothing on the drive
                      // has changed, so the verdict is NOT_SIGNED for a file without an entry, not
                      // NOT_MATCHING.
                      d.WriteManifest({u"update.config", u"pkg\\console.cab", u"fw.txt", u"nk.bin",
                                       u"tree\\a.txt", u"tree\\Sub\\b.txt", u"single.txt"});
                      d.Sign("maker");
                  },
                  DriveTrust::NOT_SIGNED, u"prog.exe"},
        CheckCase{"ListedInAnotherCase",
                  [](SignedDrive& d) {
                      // Puts the paths in capitals and leaves the digests alone, to show that
                      // entries are found whatever their case.
                      std::string manifest = d.device.ReadHostFile("hdd/update.manifest");
                      bool path = false;
                      for (std::size_t i = 0; i < manifest.size(); ++i) {
                          // A line break ends the path, so the digest that starts the next line is
                          // not touched.
                          if (manifest[i] == '\n') path = false;
                          if (path) manifest[i] = static_cast<char>(std::toupper(manifest[i]));
                          // In the first line the digest fills positions 0 to 63 and the two
                          // spaces are at 64 and 65, so the flag is set at 65 and capitals start
                          // at 66. The lower bound also keeps the look at the previous character
                          // inside the string.
                          if (i >= 65 && manifest[i] == ' ' && manifest[i - 1] == ' ') path = true;
                      }
                      d.Write("update.manifest", manifest);
                      // The manifest's bytes have changed, so without a new signature the case
                      // would fail on that and say nothing about case.
                      d.Sign("maker");
                  },
                  DriveTrust::VERIFIED, u""},
        CheckCase{"UnreadFileChangedIsNoConcern",
                  [](SignedDrive& d) { d.Write("unread.txt", "changed"); }, DriveTrust::VERIFIED,
                  u""},
        CheckCase{"UnsignedOnConsoleWithoutAnchors",
                  [](SignedDrive& d) {
                      UNTRUSTED(d);
                      // With neither anchors nor a manifest there is nothing to compare, which
                      // gives UNCHECKED and not VERIFIED.
                      std::filesystem::remove(d.device.HostPath("hdd/update.manifest"));
                      std::filesystem::remove(d.device.HostPath("hdd/update.manifest.sig"));
                  },
                  DriveTrust::UNCHECKED, u"", false},
        CheckCase{"ManifestOnlyOnConsoleWithoutAnchors",
                  [](SignedDrive& d) {
                      UNTRUSTED(d);
                      // The manifest stays, so its digests are still checked, and they alone are
                      // enough for VERIFIED on a console without anchors.
                      std::filesystem::remove(d.device.HostPath("hdd/update.manifest.sig"));
                  },
                  DriveTrust::VERIFIED, u"", false},
        CheckCase{"UntrustedSignatureIsNoConcernWithoutAnchors",
                  [](SignedDrive& d) {
                      UNTRUSTED(d);
                      d.Sign("stranger");
                  },
                  DriveTrust::VERIFIED, u"", false},
        CheckCase{"ManifestOnlyCorruptFileWithoutAnchors",
                  [](SignedDrive& d) {
                      UNTRUSTED(d);
                      // The length stays at 1000 bytes, so the corruption shows only in the
                      // digest.
                      d.Write("nk.bin", std::string(1000, '\0'));
                  },
                  DriveTrust::NOT_MATCHING, u"nk.bin", false},
        CheckCase{"ManifestOnlyUnlistedFileWithoutAnchors",
                  [](SignedDrive& d) {
                      UNTRUSTED(d);
                      // The same added file gives NOT_SIGNED when anchors exist. Without them no
                      // signature is asked for, and the verdict is NOT_MATCHING.
                      d.Write("tree/new.txt", "n");
                  },
                  DriveTrust::NOT_MATCHING, u"tree\\new.txt", false},
        CheckCase{"ManifestOnlyInvalidWithoutAnchors",
                  [](SignedDrive& d) {
                      UNTRUSTED(d);
                      // The counterpart of the signed junk manifest above: without anchors the
                      // fault is reported as NOT_MATCHING.
                      d.Write("update.manifest", "junk\n");
                  },
                  DriveTrust::NOT_MATCHING, u"update.manifest", false}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(TrustAnchors, EveryFileOfTheFolderCountsAndFoldersDoNot) {
    test::TestPlatform device;
    // The folder does not exist yet, and that must give an empty list, the same as a console
    // without anchors.
    EXPECT_TRUE(ReadTrustAnchors(device.files, UPDATE_TRUST_FOLDER).empty());
    device.WriteHostFile("windows/UpdateTrust/a.pem", "A");
    device.WriteHostFile("windows/UpdateTrust/sub/c.pem", "C");
    device.WriteHostFile("windows/UpdateTrust/b.der", "B");
    // A multiset compares the contents without depending on the search order, and would still show
    // a file that was read twice.
    std::multiset<std::string> anchors;
    for (const auto& anchor : ReadTrustAnchors(device.files, UPDATE_TRUST_FOLDER)) {
        anchors.emplace(anchor.begin(), anchor.end());
    }
    EXPECT_EQ(anchors, (std::multiset<std::string>{"A", "B"}));
}

/// The monitor with a check: a drive that copies one file, on a console that trusts "maker".
class SignedArrival : public testing::Test {
  protected:
    // The drive is a host folder of its own, and its manifest is put together by hand as digest,
    // two spaces, path. The files must be written before they are read back for their digests, and
    // the signature is made over the same string that is written as the manifest.
    void SetUp() override {
        Put("a.txt", "new settings");
        Put("update.config",
            "<?xml version=\"1.0\"?>\n<update><title>Console update</title>"
            "<titlesize>20</titlesize><removetext>Remove the drive</removetext>"
            "<window><width>640</width><height>480</height></window><FileIO>"
            "<CopyFile src=\"\\hdd\\a.txt\" dest=\"\\Nand Flash\\a.txt\"/></FileIO></update>\n");
        std::string manifest;
        for (const char* name : {"update.config", "a.txt"}) {
            manifest += formats::Sha256Hex(FakeSignatures::Digest(Read(name))) + "  " + name + "\n";
        }
        Put("update.manifest", manifest);
        Put("update.manifest.sig", FakeSignatures::Sign(manifest, "maker"));
        // The anchor's contents, not its file name, are what the signer is matched with.
        device.WriteHostFile("windows/UpdateTrust/maker.pem", "maker");
    }
    void Put(const std::string& name, std::string_view bytes) const {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before anything reads it. Binary mode keeps them exact, which the digests
        // depend on.
        std::ofstream(drive.Path() / name, std::ios::binary) << bytes;
    }
    [[nodiscard]] std::string Read(const std::string& name) const {
        std::ifstream in(drive.Path() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The drive is recorded first because the arrival handler is given no path. The tests look at
    // the results as soon as this returns.
    void Arrive() {
        host::RecordInsertedDrive(device.Root(), drive.Path());
        HandleDriveArrival(service, config, state);
    }

    // Service and config are both built from this device, so it must stay declared ahead of them.
    test::TestPlatform device;
    test::TempFolder drive;
    UpdateService service{device.Get()};
    UpdateConfig config{device.Get().com};
    MonitorState state;
};

TEST_F(SignedArrival, SignedDriveRuns) {
    // A leftover in the private folder must neither disturb the new update nor survive it.
    device.WriteHostFile("Nand/VerifiedUpdate/drive/left.txt", "left by a halted update");
    Arrive();
    EXPECT_EQ(device.ReadHostFile("Nand Flash/a.txt"), "new settings");
    EXPECT_FALSE(device.HostExists("Nand/VerifiedUpdate"))
        << "the private copies outlived the update";
    // The fallback text keeps a message that was never set apart from one that is empty.
    EXPECT_EQ(service.progressWindow.MessageText().value_or(u"<none>"), u"Remove the drive");
    EXPECT_TRUE(device.debug.Contains(
        u"[UPDATE MANAGER] Update files match their list, signed by maker\r\n"));
}

TEST_F(SignedArrival, AFileChangedAfterTheCheckIsNotCopied) {
    device.WriteHostFile("Nand Flash/a.txt", "old settings");
    // The hook changes the file once the drive has passed its check but before the copy, so only a
    // second check at the copy can notice it.
    device.clock.OnDriveChecked([this] { Put("a.txt", "other settings"); });
    Arrive();
    EXPECT_EQ(device.ReadHostFile("Nand Flash/a.txt"), "old settings");
    // A skipped file does not stop the update: it still ends with the usual request to remove the
    // drive.
    EXPECT_EQ(service.progressWindow.MessageText().value_or(u"<none>"), u"Remove the drive");
    EXPECT_TRUE(
        device.debug.Contains(u"[UPDATE MANAGER] Skipped a file that does not match its "
                              u"signed list: \\hdd\\a.txt\r\n"));
}

TEST_F(SignedArrival, RefusedDriveRunsNothingShowsTheRefusalAndItsRemovalDoesNotReboot) {
    // The manifest and its signature are untouched, so the refusal is for a file that does not
    // match, not for a missing signature.
    Put("a.txt", "other settings");
    Arrive();
    EXPECT_FALSE(device.HostExists("Nand Flash/a.txt"));
    EXPECT_EQ(service.progressWindow.MessageText().value_or(u"<none>"), NOT_MATCHING_TEXT);
    EXPECT_TRUE(service.progressWindow.MessageIsError());
    // The drive's config asks for the title "Console update" at size 20. The empty title and size
    // 14 show that nothing from a refused drive reaches the window.
    EXPECT_EQ(service.progressWindow.TitleText().value_or(u"<none>"), u"");
    EXPECT_EQ(service.progressWindow.TitleSize(), 14);
    EXPECT_TRUE(
        device.debug.Contains(u"[UPDATE MANAGER] Update files refused: a listed file does "
                              u"not match its SHA-256: \\hdd\\a.txt\r\n"));
    // Both values must show that no update took place, so that the removal below asks for no
    // reboot.
    EXPECT_EQ(state.pendingUpdates, 0U);
    EXPECT_FALSE(state.updateDone);
    HandleDriveRemoval(service, state);
    EXPECT_EQ(device.rebootRequests, 0);
}

TEST_F(SignedArrival, UnsignedDriveIsRefusedWithTheSignatureText) {
    std::filesystem::remove(drive.Path() / "update.manifest.sig");
    Arrive();
    EXPECT_FALSE(device.HostExists("Nand Flash/a.txt"));
    EXPECT_EQ(service.progressWindow.MessageText().value_or(u"<none>"), NOT_SIGNED_TEXT);
}

TEST_F(SignedArrival, WithoutTrustOrManifestTheDriveRunsAsBefore) {
    // Both files have to go: with the anchor in place the drive would be refused as unsigned, and
    // with the manifest in place the changed a.txt would not match.
    std::filesystem::remove(device.HostPath("windows/UpdateTrust/maker.pem"));
    std::filesystem::remove(drive.Path() / "update.manifest");
    Put("a.txt", "other settings");
    Arrive();
    EXPECT_EQ(device.ReadHostFile("Nand Flash/a.txt"), "other settings");
    // The check must stay silent when there is nothing to check, so neither its accepting nor its
    // refusing line may appear.
    EXPECT_EQ(device.debug.Text().find("Update files"), std::string::npos) << device.debug.Text();
}

}  // namespace
}  // namespace upman
