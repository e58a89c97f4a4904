// A small read-only XML document model over libxml2: children in document order, qualified node
// names, text content and attribute lookup, shaped like the DOM walk of the configuration reader.
// It takes outside input: no document type, no network, no error text on standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct _xmlNode;
struct _xmlDoc;
struct _xmlParserCtxt;

namespace upman::xml {

/// The largest document Parse accepts; a larger one counts as not parsing.
constexpr std::size_t MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;

/// One node of a parsed Document; valid while the Document lives.
class Node {
  public:
    explicit Node(const _xmlNode* node) : node_(node) {}

    /// Whether this is an element whose qualified name ("prefix:local" or "local") equals name
    /// exactly. Text, comments and the like match no name.
    [[nodiscard]] bool IsElement(std::string_view name) const;

    /// The qualified name of an element; empty for any other kind of node.
    [[nodiscard]] std::string ElementName() const;

    /// The line of the document the node starts on (1 for the first).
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
    const _xmlNode* node_;
};

/// A parsed document; frees its nodes when it goes.
class Document {
  public:
    /// The document's own child nodes (the root element, comments and processing instructions).
    [[nodiscard]] std::vector<Node> Children() const;

  private:
    friend class Parser;
    struct Free {
        void operator()(_xmlDoc* doc) const;
    };
    explicit Document(_xmlDoc* doc) : doc_(doc) {}
    std::unique_ptr<_xmlDoc, Free> doc_;
};

/// Where and why a document did not parse, as libxml2 reports its first error.
struct ParseError {
    int line = 0;
    int column = 0;
    std::string message;
};

/// A parser set up for untrusted update files. Creating it is what can fail before a file is
/// read (libxml2 out of memory).
class Parser {
  public:
    /// Nothing when libxml2 cannot make a parser context.
    static std::optional<Parser> Create();

    /// Parses a whole document held in memory. Returns nothing unless the document is well-formed
    /// XML 1.0 with well-formed namespaces. A document type declaration, a document larger than
    /// MAX_DOCUMENT_BYTES and a parser that runs out of memory all count as not parsing. The
    /// encoding comes from the byte-order mark or the XML declaration.
    std::optional<Document> Parse(std::span<const std::uint8_t> content);

    /// The first error of the last Parse that returned nothing; line and column are 0 where the
    /// failure has no place in the text (size limit, out of memory).
    [[nodiscard]] const ParseError& LastError() const { return lastError_; }

  private:
    struct Free {
        void operator()(_xmlParserCtxt* context) const;
    };
    explicit Parser(_xmlParserCtxt* context) : context_(context) {}
    std::unique_ptr<_xmlParserCtxt, Free> context_;
    ParseError lastError_;
};

}  // namespace upman::xml
