// The outer form of a detached CMS signature: ContentInfo { contentType signedData, [0] SignedData
// { version, digestAlgorithms, encapContentInfo { eContentType, no eContent }, ... } }.
#include "formats/cms_form.h"

#include <algorithm>
#include <array>

namespace upman::formats {
namespace {

// Walks the first elements of a signature file and returns a text for the first thing that does
// not fit, or nothing. ReadDerElement decodes one header and bounds its contents, and DerReader
// calls it to step through the children of one element. DetachedSignedDataProblem opens a new
// reader for each nesting level it enters. Elements are views into the caller's bytes, which must
// outlive them.
constexpr std::uint8_t SEQUENCE = 0x30;
constexpr std::uint8_t SET = 0x31;
constexpr std::uint8_t INTEGER = 0x02;
constexpr std::uint8_t OBJECT_IDENTIFIER = 0x06;
constexpr std::uint8_t CONTEXT_0 = 0xA0;
/// 1.2.840.113549.1.7.2, id-signedData.
constexpr std::array<std::uint8_t, 9> SIGNED_DATA = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                     0x0D, 0x01, 0x07, 0x02};

/// The elements of a constructed element's contents, one after another.
class DerReader {
  public:
    explicit DerReader(std::span<const std::uint8_t> contents) : rest_(contents) {}

    // On a malformed header or another tag the result is nothing and rest_ does not move; only a
    // match is consumed.
    std::optional<DerElement> Next(std::uint8_t tag) {
        auto element = ReadDerElement(rest_);
        if (!element || element->tag != tag) return std::nullopt;
        rest_ = rest_.subspan(element->size);
        return element;
    }
    [[nodiscard]] bool AtEnd() const { return rest_.empty(); }

  private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace

std::optional<DerElement> ReadDerElement(std::span<const std::uint8_t> bytes) {
    // Two bytes are the shortest header. Five low bits all set announce a tag of several bytes,
    // which is refused.
    if (bytes.size() < 2 || (bytes[0] & 0x1F) == 0x1F) return std::nullopt;
    std::size_t at = 1;
    const std::uint8_t first = bytes[at++];
    std::size_t length = first;
    if (first >= 0x80) {
        // The long form with up to four length bytes; 0x80 alone is BER's indefinite length.
        const std::size_t count = first & 0x7F;
        if (count == 0 || count > 4 || count > bytes.size() - at) return std::nullopt;
        length = 0;
        // The length is big-endian: 82 01 0A has count 2, and length goes from 0x01 to 0x010A, so
        // 266 bytes of contents.
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[at++];
    }
    // The length is compared with what is left instead of being added to at, so a huge value
    // cannot overflow; at never exceeds the size here.
    if (length > bytes.size() - at) return std::nullopt;
    return DerElement{.tag = bytes[0], .contents = bytes.subspan(at, length), .size = at + length};
}

std::optional<std::string> DetachedSignedDataProblem(std::span<const std::uint8_t> signature,
                                                     std::size_t limit) {
    if (signature.empty()) return "the signature is empty";
    if (signature.size() > limit) {
        return "the signature is " + std::to_string(signature.size()) + " bytes, more than " +
               std::to_string(limit);
    }
    const auto contentInfo = ReadDerElement(signature);
    if (!contentInfo || contentInfo->tag != SEQUENCE) return "not a DER CMS structure";
    if (contentInfo->size != signature.size()) return "bytes follow the CMS structure";

    DerReader outer(contentInfo->contents);
    const auto type = outer.Next(OBJECT_IDENTIFIER);
    if (!type || !std::ranges::equal(type->contents, SIGNED_DATA)) {
        return "the CMS structure is not SignedData";
    }
    const auto wrapped = outer.Next(CONTEXT_0);
    if (!wrapped) return "not a DER CMS structure";
    DerReader explicitly(wrapped->contents);
    const auto signedData = explicitly.Next(SEQUENCE);
    if (!signedData) return "not a DER CMS structure";
    DerReader fields(signedData->contents);
    std::optional<DerElement> encapsulated;
    // The three fields must be read in this order, and || stops at the first miss. What follows
    // them in SignedData is not looked at.
    if (!fields.Next(INTEGER) || !fields.Next(SET) || !(encapsulated = fields.Next(SEQUENCE))) {
        return "not a DER CMS structure";
    }
    DerReader content(encapsulated->contents);
    if (!content.Next(OBJECT_IDENTIFIER)) return "not a DER CMS structure";
    // A detached signature names only the content type here, so any further bytes count as carried
    // content.
    if (!content.AtEnd()) return "the signature carries its content instead of being detached";
    return std::nullopt;
}

}  // namespace upman::formats
