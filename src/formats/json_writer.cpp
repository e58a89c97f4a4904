// JSON strings and documents.
#include "formats/json_writer.h"

#include "platform/text.h"

namespace upman::formats {

namespace {

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void AppendEscape(std::string& out, unsigned unit, JsonControls controls) {
    const char* digits = controls == JsonControls::NAMED ? "0123456789ABCDEF" : "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

}  // namespace

std::string JsonString(std::u16string_view text, JsonControls controls) {
    std::string out = "\"";
    const bool named = controls == JsonControls::NAMED;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // The bounds test must come before text[i + 1] is read; a high surrogate at the very end
        // falls through to the escape below.
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            out += platform::ToUtf8(text.substr(i, 2));
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendEscape(out, unit, controls);
        } else if (unit == u'"') {
            out += "\\\"";
        } else if (unit == u'\\') {
            out += "\\\\";
        } else if (named && unit == u'\n') {
            out += "\\n";
        } else if (named && unit == u'\r') {
            out += "\\r";
        } else if (named && unit == u'\t') {
            out += "\\t";
        } else if (unit < 0x20) {
            AppendEscape(out, unit, controls);
        } else if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else {
            out += platform::ToUtf8(text.substr(i, 1));
        }
    }
    out += '"';
    return out;
}

std::string JsonString(std::string_view utf8, JsonControls controls) {
    return JsonString(platform::FromUtf8(utf8), controls);
}

JsonWriter& JsonWriter::BeginObject(JsonLayout layout) {
    return Begin(layout, '{', '}');
}

JsonWriter& JsonWriter::EndObject() {
    return End();
}

JsonWriter& JsonWriter::BeginArray(JsonLayout layout) {
    return Begin(layout, '[', ']');
}

JsonWriter& JsonWriter::EndArray() {
    return End();
}

// The separator and the member count are settled here, and afterKey_ makes the value that follows
// skip its own Separate(). Without the flag a comma or a line break would come between key and
// value.
JsonWriter& JsonWriter::Key(std::string_view key) {
    Separate();
    out_ += JsonString(key, controls_);
    out_ += ": ";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::u16string_view text) {
    return Literal(JsonString(text, controls_));
}

JsonWriter& JsonWriter::String(std::string_view utf8) {
    return Literal(JsonString(utf8, controls_));
}

JsonWriter& JsonWriter::Bool(bool value) {
    return Literal(value ? "true" : "false");
}

JsonWriter& JsonWriter::Null() {
    return Literal("null");
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
    if (!afterKey_) Separate();
    afterKey_ = false;
    for (const char c : json) {
        out_ += c;
        // lineIndent_ is only read here, so every later line of the text gets the same extra
        // indent on top of its own.
        if (c == '\n') out_.append(lineIndent_, ' ');
    }
    return *this;
}

JsonWriter& JsonWriter::Literal(std::string_view text) {
    if (!afterKey_) Separate();
    afterKey_ = false;
    out_ += text;
    return *this;
}

JsonWriter& JsonWriter::Begin(JsonLayout layout, char opener, char closer) {
    if (!afterKey_) Separate();
    afterKey_ = false;
    out_ += opener;
    // Keeps the indent of the line the opener stands on, not its column, so a container opened
    // after a key still closes level with that key.
    open_.push_back(Container{layout, closer, lineIndent_});
    return *this;
}

// Closes the innermost container with the closer stored at its opening, whichever End method was
// called. A container must be open, as back() on an empty vector is undefined.
JsonWriter& JsonWriter::End() {
    const Container container = open_.back();
    open_.pop_back();
    const bool lines = container.layout != JsonLayout::INLINE;
    if (lines && (container.members > 0 || container.layout == JsonLayout::LINES_ALWAYS)) {
        NewLine(container.openIndent);
    }
    out_ += container.closer;
    return *this;
}

void JsonWriter::Separate() {
    // A value outside any container is the whole document.
    if (open_.empty()) return;
    Container& container = open_.back();
    if (container.layout == JsonLayout::INLINE) {
        if (container.members > 0) out_ += ", ";
    } else {
        if (container.members > 0) out_ += ',';
        // In a LINES object opened at indent 0 the keys go to indent 2; a LINES array that is the
        // value of one has openIndent 2, so its items go to 4 and its bracket back to 2.
        NewLine(container.openIndent + 2);
    }
    ++container.members;
}

void JsonWriter::NewLine(std::size_t indent) {
    out_ += '\n';
    out_.append(indent, ' ');
    lineIndent_ = indent;
}

}  // namespace upman::formats
