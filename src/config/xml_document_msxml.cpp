// The document model's parse through the system's XML DOM, MSXML's DOMDocument over COM: the
// parser Windows CE 5.0 has (XmlLite came only with Embedded Compact 7), which Wine provides
// too. The document is loaded whole and its tree walked into the model's, the same tree libxml2
// fills on Linux.
//
// The bytes are decoded here, not by MSXML, with the rules libxml2 applies (the versions of
// MSXML, and Wine's, differ in the encodings they know and in how they take broken UTF-8), and
// checked for what libxml2 refuses; MSXML then reads them as UTF-8, with a declaration that says
// so. The DOM keeps no line for a node: the lines come from the text it accepted (NodeLines).
#include "config/xml_document.h"
#include "formats/windows_1252.h"

// The model's header comes first: <windows.h> defines macros that would rename its words.
// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <msxml2.h>
#include <wrl/client.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

namespace upman::xml {

namespace {

using Microsoft::WRL::ComPtr;

/// The DOM's class, DOMDocument, by the class id every MSXML since 2.6 registers for it (and
/// Windows CE 5.0's).
constexpr CLSID DOM_DOCUMENT_CLASS = {
    0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
/// IXMLDOMDocument, the document's own interface.
constexpr IID DOM_DOCUMENT_INTERFACE = {
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
/// IXMLDOMDocument2, for the parser's properties (MSXML 3.0 on); MinGW declares its id without
/// defining it.
constexpr IID DOM_DOCUMENT2_INTERFACE = {
    0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

/// The units of a string of COM's, which may be null for an empty one.
std::u16string Units(BSTR text) {
    static_assert(sizeof(OLECHAR) == sizeof(char16_t));
    return text == nullptr
               ? std::u16string()
               : std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text));
}

/// A string the DOM hands out (or is handed), freed on every path.
class OwnedString {
  public:
    OwnedString() = default;
    explicit OwnedString(const wchar_t* text) : text_(SysAllocString(text)) {}
    ~OwnedString() { SysFreeString(text_); }
    OwnedString(const OwnedString&) = delete;
    OwnedString& operator=(const OwnedString&) = delete;

    /// Where a call stores the string it hands out.
    BSTR* Out() {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    [[nodiscard]] BSTR Get() const { return text_; }
    [[nodiscard]] std::u16string Units() const { return xml::Units(text_); }

  private:
    BSTR text_ = nullptr;
};

/// A VARIANT that is cleared (its string or array freed) on every path.
class OwnedVariant {
  public:
    OwnedVariant() { VariantInit(&value_); }
    ~OwnedVariant() { VariantClear(&value_); }
    OwnedVariant(const OwnedVariant&) = delete;
    OwnedVariant& operator=(const OwnedVariant&) = delete;

    VARIANT* Out() {
        VariantClear(&value_);
        return &value_;
    }
    [[nodiscard]] const VARIANT& Get() const { return value_; }

  private:
    VARIANT value_;
};

/// Names in the model are UTF-8; XML names of update files are plain letters, but any name
/// converts.
std::string Utf8(std::u16string_view text) {
    if (text.empty()) return {};
    const auto* units = reinterpret_cast<const WCHAR*>(text.data());
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, units, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, units, length, out.data(), size, nullptr, nullptr);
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

/// Where a mistake found before the parse lies: a line and a column, both from 1.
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

/// What libxml2 refuses and a system parser has been seen to take, looked for before MSXML
/// reads the text: a character XML does not allow (a NUL among them: Wine's MSXML takes a NUL after
/// the root element for the end of the document), a reference to an entity no declaration defines,
/// a character reference to a character XML does not allow (a surrogate). Found here, each has
/// libxml2's place and words whatever the version of MSXML. References count outside comments,
/// CDATA sections and instructions.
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

/// The decoded document as MSXML is given it: UTF-8 without a byte-order mark, and a declaration
/// whose encoding, if it names one, says UTF-8, so that it agrees with the bytes. Wine's MSXML
/// reads an array of bytes as UTF-8 whatever it declares; Windows' reads it by its declaration.
/// Only the encoding's name changes, so every line and column stays where it was.
std::string AsUtf8Document(std::u16string text) {
    if (text.starts_with(u"<?xml")) {
        const std::size_t end = text.find(u"?>");
        std::size_t at = text.find(u"encoding");
        if (at != std::u16string::npos && at < end) {
            at = text.find_first_of(u"\"'", at);
            const std::size_t close = at == std::u16string::npos ? at : text.find(text[at], at + 1);
            if (close != std::u16string::npos && close < end) {
                text.replace(at + 1, close - at - 1, u"UTF-8");
            }
        }
    }
    return Utf8(text);
}

/// Whether a run of character data is only white space once its references are resolved, as
/// the model drops it ("&#32;" is blank, "&amp;" is not).
bool IsBlankRun(std::u16string_view run) {
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (IsXmlSpace(run[i])) continue;
        if (run[i] != u'&' || i + 2 >= run.size() || run[i + 1] != u'#') return false;
        const std::size_t end = run.find(u';', i);
        if (end == std::u16string_view::npos) return false;
        const bool hex = run[i + 2] == u'x';
        std::uint32_t code = 0;
        for (std::size_t k = i + (hex ? 3 : 2); k < end && code <= 0x10FFFF; ++k) {
            const char16_t unit = run[k];
            const std::uint32_t digit = unit >= u'0' && unit <= u'9'   ? unit - u'0'
                                        : unit >= u'a' && unit <= u'f' ? unit - u'a' + 10
                                        : unit >= u'A' && unit <= u'F' ? unit - u'A' + 10
                                                                       : 16;
            code = code * (hex ? 16 : 10) + digit;
        }
        if (code != 0x20 && code != 0x9 && code != 0xA && code != 0xD) return false;
        i = end;
    }
    return true;
}

/// A start tag of a well-formed document: the element's qualified name, its attributes' names
/// and values as written, and where its closing '>' is.
struct StartTag {
    std::u16string_view name;
    std::vector<std::pair<std::u16string_view, std::u16string_view>> attributes;
    std::size_t close = std::u16string_view::npos;
};

/// The start tag at text[at] (its '<'), in a document the parser has accepted, so that its form
/// is known: a name, then name="value" pairs (either quote; a value may hold a '>'), then "/>" or
/// ">".
StartTag ReadStartTag(std::u16string_view text, std::size_t at) {
    StartTag tag;
    std::size_t k = at + 1;
    const auto nameEnd = [&] {
        const std::size_t end = text.find_first_of(u" \t\r\n=/>", k);
        return end == std::u16string_view::npos ? text.size() : end;
    };
    const auto skipSpace = [&] {
        while (k < text.size() && IsXmlSpace(text[k])) ++k;
    };
    std::size_t end = nameEnd();
    tag.name = text.substr(k, end - k);
    k = end;
    for (;;) {
        skipSpace();
        if (k >= text.size() || text[k] == u'/' || text[k] == u'>') break;
        end = nameEnd();
        const std::u16string_view name = text.substr(k, end - k);
        k = end;
        skipSpace();
        if (k < text.size() && text[k] == u'=') ++k;
        skipSpace();
        if (k >= text.size()) break;
        const char16_t quote = text[k];
        end = text.find(quote, k + 1);
        if (end == std::u16string_view::npos) break;
        tag.attributes.emplace_back(name, text.substr(k + 1, end - k - 1));
        k = end + 1;
    }
    tag.close = text.find(u'>', k);
    return tag;
}

/// The prefix of a qualified name; empty without one.
std::u16string_view Prefix(std::u16string_view name) {
    const std::size_t colon = name.find(u':');
    return colon == std::u16string_view::npos ? std::u16string_view() : name.substr(0, colon);
}

/// The lines of a document's nodes by kind, each list in document order, numbered as libxml2
/// numbers them (xml_document.h): the line on which an element's start tag, a comment or an
/// instruction ends, and the line on which a text ends. MSXML keeps no place for a node, so they
/// are read from the text it accepted: a well-formed document without a document type, in which
/// a '<' outside comments, CDATA sections, instructions and attribute values always opens
/// markup. The XML declaration is no node, and text that is only white space none either.
struct NodeLines {
    std::vector<int> elements;
    std::vector<int> texts;
    /// Comments and instructions.
    std::vector<int> markup;
    /// Why the document breaks XML Namespaces, and the line of the start tag that does.
    std::optional<std::string> namespaceFault;
    int faultLine = 0;
};

/// The lines of the nodes of text, which the parser has accepted, and its check against XML
/// Namespaces: every prefix of an element or attribute name declared on it or around it, and no
/// prefix declared empty. libxml2 refuses a document that breaks them; Wine's MSXML takes it,
/// drops the prefix and declares it empty itself, so the DOM cannot tell.
NodeLines ScanAcceptedText(std::u16string_view text) {
    NodeLines lines;
    // The prefixes declared on the open elements, and how many each open element added.
    std::vector<std::u16string_view> declared;
    std::vector<std::size_t> openDeclarations;
    const auto isDeclared = [&declared](std::u16string_view prefix) {
        return prefix.empty() || prefix == u"xml" || prefix == u"xmlns" ||
               std::find(declared.begin(), declared.end(), prefix) != declared.end();
    };
    int line = 1;
    std::size_t i = 0;
    // Moves to end, counting the line feeds passed (a carriage return alone does not start a
    // line for libxml2 either).
    const auto moveTo = [&](std::size_t end) {
        end = std::min(end, text.size());
        line +=
            static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                                        text.begin() + static_cast<std::ptrdiff_t>(end), u'\n'));
        i = end;
    };
    const auto startsAt = [&](std::u16string_view what) {
        return text.substr(i, what.size()) == what;
    };
    while (i < text.size()) {
        if (text[i] != u'<') {
            const std::size_t end = text.find(u'<', i);
            const bool blank = IsBlankRun(text.substr(i, end - i));
            moveTo(end);
            if (!blank) lines.texts.push_back(line);
            continue;
        }
        // Each kind of markup ends at its closing '>'; the node's line is that one's.
        std::size_t close = std::u16string_view::npos;
        std::vector<int>* kind = nullptr;
        if (startsAt(u"<!--")) {
            close = text.find(u"-->", i + 4);
            close = close == std::u16string_view::npos ? close : close + 2;
            kind = &lines.markup;
        } else if (startsAt(u"<![CDATA[")) {
            // Its line is that of the node before it (TreeWalk).
            close = text.find(u"]]>", i + 9);
            close = close == std::u16string_view::npos ? close : close + 2;
        } else if (startsAt(u"<?")) {
            close = text.find(u"?>", i + 2);
            close = close == std::u16string_view::npos ? close : close + 1;
            const bool declaration =
                i == 0 && text.size() > 5 && text.substr(0, 5) == u"<?xml" && IsXmlSpace(text[5]);
            if (!declaration) kind = &lines.markup;
        } else if (startsAt(u"</")) {
            close = text.find(u'>', i);
            if (!openDeclarations.empty()) {
                declared.resize(declared.size() - openDeclarations.back());
                openDeclarations.pop_back();
            }
        } else if (startsAt(u"<!")) {
            close = text.find(u'>', i);
        } else {
            const StartTag tag = ReadStartTag(text, i);
            close = tag.close;
            kind = &lines.elements;
            std::size_t added = 0;
            for (const auto& [name, value] : tag.attributes) {
                if (!name.starts_with(u"xmlns:")) continue;
                if (value.empty() && !lines.namespaceFault) {
                    lines.namespaceFault =
                        "xmlns:" + Utf8(name.substr(6)) + ": Empty XML namespace is not allowed";
                }
                declared.push_back(name.substr(6));
                ++added;
            }
            const auto undeclared = [&](std::u16string_view name) {
                if (isDeclared(Prefix(name)) || lines.namespaceFault) return;
                lines.namespaceFault = "Namespace prefix " + Utf8(Prefix(name)) + " on " +
                                       Utf8(name.substr(Prefix(name).size() + 1)) +
                                       " is not defined";
            };
            undeclared(tag.name);
            for (const auto& attribute : tag.attributes) undeclared(attribute.first);
            const bool empty =
                close != std::u16string_view::npos && close > 0 && text[close - 1] == u'/';
            if (empty) {
                declared.resize(declared.size() - added);
            } else {
                openDeclarations.push_back(added);
            }
        }
        moveTo(close);
        if (kind != nullptr) kind->push_back(line);
        if (lines.namespaceFault && lines.faultLine == 0) lines.faultLine = line;
        moveTo(close == std::u16string_view::npos ? close : close + 1);
    }
    return lines;
}

/// Hands out the lines of one kind of node in order; 0 once they have run out.
class LineCursor {
  public:
    explicit LineCursor(std::vector<int> lines) : lines_(std::move(lines)) {}
    int Next() { return next_ < lines_.size() ? lines_[next_++] : 0; }

  private:
    std::vector<int> lines_;
    std::size_t next_ = 0;
};

/// Walks the DOM of a loaded document into the model's nodes, with the lines of NodeLines. The
/// walk goes by index through lists of known length and is bounded in depth, so it ends whatever
/// the DOM hands out.
class TreeWalk {
  public:
    explicit TreeWalk(NodeLines lines)
        : elements_(std::move(lines.elements)),
          texts_(std::move(lines.texts)),
          markup_(std::move(lines.markup)) {}

    /// The children of parent, at depth (0 for the document's own), into out; why the document
    /// is refused, or nothing.
    std::optional<std::string> Children(IXMLDOMNode& parent, unsigned depth, int parentLine,
                                        std::vector<NodeData>& out) {
        ComPtr<IXMLDOMNodeList> list;
        long length = 0;
        if (FAILED(parent.get_childNodes(&list)) || list == nullptr ||
            FAILED(list->get_length(&length))) {
            return "the XML DOM did not hand out a node's children";
        }
        // Character data the DOM hands out in pieces makes one text node, as in libxml2, and a
        // text that is only white space makes none.
        std::u16string text;
        const auto flushText = [&] {
            if (text.empty()) return;
            if (!std::all_of(text.begin(), text.end(), IsXmlSpace)) {
                NodeData node;
                node.kind = NodeData::Kind::TEXT;
                node.line = texts_.Next();
                node.text = std::move(text);
                out.push_back(std::move(node));
            }
            text.clear();
        };
        for (long i = 0; i < length; ++i) {
            ComPtr<IXMLDOMNode> node;
            DOMNodeType type = NODE_INVALID;
            if (FAILED(list->get_item(i, &node)) || node == nullptr ||
                FAILED(node->get_nodeType(&type))) {
                return "the XML DOM did not hand out a node";
            }
            if (type == NODE_TEXT) {
                text += Value(*node.Get());
                continue;
            }
            flushText();
            NodeData data;
            switch (type) {
                case NODE_ELEMENT:
                    if (depth + 1 > MAX_ELEMENT_DEPTH) return "elements nested too deeply";
                    data.kind = NodeData::Kind::ELEMENT;
                    data.line = elements_.Next();
                    if (auto fault = ReadElement(*node.Get(), data)) return fault;
                    if (auto fault = Children(*node.Get(), depth + 1, data.line, data.children)) {
                        return fault;
                    }
                    break;
                case NODE_CDATA_SECTION:
                    data.kind = NodeData::Kind::CDATA;
                    data.line = out.empty() ? parentLine : out.back().line;
                    data.text = Value(*node.Get());
                    break;
                case NODE_PROCESSING_INSTRUCTION:
                    // The XML declaration is a node of the DOM but none of the model, as with
                    // libxml2.
                    if (depth == 0 && Name(*node.Get()) == u"xml") continue;
                    [[fallthrough]];
                case NODE_COMMENT:
                    data.kind = NodeData::Kind::OTHER;
                    data.line = markup_.Next();
                    break;
                default:
                    // A document type or an entity reference: the document has a document type.
                    return "a document type declaration is not accepted";
            }
            out.push_back(std::move(data));
        }
        flushText();
        return std::nullopt;
    }

  private:
    static std::u16string Name(IXMLDOMNode& node) {
        OwnedString name;
        node.get_nodeName(name.Out());
        return name.Units();
    }

    static std::u16string Value(IXMLDOMNode& node) {
        OwnedVariant value;
        if (FAILED(node.get_nodeValue(value.Out())) || value.Get().vt != VT_BSTR) return {};
        return Units(value.Get().bstrVal);
    }

    /// The name and attributes of an element; why the document is refused, or nothing.
    static std::optional<std::string> ReadElement(IXMLDOMNode& element, NodeData& data) {
        data.name = Utf8(Name(element));
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        long length = 0;
        if (FAILED(element.get_attributes(&attributes)) || attributes == nullptr ||
            FAILED(attributes->get_length(&length)) || FAILED(attributes->reset())) {
            return "the XML DOM did not hand out an element's attributes";
        }
        // Through nextNode rather than by index: Wine's MSXML counts a default namespace
        // declaration but fails to hand it out by index, where nextNode passes over it. Either
        // way it is no attribute of the model. The walk ends after as many as were counted.
        for (long seen = 0;; ++seen) {
            ComPtr<IXMLDOMNode> attribute;
            const HRESULT result = attributes->nextNode(&attribute);
            if (result == S_FALSE || (result == S_OK && attribute == nullptr)) break;
            if (FAILED(result) || seen == length) {
                return "the XML DOM did not hand out an element's attributes";
            }
            const std::u16string name = Name(*attribute.Get());
            // Namespace declarations are no attributes of the element in the model.
            if (name == u"xmlns" || name.starts_with(u"xmlns:")) continue;
            data.attributes.emplace_back(Utf8(name), Value(*attribute.Get()));
        }
        return std::nullopt;
    }

    LineCursor elements_;
    LineCursor texts_;
    LineCursor markup_;
};

/// Sets a property of the parser that not every MSXML knows; one it does not know is left as
/// it is.
void SetParserProperty(IXMLDOMDocument2& document, const wchar_t* name, const VARIANT& value) {
    const OwnedString property(name);
    document.setProperty(property.Get(), value);
}

}  // namespace

/// COM for the parser's thread, and the DOM's class. A parser is used on the thread that made
/// it, as COM has it; COM is initialised for that thread while the parser lives, unless the
/// thread had it already (the service's drive monitor has, through its UpdateConfig).
class Parser::Engine {
  public:
    Engine() {
        const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        initialised_ = SUCCEEDED(result);
        // A thread in a single-threaded apartment can create the document as well.
        usable_ = initialised_ || result == RPC_E_CHANGED_MODE;
    }
    ~Engine() {
        if (initialised_) CoUninitialize();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    [[nodiscard]] bool Usable() const { return usable_; }

    /// A document set up for untrusted input, or the failure of its making.
    static HRESULT NewDocument(ComPtr<IXMLDOMDocument>& document) {
        HRESULT result = CoCreateInstance(DOM_DOCUMENT_CLASS, nullptr, CLSCTX_INPROC_SERVER,
                                          DOM_DOCUMENT_INTERFACE,
                                          reinterpret_cast<void**>(document.GetAddressOf()));
        if (FAILED(result)) return result;
        // Loaded at once, not validated, nothing fetched from outside, and text kept as it is
        // (the model drops white-space-only text itself; MSXML would trim other text too).
        result = document->put_async(VARIANT_FALSE);
        if (SUCCEEDED(result)) result = document->put_validateOnParse(VARIANT_FALSE);
        if (SUCCEEDED(result)) result = document->put_resolveExternals(VARIANT_FALSE);
        if (SUCCEEDED(result)) result = document->put_preserveWhiteSpace(VARIANT_TRUE);
        if (FAILED(result)) return result;
        // Where the version has them: no document type at all (that closes external entities
        // and entity expansion in one), and the model's depth. Without them the walk refuses a
        // document type and a deeper tree itself.
        ComPtr<IXMLDOMDocument2> properties;
        if (SUCCEEDED(document->QueryInterface(
                DOM_DOCUMENT2_INTERFACE, reinterpret_cast<void**>(properties.GetAddressOf())))) {
            VARIANT prohibit;
            VariantInit(&prohibit);
            prohibit.vt = VT_BOOL;
            prohibit.boolVal = VARIANT_TRUE;
            SetParserProperty(*properties.Get(), L"ProhibitDTD", prohibit);
            VARIANT depth;
            VariantInit(&depth);
            depth.vt = VT_I4;
            depth.lVal = static_cast<LONG>(MAX_ELEMENT_DEPTH);
            SetParserProperty(*properties.Get(), L"MaxElementDepth", depth);
        }
        return S_OK;
    }

  private:
    bool initialised_ = false;
    bool usable_ = false;
};

Parser::Parser(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

std::optional<Parser> Parser::Create() {
    auto engine = std::make_unique<Engine>();
    if (!engine->Usable()) return std::nullopt;
    // A document made now says whether the system's parser is there at all.
    ComPtr<IXMLDOMDocument> probe;
    if (FAILED(Engine::NewDocument(probe))) return std::nullopt;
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
    const std::string bytes = AsUtf8Document(*decoded);
    ComPtr<IXMLDOMDocument> document;
    if (FAILED(Engine::NewDocument(document)) || bytes.size() > LONG_MAX) {
        lastError_.message = "the system's XML DOM cannot be set up";
        return std::nullopt;
    }

    // The bytes go in as an array of bytes, which every MSXML loads from memory.
    OwnedVariant source;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    if (array == nullptr || FAILED(SafeArrayAccessData(array, &data))) {
        if (array != nullptr) SafeArrayDestroy(array);
        lastError_.message = "out of memory";
        return std::nullopt;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    VARIANT* in = source.Out();
    in->vt = VT_ARRAY | VT_UI1;
    in->parray = array;

    VARIANT_BOOL loaded = VARIANT_FALSE;
    const HRESULT result = document->load(source.Get(), &loaded);
    if (FAILED(result) || loaded != VARIANT_TRUE) {
        ComPtr<IXMLDOMParseError> error;
        long code = result;
        long line = 0;
        long column = 0;
        OwnedString reason;
        if (SUCCEEDED(document->get_parseError(&error)) && error != nullptr) {
            error->get_errorCode(&code);
            error->get_line(&line);
            error->get_linepos(&column);
            error->get_reason(reason.Out());
        }
        std::u16string words = reason.Units();
        while (!words.empty() && IsXmlSpace(words.back())) words.pop_back();
        lastError_.line = static_cast<int>(line);
        lastError_.column = static_cast<int>(column);
        if (words.empty()) {
            char text[48];
            std::snprintf(text, sizeof text, "MSXML error 0x%08lX",
                          static_cast<unsigned long>(code));
            lastError_.message = text;
        } else {
            lastError_.message = Utf8(words);
        }
        return std::nullopt;
    }
    // A document type that the version took (MSXML before 3.0 SP5 knows no ProhibitDTD, and
    // Wine's takes the property without acting on it) has been read by now, but nothing of it
    // reaches the model: the document is refused, as libxml2 refuses it.
    ComPtr<IXMLDOMDocumentType> documentType;
    if (FAILED(document->get_doctype(&documentType)) || documentType != nullptr) {
        lastError_.message = "a document type declaration is not accepted";
        return std::nullopt;
    }
    NodeLines lines = ScanAcceptedText(*decoded);
    if (lines.namespaceFault) {
        lastError_.line = lines.faultLine;
        lastError_.message = *lines.namespaceFault;
        return std::nullopt;
    }
    std::vector<NodeData> nodes;
    TreeWalk walk(std::move(lines));
    if (auto fault = walk.Children(*document.Get(), 0, 0, nodes)) {
        lastError_.message = *fault;
        return std::nullopt;
    }
    return nodes;
}

}  // namespace upman::xml
