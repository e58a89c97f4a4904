// Device text: UTF-16 strings, the fixed 260-unit text field, conversions at the host's edge, and
// the typed formatter that builds debug lines and window texts byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/types.h"

namespace upman::platform {

/// A text of at most MAX_PATH units, terminator included, as the device keeps paths and texts.
/// A text that does not fit is refused whole: the field is left empty, never cut short.
class TextField {
  public:
    static constexpr std::size_t CAPACITY = MAX_PATH;

    TextField() { units_[0] = 0; }

    /// Stores text when it fits (at most CAPACITY - 1 units). Otherwise empties the field and
    /// returns false.
    bool Assign(std::u16string_view text);
    void Clear() {
        units_[0] = 0;
        size_ = 0;
    }

    [[nodiscard]] std::u16string_view View() const { return {units_.data(), size_}; }
    [[nodiscard]] const char16_t* CStr() const { return units_.data(); }
    [[nodiscard]] std::size_t Size() const { return size_; }
    [[nodiscard]] bool Empty() const { return size_ == 0; }

  private:
    std::array<char16_t, CAPACITY> units_{};
    std::size_t size_ = 0;
};

/// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
/// UTF-8 to UTF-16; a malformed byte sequence becomes U+FFFD.
std::u16string FromUtf8(std::string_view text);

/// Units up to the terminator of a NUL-terminated device text.
std::u16string_view TerminatedView(const char16_t* text);

/// One argument of Format: a signed or unsigned 32-bit number or a text.
using FormatArg = std::variant<std::int32_t, std::uint32_t, std::u16string_view>;

/// Builds a text from a printf-style format written in the code, never from data: the
/// conversions %d, %u, %x, %X and %s with an optional 0 flag and width, and %%. A '%' that
/// starts no known conversion stays as it stands. Arguments are typed, so a text given as an
/// argument is copied as it is, whatever '%' it holds.
std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::u16string Format(std::u16string_view format, const Args&... args) {
    return FormatText(format, {FormatArg(args)...});
}

/// Case-insensitive comparison of device names (ASCII and Latin-1 letters fold, as the
/// device's file system and process list compare them).
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
char16_t FoldCase(char16_t unit);

}  // namespace upman::platform
