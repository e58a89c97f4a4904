// The outer form of a drive's signature file, read from its DER without a crypto library, so that
// every backend refuses the same files for the same reasons before its library parses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace upman::formats {

/// One DER element: its tag, its contents and its whole size with the header.
struct DerElement {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> contents;
    std::size_t size = 0;
};

/// The DER element at the start of bytes; nothing when the header is not DER (a tag of more than
/// one byte, an indefinite or over-long length) or the contents run past the end.
std::optional<DerElement> ReadDerElement(std::span<const std::uint8_t> bytes);

/// Why a signature file is not a detached CMS SignedData in DER, as far as its outer form shows:
/// empty, larger than limit, not DER, bytes after the structure, another content type, or the
/// content carried inside. Nothing when the form is right; the library checks the rest.
std::optional<std::string> DetachedSignedDataProblem(std::span<const std::uint8_t> signature,
                                                     std::size_t limit);

}  // namespace upman::formats
