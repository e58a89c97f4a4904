// Version blocks laid out as nested (length, value length, type, key, value, children) records.
#include "formats/version_block_writer.h"

#include <stdexcept>

#include "platform/version.h"

namespace upman::formats {

namespace {

constexpr platform::WORD TYPE_BINARY = 0;
constexpr platform::WORD TYPE_TEXT = 1;

// One record of the block. Its total length is not kept here, because padding and children settle
// it only when Write lays the record out.
struct Node {
    std::u16string key;
    platform::WORD type = TYPE_TEXT;
    platform::WORD valueLength = 0;  // units for a text, bytes otherwise
    std::vector<std::byte> value;
    std::vector<Node> children;
};

// Overwrites two bytes that must already exist, low byte first. The word comes in as size_t so
// that a length above 65535 is seen and thrown on instead of being cut to 16 bits.
void PutWord(std::vector<std::byte>& out, std::size_t at, std::size_t word) {
    if (word > 0xFFFF) throw std::length_error("version block longer than 65535 bytes");
    out[at] = static_cast<std::byte>(word & 0xFF);
    out[at + 1] = static_cast<std::byte>(word >> 8);
}

// Writes UTF-16 low byte first and adds a terminating zero unit, also for an empty text.
void AppendUnits(std::vector<std::byte>& out, std::u16string_view text) {
    for (const char16_t unit : text) {
        out.push_back(static_cast<std::byte>(unit & 0xFF));
        out.push_back(static_cast<std::byte>(unit >> 8));
    }
    out.push_back(std::byte{0});
    out.push_back(std::byte{0});
}

// Pads by the size of the whole output, which matches offsets in the block because the root record
// starts at 0.
void PadTo4(std::vector<std::byte>& out) {
    while (out.size() % 4 != 0) out.push_back(std::byte{0});
}

// Reserves the six header bytes, writes key, value and children, then fills in the length, known
// only at the end. A record starts on a multiple of 4. For "Translation" that is 6 + 24 bytes of
// header and key, 2 of padding and 4 of value: length 36.
void Write(const Node& node, std::vector<std::byte>& out) {
    const std::size_t start = out.size();
    out.resize(start + 6);
    PutWord(out, start + 2, node.valueLength);
    PutWord(out, start + 4, node.type);
    AppendUnits(out, node.key);
    PadTo4(out);
    out.insert(out.end(), node.value.begin(), node.value.end());
    for (const Node& child : node.children) {
        // Padding comes before the child's start, so it counts in this record's length and not in
        // the child's; nothing is padded after the last child.
        PadTo4(out);
        Write(child, out);
    }
    PutWord(out, start, out.size() - start);
}

// The value length counts units with the terminating zero, while the value itself holds bytes:
// "1.0" has length 4 and takes 8 bytes.
Node Text(std::u16string name, std::u16string_view value) {
    // A text that long makes its block too long as well; the length check there reports it.
    Node node{std::move(name), TYPE_TEXT, static_cast<platform::WORD>(value.size() + 1), {}, {}};
    AppendUnits(node.value, value);
    return node;
}

}  // namespace

// Builds the tree of records first and serializes it in one pass at the end. The root holds the
// fixed part and has two children, the strings and then the translation.
std::vector<std::byte> BuildVersionBlock(const VersionBlockContents& contents) {
    const auto& v = contents.fileVersion;
    const platform::DWORD high = (platform::DWORD{v[0]} << 16) | v[1];
    const platform::DWORD low = (platform::DWORD{v[2]} << 16) | v[3];
    // VS_FIXEDFILEINFO: file and product version alike, flags mask 0x3f, VOS_NT_WINDOWS32,
    // VFT_APP.
    const std::array<platform::DWORD, 13> fixed = {platform::VS_FFI_SIGNATURE,
                                                   platform::VS_FFI_STRUCVERSION,
                                                   high,
                                                   low,
                                                   high,
                                                   low,
                                                   0x3F,
                                                   0,
                                                   0x00040004,
                                                   1,
                                                   0,
                                                   0,
                                                   0};
    // Ties the list of 13 DWORDs, 52 bytes, to the structure that readers lay over the value; a
    // field added or dropped stops the build.
    static_assert(sizeof fixed == sizeof(platform::VS_FIXEDFILEINFO));

    Node root{u"VS_VERSION_INFO", TYPE_BINARY, sizeof fixed, {}, {}};
    for (const platform::DWORD field : fixed) {
        // Bytes are taken by shifting, low one first, so the layout does not depend on the byte
        // order of the machine that runs this.
        for (int b = 0; b < 4; ++b)
            root.value.push_back(static_cast<std::byte>((field >> (8 * b)) & 0xFF));
    }

    // The table has no value of its own, hence length 0; its key carries the language and code
    // page, and its children are the texts in the order given.
    Node table{contents.stringBlock, TYPE_TEXT, 0, {}, {}};
    for (const auto& [name, value] : contents.strings) table.children.push_back(Text(name, value));
    root.children.push_back(Node{u"StringFileInfo", TYPE_TEXT, 0, {}, {std::move(table)}});

    // The value is binary, so its length of 4 is in bytes: two words. The defaults 0x0409 and 1200
    // (0x04B0) come out as 09 04 B0 04.
    Node translation{u"Translation", TYPE_BINARY, 4, {}, {}};
    for (const platform::WORD word : contents.translation) {
        translation.value.push_back(static_cast<std::byte>(word & 0xFF));
        translation.value.push_back(static_cast<std::byte>(word >> 8));
    }
    root.children.push_back(Node{u"VarFileInfo", TYPE_TEXT, 0, {}, {std::move(translation)}});

    std::vector<std::byte> out;
    // Lengths are checked while writing, so a block that is too long throws from here and no
    // partial result is returned.
    Write(root, out);
    return out;
}

}  // namespace upman::formats
