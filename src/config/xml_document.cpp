// The parts of the document model that do not depend on the parser: the walk of the tree and the
// bounds on a document's size and shape.
#include "config/xml_document.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace upman::xml {

namespace {

/// The document's code units as XML's autodetection finds them in its first bytes: 8, 16 or 32
/// bits, their byte order, and a byte-order mark to pass over.
class CodeUnits {
  public:
    // The tests run from the longest prefix to the shorter ones it contains: FF FE 00 00 also
    // starts with FF FE, so testing the two-byte mark first would read a 32-bit little-endian
    // document as 16-bit units. The same holds for 3C 00 00 00 and 3C 00. When nothing matches, as
    // with plain ASCII or an empty input, the field defaults stand: single bytes, nothing skipped.
    explicit CodeUnits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
        const auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
            return bytes.size() >= prefix.size() &&
                   std::equal(prefix.begin(), prefix.end(), bytes.begin());
        };
        if (starts({0x00, 0x00, 0xFE, 0xFF})) {
            Set(4, true, 4);
        } else if (starts({0xFF, 0xFE, 0x00, 0x00})) {
            Set(4, false, 4);
        } else if (starts({0x00, 0x00, 0x00, 0x3C})) {
            Set(4, true, 0);
        } else if (starts({0x3C, 0x00, 0x00, 0x00})) {
            Set(4, false, 0);
        } else if (starts({0xFE, 0xFF})) {
            Set(2, true, 2);
        } else if (starts({0xFF, 0xFE})) {
            Set(2, false, 2);
        } else if (starts({0x00, 0x3C})) {
            Set(2, true, 0);
        } else if (starts({0x3C, 0x00})) {
            Set(2, false, 0);
        } else if (starts({0xEF, 0xBB, 0xBF})) {
            Set(1, false, 3);
        }
    }

    // Whole units only; a cut-off last unit is dropped. Seven bytes that start with FF FE give (7
    // - 2) / 2 = 2 units. The subtraction cannot wrap, because a mark is skipped only after its
    // bytes were found.
    [[nodiscard]] std::size_t Count() const { return (bytes_.size() - skip_) / width_; }

    // Assembles unit i from its bytes, lowest first; i must be below Count(). For the big-endian
    // pair 00 3C, k = 0 takes 3C unshifted and k = 1 takes 00 shifted by 8, giving 0x3C, '<'.
    // These are code units, not characters: a UTF-16 surrogate pair reads as two values, and
    // neither equals an ASCII character.
    [[nodiscard]] char32_t operator[](std::size_t i) const {
        const std::uint8_t* unit = bytes_.data() + skip_ + i * width_;
        char32_t value = 0;
        for (std::size_t k = 0; k < width_; ++k) {
            value |= static_cast<char32_t>(unit[bigEndian_ ? width_ - 1 - k : k]) << (8 * k);
        }
        return value;
    }

    /// Whether the units from i on are the ASCII characters of text.
    [[nodiscard]] bool At(std::size_t i, std::string_view text) const {
        // i may equal Count(), which leaves no units and matches no nonempty text; a larger i
        // would wrap the unsigned difference.
        if (Count() - i < text.size()) return false;
        for (std::size_t k = 0; k < text.size(); ++k) {
            if ((*this)[i + k] != static_cast<char32_t>(text[k])) return false;
        }
        return true;
    }

  private:
    void Set(std::size_t width, bool bigEndian, std::size_t skip) {
        width_ = width;
        bigEndian_ = bigEndian;
        skip_ = skip;
    }

    // A view, not a copy: the bytes must outlive this object.
    std::span<const std::uint8_t> bytes_;
    std::size_t width_ = 1;
    bool bigEndian_ = false;
    std::size_t skip_ = 0;
};

/// The encoding an XML declaration at the start names, in capitals; empty without one.
std::string DeclaredEncoding(const CodeUnits& units) {
    if (!units.At(0, "<?xml")) return {};
    std::string declaration;
    // Looks at 256 units at most, so a declaration that never closes costs no more than that.
    for (std::size_t i = 0; i < std::min<std::size_t>(units.Count(), 256); ++i) {
        const char32_t unit = units[i];
        if (unit == U'>') break;
        declaration += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    std::size_t at = declaration.find("encoding");
    if (at == std::string::npos) return {};
    at = declaration.find_first_of("\"'", at);
    if (at == std::string::npos) return {};
    // The name ends at the same kind of quote that opened it: both encoding="utf-8" and
    // encoding='utf-8' give UTF-8.
    const std::size_t end = declaration.find(declaration[at], at + 1);
    if (end == std::string::npos) return {};
    std::string name = declaration.substr(at + 1, end - at - 1);
    // Capitals are made for a to z by hand, so the comparison ignores case without depending on
    // the locale.
    for (char& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return name;
}

/// Whether an encoding writes markup (`<`, `>`, `=`, quotes and the rest of ASCII) as ASCII's
/// own code units, so that the scan sees what the parser will. UTF-7, EBCDIC and the
/// multi-byte East Asian encodings do not.
bool WritesAsciiAsItself(std::string_view name) {
    for (const std::string_view known :
         {"",         "UTF-8",      "UTF8", "UTF-16",          "UTF-16LE", "UTF-16BE",
          "UTF16",    "UCS-2",      "UCS2", "ISO-10646-UCS-2", "UTF-32",   "UTF-32LE",
          "UTF-32BE", "UCS-4",      "UCS4", "ISO-10646-UCS-4", "US-ASCII", "ASCII",
          "LATIN1",   "ISO-LATIN-1"}) {
        if (name == known) return true;
    }
    // Matched by prefix, so that every numbered member passes, such as ISO-8859-15 or
    // WINDOWS-1252.
    for (const std::string_view family : {"ISO-8859-", "ISO_8859-", "WINDOWS-125", "CP125"}) {
        if (name.starts_with(family)) return true;
    }
    return false;
}

/// A name for an element in a message: its ASCII characters, anything else as '?'.
void AppendNameUnit(std::string& name, char32_t unit) {
    // Stops at 64 characters, so a huge element name cannot swell the error message.
    if (name.size() < 64) name += unit < 0x80 ? static_cast<char>(unit) : '?';
}

}  // namespace

// A state machine over the code units that returns at the first excess. It keeps counters and one
// short name but no stack of open elements, so it does not notice an end tag that names the wrong
// element; that is left to the parser.
std::optional<ParseError> CheckShape(std::span<const std::uint8_t> content) {
    const CodeUnits units(content);
    if (const std::string encoding = DeclaredEncoding(units); !WritesAsciiAsItself(encoding)) {
        return ParseError{1, 1, "the encoding '" + encoding + "' is not accepted"};
    }
    enum class State { TEXT, NAME, TAG, QUOTED, END_TAG, COMMENT, CDATA, INSTRUCTION };
    State state = State::TEXT;
    char32_t quote = 0;
    int line = 1;
    // Index of the first unit of the current line. With a line starting at unit 10, a fault at
    // unit 14 is in column 14 - 10 + 1 = 5, counted in code units.
    std::size_t lineStart = 0;
    unsigned depth = 0;
    std::size_t elements = 0;
    unsigned attributes = 0;
    std::string name;
    const auto fault = [&](std::size_t i, std::string message) {
        return ParseError{line, static_cast<int>(i - lineStart + 1), std::move(message)};
    };
    const std::size_t count = units.Count();
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t unit = units[i];
        // Counted before the switch, so line breaks in comments, CDATA and quoted values count
        // too. The jumps over delimiters below pass no line break, since they skip only units
        // already matched.
        if (unit == U'\n') {
            ++line;
            lineStart = i + 1;
        }
        switch (state) {
            case State::TEXT:
                if (unit != U'<') break;
                // The longer openers must be tested before "<!", which would match them as well.
                if (units.At(i, "<!--")) {
                    state = State::COMMENT;
                    // Together with the loop's own step this passes all four units of the opener,
                    // so its dashes cannot also serve as the closing "-->": in "<!-->" the comment
                    // stays open.
                    i += 3;
                } else if (units.At(i, "<![CDATA[")) {
                    state = State::CDATA;
                    i += 8;
                } else if (units.At(i, "<?")) {
                    state = State::INSTRUCTION;
                    i += 1;
                } else if (units.At(i, "<!")) {
                    // A document type declaration, which the parser refuses: its internal
                    // subset has a grammar of its own that this scan does not follow.
                    return std::nullopt;
                } else if (units.At(i, "</")) {
                    state = State::END_TAG;
                    // A stray end tag leaves the depth at 0; the unsigned count would otherwise
                    // wrap to a huge value.
                    if (depth > 0) --depth;
                } else {
                    if (++elements > MAX_ELEMENTS) {
                        return fault(i, "more than " + std::to_string(MAX_ELEMENTS) +
                                            " elements in the document");
                    }
                    // Counted when the tag opens, so an empty element counts as a level too: depth
                    // 64 passes and 65 is refused.
                    if (++depth > MAX_ELEMENT_DEPTH) {
                        return fault(
                            i, "elements nested deeper than " + std::to_string(MAX_ELEMENT_DEPTH));
                    }
                    attributes = 0;
                    name.clear();
                    state = State::NAME;
                }
                break;
            case State::NAME:
                // In `<a/>` the '/' ends the name and must also be seen by the TAG case, or the
                // element would never be closed and the depth would stay one too high.
                if (unit != U' ' && unit != U'\t' && unit != U'\r' && unit != U'\n' &&
                    unit != U'/' && unit != U'>') {
                    AppendNameUnit(name, unit);
                    break;
                }
                // The unit after the name is the tag's own.
                state = State::TAG;
                [[fallthrough]];
            case State::TAG:
                // Inside quotes '>', '/' and '=' are plain text, so they must neither end the tag
                // nor count as attributes.
                if (unit == U'"' || unit == U'\'') {
                    state = State::QUOTED;
                    quote = unit;
                } else if (unit == U'=') {
                    // Each '=' outside quotes stands for one attribute, namespace declarations
                    // included: `<a b="x=y" c='1'>` counts two.
                    if (++attributes > MAX_ATTRIBUTES) {
                        return fault(i, "element '" + name + "' has more than " +
                                            std::to_string(MAX_ATTRIBUTES) + " attributes");
                    }
                } else if (unit == U'/' && units.At(i + 1, ">")) {
                    if (depth > 0) --depth;
                    state = State::TEXT;
                    ++i;
                } else if (unit == U'>') {
                    state = State::TEXT;
                }
                break;
            case State::QUOTED:
                // Only the quote that opened the value closes it; the apostrophe in "it's" does
                // not.
                if (unit == quote) state = State::TAG;
                break;
            case State::END_TAG:
                if (unit == U'>') state = State::TEXT;
                break;
            case State::COMMENT:
                if (units.At(i, "-->")) {
                    state = State::TEXT;
                    i += 2;
                }
                break;
            case State::CDATA:
                if (units.At(i, "]]>")) {
                    state = State::TEXT;
                    i += 2;
                }
                break;
            case State::INSTRUCTION:
                if (units.At(i, "?>")) {
                    state = State::TEXT;
                    i += 1;
                }
                break;
        }
    }
    // Input that ends in the middle of a tag or comment passes here as well.
    return std::nullopt;
}

// The kind is tested first because nodes other than elements have an empty name, which an empty
// argument would match.
bool Node::IsElement(std::string_view name) const {
    return node_->kind == NodeData::Kind::ELEMENT && node_->name == name;
}

std::string Node::ElementName() const {
    return node_->kind == NodeData::Kind::ELEMENT ? node_->name : std::string();
}

int Node::Line() const {
    return node_->line;
}

// The returned nodes point into the tree and copy none of it, so they must not outlive the
// Document.
std::vector<Node> Node::Children() const {
    std::vector<Node> children;
    children.reserve(node_->children.size());
    for (const NodeData& child : node_->children) children.emplace_back(&child);
    return children;
}

// For `<a>x<b>y</b>z</a>` the result is "xyz": x is added, b is pushed and gives y, then b is
// popped and a resumes at its third child. Comments and instructions add nothing.
std::u16string Node::Text() const {
    if (node_->kind == NodeData::Kind::TEXT || node_->kind == NodeData::Kind::CDATA) {
        return node_->text;
    }
    std::u16string text;
    if (node_->kind != NodeData::Kind::ELEMENT) return text;
    // Walks the subtree in document order with a stack of its own; the parser bounds the
    // depth, but the walk does not need to rely on it.
    std::vector<std::pair<const NodeData*, std::size_t>> path{{node_, 0}};
    while (!path.empty()) {
        auto& [element, next] = path.back();
        if (next == element->children.size()) {
            path.pop_back();
            continue;
        }
        // The index is advanced before anything is pushed, because emplace_back below may move the
        // stack's storage and leave element and next dangling. child stays valid, since it refers
        // to the tree and not to the stack.
        const NodeData& child = element->children[next++];
        if (child.kind == NodeData::Kind::TEXT || child.kind == NodeData::Kind::CDATA) {
            text += child.text;
        } else if (child.kind == NodeData::Kind::ELEMENT) {
            path.emplace_back(&child, 0);
        }
    }
    return text;
}

// A linear search, kept short by MAX_ATTRIBUTES. Prefixes are compared as written in the document,
// not by the namespace they stand for.
std::optional<std::u16string> Node::Attribute(std::string_view name) const {
    if (node_->kind != NodeData::Kind::ELEMENT) return std::nullopt;
    for (const auto& [attributeName, value] : node_->attributes) {
        if (attributeName == name) return value;
    }
    return std::nullopt;
}

std::vector<Node> Document::Children() const {
    std::vector<Node> children;
    children.reserve(nodes_.size());
    for (const NodeData& node : nodes_) children.emplace_back(&node);
    return children;
}

// Runs the cheapest test first: size, then the shape scan, then the platform's parser. Each step
// that fails leaves its reason in lastError_.
std::optional<Document> Parser::Parse(std::span<const std::uint8_t> content) {
    // Clears the previous call's error, so that a size failure, which sets only the message,
    // reports line and column 0.
    lastError_ = ParseError{};
    if (content.size() > MAX_DOCUMENT_BYTES) {
        lastError_.message = "the file is " + std::to_string(content.size()) +
                             " bytes, more than the " + std::to_string(MAX_DOCUMENT_BYTES) +
                             " the reader accepts";
        return std::nullopt;
    }
    if (auto fault = CheckShape(content)) {
        lastError_ = std::move(*fault);
        return std::nullopt;
    }
    auto nodes = ParseNodes(content);
    // ParseNodes has already set lastError_.
    if (!nodes) return std::nullopt;
    return Document(std::move(*nodes));
}

}  // namespace upman::xml
