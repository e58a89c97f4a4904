// The PE resource tree and the ELF section table, read as far as the version block needs.
#include "formats/version_resource.h"

#include <array>
#include <cstring>
#include <optional>

namespace upman::formats {

using platform::DWORD;

// Finds the version block inside an executable and copies it out. ReadVersionBlock picks the PE or
// the ELF path from the first four bytes, and both paths share one Reader over the ByteSource.
// Each follows header fields to a file offset and a room, then hands these to ReadBlockAt, which
// cuts the block to its own stated length. Reader keeps the first failure, so a caller that gets
// an empty optional returns reader.Error(). The output vector is assigned only on the way to
// ERROR_SUCCESS.
bool MemorySource::ReadAt(std::uint64_t offset, std::span<std::byte> out, DWORD* error) {
    // Subtracting after the first test cannot wrap, while offset + out.size() could. With 100
    // bytes, offset 96 takes 4 bytes but not 5, and offset 100 passes only for an empty out.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
        *error = platform::ERROR_HANDLE_EOF;
        return false;
    }
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
}

namespace {

constexpr DWORD RT_VERSION = 16;
constexpr std::uint16_t PE32_MAGIC = 0x10b;
constexpr std::uint16_t PE32_PLUS_MAGIC = 0x20b;
constexpr std::size_t RESOURCE_DIRECTORY_INDEX = 2;
constexpr std::size_t SECTION_HEADER_SIZE = 40;
constexpr std::uint32_t SUBDIRECTORY_BIT = 0x80000000;
constexpr std::size_t ELF_SECTION_HEADER_SIZE = 64;
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::size_t VERSION_HEADER_SIZE = 6;

// Builds the value from the highest byte down: the bytes 34 12 give 0x12, then 0x1234. Nothing is
// checked here, so the caller must already hold offset + size bytes, and size can be at most 8.
std::uint64_t LittleEndian(std::span<const std::byte> bytes, std::size_t offset, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | std::to_integer<std::uint64_t>(bytes[offset + i]);
    }
    return value;
}

/// Reads of a file whose layout is not trusted: every read is checked against the file's size
/// first, and the first failure is kept as the error to report.
class Reader {
  public:
    explicit Reader(ByteSource& file) : file_(file) {}

    [[nodiscard]] DWORD Error() const { return error_; }

    /// Reads size bytes at offset, or fails with ERROR_BAD_EXE_FORMAT when they lie outside
    /// the file.
    std::optional<std::vector<std::byte>> Bytes(std::uint64_t offset, std::uint64_t size) {
        const std::uint64_t fileSize = file_.Size();
        // Tested before the vector is allocated, so a huge length in a damaged header cannot ask
        // for more memory than the file has bytes.
        if (offset > fileSize || size > fileSize - offset)
            return Fail(platform::ERROR_BAD_EXE_FORMAT);
        std::vector<std::byte> bytes(size);
        DWORD error = platform::ERROR_SUCCESS;
        if (!file_.ReadAt(offset, bytes, &error)) return Fail(error);
        return bytes;
    }

    template <int SIZE>
    std::optional<std::uint64_t> Number(std::uint64_t offset) {
        auto bytes = Bytes(offset, SIZE);
        if (!bytes) return std::nullopt;
        return LittleEndian(*bytes, 0, SIZE);
    }

    // Returns nullopt so that a method with any optional result can fail in one statement. A later
    // error does not replace the first one.
    std::nullopt_t Fail(DWORD error) {
        if (error_ == platform::ERROR_SUCCESS) error_ = error;
        return std::nullopt;
    }

  private:
    ByteSource& file_;
    DWORD error_ = platform::ERROR_SUCCESS;
};

/// Reads the version block at offset, as long as its root states and no longer than room.
DWORD ReadBlockAt(Reader& reader, std::uint64_t offset, std::uint64_t room,
                  std::vector<std::byte>* block) {
    // The room is tested before the length word is read, so that read cannot stray into bytes
    // beyond the resource or section.
    if (room < VERSION_HEADER_SIZE) return platform::ERROR_INVALID_DATA;
    const auto length = reader.Number<2>(offset);
    if (!length) return reader.Error();
    // The first word counts the whole block, itself included. With a room of 900 and a stated
    // length of 860, 860 bytes are returned and the padding is dropped; a stated 901 is refused.
    if (*length < VERSION_HEADER_SIZE || *length > room) return platform::ERROR_INVALID_DATA;
    auto bytes = reader.Bytes(offset, *length);
    if (!bytes) return reader.Error();
    *block = std::move(*bytes);
    return platform::ERROR_SUCCESS;
}

struct Section {
    std::uint64_t virtualAddress = 0;
    std::uint64_t rawSize = 0;
    std::uint64_t rawOffset = 0;
};

/// Where the size bytes at a relative virtual address lie in the file, when a section holds
/// all of them in its raw data.
std::optional<std::uint64_t> FileOffset(const std::vector<Section>& sections, std::uint64_t rva,
                                        std::uint64_t size) {
    for (const Section& section : sections) {
        if (rva < section.virtualAddress) continue;
        const std::uint64_t into = rva - section.virtualAddress;
        // Compares with the raw size because only those bytes exist in the file. For a section at
        // address 0x3000 with raw size 0x200 and raw offset 0x1000, address 0x3010 maps to 0x1010.
        // A range that runs over the end is not continued in another section.
        if (into < section.rawSize && size <= section.rawSize - into) {
            return section.rawOffset + into;
        }
    }
    return std::nullopt;
}

/// The resource tree: directories and data entries at offsets from its start, all within the
/// raw data of the section that holds it.
class ResourceTree {
  public:
    ResourceTree(Reader& reader, std::uint64_t start, std::uint64_t size)
        : reader_(reader), start_(start), size_(size) {}

    /// The entries (name word, offset word) of the directory at offset.
    std::optional<std::vector<std::array<std::uint32_t, 2>>> Entries(std::uint64_t offset,
                                                                     std::size_t* namedCount) {
        // The 16-byte directory header ends with two counts, named entries at 12 and id entries at
        // 14. The 8-byte entries follow directly, named ones first, which is why the caller needs
        // namedCount to skip them.
        auto header = Read(offset, 16);
        if (!header) return std::nullopt;
        const auto named = static_cast<std::size_t>(LittleEndian(*header, 12, 2));
        const auto ids = static_cast<std::size_t>(LittleEndian(*header, 14, 2));
        // Both counts are 16-bit, so the table is at most 131070 * 8 bytes and the product cannot
        // overflow.
        auto table = Read(offset + 16, 8 * static_cast<std::uint64_t>(named + ids));
        if (!table) return std::nullopt;
        std::vector<std::array<std::uint32_t, 2>> entries(named + ids);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i] = {static_cast<std::uint32_t>(LittleEndian(*table, 8 * i, 4)),
                          static_cast<std::uint32_t>(LittleEndian(*table, 8 * i + 4, 4))};
        }
        *namedCount = named;
        return entries;
    }

    std::optional<std::vector<std::byte>> Read(std::uint64_t offset, std::uint64_t size) {
        // This limit is tighter than Reader's: an offset that leaves the section's raw data fails
        // even if the file goes on after it.
        if (offset > size_ || size > size_ - offset) {
            return reader_.Fail(platform::ERROR_BAD_EXE_FORMAT);
        }
        return reader_.Bytes(start_ + offset, size);
    }

  private:
    Reader& reader_;
    std::uint64_t start_;
    std::uint64_t size_;
};

// Goes from the PE header to the optional header, the resource directory's address, the section
// table and the three tree levels, ending at a data entry. The section table must be read before
// the tree, since both the tree's start and the data are given as virtual addresses.
DWORD ReadPeVersion(Reader& reader, std::vector<std::byte>* block) {
    const auto peOffset = reader.Number<4>(0x3C);
    if (!peOffset) return reader.Error();
    // Covers the 4-byte signature and the 20-byte file header, so the section count is at 4 + 2
    // and the optional header's size at 4 + 16.
    auto signature = reader.Bytes(*peOffset, 24);
    if (!signature) return reader.Error();
    if (LittleEndian(*signature, 0, 4) != 0x00004550) return platform::ERROR_BAD_EXE_FORMAT;
    const auto sectionCount = LittleEndian(*signature, 6, 2);
    const auto optionalSize = LittleEndian(*signature, 20, 2);
    const std::uint64_t optionalOffset = *peOffset + 24;

    auto optional = reader.Bytes(optionalOffset, optionalSize);
    if (!optional) return reader.Error();
    if (optional->size() < 2) return platform::ERROR_BAD_EXE_FORMAT;
    // The two formats differ in where the directory count lies. The 8-byte directory entries start
    // 4 bytes after it, which puts the resource entry at 92 + 4 + 16 = 112 for PE32 and at 128 for
    // PE32+.
    std::size_t countOffset = 0;
    switch (LittleEndian(*optional, 0, 2)) {
        case PE32_MAGIC:
            countOffset = 92;
            break;
        case PE32_PLUS_MAGIC:
            countOffset = 108;
            break;
        default:
            return platform::ERROR_BAD_EXE_FORMAT;
    }
    const std::size_t directoryOffset = countOffset + 4 + 8 * RESOURCE_DIRECTORY_INDEX;
    if (optional->size() < directoryOffset + 8) return platform::ERROR_RESOURCE_DATA_NOT_FOUND;
    // A count of 2 covers indexes 0 and 1 only, so the resource entry exists from a count of 3 on.
    if (LittleEndian(*optional, countOffset, 4) <= RESOURCE_DIRECTORY_INDEX) {
        return platform::ERROR_RESOURCE_DATA_NOT_FOUND;
    }
    const std::uint64_t resourceRva = LittleEndian(*optional, directoryOffset, 4);
    if (resourceRva == 0) return platform::ERROR_RESOURCE_DATA_NOT_FOUND;

    // The section table starts where the stated optional header size ends, so the size from the
    // file is used and not a fixed one per format.
    auto table = reader.Bytes(optionalOffset + optionalSize, sectionCount * SECTION_HEADER_SIZE);
    if (!table) return reader.Error();
    std::vector<Section> sections(sectionCount);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::size_t at = i * SECTION_HEADER_SIZE;
        sections[i] = {LittleEndian(*table, at + 12, 4), LittleEndian(*table, at + 16, 4),
                       LittleEndian(*table, at + 20, 4)};
    }
    // The tree may use all of its section's raw data from its start on.
    std::optional<std::uint64_t> treeStart;
    std::uint64_t treeSize = 0;
    for (const Section& section : sections) {
        if (resourceRva >= section.virtualAddress &&
            resourceRva - section.virtualAddress < section.rawSize) {
            // A section at 0x5000 with raw size 0x800 and a tree at 0x5100 leaves the tree 0x700
            // bytes, starting 0x100 into the raw data.
            treeStart = section.rawOffset + (resourceRva - section.virtualAddress);
            treeSize = section.rawSize - (resourceRva - section.virtualAddress);
            break;
        }
    }
    if (!treeStart) return platform::ERROR_BAD_EXE_FORMAT;
    ResourceTree tree(reader, *treeStart, treeSize);

    // Level 1: the types; the version type is an id entry, after the named ones.
    std::size_t named = 0;
    auto types = tree.Entries(0, &named);
    if (!types) return reader.Error();
    std::optional<std::uint32_t> names;
    // Starts after the named entries because their first word locates a string and is not an id,
    // so it must not be compared with RT_VERSION.
    for (std::size_t i = named; i < types->size(); ++i) {
        if ((*types)[i][0] == RT_VERSION) {
            names = (*types)[i][1];
            break;
        }
    }
    if (!names) return platform::ERROR_RESOURCE_TYPE_NOT_FOUND;
    // Levels 2 and 3: the first name, then its first language, which holds the data entry.
    std::uint32_t next = *names;
    // Two passes, name level then language level; the loop value is the error for an empty
    // directory at that level. Each pass needs the subdirectory bit set and strips it to get the
    // offset: 0x80000030 leads to the directory at 0x30.
    for (const DWORD emptyError :
         {platform::ERROR_RESOURCE_NAME_NOT_FOUND, platform::ERROR_RESOURCE_LANG_NOT_FOUND}) {
        if ((next & SUBDIRECTORY_BIT) == 0) return platform::ERROR_BAD_EXE_FORMAT;
        auto entries = tree.Entries(next & ~SUBDIRECTORY_BIT, &named);
        if (!entries) return reader.Error();
        if (entries->empty()) return emptyError;
        next = entries->front()[1];
    }
    // After the language level the offset must point to a data entry, so a further subdirectory is
    // refused.
    if ((next & SUBDIRECTORY_BIT) != 0) return platform::ERROR_BAD_EXE_FORMAT;
    auto dataEntry = tree.Read(next, 16);
    if (!dataEntry) return reader.Error();
    // Unlike the offsets inside the tree, this is an address relative to the image, so it goes
    // through the section table and may lie in another section than the tree.
    const std::uint64_t dataRva = LittleEndian(*dataEntry, 0, 4);
    const std::uint64_t dataSize = LittleEndian(*dataEntry, 4, 4);
    const auto dataOffset = FileOffset(sections, dataRva, dataSize);
    if (!dataOffset) return platform::ERROR_BAD_EXE_FORMAT;
    return ReadBlockAt(reader, *dataOffset, dataSize, block);
}

DWORD ReadElfVersion(Reader& reader, std::vector<std::byte>* block) {
    auto header = reader.Bytes(0, 64);
    if (!header) return reader.Error();
    // 64-bit little-endian only: the simulator's programs are built for the host it runs on.
    if (std::to_integer<int>((*header)[4]) != 2 || std::to_integer<int>((*header)[5]) != 1) {
        return platform::ERROR_BAD_EXE_FORMAT;
    }
    const std::uint64_t tableOffset = LittleEndian(*header, 0x28, 8);
    const std::uint64_t entrySize = LittleEndian(*header, 0x3A, 2);
    const std::uint64_t count = LittleEndian(*header, 0x3C, 2);
    const std::uint64_t namesIndex = LittleEndian(*header, 0x3E, 2);
    if (tableOffset == 0 || count == 0) return platform::ERROR_RESOURCE_DATA_NOT_FOUND;
    // Extended numbering (more than 0xff00 sections) is not used by our programs.
    if (entrySize != ELF_SECTION_HEADER_SIZE || namesIndex >= count) {
        return platform::ERROR_BAD_EXE_FORMAT;
    }
    auto table = reader.Bytes(tableOffset, count * ELF_SECTION_HEADER_SIZE);
    if (!table) return reader.Error();
    const std::size_t namesAt = namesIndex * ELF_SECTION_HEADER_SIZE;
    const std::uint64_t namesOffset = LittleEndian(*table, namesAt + 24, 8);
    const std::uint64_t namesSize = LittleEndian(*table, namesAt + 32, 8);

    const std::size_t wantedSize = VERSION_SECTION.size() + 1;  // with its terminator
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * ELF_SECTION_HEADER_SIZE;
        const std::uint64_t name = LittleEndian(*table, at, 4);
        // A section whose name cannot fit in the string table is skipped and not treated as an
        // error, so the search goes on.
        if (name > namesSize || wantedSize > namesSize - name) continue;
        auto text = reader.Bytes(namesOffset + name, wantedSize);
        if (!text) return reader.Error();
        // The terminator is compared too, so a longer name that merely begins with VERSION_SECTION
        // does not match.
        if (std::memcmp(text->data(), VERSION_SECTION.data(), VERSION_SECTION.size()) != 0 ||
            text->back() != std::byte{0}) {
            continue;
        }
        // A section of this type takes no bytes in the file, so its offset would lead to unrelated
        // data.
        if (LittleEndian(*table, at + 4, 4) == SHT_NOBITS) return platform::ERROR_INVALID_DATA;
        return ReadBlockAt(reader, LittleEndian(*table, at + 24, 8),
                           LittleEndian(*table, at + 32, 8), block);
    }
    return platform::ERROR_RESOURCE_TYPE_NOT_FOUND;
}

}  // namespace

DWORD ReadVersionBlock(ByteSource& file, std::vector<std::byte>* block) {
    Reader reader(file);
    auto magic = reader.Bytes(0, 4);
    if (!magic) return reader.Error();
    const auto byte = [&](std::size_t i) { return std::to_integer<char>((*magic)[i]); };
    if (byte(0) == 'M' && byte(1) == 'Z') return ReadPeVersion(reader, block);
    if (byte(0) == 0x7F && byte(1) == 'E' && byte(2) == 'L' && byte(3) == 'F') {
        return ReadElfVersion(reader, block);
    }
    return platform::ERROR_BAD_EXE_FORMAT;
}

}  // namespace upman::formats
