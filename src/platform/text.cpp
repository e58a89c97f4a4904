// Text helpers shared by the service and the host.
#include "platform/text.h"

#include <stdexcept>

namespace upman::platform {

// Converts, formats and compares the UTF-16 text that the service and the host exchange.
// Conversion to and from UTF-8 does not fail: malformed input turns into U+FFFD and the scan goes
// on behind it. FormatText walks a printf-like format once, taking its arguments in order and
// building numbers with Digits and AppendPadded; a missing argument or one of the wrong kind
// raises std::logic_error. Comparison folds case one unit at a time, so it needs no locale.
bool TextField::Assign(std::u16string_view text) {
    // The terminator takes one unit, so CAPACITY - 1 units is the longest text accepted. A longer
    // one clears the field instead of being cut short.
    if (text.size() >= CAPACITY) {
        Clear();
        return false;
    }
    text.copy(units_.data(), text.size());
    units_[text.size()] = 0;
    size_ = text.size();
    return true;
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each surrogate carries ten bits of the code point: D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600. The extra step of i skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t length = 1;
        // The smallest code point that needs this sequence length. It rejects overlong forms: C0
        // 80 decodes to 0, below 0x80.
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        } else {
            length = 0;
        }
        if (length > 1) {
            // The length is tested first, so a sequence cut off by the end of the text is never
            // read past it.
            bool valid = i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                cp = (cp << 6) | (next & 0x3F);
            }
            if (!valid || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = 0xFFFD;
                // Only the lead byte is consumed, so a valid character right behind a broken
                // sequence survives. A truncated E2 82 therefore gives two U+FFFD, one for each
                // byte.
                length = 1;
            }
        } else if (length == 0) {
            cp = 0xFFFD;
            length = 1;
        }
        if (cp >= 0x10000) {
            // The reverse of the pairing in ToUtf8: 0x1F600 leaves 0xF600, which splits into D83D
            // and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

std::u16string_view TerminatedView(const char16_t* text) {
    if (text == nullptr) return {};
    return std::u16string_view(text);
}

namespace {

// The sign counts towards the width, and zeros go after it but spaces before it: -5 in width 4
// becomes "-005" or "  -5". Digits longer than the width are not cut.
void AppendPadded(std::u16string& out, std::u16string_view digits, bool negative, bool zeroPad,
                  std::size_t width) {
    const std::size_t length = digits.size() + (negative ? 1 : 0);
    const std::size_t padding = width > length ? width - length : 0;
    if (!zeroPad) out.append(padding, u' ');
    if (negative) out.push_back(u'-');
    if (zeroPad) out.append(padding, u'0');
    out.append(digits);
}

std::u16string Digits(std::uint64_t value, unsigned base, bool upper) {
    const char16_t* symbols = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
    std::u16string digits;
    // Runs at least once, so that 0 yields "0" and not an empty text.
    do {
        digits.insert(digits.begin(), symbols[value % base]);
        value /= base;
    } while (value != 0);
    return digits;
}

}  // namespace

// Handles %d, %i, %u, %x, %X, %s and %%, with an optional zero flag and width. Arguments left over
// at the end are ignored.
std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args) {
    std::u16string out;
    const auto* next = args.begin();
    auto takeArg = [&]() -> const FormatArg& {
        if (next == args.end()) throw std::logic_error("Format: too few arguments");
        return *next++;
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%') {
            out.push_back(format[i]);
            continue;
        }
        std::size_t j = i + 1;
        if (j < format.size() && format[j] == u'%') {
            out.push_back(u'%');
            i = j;
            continue;
        }
        bool zeroPad = false;
        if (j < format.size() && format[j] == u'0') {
            zeroPad = true;
            ++j;
        }
        std::size_t width = 0;
        while (j < format.size() && format[j] >= u'0' && format[j] <= u'9') {
            width = width * 10 + (format[j] - u'0');
            ++j;
        }
        // A format that ends inside a conversion yields 0 here and falls to the default case.
        const char16_t conversion = j < format.size() ? format[j] : u'\0';
        switch (conversion) {
            case u'd':
            case u'i':
            case u'u':
            case u'x':
            case u'X': {
                const FormatArg& arg = takeArg();
                std::uint64_t magnitude = 0;
                bool negative = false;
                if (const auto* s = std::get_if<std::int32_t>(&arg)) {
                    if (conversion == u'd' || conversion == u'i') {
                        negative = *s < 0;
                        // Widened to 64 bits before negating, because -2147483648 has no positive
                        // counterpart in 32 bits.
                        magnitude = negative
                                        ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(*s))
                                        : static_cast<std::uint64_t>(*s);
                    } else {
                        // Unsigned conversions show the 32-bit pattern: -1 prints as FFFFFFFF with
                        // %X.
                        magnitude = static_cast<std::uint32_t>(*s);
                    }
                } else if (const auto* u = std::get_if<std::uint32_t>(&arg)) {
                    if (conversion == u'd' || conversion == u'i') {
                        // The conversion letter decides the sign, not the argument's type:
                        // 0xFFFFFFFF prints as -1 with %d.
                        const auto asSigned = static_cast<std::int32_t>(*u);
                        negative = asSigned < 0;
                        magnitude =
                            negative
                                ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(asSigned))
                                : static_cast<std::uint64_t>(asSigned);
                    } else {
                        magnitude = *u;
                    }
                } else {
                    throw std::logic_error("Format: a number conversion was given a text");
                }
                const unsigned base = (conversion == u'x' || conversion == u'X') ? 16 : 10;
                AppendPadded(out, Digits(magnitude, base, conversion == u'X'), negative, zeroPad,
                             width);
                // Moves to the conversion letter; the loop's own increment then steps past it.
                i = j;
                break;
            }
            case u's': {
                const FormatArg& arg = takeArg();
                const auto* text = std::get_if<std::u16string_view>(&arg);
                if (text == nullptr) throw std::logic_error("Format: %s was given a number");
                // Texts are padded on the left with spaces, even when the zero flag was given.
                if (width > text->size()) out.append(width - text->size(), u' ');
                out.append(*text);
                i = j;
                break;
            }
            // i stays on the '%', so the flag, width and letter behind it are copied as ordinary
            // text and no argument is used up: "%5q" comes out unchanged.
            default:
                // Not a conversion: the '%' stands for itself.
                out.push_back(u'%');
                break;
        }
    }
    return out;
}

char16_t FoldCase(char16_t unit) {
    if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - 32);
    // The Latin-1 letters also lie 32 apart. 0xF7 is the division sign, not a letter, and 0xFF is
    // left out because its capital lies outside Latin-1.
    if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<char16_t>(unit - 32);
    return unit;
}

// Letters beyond ASCII and Latin-1 match only when identical, since FoldCase returns them
// unchanged.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
}

}  // namespace upman::platform
