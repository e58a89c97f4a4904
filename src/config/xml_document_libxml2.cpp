// The document model's parse through libxml2, the parser of the Linux build. libxml2 is the parser
// because it conforms to XML 1.0 and Namespaces, handles the encodings the standard names and is
// kept up to date by Debian.
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "config/xml_document.h"
#include "formats/windows_1252.h"
#include "platform/text.h"

namespace upman::xml {

namespace {

std::string_view Utf8(const xmlChar* text) {
    return text == nullptr ? std::string_view{}
                           : std::string_view(reinterpret_cast<const char*>(text));
}

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/// Text that is only white space stands between elements for layout; the walk does not see it.
bool IsBlankText(const xmlNode* node) {
    if (node->type != XML_TEXT_NODE) return false;
    for (const char c : Utf8(node->content)) {
        if (!IsXmlSpace(c)) return false;
    }
    return true;
}

/// A node's qualified name: "prefix:local", or "local" without a prefix.
std::string QualifiedName(const xmlNs* ns, const xmlChar* local) {
    std::string name;
    if (ns != nullptr && ns->prefix != nullptr) name.append(Utf8(ns->prefix)).push_back(':');
    return name.append(Utf8(local));
}

/// The node's content in the model's form. Children are converted by the caller.
NodeData Convert(const xmlNode* node) {
    NodeData data;
    data.line = static_cast<int>(xmlGetLineNo(node));
    switch (node->type) {
        case XML_ELEMENT_NODE:
            data.kind = NodeData::Kind::ELEMENT;
            data.name = QualifiedName(node->ns, node->name);
            for (const xmlAttr* attribute = node->properties; attribute != nullptr;
                 attribute = attribute->next) {
                // Without a document type an attribute's value is plain text: the parser has
                // already resolved character and predefined entity references.
                std::string value;
                for (const xmlNode* part = attribute->children; part != nullptr;
                     part = part->next) {
                    if (part->type == XML_TEXT_NODE) value.append(Utf8(part->content));
                }
                data.attributes.emplace_back(QualifiedName(attribute->ns, attribute->name),
                                             platform::FromUtf8(value));
            }
            break;
        case XML_TEXT_NODE:
            data.kind = NodeData::Kind::TEXT;
            data.text = platform::FromUtf8(Utf8(node->content));
            break;
        case XML_CDATA_SECTION_NODE:
            data.kind = NodeData::Kind::CDATA;
            data.text = platform::FromUtf8(Utf8(node->content));
            break;
        default:
            data.kind = NodeData::Kind::OTHER;
            break;
    }
    return data;
}

/// The nodes from first on, at depth (1 for the document's own), and everything below them into
/// nodes, white-space-only text left out. The first element deeper than MAX_ELEMENT_DEPTH stops
/// the walk and is returned: libxml2 bounds the depth one level deeper than the model does.
const xmlNode* ConvertSiblings(const xmlNode* first, unsigned depth, std::vector<NodeData>& nodes) {
    for (const xmlNode* node = first; node != nullptr; node = node->next) {
        if (IsBlankText(node)) continue;
        if (node->type == XML_ELEMENT_NODE && depth > MAX_ELEMENT_DEPTH) return node;
        nodes.push_back(Convert(node));
        if (node->type != XML_ELEMENT_NODE) continue;
        if (const xmlNode* deep =
                ConvertSiblings(node->children, depth + 1, nodes.back().children)) {
            return deep;
        }
    }
    return nullptr;
}

/// Collects every error and warning of one parse instead of letting libxml2 print them, and
/// notes whether any of them makes the document unusable. libxml2 does not always clear the
/// context's well-formed flag when it runs out of memory, so that is looked at here too.
struct ErrorSink {
    bool failed = false;
    ParseError first;

    static void Structured(void* data, xmlErrorPtr error) {
        auto* sink = static_cast<ErrorSink*>(data);
        if (error == nullptr || error->level >= XML_ERR_ERROR || error->code == XML_ERR_NO_MEMORY) {
            if (!sink->failed && error != nullptr) {
                sink->first.line = error->line;
                sink->first.column = error->int2;
                sink->first.message = error->message != nullptr ? error->message : "";
                while (!sink->first.message.empty() && IsXmlSpace(sink->first.message.back())) {
                    sink->first.message.pop_back();
                }
            }
            sink->failed = true;
        }
    }
    static void Generic(void* data, const char* /*format*/, ...) {
        static_cast<ErrorSink*>(data)->failed = true;
    }
};

/// Routes the calling thread's libxml2 error output to a sink while it lives. The handlers are
/// per thread in libxml2, so this does not reach other threads.
class ErrorRedirect {
  public:
    explicit ErrorRedirect(ErrorSink& sink)
        : genericHandler_(xmlGenericError),
          genericContext_(xmlGenericErrorContext),
          structuredHandler_(xmlStructuredError),
          structuredContext_(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(&sink, &ErrorSink::Generic);
        xmlSetStructuredErrorFunc(&sink, &ErrorSink::Structured);
    }
    ~ErrorRedirect() {
        xmlSetGenericErrorFunc(genericContext_, genericHandler_);
        xmlSetStructuredErrorFunc(structuredContext_, structuredHandler_);
    }
    ErrorRedirect(const ErrorRedirect&) = delete;
    ErrorRedirect& operator=(const ErrorRedirect&) = delete;

  private:
    xmlGenericErrorFunc genericHandler_;
    void* genericContext_;
    xmlStructuredErrorFunc structuredHandler_;
    void* structuredContext_;
};

/// Update files carry no document type. Refusing the declaration outright closes external
/// entities, entity expansion bombs and attribute-default tricks in one place.
void RefuseDocumentType(void* context, const xmlChar* /*name*/, const xmlChar* /*externalId*/,
                        const xmlChar* /*systemId*/) {
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    parser->wellFormed = 0;
    xmlStopParser(parser);
}

/// Windows editors save update files in windows-1252. libxml2 would reach that encoding through
/// iconv, whose handler it leaks when memory runs out while setting it up; the project's own
/// table avoids that and needs no system converter.
/// libxml2's input converter contract: convert as much of in as fits into out, report both
/// counts, and return the bytes produced, or -2 for input that has no meaning.
int Windows1252ToUtf8(unsigned char* out, int* outLength, const unsigned char* in, int* inLength) {
    int produced = 0;
    int consumed = 0;
    int result = 0;
    while (consumed < *inLength) {
        const unsigned byte = in[consumed];
        const unsigned code = formats::Windows1252Code(static_cast<std::uint8_t>(byte));
        if (code == 0 && byte != 0) {
            result = -2;
            break;
        }
        const int needed = code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
        if (produced + needed > *outLength) break;
        if (needed == 1) {
            out[produced] = static_cast<unsigned char>(code);
        } else if (needed == 2) {
            out[produced] = static_cast<unsigned char>(0xC0 | (code >> 6));
            out[produced + 1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else {
            out[produced] = static_cast<unsigned char>(0xE0 | (code >> 12));
            out[produced + 1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            out[produced + 2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        }
        produced += needed;
        ++consumed;
    }
    *outLength = produced;
    *inLength = consumed;
    return result < 0 ? result : produced;
}

void InitialiseLibxml2() {
    xmlInitParser();
    // Registered handlers are found before iconv and live as long as the process.
    xmlNewCharEncodingHandler("WINDOWS-1252", &Windows1252ToUtf8, nullptr);
    xmlNewCharEncodingHandler("CP1252", &Windows1252ToUtf8, nullptr);
}

}  // namespace

class Parser::Engine {
  public:
    struct Free {
        void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
    };
    std::unique_ptr<xmlParserCtxt, Free> context;
};

Parser::Parser(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

std::optional<Parser> Parser::Create() {
    static std::once_flag initialised;
    std::call_once(initialised, &InitialiseLibxml2);

    ErrorSink sink;
    const ErrorRedirect redirect(sink);
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (context == nullptr) return std::nullopt;
    context->sax->internalSubset = &RefuseDocumentType;
    auto engine = std::make_unique<Engine>();
    engine->context.reset(context);
    return Parser(std::move(engine));
}

std::optional<std::vector<NodeData>> Parser::ParseNodes(std::span<const std::uint8_t> content) {
    if (content.size() > INT_MAX) {
        lastError_.message = "the file is larger than the reader accepts";
        return std::nullopt;
    }
    // libxml2 takes a NUL byte after the root element for the end of the input and loads the
    // document; XML allows U+0000 nowhere, and the device's parser refuses it. In a document of
    // single bytes (no UTF-16 byte-order mark, no zero in its first two bytes) a zero byte is
    // that character.
    const bool wide = content.size() >= 2 && (content[0] == 0 || content[1] == 0 ||
                                              (content[0] == 0xFF && content[1] == 0xFE) ||
                                              (content[0] == 0xFE && content[1] == 0xFF));
    if (const auto nul = std::find(content.begin(), content.end(), 0);
        !wide && nul != content.end()) {
        const auto before = std::span(content.begin(), nul);
        const auto lineStart = std::find(before.rbegin(), before.rend(), '\n').base();
        lastError_.line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
        lastError_.column = 1 + static_cast<int>(nul - lineStart);
        lastError_.message = "the character U+0000 is not allowed in XML";
        return std::nullopt;
    }
    xmlParserCtxt* context = engine_->context.get();
    // Plain XML 1.0 only: no network, and none of entity substitution, external subsets,
    // default attributes, validation, huge-document mode, recovery or blank dropping.
    constexpr int OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    ErrorSink sink;
    xmlDocPtr parsed = nullptr;
    {
        const ErrorRedirect redirect(sink);
        parsed = xmlCtxtReadMemory(context, reinterpret_cast<const char*>(content.data()),
                                   static_cast<int>(content.size()), nullptr, nullptr, OPTIONS);
    }
    const std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> document(parsed, &xmlFreeDoc);
    if (parsed == nullptr || sink.failed || context->wellFormed == 0 ||
        context->nsWellFormed == 0) {
        lastError_ = sink.first;
        if (lastError_.message.empty()) {
            // A refused document type stops the parser without an error of libxml2's own.
            lastError_.line = context->input != nullptr ? context->input->line : 0;
            lastError_.column = context->input != nullptr ? context->input->col : 0;
            lastError_.message = "a document type declaration is not accepted";
        }
        return std::nullopt;
    }
    std::vector<NodeData> nodes;
    if (const xmlNode* deep = ConvertSiblings(parsed->children, 1, nodes)) {
        lastError_.line = static_cast<int>(xmlGetLineNo(deep));
        lastError_.message = "elements nested too deeply";
        return std::nullopt;
    }
    return nodes;
}

}  // namespace upman::xml
