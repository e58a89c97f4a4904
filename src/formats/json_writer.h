// The one JSON writer of every program: `upman-tool`'s reports, the screen's state files,
// `upman-device status` and the view's answers. Each of those documents has one layout that
// scripts and the page have read since it was first written, so the layout is chosen container
// by container and the bytes come out as they always have.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upman::formats {

/// How a string spells the control characters below U+0020.
enum class JsonControls {
    /// \n, \r and \t by name, the others as \u00XX with upper-case digits: the tools' reports.
    NAMED,
    /// Every one as \u00xx with lower-case digits: the simulated device's state files and what
    /// `upman-device` prints and serves.
    NUMBERED,
};

/// Where a container puts its members.
enum class JsonLayout {
    /// On the container's line, separated by ", ".
    INLINE,
    /// Each on a line of its own, two spaces further in than the line the container starts on,
    /// and the closing bracket on a line of its own at that line's indent. An empty container
    /// stays "[]" or "{}".
    LINES,
    /// As LINES, but an empty container closes on a line of its own too ("[\n]").
    LINES_ALWAYS,
};

/// A JSON string literal, quotes included, of device text: a surrogate pair becomes UTF-8, an
/// unpaired surrogate cannot be UTF-8 and keeps its code unit as a \u escape.
std::string JsonString(std::u16string_view text, JsonControls controls = JsonControls::NAMED);

/// The same of UTF-8 text; a malformed byte sequence becomes U+FFFD, as platform::FromUtf8
/// reads it, so that no byte from a file or a path makes the document invalid.
std::string JsonString(std::string_view utf8, JsonControls controls = JsonControls::NAMED);

/// Writes one JSON document value by value. A member is Key() followed by its value; a value
/// in an array is written alone. The writer adds the separators, line ends and indents its
/// containers' layouts ask for.
class JsonWriter {
  public:
    explicit JsonWriter(JsonControls controls = JsonControls::NAMED) : controls_(controls) {}

    JsonWriter& BeginObject(JsonLayout layout = JsonLayout::INLINE);
    JsonWriter& EndObject();
    JsonWriter& BeginArray(JsonLayout layout = JsonLayout::INLINE);
    JsonWriter& EndArray();

    /// The name of the object member whose value comes next.
    JsonWriter& Key(std::string_view key);

    JsonWriter& String(std::u16string_view text);
    JsonWriter& String(std::string_view utf8);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>) JsonWriter& Number(Integer value) {
        return Literal(std::to_string(value));
    }

    /// The value, or null when there is none.
    template <typename Value>
    JsonWriter& Optional(const std::optional<Value>& value) {
        if (!value) return Null();
        if constexpr (std::same_as<Value, bool>) {
            return Bool(*value);
        } else if constexpr (std::integral<Value>) {
            return Number(*value);
        } else {
            return String(*value);
        }
    }

    /// A JSON text made elsewhere (a state file the device wrote, say), written as it stands;
    /// its later lines are indented as the line it starts on, so that it nests in a LINES
    /// container.
    JsonWriter& Raw(std::string_view json);

    /// The document so far.
    [[nodiscard]] const std::string& Text() const { return out_; }
    /// The document with a line end, as a program prints it or a file holds it.
    [[nodiscard]] std::string TextLine() const { return out_ + "\n"; }

  private:
    struct Container {
        JsonLayout layout;
        char closer;
        std::size_t openIndent;
        std::size_t members = 0;
    };

    JsonWriter& Literal(std::string_view text);
    JsonWriter& Begin(JsonLayout layout, char opener, char closer);
    JsonWriter& End();
    /// Writes what goes before the next member of the innermost container.
    void Separate();
    void NewLine(std::size_t indent);

    JsonControls controls_;
    std::string out_;
    std::vector<Container> open_;
    /// The indent of the line being written.
    std::size_t lineIndent_ = 0;
    /// A key has been written and its value not yet.
    bool afterKey_ = false;
};

}  // namespace upman::formats
