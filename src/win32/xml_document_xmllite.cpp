// The document model's parse through XmlLite, the XML reader of Windows itself, for the Windows
// build. XmlLite has no import library in MinGW, so xmllite.dll is loaded by name and its one
// entry point looked up. The reader is a pull parser: its nodes are gathered into the model's
// tree here, the same tree libxml2 fills on Linux.
//
// The document's encoding is decoded here, not by XmlLite: without the MLang converters XmlLite
// knows neither windows-1252 nor ISO-8859-1, and it takes broken UTF-8 without a word, where
// libxml2 refuses it. XmlLite then reads UTF-16 with a declaration that says so.
#include "config/xml_document.h"
#include "formats/windows_1252.h"

// The model's header comes first: <windows.h> defines macros that would rename its words.
// clang-format off
#include "win32/windows_api.h"
#include <objidl.h>
#include <xmllite.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

namespace upman::xml {

namespace {

/// Holds one reference of a COM object and releases it on every path.
template <typename T>
class ComReference {
  public:
    ComReference() = default;
    ~ComReference() {
        if (object_ != nullptr) object_->Release();
    }
    ComReference(const ComReference&) = delete;
    ComReference& operator=(const ComReference&) = delete;

    T* operator->() const { return object_; }
    T* Get() const { return object_; }
    /// Where a creating call stores the new reference.
    void** Out() { return reinterpret_cast<void**>(&object_); }

  private:
    T* object_ = nullptr;
};

/// The document's bytes as the stream XmlLite reads from. It lives on the stack for one parse;
/// the reader's references to it end when the reader's input is reset.
class MemoryStream final : public ISequentialStream {
  public:
    explicit MemoryStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    virtual ~MemoryStream() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(id, __uuidof(IUnknown)) || IsEqualIID(id, __uuidof(ISequentialStream))) {
            *object = static_cast<ISequentialStream*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    HRESULT STDMETHODCALLTYPE Read(void* out, ULONG size, ULONG* read) override {
        const std::size_t left = bytes_.size() - position_;
        const ULONG count = size < left ? size : static_cast<ULONG>(left);
        if (count > 0) std::memcpy(out, bytes_.data() + position_, count);
        position_ += count;
        if (read != nullptr) *read = count;
        return count < size ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* /*data*/, ULONG /*size*/,
                                    ULONG* /*written*/) override {
        return STG_E_ACCESSDENIED;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    ULONG references_ = 1;
};

std::u16string Units(const WCHAR* text, UINT length) {
    static_assert(sizeof(WCHAR) == sizeof(char16_t));
    return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

/// Names in the model are UTF-8; XML names of update files are plain letters, but any name
/// converts.
std::string Utf8(const WCHAR* text, UINT length) {
    if (length == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                            nullptr);
    }
    return out;
}

bool IsXmlSpace(char16_t unit) {
    return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n';
}

/// Appends code as UTF-16 units.
void AppendCode(std::u16string& out, std::uint32_t code) {
    if (code < 0x10000) {
        out.push_back(static_cast<char16_t>(code));
    } else {
        code -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    }
}

/// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF, no cut sequence.
bool DecodeUtf8(std::span<const std::uint8_t> bytes, std::u16string& out) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t lead = bytes[i];
        int extra = 0;
        std::uint32_t code = 0;
        std::uint32_t least = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (bytes.size() - i <= static_cast<std::size_t>(extra)) return false;
        for (int k = 1; k <= extra; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return false;
        AppendCode(out, code);
        i += 1 + extra;
    }
    return true;
}

/// The encoding name of an XML declaration at the start of bytes (ASCII-compatible), upper
/// case; empty when there is none.
std::string DeclaredEncoding(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                                bytes.size() < 256 ? bytes.size() : 256);
    if (!text.starts_with("<?xml")) return {};
    const std::string_view declaration = text.substr(0, text.find("?>"));
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return {};
    at = declaration.find_first_of("\"'", at);
    if (at == std::string_view::npos) return {};
    const std::size_t end = declaration.find(declaration[at], at + 1);
    if (end == std::string_view::npos) return {};
    std::string name(declaration.substr(at + 1, end - at - 1));
    for (char& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return name;
}

/// The document as UTF-16, from its byte-order mark or its declaration, as libxml2 reads it;
/// nothing (with failure set) for bytes that do not decode or an encoding this build lacks.
std::optional<std::u16string> DecodeDocument(std::span<const std::uint8_t> bytes,
                                             std::string& failure) {
    std::u16string out;
    const auto utf16 = [&](std::size_t skip, bool bigEndian) -> std::optional<std::u16string> {
        if ((bytes.size() - skip) % 2 != 0) {
            failure = "the document ends inside a UTF-16 unit";
            return std::nullopt;
        }
        for (std::size_t i = skip; i + 1 < bytes.size(); i += 2) {
            out.push_back(static_cast<char16_t>(bigEndian ? (bytes[i] << 8) | bytes[i + 1]
                                                          : bytes[i] | (bytes[i + 1] << 8)));
        }
        return out;
    };
    const auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
        return bytes.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), bytes.begin());
    };
    if (starts({0xFF, 0xFE})) return utf16(2, false);
    if (starts({0xFE, 0xFF})) return utf16(2, true);
    if (starts({0x3C, 0x00, 0x3F, 0x00})) return utf16(0, false);
    if (starts({0x00, 0x3C, 0x00, 0x3F})) return utf16(0, true);
    if (starts({0xEF, 0xBB, 0xBF})) {
        if (DecodeUtf8(bytes.subspan(3), out)) return out;
        failure = "Input is not proper UTF-8";
        return std::nullopt;
    }
    const std::string encoding = DeclaredEncoding(bytes);
    if (encoding.empty() || encoding == "UTF-8" || encoding == "UTF8") {
        if (DecodeUtf8(bytes, out)) return out;
        failure = "Input is not proper UTF-8";
        return std::nullopt;
    }
    if (encoding == "ISO-8859-1" || encoding == "ISO-LATIN-1" || encoding == "ISO_8859-1" ||
        encoding == "LATIN1" || encoding == "US-ASCII" || encoding == "ASCII") {
        const bool ascii = encoding == "US-ASCII" || encoding == "ASCII";
        for (const std::uint8_t byte : bytes) {
            if (ascii && byte >= 0x80) {
                failure = "input conversion failed due to input error";
                return std::nullopt;
            }
            out.push_back(byte);
        }
        return out;
    }
    if (encoding == "WINDOWS-1252" || encoding == "CP1252") {
        for (const std::uint8_t byte : bytes) {
            const std::uint16_t code = formats::Windows1252Code(byte);
            if (code == 0 && byte != 0) {
                failure = "input conversion failed due to input error";
                return std::nullopt;
            }
            out.push_back(code);
        }
        return out;
    }
    failure = "unsupported encoding " + encoding;
    return std::nullopt;
}

/// Where a mistake that XmlLite passes over lies: a line and a column, both from 1.
struct TextPlace {
    int line = 1;
    int column = 1;
};

/// Whether code is a character XML allows in a document.
bool IsXmlChar(std::uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

/// What the reference at text[at] ("&name;", "&#N;", "&#xH;") is wrong in, or nothing when it is
/// one XML knows or when it is malformed (which the reader itself refuses). Without a document
/// type only the five predefined entities exist.
std::optional<std::string> ReferenceFault(std::u16string_view text, std::size_t at) {
    const std::size_t end = text.find(u';', at + 1);
    if (end == std::u16string_view::npos) return std::nullopt;
    const std::u16string_view body = text.substr(at + 1, end - at - 1);
    if (body.empty()) return std::nullopt;
    if (body.front() == u'#') {
        const bool hex = body.size() > 1 && body[1] == u'x';
        const std::u16string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) return std::nullopt;
        std::uint32_t code = 0;
        for (const char16_t unit : digits) {
            std::uint32_t digit = 0;
            if (unit >= u'0' && unit <= u'9') {
                digit = unit - u'0';
            } else if (hex && unit >= u'a' && unit <= u'f') {
                digit = unit - u'a' + 10;
            } else if (hex && unit >= u'A' && unit <= u'F') {
                digit = unit - u'A' + 10;
            } else {
                return std::nullopt;
            }
            code = code * (hex ? 16 : 10) + digit;
            if (code > 0x10FFFF) break;
        }
        if (IsXmlChar(code)) return std::nullopt;
        char words[80];
        std::snprintf(words, sizeof words,
                      "a character reference to U+%04lX, which XML does not allow",
                      static_cast<unsigned long>(std::min<std::uint32_t>(code, 0x110000)));
        return std::string(words);
    }
    for (const std::u16string_view known : {u"lt", u"gt", u"amp", u"apos", u"quot"}) {
        if (body == known) return std::nullopt;
    }
    // A name runs up to the ';'; anything else in between is a malformed reference.
    for (const char16_t unit : body) {
        if (IsXmlSpace(unit) || unit == u'<' || unit == u'&' || unit == u'"' || unit == u'\'')
            return std::nullopt;
    }
    std::string name;
    for (const char16_t unit : body) name += unit < 0x80 ? static_cast<char>(unit) : '?';
    return "entity '" + name + "' is not defined";
}

/// What XmlLite takes without a word where libxml2 refuses the document: a character XML does
/// not allow (a NUL among them: Wine's reader stops moving forward at one), a reference to an
/// entity no declaration defines, a character reference to a character XML does not allow (a
/// surrogate). References count outside comments, CDATA sections and instructions.
std::optional<std::string> CharacterFault(std::u16string_view text, TextPlace& place) {
    enum class Section {
        MARKUP_OR_TEXT,
        COMMENT,
        CDATA,
        INSTRUCTION
    } section = Section::MARKUP_OR_TEXT;
    const auto startsAt = [&text](std::size_t i, std::u16string_view what) {
        return text.substr(i, what.size()) == what;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        std::uint32_t code = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000;  // a pair: a character beyond the first plane
        }
        if (!IsXmlChar(code)) {
            char words[64];
            std::snprintf(words, sizeof words, "the character U+%04X is not allowed in XML",
                          static_cast<unsigned>(unit));
            return std::string(words);
        }
        if (code >= 0x10000) {
            ++i;
            ++place.column;
            continue;
        }
        switch (section) {
            case Section::MARKUP_OR_TEXT:
                if (startsAt(i, u"<!--")) {
                    section = Section::COMMENT;
                } else if (startsAt(i, u"<![CDATA[")) {
                    section = Section::CDATA;
                } else if (startsAt(i, u"<?")) {
                    section = Section::INSTRUCTION;
                } else if (unit == u'&') {
                    if (auto fault = ReferenceFault(text, i)) return fault;
                }
                break;
            case Section::COMMENT:
                if (startsAt(i, u"-->")) section = Section::MARKUP_OR_TEXT;
                break;
            case Section::CDATA:
                if (startsAt(i, u"]]>")) section = Section::MARKUP_OR_TEXT;
                break;
            case Section::INSTRUCTION:
                if (startsAt(i, u"?>")) section = Section::MARKUP_OR_TEXT;
                break;
        }
        if (unit == u'\n') {
            ++place.line;
            place.column = 1;
        } else {
            ++place.column;
        }
    }
    return std::nullopt;
}

/// The decoded document as XmlLite is given it: a byte-order mark, and a declaration whose
/// encoding says UTF-16, so that it agrees with the bytes.
std::u16string AsUtf16Document(std::u16string text) {
    if (text.starts_with(u"<?xml")) {
        const std::size_t end = text.find(u"?>");
        std::size_t at = text.find(u"encoding");
        if (at != std::u16string::npos && at < end) {
            at = text.find_first_of(u"\"'", at);
            const std::size_t close = at == std::u16string::npos ? at : text.find(text[at], at + 1);
            if (close != std::u16string::npos && close < end) {
                text.replace(at + 1, close - at - 1, u"UTF-16");
            }
        }
    }
    return u"\uFEFF" + text;
}

/// Whether the reader's current node has no prefix or one bound to a namespace. Wine's XmlLite
/// takes a prefix that no declaration binds (and then names no prefix at all); XML Namespaces,
/// libxml2 and Windows refuse it. So the prefix is taken from the qualified name.
bool PrefixDeclared(IXmlReader& reader) {
    const WCHAR* name = nullptr;
    UINT length = 0;
    if (FAILED(reader.GetQualifiedName(&name, &length))) return true;
    const std::u16string_view qualified(reinterpret_cast<const char16_t*>(name), length);
    const std::size_t colon = qualified.find(u':');
    if (colon == std::u16string_view::npos) return true;
    const std::u16string_view prefix = qualified.substr(0, colon);
    if (prefix == u"xml" || prefix == u"xmlns") return true;
    const WCHAR* uri = nullptr;
    UINT uriLength = 0;
    return SUCCEEDED(reader.GetNamespaceUri(&uri, &uriLength)) && uriLength > 0;
}

/// The failure of a reader that stopped moving forward: not one of XmlLite's own codes.
constexpr HRESULT E_STALLED = static_cast<HRESULT>(0xA0070001L);

/// Words for the failures an update file most often has; the rest are named by their code.
std::string FailureText(HRESULT result) {
    if (result == E_STALLED) return "the XML reader stopped moving forward";
    switch (static_cast<unsigned long>(result)) {
        case WC_E_DTDPROHIBITED:
        case WC_E_DECLDOCTYPE:
            return "a document type declaration is not accepted";
        case WC_E_ELEMENTMATCH:
            return "opening and ending tag mismatch";
        case MX_E_INPUTEND:
            return "the document ends too early";
        case WC_E_ROOTELEMENT:
        case WC_E_MOREDATA:
            return "extra content at the end of the document";
        case MX_E_ENCODING:
        case MX_E_ENCODINGSWITCH:
        case MX_E_ENCODINGSIGNATURE:
            return "unsupported encoding";
        case NC_E_UNDECLAREDPREFIX:
            return "a namespace prefix is not declared";
        case SC_E_MAXELEMENTDEPTH:
            return "elements nested too deeply";
        case static_cast<unsigned long>(E_OUTOFMEMORY):
            return "out of memory";
        default:
            break;
    }
    char text[48];
    std::snprintf(text, sizeof text, "XmlLite error 0x%08lX", static_cast<unsigned long>(result));
    return text;
}

/// A node of kind that starts on line.
NodeData NewNode(NodeData::Kind kind, int line) {
    NodeData node;
    node.kind = kind;
    node.line = line;
    return node;
}

using CreateXmlReaderFunction = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

}  // namespace

class Parser::Engine {
  public:
    Engine(HMODULE module, CreateXmlReaderFunction create) : module_(module), create_(create) {}
    ~Engine() { FreeLibrary(module_); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    /// A reader set up for untrusted input, or the failure of its making.
    HRESULT NewReader(ComReference<IXmlReader>& reader) const {
        HRESULT result = create_(__uuidof(IXmlReader), reader.Out(), nullptr);
        if (FAILED(result)) return result;
        // No document type at all: that closes external entities and entity expansion in one.
        result = reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
        if (SUCCEEDED(result)) {
            result = reader->SetProperty(XmlReaderProperty_XmlResolver, 0);
        }
        if (SUCCEEDED(result)) {
            result = reader->SetProperty(XmlReaderProperty_MaxElementDepth, MAX_ELEMENT_DEPTH);
        }
        return result;
    }

  private:
    HMODULE module_;
    CreateXmlReaderFunction create_;
};

Parser::Parser(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

std::optional<Parser> Parser::Create() {
    const HMODULE module = LoadLibraryW(L"xmllite.dll");
    if (module == nullptr) return std::nullopt;
    // Through the one function type GCC lets stand for any, as GetProcAddress's result must.
    const auto create = reinterpret_cast<CreateXmlReaderFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "CreateXmlReader")));
    if (create == nullptr) {
        FreeLibrary(module);
        return std::nullopt;
    }
    auto engine = std::make_unique<Engine>(module, create);
    // A reader made now says whether the system's parser works at all.
    ComReference<IXmlReader> probe;
    if (FAILED(engine->NewReader(probe))) return std::nullopt;
    return Parser(std::move(engine));
}

std::optional<std::vector<NodeData>> Parser::ParseNodes(std::span<const std::uint8_t> content) {
    std::string failure;
    const auto decoded = DecodeDocument(content, failure);
    if (!decoded) {
        lastError_.message = failure;
        return std::nullopt;
    }
    TextPlace place;
    if (auto fault = CharacterFault(*decoded, place)) {
        lastError_.line = place.line;
        lastError_.column = place.column;
        lastError_.message = *fault;
        return std::nullopt;
    }
    const std::u16string text = AsUtf16Document(*decoded);
    // The stream is made first, so that it outlives the reader that holds it.
    MemoryStream stream(std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                  text.size() * sizeof(char16_t)));
    ComReference<IXmlReader> reader;
    HRESULT result = engine_->NewReader(reader);
    if (SUCCEEDED(result)) result = reader->SetInput(&stream);

    std::vector<NodeData> document;
    // The elements still open; new nodes go into the last one's children, or into the document.
    // An open element's own vector does not change while it is open, so the pointers hold.
    std::vector<NodeData*> open;
    const auto siblings = [&]() -> std::vector<NodeData>& {
        return open.empty() ? document : open.back()->children;
    };
    // Character data is gathered until the next other node, so that text and references that
    // XmlLite hands out in pieces make one node, and a run of white space makes none.
    NodeData pending = NewNode(NodeData::Kind::TEXT, 0);
    bool havePending = false;
    const auto flush = [&] {
        if (!havePending) return;
        havePending = false;
        bool blank = true;
        for (const char16_t unit : pending.text) blank = blank && IsXmlSpace(unit);
        if (!blank) siblings().push_back(std::move(pending));
        pending = NewNode(NodeData::Kind::TEXT, 0);
    };
    const auto line = [&] {
        UINT number = 0;
        reader->GetLineNumber(&number);
        return static_cast<int>(number);
    };

    // Every node the reader hands out starts at a unit of its own, so a reader that hands out
    // more nodes than the document has units has stopped moving forward (as Wine's did at a
    // character it did not expect); the parse then ends instead of spinning.
    const std::size_t mostNodes = text.size() + 1;
    std::size_t nodes = 0;
    XmlNodeType type = XmlNodeType_None;
    while (SUCCEEDED(result) && (result = reader->Read(&type)) == S_OK) {
        if (++nodes > mostNodes) {
            result = E_STALLED;
            break;
        }
        const WCHAR* text = nullptr;
        UINT length = 0;
        switch (type) {
            case XmlNodeType_Text:
            case XmlNodeType_Whitespace:
                result = reader->GetValue(&text, &length);
                if (FAILED(result)) break;
                if (!havePending) pending.line = line();
                havePending = true;
                pending.text += Units(text, length);
                break;
            case XmlNodeType_CDATA: {
                flush();
                NodeData node = NewNode(NodeData::Kind::CDATA, line());
                result = reader->GetValue(&text, &length);
                node.text = Units(text, length);
                siblings().push_back(std::move(node));
                break;
            }
            case XmlNodeType_Element: {
                flush();
                NodeData element = NewNode(NodeData::Kind::ELEMENT, line());
                const bool empty = reader->IsEmptyElement() != FALSE;
                result = reader->GetQualifiedName(&text, &length);
                if (FAILED(result)) break;
                element.name = Utf8(text, length);
                if (!PrefixDeclared(*reader.Get())) {
                    result = NC_E_UNDECLAREDPREFIX;
                    break;
                }
                for (result = reader->MoveToFirstAttribute(); result == S_OK;
                     result = reader->MoveToNextAttribute()) {
                    const WCHAR* prefix = nullptr;
                    UINT prefixLength = 0;
                    const WCHAR* local = nullptr;
                    UINT localLength = 0;
                    reader->GetPrefix(&prefix, &prefixLength);
                    reader->GetLocalName(&local, &localLength);
                    // Namespace declarations are no attributes of the element in the model.
                    const std::u16string prefixUnits = Units(prefix, prefixLength);
                    if (prefixUnits == u"xmlns" ||
                        (prefixLength == 0 && Units(local, localLength) == u"xmlns")) {
                        continue;
                    }
                    if (!PrefixDeclared(*reader.Get())) {
                        result = NC_E_UNDECLAREDPREFIX;
                        break;
                    }
                    const WCHAR* value = nullptr;
                    UINT valueLength = 0;
                    reader->GetQualifiedName(&text, &length);
                    reader->GetValue(&value, &valueLength);
                    element.attributes.emplace_back(Utf8(text, length), Units(value, valueLength));
                }
                if (FAILED(result)) break;
                result = reader->MoveToElement();
                auto& list = siblings();
                list.push_back(std::move(element));
                if (!empty) open.push_back(&list.back());
                break;
            }
            case XmlNodeType_EndElement:
                flush();
                if (!open.empty()) open.pop_back();
                break;
            case XmlNodeType_Comment:
            case XmlNodeType_ProcessingInstruction:
                flush();
                siblings().push_back(NewNode(NodeData::Kind::OTHER, line()));
                break;
            default:
                // The XML declaration is no node of the document, as with libxml2.
                flush();
                break;
        }
    }
    if (FAILED(result)) {
        UINT column = 0;
        if (reader.Get() != nullptr) reader->GetLinePosition(&column);
        lastError_.line = reader.Get() != nullptr ? line() : 0;
        lastError_.column = static_cast<int>(column);
        lastError_.message = FailureText(result);
        if (reader.Get() != nullptr) reader->SetInput(nullptr);
        return std::nullopt;
    }
    reader->SetInput(nullptr);
    return document;
}

}  // namespace upman::xml
