// `upman-tool drive check`: small drives built in a temporary folder, each with the mistakes the
// check must find; and the tool itself on the example drives.
#include "tools/drive_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/image_crc.h"
#include "platform/device_path_cases.h"
#include "platform/text.h"

namespace upman::tools {
namespace {

namespace fs = std::filesystem;

// Write turns each entry into something in the drive folder. Content is normally taken byte for
// byte, but the texts FIFO and SPARSE_2_MIB stand for special files, and empty content makes a
// folder if the path has no extension.
struct DriveEntry {
    // Relative to the drive folder. Missing parent folders are created, so "media/a.txt" alone
    // also gives the drive its folder "media".
    std::string path;
    std::string content;
};

/// A package on the drive as "console.cab", made with gcab; LEAVING patches in an entry that
/// would land above the application folder; UNWRITABLE holds entries the installer cannot write;
/// VERSIONED holds a console.exe of version 4,5,6,7; IN_FOLDER holds that one as
/// "pkg\console.exe", packed from the folder above its files; HUGE_ENTRY is CLEAN with its file
/// table saying console.exe unpacks to 512 MiB.
enum class Package {
    // MakePackage returns at once, so a configuration that names console.cab finds none;
    // MissingFiles expects "no such file" for it.
    NONE,
    CLEAN,
    LEAVING,
    // The file starts with the cabinet signature "MSCF" and goes on as plain text, so looking at
    // the first four bytes is not enough to refuse it.
    NOT_A_CABINET,
    UNWRITABLE,
    VERSIONED,
    IN_FOLDER,
    HUGE_ENTRY
};

// Compared with the reported problem at the same position, so a row must list its problems in the
// order CheckDrive reports them. Place and text are matched in part, the severity exactly.
struct ExpectedProblem {
    /// The start of the problem's place.
    std::string where;
    /// A part of what it says.
    std::string what;
    // Rows that leave the severity out expect a warning. An error has to be named, and the right
    // text with the wrong severity still fails the row.
    Severity severity = Severity::WARNING;
};

struct DriveCase {
    // Becomes part of the test's name and of the temporary folder's name, so it must be unique in
    // the table and hold only letters, digits and underscores.
    std::string name;
    // The whole text of update.config, not only what stands inside the root, so that rows can also
    // spoil the document type or the root element.
    std::string config;
    std::vector<DriveEntry> files;
    Package package = Package::NONE;
    // A complete list: the number of problems must match too, so an empty list means that the
    // check reports nothing at all.
    std::vector<ExpectedProblem> problems;
};

std::string Update(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<update>\n" + body + "\n</update>\n";
}

/// An OS image of 1 KiB, with its CRC stamped or with the stored CRC off by one.
std::string OsImage(bool stamped) {
    std::string image(1024, '\0');
    // The product is cut to its low 8 bits: byte 37 holds 259 - 256 = 3. As 7 is odd, the pattern
    // runs through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    const auto bytes = std::as_bytes(std::span(image.data(), image.size()));
    // Computed while the CRC field still holds pattern bytes, whereas the check sees the image
    // with the stamp in place. The Clean row therefore relies on a CRC that does not depend on
    // what the field holds. Adding 1 gives a different value even for 0xFFFFFFFF, which wraps to
    // 0.
    const std::uint32_t crc = formats::ComputeImageCrc(bytes) + (stamped ? 0 : 1);
    // Stored with the lowest byte first: 0x11223344 becomes 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        image[formats::IMAGE_CRC_OFFSET + i] = static_cast<char>(crc >> (8 * i));
    return image;
}

// An address line, a line of four data bytes and the closing 'q', which the FirmwareWithoutEnd row
// leaves out to get its problem.
const std::string FIRMWARE = "@F000\n31 40 00 04\nq\n";
// The update is forced, so these rows need no installed file and no version. With no
// existingfilename given, ForcedPackageProgramInAFolder expects the program's name as
// 'console.exe' in lower case.
const std::string UI =
    "<ui><updatefilename>console.cab</updatefilename><forceupdate>1</forceupdate></ui>";
/// The content of a drive entry that stands for a FIFO.
const std::string FIFO = "<fifo>";
/// The content of a drive entry that stands for 2 MiB of zeros (a sparse file).
const std::string SPARSE_2_MIB = "<sparse 2 MiB>";
/// The start of a program for the simulated device.
const std::string ELF_PROGRAM = std::string(
                                    "\x7f"
                                    "ELF") +
                                std::string(60, '\x02');

// There is no forceupdate here, so the version decides. The path says "Console.exe" while the
// package holds "console.exe"; PackageVersionAsConfigured is clean only if the check compares the
// names without regard to case.
std::string VersionedUi(int major, int minor) {
    return "<ui><updatefilename>console.cab</updatefilename><existingfilename>\\Nand "
           "Flash\\Console.exe</existingfilename><major>" +
           std::to_string(major) + "</major><minor>" + std::to_string(minor) + "</minor></ui>";
}

/// A device path of exactly units units below "\Nand Flash\".
std::string LongPath(std::size_t units) {
    // The prefix is 12 units long, so LongPath(259) adds 247 times 'p' and is the longest path
    // that FileIOPathsOfMaxPathUnits accepts. A value below 12 would wrap the unsigned subtraction
    // and ask for an impossibly long string.
    const std::string folder = "\\Nand Flash\\";
    return folder + std::string(units - folder.size(), 'p');
}

// Built during static initialisation from the constants above, which are initialised in the order
// they stand and so must stay above it. The limit of 260 units counts the whole device path. In
// CopyDirSourceHoldsWhatTheDeviceCannotCopy the name of 240 units fits at its source, where
// "\hdd\media\deep\" adds 16 and makes 256, but not at its destination, where "\Nand
// Flash\media\deep\" adds 23 and makes 263. It is therefore one of the two entries counted there.
const std::vector<DriveCase> CASES = {
    {"Clean",
     Update("<title>Update</title><window><FullScreen>1</FullScreen></window>"
            "<io><updatefilename>fw.txt</updatefilename></io>"
            "<os><updatefilename>nk.bin</updatefilename></os>"
            "<FileIO><CopyDir src=\"\\hdd\\Media\" dest=\"\\Nand Flash\\media\"/>"
            "<CopyFile src=\"\\HDD\\settings.ini\" dest=\"\\Nand Flash\\settings.ini\"/></FileIO>"
            "<TestSuite><TestApp app=\"\\hdd\\selftest.exe\"/></TestSuite>"),
     {{"fw.txt", FIRMWARE},
      {"nk.bin", OsImage(true)},
      {"media/a.txt", "a"},
      {"settings.ini", "x"},
      {"selftest.exe", ELF_PROGRAM}},
     Package::NONE,
     {}},
    {"DoesNotParse",
     "<?xml version=\"1.0\"?>\n<update>\n  <title>x</update>\n",
     {},
     Package::NONE,
     {{"update.config:3:", "does not parse", Severity::ERROR}}},
    {"DocumentTypeRefused",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE update>\n<update/>\n",
     {},
     Package::NONE,
     {{"update.config:2:", "document type", Severity::ERROR}}},
    {"RootMisnamed",
     "<?xml version=\"1.0\"?>\n<Update><title>x</title></Update>\n",
     {},
     Package::NONE,
     {{"update.config:2 Update", "root element is 'Update'"}}},
    {"MisspeltElements",
     Update("<window><Fullscreen>1</Fullscreen></window>\n<fileio/><Title>x</Title>"
            "<testsuite/><FileIO><copyfile src=\"\\hdd\\a\" dest=\"\\b\"/></FileIO>"),
     {},
     Package::NONE,
     {{"update.config:3 update/window/Fullscreen", "reads 'FullScreen'"},
      {"update.config:4 update/fileio", "reads 'FileIO'"},
      {"update.config:4 update/Title", "reads 'title'"},
      {"update.config:4 update/testsuite", "reads 'TestSuite'"},
      {"update.config:4 update/FileIO/copyfile", "reads 'CopyFile'"}}},
    {"TextOfMaxPathUnitsIsEmptied",
     Update("<title>" + std::string(260, 'x') + "</title><removetext>" + std::string(259, 'y') +
            "</removetext><ui><extraappname><a3>" + std::string(300, 'z') +
            "</a3></extraappname></ui>"),
     {},
     Package::NONE,
     {{"update.config:3 update/title", "260 units long"},
      {"update.config:3 update/ui/extraappname/a3", "300 units long"}}},
    {"MissingAttributes",
     Update("<FileIO><CopyFile src=\"\\hdd\\a\"/><DeleteDir nom=\"\\x\"/></FileIO>"
            "<TestSuite><TestApp/></TestSuite>"),
     {},
     Package::NONE,
     {{"update.config:3 update/FileIO/CopyFile", "no 'dest'"},
      {"update.config:3 update/FileIO/DeleteDir", "no 'name'"},
      {"update.config:3 update/TestSuite/TestApp", "no 'app'"}}},
    {"MissingFiles",
     Update(
         "<io><updatefilename>fw.txt</updatefilename></io>"
         "<os><updatefilename>nk.bin</updatefilename></os>"
         "<TestSuite><TestApp app=\"\\hdd\\t.exe\"/><TestApp app=\"\\windows\\x.exe\"/></TestSuite>"
         "<FileIO><CopyDir src=\"\\hdd\\media\" dest=\"\\Nand Flash\\m\"/>"
         "<CopyFile src=\"\\hdd\\settings.ini\" dest=\"\\Nand Flash\\s.ini\"/>"
         "<CopyFile src=\"\\Nand Flash\\a.ini\" dest=\"\\Nand Flash\\b.ini\"/></FileIO>" +
         UI),
     {{"media", "a file, not a folder"}},
     Package::NONE,
     {{"\\hdd\\console.cab", "no such file"},
      {"\\hdd\\fw.txt", "no such file"},
      {"\\hdd\\nk.bin", "no such file"},
      {"\\hdd\\t.exe", "no such file"},
      {"\\hdd\\media", "no such folder"},
      {"\\hdd\\settings.ini", "no such file"}}},
    {"OsImageCrcMismatch",
     Update("<os><updatefilename>nk.bin</updatefilename></os>"),
     {{"nk.bin", OsImage(false)}},
     Package::NONE,
     {{"\\hdd\\nk.bin", "CRC"}}},
    {"FirmwareDoesNotParse",
     Update("<io><updatefilename>fw.txt</updatefilename></io>"),
     {{"fw.txt", "@F000\n31 40\n@1FFFF\n00\nq\n"}},
     Package::NONE,
     {{"\\hdd\\fw.txt:3", "address outside"}}},
    {"FirmwareWithoutEnd",
     Update("<io><updatefilename>fw.txt</updatefilename></io>"),
     {{"fw.txt", "@F000\n31 40\n"}},
     Package::NONE,
     {{"\\hdd\\fw.txt:2", "closing 'q'"}}},
    {"CleanPackage", Update(UI), {}, Package::CLEAN, {}},
    {"PackageLeavesApplicationFolder",
     Update(UI),
     {},
     Package::LEAVING,
     {{"\\hdd\\console.cab", "entry '..\\evil.txt' would be written outside"}}},
    {"PackageDoesNotOpen",
     Update(UI),
     {},
     Package::NOT_A_CABINET,
     {{"\\hdd\\console.cab", "does not open"}}},
    {"PackageNameTooLongForTheInstaller",
     Update("<ui><updatefilename>" + std::string(220, 'p') +
            ".cab</updatefilename><forceupdate>1</forceupdate></ui>"),
     {},
     Package::NONE,
     {{"\\hdd\\ppp", "too long for the installer"}}},
    {"CopyDirIntoItsOwnSource",
     Update("<FileIO><CopyDir src=\"\\hdd\\media\\\" dest=\"\\HDD\\Media\\copy\"/>"
            "<CopyDir src=\"\\hdd\\media\" dest=\"\\hdd\\media2\"/>"
            "<CopyDir src=\"\\hdd\\media\" dest=\"\\hdd\\media\"/></FileIO>"),
     {{"media/a.txt", "a"}},
     Package::NONE,
     {{"\\HDD\\Media\\copy", "into itself"}, {"\\hdd\\media", "into itself"}}},
    {"TooManyExtraApps",
     Update("<ui><extraappname><a0>x</a0><!-- c --><a1>y</a1><a2/><a3/><a4/><a5/><a6/><a7/><a8/>"
            "<a9/></extraappname><extraappname><a0/><a1/><a2/><a3/><a4/><a5/><a6/><a7/><a8/>"
            "<a9/></extraappname></ui>"),
     {},
     Package::NONE,
     {{"update.config:3 update/ui/extraappname", "has 11 children"}}},
    {"DeleteDirOfTheDevicesOwnFolders",
     Update("<FileIO><DeleteDir name=\"\\\"/><DeleteDir name=\"\\Nand Flash\\\"/>"
            "<DeleteDir name=\"\\NAND\"/><DeleteDir name=\"\\.\\Windows\"/>"
            "<DeleteDir name=\"\\Nand Flash\\old\"/><DeleteDir name=\"\\Nand\\Backup\"/>"
            "<DeleteFile name=\"\\windows\"/></FileIO>"),
     {},
     Package::NONE,
     {{"\\", "a folder the device needs", Severity::ERROR},
      {"\\Nand Flash\\", "a folder the device needs", Severity::ERROR},
      {"\\NAND", "a folder the device needs", Severity::ERROR},
      {"\\.\\Windows", "a folder the device needs", Severity::ERROR}}},
    {"FileIOPathsOfMaxPathUnits",
     Update("<FileIO><DeleteFile name=\"" + LongPath(259) + "\"/><DeleteFile name=\"" +
            LongPath(260) + "\"/><DeleteDir name=\"" + LongPath(300) +
            "\"/><CopyDir src=\"\\hdd\\media\" dest=\"" + LongPath(261) +
            "\"/><CopyFile src=\"\\hdd\\" + std::string(260, 's') +
            "\" dest=\"\\Nand Flash\\s\"/></FileIO>"),
     {{"media/a.txt", "a"}},
     Package::NONE,
     {{"\\Nand Flash\\ppp", "DeleteFile path is 260 units long"},
      {"\\Nand Flash\\ppp", "DeleteDir path is 300 units long"},
      {"\\Nand Flash\\ppp", "CopyDir destination is 261 units long"},
      {"\\hdd\\media", "1 entry below would be copied at paths of 260 units or more"},
      {"\\hdd\\sss", "CopyFile source is 265 units long"}}},
    {"PackageEntriesTheInstallerCannotWrite",
     Update(UI),
     {},
     Package::UNWRITABLE,
     {{"\\hdd\\console.cab", "entry 'a?b.txt' holds a character"},
      {"\\hdd\\console.cab", "units; the installer cannot write 260 or more"},
      {"\\hdd\\console.cab", "entry 'aaa' is a file, and other entries need a folder"}}},
    {"PackageVersionBelowTheConfigurations",
     Update(VersionedUi(4, 6)),
     {},
     Package::VERSIONED,
     {{"\\hdd\\console.cab",
       "version 4.5 but the configuration says 4.6; the device would "
       "install it again at every insertion"}}},
    {"PackageVersionAboveTheConfigurations",
     Update(VersionedUi(3, 9)),
     {},
     Package::VERSIONED,
     {{"\\hdd\\console.cab", "version 4.5 but the configuration says 3.9"}}},
    {"PackageVersionAsConfigured", Update(VersionedUi(4, 5)), {}, Package::VERSIONED, {}},
    // The version of pkg\console.exe is the configuration's, but the installer writes it to
    // \Nand Flash\pkg\: the console keeps its version.
    {"PackageProgramInAFolder",
     Update(VersionedUi(4, 5)),
     {},
     Package::IN_FOLDER,
     {{"\\hdd\\console.cab",
       "the package holds no 'Console.exe' at its root; it holds 'pkg\\console.exe', which the "
       "installer writes to '\\Nand Flash\\pkg\\console.exe'",
       Severity::ERROR}}},
    {"ForcedPackageProgramInAFolder",
     Update(UI),
     {},
     Package::IN_FOLDER,
     {{"\\hdd\\console.cab", "no 'console.exe' at its root; it holds 'pkg\\console.exe'"}}},
    {"PackageWithoutTheProgram",
     Update("<ui><updatefilename>console.cab</updatefilename><existingfilename>\\Nand "
            "Flash\\App.exe</existingfilename><major>4</major><minor>5</minor></ui>"),
     {},
     Package::VERSIONED,
     {{"\\hdd\\console.cab",
       "the package holds no 'App.exe' at its root; the console application would keep its "
       "version",
       Severity::ERROR}}},
    {"ApplicationUpdateWithoutPackage",
     Update("<ui><forceupdate>1</forceupdate></ui>"),
     {},
     Package::NONE,
     {{"update/ui/updatefilename", "with no package"}}},
    {"PackageNeverInstalled",
     Update("<ui><updatefilename>console.cab</updatefilename><major>9</major></ui>"),
     {},
     Package::CLEAN,
     {{"update/ui", "never installs \\hdd\\console.cab"}}},
    {"CopyDirSourceHoldsWhatTheDeviceCannotCopy",
     Update("<FileIO><CopyDir src=\"\\hdd\\media\" dest=\"\\Nand Flash\\media\"/></FileIO>"),
     {{"media/a.txt", "a"},
      {"media/pipe", FIFO},
      {"media/deep/" + std::string(240, 'n'), "long"},
      {"media/deep/" + std::string(250, 'm'), "longer"}},
     Package::NONE,
     {{"\\hdd\\media\\pipe", "neither a file nor a folder"},
      {"\\hdd\\media", "2 entries below would be copied at paths of 260 units or more"}}},
    {"FileOperationNamesWithLineBreaksOrTabs",
     Update("<FileIO><DeleteFile name=\"\\Nand Flash\\a&#10;b\"/>"
            "<DeleteDir name=\"\\Nand Flash\\c&#9;d\"/></FileIO>"),
     {},
     Package::NONE,
     {{"\\Nand Flash\\a\nb", "the DeleteFile path is refused by the device: a control",
       Severity::ERROR},
      {"\\Nand Flash\\c\td", "the DeleteDir path is refused by the device: a control",
       Severity::ERROR}}},
    {"FirmwareOverOneMebibyteIsRefusedUnread",
     Update("<io><updatefilename>fw.txt</updatefilename></io>"),
     {{"fw.txt", SPARSE_2_MIB}},
     Package::NONE,
     {{"\\hdd\\fw.txt", "the firmware does not parse: the file is larger than 1048576 bytes"}}},
    {"PackageThatUnpacksBeyondTheLimitIsRefusedByItsHeaders",
     Update(UI),
     {},
     Package::HUGE_ENTRY,
     {{"\\hdd\\console.cab",
       "unpacks to 536870912 bytes (entry 'console.exe': 536870912), more than the 268435456",
       Severity::ERROR}}},
    {"EmptyOsImage",
     Update("<os><updatefilename>nk.bin</updatefilename></os>"),
     {{"nk.bin", ""}},
     Package::NONE,
     {{"\\hdd\\nk.bin", "0 bytes long, shorter than its CRC field", Severity::ERROR}}},
    {"OsImageShorterThanItsCrcField",
     Update("<os><updatefilename>nk.bin</updatefilename></os>"),
     {{"nk.bin", std::string(19, '\0')}},
     Package::NONE,
     {{"\\hdd\\nk.bin", "19 bytes long", Severity::ERROR}}},
    {"TestSuiteProgramsThatAreNoDevicePrograms",
     Update("<TestSuite><TestApp app=\"\\hdd\\run.sh\"/><TestApp app=\"\\hdd\\a.exe\"/>"
            "<TestApp app=\"\\hdd\\b.exe\"/><TestApp app=\"\\hdd\\empty.exe\"/></TestSuite>"),
     {{"run.sh", "#!/bin/sh\necho hello\n"},
      {"a.exe", ELF_PROGRAM},
      {"b.exe", "MZ\x90\x00 a PE program"},
      {"empty.exe", std::string(1, '\0')}},
     Package::NONE,
     {{"\\hdd\\run.sh", "is not a device program"},
      {"\\hdd\\empty.exe", "is not a device program"}}},
};

// SetUp builds the row's drive in a folder of its own, which leaves the test body only the check
// and the comparison.
class DriveCheck : public ::testing::TestWithParam<DriveCase> {
  protected:
    // A failed ASSERT in Write or MakePackage returns only from that helper, and SetUp runs on.
    // GoogleTest then skips the test body but still calls TearDown, which removes the half-built
    // drive.
    void SetUp() override {
        const DriveCase& drive = GetParam();
        // The process id and the row's name together keep apart the folders of rows that run at
        // the same time in several test processes.
        folder_ = fs::temp_directory_path() /
                  ("upman-drive-check-" + std::to_string(::getpid()) + "-" + drive.name);
        // A killed process leaves its folder behind, and process ids are used again; files left
        // there would count as part of this row's drive.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        Write("update.config", drive.config);
        for (const DriveEntry& entry : drive.files) Write(entry.path, entry.content);
        // Packing uses the folders "source" or "pkg" inside the drive folder and deletes them
        // afterwards, so a row must not have entries of its own below these names.
        MakePackage(drive.package);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The two marker texts are looked at first, then the rule for folders; whatever is left is
    // written as file content.
    void Write(const std::string& path, const std::string& content) {
        const fs::path file = folder_ / path;
        fs::create_directories(file.parent_path());
        if (content == FIFO) {
            // The check has to recognise the FIFO by its type: opening one for reading would
            // normally block until somebody opens it for writing, and the test would hang.
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            return;
        }
        if (content == SPARSE_2_MIB) {
            // The temporary stream creates an empty file and closes it at once; resize_file works
            // only on a file that exists.
            std::ofstream{file};
            // Growing the file makes it read as zeros without writing them. Its 2097152 bytes are
            // above the 1048576 that the firmware row names as the limit.
            fs::resize_file(file, 2 * 1024 * 1024);
            return;
        }
        // An entry without content stands for a folder.
        if (content.empty() && file.extension().empty()) {
            // The extension tells the two uses of empty content apart: "nk.bin" in EmptyOsImage
            // has one and therefore becomes a file of 0 bytes.
            fs::create_directories(file);
            return;
        }
        std::ofstream(file, std::ios::binary) << content;
    }

    // The package is packed by the external program gcab, then its bytes are changed in place for
    // the kinds that gcab is not asked to make itself. A failed step ends the helper through
    // ASSERT and with it the row.
    void MakePackage(Package package) {
        if (package == Package::NONE) return;
        if (package == Package::NOT_A_CABINET) {
            Write("console.cab", "MSCF but not really a cabinet file at all");
            return;
        }
        if (package == Package::IN_FOLDER) {
            // gcab runs in the drive folder and is given "pkg/console.exe", so the entry keeps its
            // folder in its name. The other kinds are packed from inside their source folder,
            // which puts console.exe at the root.
            fs::create_directories(folder_ / "pkg");
            fs::copy_file(UPMAN_VERSIONED_PROGRAM, folder_ / "pkg" / "console.exe");
            const std::string command =
                "cd '" + folder_.string() + "' && gcab -cz console.cab pkg/console.exe";
            // A status other than 0 also covers a machine where the shell finds no gcab; the
            // message then shows the command that was tried.
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            // Only the package may stay on the drive, not the files it was made from.
            fs::remove_all(folder_ / "pkg");
            return;
        }
        const fs::path source = folder_ / "source";
        // The folder name has two characters because Patch later writes ".." over it: with equal
        // lengths no other byte of the cabinet has to move.
        fs::create_directories(source / "xx");
        // Three characters for the same reason: "AAA" takes the place of "bbb" once the package is
        // made.
        fs::create_directories(source / "bbb");
        // Plain text, so this program carries no version resource. That is enough for the rows
        // that force the update.
        std::ofstream(source / "console.exe") << "program";
        if (package == Package::VERSIONED) {
            // console.exe has just been written as text, and without overwrite_existing copy_file
            // would fail on a file that is already there.
            fs::copy_file(UPMAN_VERSIONED_PROGRAM, source / "console.exe",
                          fs::copy_options::overwrite_existing);
        }
        // These files are made for each kind that gets this far, but only those named in entries
        // below end up in the package.
        std::ofstream(source / "xx" / "evil.txt") << "evil";
        // Linux allows '?' in a file name and Windows does not, so the entry can be packed here
        // but not written by the installer.
        std::ofstream(source / "a?b.txt") << "a";
        // Below "\Nand Flash\", which has 12 units, the name reaches 12 + 248 = 260, the first
        // length the installer cannot write.
        std::ofstream(source / std::string(248, 'l')) << "long";
        std::ofstream(source / "aaa") << "a file";
        std::ofstream(source / "bbb" / "x.txt") << "in a folder";
        std::string entries = "console.exe";
        // Packed under a harmless name first; Patch then turns the entry into "..\evil.txt".
        if (package == Package::LEAVING) entries += " xx/evil.txt";
        if (package == Package::UNWRITABLE) {
            // The quotes keep the shell from taking '?' as a pattern for file names.
            entries += " 'a?b.txt' " + std::string(248, 'l') + " aaa bbb/x.txt";
        }
        // Changing into the source folder makes the entry names relative to it. The package itself
        // is given by its full path, since it belongs one folder higher, on the drive.
        const std::string command = "cd '" + source.string() + "' && gcab -cz '" +
                                    (folder_ / "console.cab").string() + "' " + entries;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // Has to happen before the check, which would otherwise see the source files as part of
        // the drive. The patches below need only console.cab.
        fs::remove_all(source);
        if (package == Package::UNWRITABLE) {
            // Entry names lie outside the checksummed data; "AAA\x.txt" makes "aaa" a folder
            // too, as the device compares names.
            Patch("bbb\\x.txt", "AAA");
        }
        // Entry names lie outside the checksummed data, so the patched package still reads.
        if (package == Package::LEAVING) Patch("xx\\evil.txt", "..");
        if (package == Package::HUGE_ENTRY) {
            // The entry's declared size (cbFile) is the first field of its 16 bytes before the
            // name.
            std::string bytes;
            {
                // The stream lives in an inner block so that it is closed before the same file is
                // opened again for writing, which empties it.
                std::ifstream in(folder_ / "console.cab", std::ios::binary);
                bytes.assign((std::istreambuf_iterator<char>(in)), {});
            }
            // The name is stored with a closing zero byte, and searching for both makes sure that
            // a whole name ending in console.exe is found rather than the start of a longer one.
            const auto at = bytes.find(std::string("console.exe") + '\0');
            ASSERT_NE(at, std::string::npos);
            // Guards the subtraction below, which would wrap for a name found in the first 16
            // bytes.
            ASSERT_GE(at, 16u);
            // Lowest byte first, 00 00 00 20 is 0x20000000 = 536870912, the size the row expects
            // in the message. The length 4 must be given: taken as a plain C string the text would
            // end at its first zero byte, and replace would remove four bytes instead of
            // overwriting them.
            bytes.replace(at - 16, 4, std::string("\0\0\0\x20", 4));
            std::ofstream(folder_ / "console.cab", std::ios::binary) << bytes;
        }
    }

    /// Replaces the start of the entry name found in the package with replacement.
    void Patch(const std::string& found, const std::string& replacement) {
        // The whole package is read into memory, changed and written back. Only the first match is
        // changed, so found must be specific enough to hit the entry name.
        std::string bytes;
        {
            std::ifstream in(folder_ / "console.cab", std::ios::binary);
            bytes.assign((std::istreambuf_iterator<char>(in)), {});
        }
        const auto at = bytes.find(found);
        // Without a match the package would stay unpatched, and the row would fail later with a
        // misleading list of problems.
        ASSERT_NE(at, std::string::npos);
        // As many bytes are overwritten as replacement has, so the file keeps its length and the
        // offsets inside it stay valid: "xx\evil.txt" with ".." becomes "..\evil.txt".
        bytes.replace(at, replacement.size(), replacement);
        std::ofstream(folder_ / "console.cab", std::ios::binary) << bytes;
    }

    // The root of the drive, "\hdd" in the configuration's paths. SetUp creates it and TearDown
    // deletes it with all its content.
    fs::path folder_;
};

TEST_P(DriveCheck, FindsTheExpectedProblems) {
    // No device folder is given, so the check can judge the drive alone, without an installed
    // version to compare; this is also why pending must stay empty below.
    const DriveCheckReport report = CheckDrive(folder_, std::nullopt);
    const auto& expected = GetParam().problems;
    // Collects each reported problem as text, so that a failing row shows the whole report and not
    // only the entry that differs.
    std::string all;
    for (const DriveProblem& problem : report.problems)
        all += problem.where + ": " + problem.what + "\n";
    // Must be an ASSERT: the loop below uses one index for both lists and would read past the end
    // of a shorter report.
    ASSERT_EQ(report.problems.size(), expected.size()) << all;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "\hdd\ppp" stands for a path with 220 times 'p'.
        EXPECT_EQ(report.problems[i].where.rfind(expected[i].where, 0), 0u) << all;
        EXPECT_NE(report.problems[i].what.find(expected[i].what), std::string::npos) << all;
        EXPECT_EQ(report.problems[i].severity, expected[i].severity) << all;
    }
    EXPECT_FALSE(report.pending);
}

INSTANTIATE_TEST_SUITE_P(Drives, DriveCheck, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

TEST(DriveCheckSteps, FollowTheDevicesOrderWhateverTheDocumentsOrder) {
    const fs::path folder =
        fs::temp_directory_path() / ("upman-drive-steps-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // None of the files named here is on the drive, so the check also has problems to report. The
    // test ignores them and shows that the steps are listed all the same.
    std::ofstream(folder / "update.config") << Update(
        "<FileIO><CopyFile src=\"\\hdd\\s\" dest=\"\\d\"/><DeleteDir name=\"\\x\"/>"
        "<CopyDir src=\"\\hdd\\m\" dest=\"\\n\"/><DeleteFile name=\"\\f\"/></FileIO>"
        "<TestSuite><TestApp app=\"\\t.exe\"/></TestSuite>"
        "<os><updatefilename>nk.bin</updatefilename></os>"
        "<io><updatefilename>fw.txt</updatefilename><port>3</port></io>");
    const DriveCheckReport report = CheckDrive(folder, std::nullopt);
    // Removed before the comparison, so that a failed expectation leaves no folder behind.
    fs::remove_all(folder);
    // The document has FileIO first and io last, yet io leads the steps. Within FileIO deletions
    // come before copies, although CopyFile is written first there: delete file, delete folder,
    // copy folder, copy file.
    const std::vector<std::string> expected = {
        "io: program the I/O controller on port 3 from \\hdd\\fw.txt",
        "os: write the OS image \\hdd\\nk.bin to flash",
        "TestSuite: start '\\t.exe'",
        "FileIO: delete file '\\f'",
        "FileIO: delete folder '\\x'",
        "FileIO: copy folder '\\hdd\\m' to '\\n'",
        "FileIO: copy file '\\hdd\\s' to '\\d'"};
    EXPECT_EQ(report.steps, expected);
}

// Has no SetUp of its own, because the test builds its small drive from the row's path itself.
class DriveCheckPaths : public ::testing::TestWithParam<test::DevicePathCase> {};

/// Text for an attribute value: control characters as character references, which keep them.
std::string AttributeText(const std::u16string& path) {
    std::string text;
    // Goes through the UTF-8 bytes, not the characters; bytes of a longer sequence are copied one
    // after the other and stay valid together.
    for (const char c : platform::ToUtf8(path)) {
        // Where char is signed, the bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
            // A line break becomes "&#10;". Written as it is, an XML parser would turn it into a
            // space in an attribute value, and the check would never see the control character.
            text += "&#" + std::to_string(static_cast<int>(c)) + ";";
        } else {
            text += c;
        }
    }
    return text;
}

// The device path table in the file operations: each path as the name of a deletion and as the
// destination of a copy.
TEST_P(DriveCheckPaths, FlagsWhatTheDeviceOrWindowsRefuses) {
    const test::DevicePathCase& row = GetParam();
    const fs::path folder =
        fs::temp_directory_path() / ("upman-drive-paths-" + std::to_string(::getpid()) + row.name);
    fs::create_directories(folder);
    // The source of the copy exists, so a problem with CopyFile can come only from its
    // destination.
    std::ofstream(folder / "a.txt") << "a";
    const std::string path = AttributeText(row.path);
    std::ofstream(folder / "update.config")
        << Update("<FileIO><DeleteFile name=\"" + path +
                  "\"/><CopyFile src=\"\\hdd\\a.txt\" dest=\"" + path + "\"/></FileIO>");
    const DriveCheckReport report = CheckDrive(folder, std::nullopt);
    fs::remove_all(folder);
    std::string all;
    for (const DriveProblem& problem : report.problems)
        all += problem.where + ": " + problem.what + "\n";
    // A path the table accepts must leave the report empty in both roles; comparing the text shows
    // what was reported if it does not.
    if (row.finding == test::PathFinding::NONE) {
        EXPECT_EQ(all, "");
        return;
    }
    // The same path is refused twice, once for each operation. The deletion comes first because
    // the check goes through the operations in the device's order.
    ASSERT_EQ(report.problems.size(), 2u) << all;
    // The table tells only errors from the rest, so a finding that is neither NONE nor ERROR is
    // expected as a warning.
    const Severity severity =
        row.finding == test::PathFinding::ERROR ? Severity::ERROR : Severity::WARNING;
    EXPECT_NE(report.problems[0].what.find("the DeleteFile path"), std::string::npos) << all;
    EXPECT_NE(report.problems[1].what.find("the CopyFile destination"), std::string::npos) << all;
    for (const DriveProblem& problem : report.problems)
        EXPECT_EQ(problem.severity, severity) << all;
}

INSTANTIATE_TEST_SUITE_P(Table, DriveCheckPaths, ::testing::ValuesIn(test::DevicePathCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Names and texts from a drive reach the terminal with every control character written out: an
// escape sequence or a line break from the drive cannot change what the technician sees.
TEST(DriveCheckReport, WritesControlCharactersFromTheDriveAsEscapes) {
    DriveCheckReport report;
    // The escape sequence here clears a terminal's screen.
    report.steps.push_back("CopyFile: '\\hdd\\a\x1B[2J'");
    // Three ways to reach the terminal: a sequence that sets the window title, a line break that
    // fakes a second error line, and U+009B, a single character that some terminals read like ESC
    // and '['. The literal is split after \x9B because the following '2' would otherwise count as
    // another hex digit.
    report.problems.push_back({"\\hdd\\x\x1B]0;owned\x07",
                               "the name\nerror: fake\xC2\x9B"
                               "2J",
                               Severity::ERROR});
    const std::string text = DriveCheckText(report);
    EXPECT_NE(text.find("CopyFile: '\\hdd\\a\\x1B[2J'"), std::string::npos) << text;
    // U+009B is written as one escape, \x9B, from its code point and not from its two UTF-8 bytes.
    // The line break of the name turns into \x0A, while the one that ends the report's own line
    // stays.
    EXPECT_NE(text.find("error: \\hdd\\x\\x1B]0;owned\\x07: the name\\x0Aerror: fake\\x9B2J\n"),
              std::string::npos)
        << text;
    // Line breaks made by the report itself are the only bytes below 0x20 that may remain.
    for (const char c : text) {
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << text;
    }
    // Needs a check of its own: both bytes, 0xC2 and 0x9B, are above 0x20 and pass the loop.
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
}

TEST(DriveCheckReport, ShowsErrorsApartFromWarnings) {
    DriveCheckReport report;
    report.problems = {{"\\Nand", "deletes the backup", Severity::ERROR},
                       {"\\hdd\\a", "no such file", Severity::WARNING}};
    // An error starts its line with "error:" and a warning with "problem:"; the last line counts
    // both together, then the errors among them. With no steps the report says so first.
    EXPECT_EQ(DriveCheckText(report),
              "the device would do nothing with this drive\n"
              "error: \\Nand: deletes the backup\n"
              "problem: \\hdd\\a: no such file\n"
              "2 problem(s) found, 1 of them an error\n");
    // Unlike the text, the JSON form names the severity in a field and doubles each backslash.
    // Without a device pending is null, which differs from an empty list.
    EXPECT_EQ(DriveCheckJson(report),
              "{\n  \"steps\": [],\n  \"problems\": [\n"
              "    {\"where\": \"\\\\Nand\", \"what\": \"deletes the backup\", \"severity\": "
              "\"error\"},\n"
              "    {\"where\": \"\\\\hdd\\\\a\", \"what\": \"no such file\", \"severity\": "
              "\"warning\"}\n  ],\n  \"pending\": null\n}\n");
}

struct DeviceCase {
    std::string name;
    bool consoleInstalled;
    std::string major;
    std::string minor;
    // In the device's order. It must not be empty, since the test looks at its first element.
    std::vector<std::string> pending;
};

class DriveCheckOnDevice : public ::testing::TestWithParam<DeviceCase> {};

// The console application on the device carries version 4,5,6,7.
TEST_P(DriveCheckOnDevice, InstalledVersionDecidesWhetherTheApplicationIsPending) {
    const DeviceCase& c = GetParam();
    const fs::path base =
        fs::temp_directory_path() / ("upman-drive-device-" + std::to_string(::getpid()) + c.name);
    const fs::path drive = base / "drive";
    const fs::path device = base / "device";
    fs::create_directories(drive);
    fs::create_directories(device / ".device");
    fs::create_directories(device / "Nand Flash");
    if (c.consoleInstalled) {
        // Installed in lower case although the configuration says "Console.exe", so the rows with
        // a newer version need a lookup that ignores case.
        fs::copy_file(UPMAN_VERSIONED_PROGRAM, device / "Nand Flash" / "console.exe");
    }
    std::ofstream(drive / "update.config") << Update(
        "<ui><updatefilename>console.cab</updatefilename><existingfilename>\\Nand "
        "Flash\\Console.exe</existingfilename><major>" +
        c.major + "</major><minor>" + c.minor +
        "</minor></ui><os><updatefilename>nk.bin</updatefilename></os>");
    std::ofstream(drive / "nk.bin", std::ios::binary) << OsImage(true);
    // A folder's time changes when an entry is added to it or removed, so comparing it later shows
    // whether the check created or deleted anything directly in the device's own folder.
    const auto before = fs::last_write_time(device / ".device");

    const DriveCheckReport report = CheckDrive(drive, device);

    // Stops the test before pending is dereferenced without a value.
    ASSERT_TRUE(report.pending);
    EXPECT_EQ(*report.pending, c.pending);
    // If the application is to be installed its step comes first, so looking at the first step is
    // enough. The step list and the pending list must agree on this.
    const bool uiStep = !report.steps.empty() && report.steps[0].rfind("ui:", 0) == 0;
    EXPECT_EQ(uiStep, c.pending.front() == "ui");
    EXPECT_EQ(fs::last_write_time(device / ".device"), before);
    fs::remove_all(base);
}

// The major number decides first: 5.0 is newer than 4.5 although its minor is lower. Without an
// installed console there is no version to compare, so even 9.9 leaves only the OS image pending.
INSTANTIATE_TEST_SUITE_P(Versions, DriveCheckOnDevice,
                         ::testing::Values(DeviceCase{"NewerMinor", true, "4", "6", {"ui", "os"}},
                                           DeviceCase{"NewerMajor", true, "5", "0", {"ui", "os"}},
                                           DeviceCase{"SameVersion", true, "4", "5", {"os"}},
                                           DeviceCase{"OlderVersion", true, "3", "9", {"os"}},
                                           DeviceCase{
                                               "NoConsoleInstalled", false, "9", "9", {"os"}}),
                         [](const auto& info) { return info.param.name; });

struct ToolRun {
    int status;
    std::string out;
};

// Runs the built program through the shell, which splits arguments at spaces, so folder names in
// them must not contain any. Output and error messages go into one file, because usage errors are
// checked in the same way as reports.
ToolRun RunTool(const std::string& arguments) {
    const fs::path out =
        fs::temp_directory_path() / ("upman-drive-tool-" + std::to_string(::getpid()));
    const std::string command = std::string(UPMAN_BINARY_DIR) + "/bin/upman-tool " + arguments +
                                " >" + out.string() + " 2>&1";
    const int raw = std::system(command.c_str());
    std::ifstream in(out);
    // std::system returns a wait status and not the exit code. A run that was ended by a signal
    // gives -1, which matches none of the expected values.
    ToolRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                std::string((std::istreambuf_iterator<char>(in)), {})};
    fs::remove(out);
    return run;
}

std::string Example(const std::string& name) {
    return std::string(UPMAN_SOURCE_DIR) + "/examples/" + name;
}

TEST(DriveCheckTool, ExitStatusTellsCleanDrivesFromFaultyOnesAndUsageErrors) {
    // Status 0 stands for a drive without problems or for the help text, 1 for a drive with
    // problems, and 2 for arguments or folders the check cannot work with.
    const struct {
        std::string arguments;
        int status;
        std::string output;
    } cases[] = {
        {"drive check " + Example("files-only"), 0, "no problems found"},
        {"drive check --json " + Example("files-only"), 0, "\"problems\": []"},
        {"drive check " + Example("mistakes"), 1, "problem(s) found"},
        {"drive check --json " + Example("mistakes"), 1, "\"where\": \"update.config:"},
        {"drive check /no/such/folder", 2, "is not a folder"},
        {"drive check " + std::string(UPMAN_SOURCE_DIR), 2, "holds no update.config"},
        {"drive check --device " + Example("files-only") + " " + Example("files-only"), 2,
         "is not a simulated device"},
        {"drive check", 2, "no DRIVE_FOLDER given"},
        {"drive check --bogus x", 2, "unknown option '--bogus'"},
        // After "--" a folder whose name starts with '-' is a folder.
        {"drive check -- --help", 2, "--help is not a folder"},
        {"drive check --json -- " + Example("files-only"), 0, "\"problems\": []"},
        {"drive check --help", 0, "usage: upman-tool drive check"},
        {"drive check --json --help " + Example("files-only"), 0, "usage: upman-tool drive check"},
        {"drive frob", 2, "unknown command 'frob'"},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.out;
        // EXPECT lets the remaining rows run after a failure, and the message shows which
        // arguments failed and what the tool printed.
        EXPECT_NE(run.out.find(c.output), std::string::npos) << c.arguments << "\n" << run.out;
    }
}

}  // namespace
}  // namespace upman::tools
