// A small read-only XML document model: children in document order, qualified node names, text
// content and attribute lookup, shaped like the DOM walk of the configuration reader. It takes
// outside input: no document type, no network, no error text on standard error.
//
// The parse itself is the platform's: libxml2 on Linux (xml_document_libxml2.cpp), the system's
// XML DOM on Windows (MSXML's DOMDocument over COM, src/config/xml_document_msxml.cpp). Either
// turns the document into the same plain tree, so that everything the reader and the drive check
// see of a file is decided here, once, whichever parser read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upman::xml {

// Bounds on the shape of a document. Real update files are a few kilobytes with a few dozen
// elements four deep; these bounds keep a hostile file's cost in time and memory small whatever
// the parser, and are checked by one scan of the bytes before any parser sees them.

/// The largest document Parse accepts; a larger one counts as not parsing.
constexpr std::size_t MAX_DOCUMENT_BYTES = 1024 * 1024;

/// The deepest nesting of elements Parse accepts (the root is at depth 1).
constexpr unsigned MAX_ELEMENT_DEPTH = 64;

/// The most attributes (namespace declarations included) one element may carry. libxml2's check
/// for repeated attributes takes time that grows with the square of their number.
constexpr unsigned MAX_ATTRIBUTES = 64;

/// The most elements a document may hold.
constexpr std::size_t MAX_ELEMENTS = 100000;

/// What a parser made of one node. Text that is only white space is never stored; adjacent
/// character data (text and resolved references) is one text node.
struct NodeData {
    enum class Kind {
        ELEMENT,
        TEXT,
        CDATA,
        /// A comment or a processing instruction: a node to count, nothing to read.
        OTHER,
    };
    Kind kind = Kind::OTHER;
    /// The qualified name ("prefix:local" or "local") of an element; empty otherwise.
    std::string name;
    /// The node's line as libxml2 numbers it (1 for the first): where an element's start tag, a
    /// comment, an instruction or a text ends; a CDATA section has the line of the node before
    /// it, or of its parent. (libxml2 may put a long text, or one with references, on the line
    /// of its first piece.)
    int line = 0;
    /// The content of a text or CDATA node.
    std::u16string text;
    /// The attributes of an element by qualified name, namespace declarations left out.
    std::vector<std::pair<std::string, std::u16string>> attributes;
    std::vector<NodeData> children;
};

/// One node of a parsed Document; valid while the Document lives.
class Node {
  public:
    explicit Node(const NodeData* node) : node_(node) {}

    /// Whether this is an element whose qualified name ("prefix:local" or "local") equals name
    /// exactly. Text, comments and the like match no name.
    [[nodiscard]] bool IsElement(std::string_view name) const;

    /// The qualified name of an element; empty for any other kind of node.
    [[nodiscard]] std::string ElementName() const;

    /// The line of the document the node is on (1 for the first); for an element, the line its
    /// start tag ends on. See NodeData::line.
    [[nodiscard]] int Line() const;

    /// The child nodes in document order. Text that is only white space (between elements) is
    /// no node; comments, processing instructions, CDATA sections and other text are.
    [[nodiscard]] std::vector<Node> Children() const;

    /// The concatenated text and CDATA content of the node and everything inside it, references
    /// resolved. White-space-only text is no node here either.
    [[nodiscard]] std::u16string Text() const;

    /// The value of the attribute with this qualified name; nothing when the element has none
    /// of that name (an empty value is an empty string).
    [[nodiscard]] std::optional<std::u16string> Attribute(std::string_view name) const;

  private:
    const NodeData* node_;
};

/// A parsed document.
class Document {
  public:
    explicit Document(std::vector<NodeData> nodes) : nodes_(std::move(nodes)) {}

    /// The document's own child nodes (the root element, comments and processing instructions).
    [[nodiscard]] std::vector<Node> Children() const;

  private:
    std::vector<NodeData> nodes_;
};

/// Where and why a document did not parse, as the parser reports its first error.
struct ParseError {
    int line = 0;
    int column = 0;
    std::string message;
};

/// Whether the document keeps within the bounds above, judged by one pass over its bytes before
/// any parser reads it: nothing when it does, else where and what the first excess is. Markup is
/// found in the document's code units (8, 16 or 32 bits, from the byte-order mark or the first
/// characters, as XML's autodetection); a declared encoding that would hide markup from such a
/// scan (one that does not write `<`, `=` and quotes as ASCII does) is refused. Not a parse:
/// a document that is not well-formed may pass, and the parser then refuses it.
std::optional<ParseError> CheckShape(std::span<const std::uint8_t> content);

/// A parser set up for untrusted update files. Creating it is what can fail before a file is
/// read (the parser cannot be set up: out of memory, or the system's parser is missing).
class Parser {
  public:
    /// Nothing when the platform's parser cannot be set up.
    static std::optional<Parser> Create();

    ~Parser();
    Parser(Parser&&) noexcept;
    Parser& operator=(Parser&&) noexcept;

    /// Parses a whole document held in memory. Returns nothing unless the document is well-formed
    /// XML 1.0 with well-formed namespaces. A document type declaration, a document larger than
    /// MAX_DOCUMENT_BYTES, elements nested deeper than MAX_ELEMENT_DEPTH, an element with more
    /// than MAX_ATTRIBUTES attributes, more than MAX_ELEMENTS elements, an encoding in which
    /// markup is not written in ASCII's characters (CheckShape) and a parser that runs out of
    /// memory all count as not parsing. The encoding comes from the byte-order mark or the XML
    /// declaration.
    std::optional<Document> Parse(std::span<const std::uint8_t> content);

    /// The first error of the last Parse that returned nothing; line and column are 0 where the
    /// failure has no place in the text (size limit, out of memory).
    [[nodiscard]] const ParseError& LastError() const { return lastError_; }

  private:
    /// The platform's parser, defined by the file that implements it.
    class Engine;
    explicit Parser(std::unique_ptr<Engine> engine);
    /// The platform's parse of a document within the size limit: the nodes, or nothing with
    /// lastError_ set.
    std::optional<std::vector<NodeData>> ParseNodes(std::span<const std::uint8_t> content);

    std::unique_ptr<Engine> engine_;
    ParseError lastError_;
};

}  // namespace upman::xml
