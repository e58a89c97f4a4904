// Drive signatures: SHA-256 digests and the check of a detached CMS signature against the
// certificates a console trusts. The device's own crypto library lacks SHA-256, so this is the
// simulator's seam rather than a mirror of a device interface: the Linux backend uses OpenSSL,
// the Windows one the OS's crypt32 and bcrypt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace upman::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// A SHA-256 being computed over bytes handed in pieces, so that a file is hashed while it is
/// copied or written.
class Sha256 {
  public:
    virtual ~Sha256() = default;
    virtual void Update(std::span<const std::uint8_t> bytes) = 0;
    /// The digest of everything handed in; the object is spent afterwards.
    virtual Sha256Digest Finish() = 0;
};

/// How a signature check ended.
enum class SignatureVerdict {
    /// Well formed, the content is what was signed, and the signer chains to a trusted
    /// certificate.
    Good,
    /// Not a DER CMS SignedData, not detached, or without exactly one signer.
    Malformed,
    /// The signature's messageDigest attribute is not the content's SHA-256, or the signature
    /// over the signed attributes does not verify with the signer's key.
    ContentMismatch,
    /// The signature is sound but its signer does not chain to any trusted certificate.
    Untrusted,
};

struct SignatureCheck {
    SignatureVerdict verdict = SignatureVerdict::Malformed;
    /// One line for the debug output: why, in the library's words where it gives some.
    std::string reason;
    /// The signer certificate's subject, when the signature could be read that far.
    std::string signer;
};

/// The most a signature file may hold; a larger one is refused as Malformed before it is parsed.
/// A signature with a few certificates is a few KiB.
constexpr std::size_t MAX_SIGNATURE_BYTES = 1024 * 1024;

/// What a signing made for the tools: the DER CMS SignedData, or, when empty, why not in error.
struct DetachedSignature {
    std::vector<std::uint8_t> signature;
    std::string error;
};

class Signatures {
  public:
    virtual ~Signatures() = default;

    virtual std::unique_ptr<Sha256> NewSha256() = 0;

    /// Checks signature (DER CMS SignedData, detached) over content. trusted holds certificate
    /// files as read, each PEM or DER; certificates carried in the signature may serve as
    /// intermediates. The signed attributes' messageDigest is compared with content's SHA-256
    /// here, whatever the library below does about it.
    virtual SignatureCheck VerifyDetached(std::span<const std::uint8_t> signature,
                                          std::span<const std::uint8_t> content,
                                          const std::vector<std::vector<std::uint8_t>>& trusted) = 0;
};

}  // namespace upman::platform
