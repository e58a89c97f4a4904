// Version blocks: found in PE files made by the resource compiler and in stamped simulator
// programs, walked by key, and never read past their bytes when a file is damaged.
#include "formats/version_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "formats/version_block_writer.h"
#include "platform/text.h"
#include "platform/version.h"

namespace upman {
namespace {

using platform::DWORD;
using Bytes = std::vector<std::byte>;

std::filesystem::path DataFile(const std::string& name) {
    return std::filesystem::path(UPMAN_BINARY_DIR) / "tests" / "data" / name;
}

// A file that can't be opened is recorded as a failure, but the function still returns, with no
// bytes, because a fatal assertion can't be used in a function that returns a value.
Bytes ReadHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

// The tests reach the reader through this one call, for PE files, ELF programs and damaged copies
// alike. The result is the error code, and the block is handed back separately so that tests can
// check both.
DWORD FindBlock(const Bytes& file, Bytes* block) {
    formats::MemorySource source(file);
    return formats::ReadVersionBlock(source, block);
}

/// The text of a block entry, or nullopt when VerQueryValueW does not find it.
std::optional<std::u16string> QueryText(std::span<const std::byte> block,
                                        std::u16string_view entry) {
    const void* value = nullptr;
    platform::UINT length = 0;
    if (!platform::QueryVersionValue(block, entry, &value, &length)) return std::nullopt;
    // For text, the length counts UTF-16 units with the terminator included, so "2,3,0,0" gives 8
    // and 16 bytes are copied. The terminator stays in the result, which is why expected strings
    // end in a NUL too.
    std::u16string text(length, u'\0');
    std::memcpy(text.data(), value, length * 2);
    return text;
}

// Starts at the highest byte and shifts downwards, so the bytes 03 00 02 00 give 0x00020003. The
// result holds 32 bits, so size is at most 4, and offset + size must lie within the bytes. For
// 64-bit ELF fields the callers read just the low half.
std::uint32_t Le(const Bytes& bytes, std::size_t offset, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | std::to_integer<unsigned>(bytes[offset + i]);
    return value;
}

// Overwrites bytes in place and never grows the file, so the field must already exist. The value
// is 64 bits wide because some ELF fields take 8 bytes; with size 2, only the low 16 bits are
// written.
void PutLe(Bytes& bytes, std::size_t offset, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[offset + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

TEST(VersionResourceTest, PeFilesOfBothWidthsAndStampedProgramsGiveTheirBlocks) {
    struct Case {
        std::filesystem::path file;
        std::u16string fileVersion;
        DWORD fileVersionMS;
    };
    // The fixed part packs major into the high word and minor into the low word, so 5,7 becomes
    // 0x00050007. It is stored apart from the FileVersion text, so both are compared.
    const Case cases[] = {
        {DataFile("version_comma.exe"), u"2,3,0,0", 0x00020003},
        {DataFile("version_wide.exe"), u"5,7,1,2", 0x00050007},
        {UPMAN_VERSIONED_PROGRAM, u"4,5,6,7", 0x00040005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        Bytes block;
        ASSERT_EQ(FindBlock(ReadHostFile(c.file), &block), platform::ERROR_SUCCESS);
        // The first word of a block is its total length. Equality shows that the reader hands back
        // just the block, without padding or neighbouring data after it.
        EXPECT_EQ(Le(block, 0, 2), block.size());
        EXPECT_EQ(QueryText(block, u"\\StringFileInfo\\040904b0\\FileVersion"),
                  c.fileVersion + u'\0');
        const void* value = nullptr;
        platform::UINT length = 0;
        // A lone backslash asks for the value of the root itself, which is the binary fixed part.
        // Its length is asserted before the copy below, since that copy takes the full size of the
        // structure whatever was found.
        ASSERT_TRUE(platform::QueryVersionValue(block, u"\\", &value, &length));
        ASSERT_EQ(length, sizeof(platform::VS_FIXEDFILEINFO));
        platform::VS_FIXEDFILEINFO fixed;
        std::memcpy(&fixed, value, sizeof fixed);
        EXPECT_EQ(fixed.dwSignature, platform::VS_FFI_SIGNATURE);
        EXPECT_EQ(fixed.dwFileVersionMS, c.fileVersionMS);
    }
}

TEST(VersionResourceTest, FilesWithoutAVersionResourceSaySo) {
    struct Case {
        std::filesystem::path file;
        DWORD error;
    };
    // The three errors keep different situations apart: a PE file without the resource data, a
    // program without the version type, and a text file that is no executable.
    const Case cases[] = {
        {DataFile("version_none.exe"), platform::ERROR_RESOURCE_DATA_NOT_FOUND},
        {UPMAN_UNVERSIONED_PROGRAM, platform::ERROR_RESOURCE_TYPE_NOT_FOUND},
        {std::filesystem::path(UPMAN_SOURCE_DIR) / "tests" / "data" / "version_body.rc",
         platform::ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        Bytes block;
        EXPECT_EQ(FindBlock(ReadHostFile(c.file), &block), c.error);
        EXPECT_TRUE(block.empty());
    }
}

TEST(VersionResourceTest, TheWriterLaysOutABlockAsTheResourceCompilerDoes) {
    Bytes compiled;
    ASSERT_EQ(FindBlock(ReadHostFile(DataFile("version_comma.exe")), &compiled),
              platform::ERROR_SUCCESS);
    // The numeric version and the FileVersion text are given separately, and neither is derived
    // from the other here. The strings must stay in this order, because the comparison below is
    // byte for byte and covers order, lengths and padding.
    formats::VersionBlockContents contents;
    contents.fileVersion = {2, 3, 0, 0};
    contents.strings = {{u"CompanyName", u"Example Fitness"},
                        {u"FileDescription", u"Console application"},
                        {u"FileVersion", u"2,3,0,0"},
                        {u"ProductName", u"Console"}};
    EXPECT_EQ(formats::BuildVersionBlock(contents), compiled);
}

// --- VerQueryValueW's key matching. ---

class VersionQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so the queries never
        // run on an empty block.
        ASSERT_EQ(FindBlock(ReadHostFile(DataFile("version_comma.exe")), &block_),
                  platform::ERROR_SUCCESS);
    }
    Bytes block_;
};

TEST_F(VersionQueryTest, KeysMatchWholeAndIgnoringCase) {
    struct Case {
        std::u16string_view entry;
        std::optional<std::u16string> text;
    };
    // The explicit lengths keep the final NUL, at which the constructor without a length would
    // stop: "Example Fitness" is 15 units, plus one makes 16. The leading backslash may be missing
    // and a trailing one is ignored. A key that is one letter short or long fails, as does a path
    // that goes on below a string or skips the levels above it.
    const Case cases[] = {
        {u"\\StringFileInfo\\040904b0\\FileVersion", std::u16string(u"2,3,0,0\0", 8)},
        {u"\\stringfileinfo\\040904B0\\FILEVERSION", std::u16string(u"2,3,0,0\0", 8)},
        {u"StringFileInfo\\040904b0\\FileVersion\\", std::u16string(u"2,3,0,0\0", 8)},
        {u"\\StringFileInfo\\040904b0\\CompanyName", std::u16string(u"Example Fitness\0", 16)},
        {u"\\StringFileInfo\\040904b0\\ProductName", std::u16string(u"Console\0", 8)},
        {u"\\StringFileInfo\\040704b0\\FileVersion", std::nullopt},
        {u"\\StringFileInfo\\040904b0\\FileVersio", std::nullopt},
        {u"\\StringFileInfo\\040904b0\\FileVersionX", std::nullopt},
        {u"\\StringFileInfo\\040904b0\\FileVersion\\More", std::nullopt},
        {u"\\VarFileInfo\\040904b0\\FileVersion", std::nullopt},
        {u"\\FileVersion", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.entry));
        EXPECT_EQ(QueryText(block_, c.entry), c.text);
        // The pointer form takes the block's extent from its root.
        const void* value = nullptr;
        platform::UINT length = 0;
        EXPECT_EQ(platform::VerQueryValueW(block_.data(), c.entry, &value, &length) != 0,
                  c.text.has_value());
    }
}

TEST_F(VersionQueryTest, TranslationIsBinaryWithItsLengthInBytes) {
    const void* value = nullptr;
    platform::UINT length = 0;
    ASSERT_TRUE(
        platform::QueryVersionValue(block_, u"\\VarFileInfo\\Translation", &value, &length));
    // Binary values report bytes, unlike text, which reports UTF-16 units. The four bytes are two
    // little-endian words, language 0x0409 and code page 0x04B0, the same pair that forms the key
    // "040904b0".
    ASSERT_EQ(length, 4u);
    const auto* bytes = static_cast<const std::byte*>(value);
    EXPECT_EQ(Bytes(bytes, bytes + 4),
              (Bytes{std::byte{0x09}, std::byte{0x04}, std::byte{0xB0}, std::byte{0x04}}));
}

TEST_F(VersionQueryTest, ABlockCutShortIsWalkedOnlyAsFarAsItGoes) {
    // Every prefix of the block, with its root length left as the whole block states it, or
    // set to the prefix as GetFileVersionInfoW does for a short buffer. A child block that
    // reaches past its parent counts as damaged, so the entry is found only when the whole
    // "StringFileInfo" block (after the root's header, key and 52-byte fixed part) is there.
    constexpr std::size_t STRING_FILE_INFO = 92;
    // The 92 is 6 bytes of header and 32 of key with its terminator, padded from 38 to 40, plus
    // the 52-byte fixed part. The child's own first word gives its length, so adding it yields the
    // first byte after the child.
    const std::size_t stringFileInfoEnd = STRING_FILE_INFO + Le(block_, STRING_FILE_INFO, 2);
    for (std::size_t size = 0; size <= block_.size(); ++size) {
        SCOPED_TRACE(size);
        const Bytes prefix(block_.begin(), block_.begin() + size);
        // Here the root still states the full length, so a shorter prefix contradicts its own
        // header and nothing is found in it, even when the string's bytes are all present.
        EXPECT_EQ(QueryText(prefix, u"\\StringFileInfo\\040904b0\\FileVersion").has_value(),
                  size == block_.size());
        // A header is three 16-bit words, so shorter prefixes have no complete header to restate.
        // Once the root states the prefix's size, a cut in the data behind "StringFileInfo" no
        // longer hides the string.
        if (size >= 6) {
            Bytes restated = prefix;
            PutLe(restated, 0, size, 2);
            EXPECT_EQ(QueryText(restated, u"\\StringFileInfo\\040904b0\\FileVersion"),
                      size >= stringFileInfoEnd ? std::optional(std::u16string(u"2,3,0,0\0", 8))
                                                : std::nullopt);
        }
    }
}

// --- Damaged files. ---

struct Damage {
    const char* name;
    // A name starting with '/' is used as a path as it stands, which is how the ELF program is
    // given; other names are looked up in the test data folder.
    const char* file;
    // Changes a good copy of the file in memory. The file on disk stays as it was, so cases don't
    // affect one another.
    std::function<void(Bytes&)> apply;
    DWORD error;
};

class DamagedFileTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFileTest, IsRefusedWithoutReadingOutsideIt) {
    const Damage& damage = GetParam();
    Bytes file = ReadHostFile(damage.file[0] == '/' ? std::filesystem::path(damage.file)
                                                    : DataFile(damage.file));
    damage.apply(file);
    // An exact-size copy, so that a read past its end is caught by the address sanitizer.
    const Bytes exact(file);
    Bytes block;
    EXPECT_EQ(FindBlock(exact, &block), damage.error);
    EXPECT_TRUE(block.empty());
}

std::size_t PeOffset(const Bytes& file) {
    return Le(file, 0x3C, 4);
}
// Skips the 4-byte signature and the 20-byte file header. The helpers here follow offsets stored
// in the file, so a damage function must compute its position before it spoils a field they depend
// on.
std::size_t OptionalOffset(const Bytes& file) {
    return PeOffset(file) + 24;
}
// The optional header has no fixed size. Its length is the 16-bit field 20 bytes after the
// signature's start, and the section table begins right behind it.
std::size_t SectionTable(const Bytes& file) {
    return OptionalOffset(file) + Le(file, PeOffset(file) + 20, 2);
}
/// The raw offset and virtual address of the ".rsrc" section.
std::pair<std::size_t, std::size_t> ResourceSection(const Bytes& file) {
    // Section headers are 40 bytes each, with the virtual address at 12 and the raw file offset at
    // 20. If no name matches, the test is marked as failed and zeros are returned, so the caller
    // still continues.
    for (std::size_t i = 0; i < Le(file, PeOffset(file) + 6, 2); ++i) {
        const std::size_t at = SectionTable(file) + 40 * i;
        if (std::memcmp(&file[at], ".rsrc", 5) == 0)
            return {Le(file, at + 20, 4), Le(file, at + 12, 4)};
    }
    ADD_FAILURE() << "no .rsrc section";
    return {0, 0};
}
/// The resource compiler writes the tree as: type directory and its entry, name directory and
/// its entry, language directory and its entry, then the data entry (at 0x48).
constexpr std::size_t DATA_ENTRY = 0x48;
// The data entry stores a virtual address, not a file offset. Subtracting the section's address
// and adding its raw offset converts it: with raw 0x400, address 0x3000 and an entry of 0x3058,
// the block is at 0x458.
std::size_t VersionBlockOffset(const Bytes& file) {
    const auto [raw, address] = ResourceSection(file);
    return raw + Le(file, raw + DATA_ENTRY, 4) - address;
}
// Follows the 64-bit ELF layout: the section table's offset is at 0x28 and each header takes 64
// bytes. Only the low 32 bits of that offset are read, which is enough for a small program.
std::size_t ElfSectionHeader(const Bytes& file, std::size_t index) {
    return Le(file, 0x28, 4) + 64 * index;
}
std::size_t ElfVersionSection(const Bytes& file) {
    // The word at 0x3E is the index of the section that holds the section names, and 24 bytes into
    // its header is that section's file offset. A header's first word is then an offset into those
    // names.
    const std::size_t names = Le(file, ElfSectionHeader(file, Le(file, 0x3E, 2)) + 24, 4);
    for (std::size_t i = 0; i < Le(file, 0x3C, 2); ++i) {
        const std::size_t header = ElfSectionHeader(file, i);
        if (std::strcmp(reinterpret_cast<const char*>(&file[names + Le(file, header, 4)]),
                        ".upman_version") == 0) {
            return header;
        }
    }
    ADD_FAILURE() << "no .upman_version section";
    return 0;
}

// Each case spoils a valid file at one point, so the expected error shows which check refused it.
// In the resource tree a directory has a 16-byte header, with its count of numbered entries at 14,
// then 8-byte entries of id and offset. With one entry each, directories start at 0, 0x18 and
// 0x30. The high bit of an entry's offset marks a subdirectory, so 0x18 without it is refused as a
// type entry, and 0x80000000 is refused where the data entry belongs.
const Damage DAMAGES[] = {
    {"Empty", "version_comma.exe", [](Bytes& f) { f.clear(); }, platform::ERROR_BAD_EXE_FORMAT},
    {"OnlyTheMagic", "version_comma.exe", [](Bytes& f) { f.resize(2); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"CutInThePeHeader", "version_comma.exe", [](Bytes& f) { f.resize(PeOffset(f) + 10); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"PeHeaderFarOutside", "version_comma.exe", [](Bytes& f) { PutLe(f, 0x3C, 0xFFFFFFF0, 4); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"NoPeSignature", "version_comma.exe", [](Bytes& f) { f[PeOffset(f)] = std::byte{'X'}; },
     platform::ERROR_BAD_EXE_FORMAT},
    {"UnknownOptionalHeader", "version_comma.exe",
     [](Bytes& f) { PutLe(f, OptionalOffset(f), 0x107, 2); }, platform::ERROR_BAD_EXE_FORMAT},
    {"OptionalHeaderPastTheEnd", "version_comma.exe",
     [](Bytes& f) { PutLe(f, PeOffset(f) + 20, 0xFFFF, 2); }, platform::ERROR_BAD_EXE_FORMAT},
    {"TooFewDirectories", "version_comma.exe",
     [](Bytes& f) { PutLe(f, OptionalOffset(f) + 92, 2, 4); },
     platform::ERROR_RESOURCE_DATA_NOT_FOUND},
    {"SectionTablePastTheEnd", "version_comma.exe",
     [](Bytes& f) { PutLe(f, PeOffset(f) + 6, 0xFFFF, 2); }, platform::ERROR_BAD_EXE_FORMAT},
    {"ResourcesInNoSection", "version_comma.exe",
     [](Bytes& f) { PutLe(f, OptionalOffset(f) + 112, 0x7FFF0000, 4); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"ResourceSectionPastTheEnd", "version_comma.exe",
     [](Bytes& f) {
         // The table's position is taken once, before any write. The section is then found by name
         // among the first three headers, so the case doesn't depend on where the resource
         // compiler's output is placed.
         const std::size_t table = SectionTable(f);
         for (std::size_t at = table; at < table + 40 * 3; at += 40) {
             if (std::memcmp(&f[at], ".rsrc", 5) == 0) PutLe(f, at + 20, 0xFFFFF000, 4);
         }
     },
     platform::ERROR_BAD_EXE_FORMAT},
    {"HugeTypeDirectory", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + 14, 0xFFFF, 2); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"NoVersionType", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + 16, 3, 4); },
     platform::ERROR_RESOURCE_TYPE_NOT_FOUND},
    {"TypeEntryNotADirectory", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + 20, 0x18, 4); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"NameDirectoryOutsideTheTree", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + 20, 0xFFFFFFF0, 4); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"EmptyNameDirectory", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + 0x18 + 14, 0, 2); },
     platform::ERROR_RESOURCE_NAME_NOT_FOUND},
    {"EmptyLanguageDirectory", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + 0x30 + 14, 0, 2); },
     platform::ERROR_RESOURCE_LANG_NOT_FOUND},
    {"LanguageEntryIsADirectoryAgain", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + 0x44, 0x80000000, 4); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"DataOutsideEverySection", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + DATA_ENTRY, 0x10, 4); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"DataLongerThanItsSection", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + DATA_ENTRY + 4, 0x7FFFFFFF, 4); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"DataShorterThanAHeader", "version_comma.exe",
     [](Bytes& f) { PutLe(f, ResourceSection(f).first + DATA_ENTRY + 4, 4, 4); },
     platform::ERROR_INVALID_DATA},
    {"RootLongerThanTheData", "version_wide.exe",
     [](Bytes& f) { PutLe(f, VersionBlockOffset(f), 0xFFFF, 2); }, platform::ERROR_INVALID_DATA},
    {"RootOfLengthZero", "version_comma.exe",
     [](Bytes& f) { PutLe(f, VersionBlockOffset(f), 0, 2); }, platform::ERROR_INVALID_DATA},
    {"FileCutInTheResource", "version_comma.exe",
     [](Bytes& f) { f.resize(VersionBlockOffset(f) + 100); }, platform::ERROR_BAD_EXE_FORMAT},
    {"Elf32", UPMAN_VERSIONED_PROGRAM, [](Bytes& f) { f[4] = std::byte{1}; },
     platform::ERROR_BAD_EXE_FORMAT},
    {"ElfBigEndian", UPMAN_VERSIONED_PROGRAM, [](Bytes& f) { f[5] = std::byte{2}; },
     platform::ERROR_BAD_EXE_FORMAT},
    {"ElfSectionTablePastTheEnd", UPMAN_VERSIONED_PROGRAM,
     [](Bytes& f) { PutLe(f, 0x28, 0xFFFFFFFFFFFF0000, 8); }, platform::ERROR_BAD_EXE_FORMAT},
    {"ElfOddSectionHeaderSize", UPMAN_VERSIONED_PROGRAM, [](Bytes& f) { PutLe(f, 0x3A, 40, 2); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"ElfNamesSectionMissing", UPMAN_VERSIONED_PROGRAM,
     [](Bytes& f) { PutLe(f, 0x3E, Le(f, 0x3C, 2), 2); }, platform::ERROR_BAD_EXE_FORMAT},
    {"ElfNoSections", UPMAN_VERSIONED_PROGRAM, [](Bytes& f) { PutLe(f, 0x3C, 0, 2); },
     platform::ERROR_RESOURCE_DATA_NOT_FOUND},
    {"ElfVersionSectionPastTheEnd", UPMAN_VERSIONED_PROGRAM,
     [](Bytes& f) { PutLe(f, ElfVersionSection(f) + 24, f.size() + 16, 8); },
     platform::ERROR_BAD_EXE_FORMAT},
    {"ElfVersionSectionWithoutBytes", UPMAN_VERSIONED_PROGRAM,
     [](Bytes& f) { PutLe(f, ElfVersionSection(f) + 4, 8, 4); }, platform::ERROR_INVALID_DATA},
    {"ElfVersionSectionTooShort", UPMAN_VERSIONED_PROGRAM,
     [](Bytes& f) { PutLe(f, ElfVersionSection(f) + 32, 100, 8); }, platform::ERROR_INVALID_DATA},
};

// The prefix makes this suite "Cases/DamagedFileTest", so it stays separate from the plain test
// below that uses the same name. The case names become part of the test names and must be unique,
// with letters and digits only.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedFileTest, ::testing::ValuesIn(DAMAGES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedFileTest, EveryCutOfAFileIsReadSafely) {
    for (const std::filesystem::path& path :
         {DataFile("version_comma.exe"), DataFile("version_wide.exe")}) {
        const Bytes file = ReadHostFile(path);
        Bytes whole;
        ASSERT_EQ(FindBlock(file, &whole), platform::ERROR_SUCCESS);
        // Stops one byte short of the full file, which was read above to get the block to compare
        // with. Success is still possible for a cut that removes only bytes behind the resource.
        for (std::size_t size = 0; size < file.size(); ++size) {
            const Bytes prefix(file.begin(), file.begin() + size);
            Bytes block;
            // The exact error isn't checked, since it depends on which structure the cut falls in.
            // What must hold at any length is the pairing: success with the complete block, or an
            // error with an empty one.
            const DWORD error = FindBlock(prefix, &block);
            // Found only when all of it is there, and then the same block.
            if (error == platform::ERROR_SUCCESS) {
                ASSERT_EQ(block, whole) << path << " cut at " << size;
            } else {
                ASSERT_TRUE(block.empty()) << path << " cut at " << size;
            }
        }
    }
}

}  // namespace
}  // namespace upman
