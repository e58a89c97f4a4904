// Drive signatures on Windows, with the system's crypt32: the same checks as the Linux build's
// OpenSSL backend, made through CryptMsg* and a chain walked here to the trusted certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/signatures.h"

namespace upman::win32 {

/// What is checked is what host::OpenSslSignatures checks (docs/signing-verifier.md). crypt32
/// decodes the message and verifies the signature over the signed attributes; the rest is made
/// here: the form (detached, one signer, SHA-256, signed attributes, nothing after the DER), the
/// messageDigest against the content's SHA-256 (Wine's crypt32 does not compare it), the signer's
/// key and usages, and the chain: from the signer through the certificates carried in the
/// signature (each a CA, its key usage allowing keyCertSign when present, its signature verified
/// with the issuer's key, no MD5 or SHA-1, RSA keys of 2048 bits or more) to any trusted
/// certificate. Validity dates and revocation are not checked.
class Win32Signatures : public platform::Signatures {
  public:
    std::unique_ptr<platform::Sha256> NewSha256() override;
    platform::SignatureCheck VerifyDetached(
        std::span<const std::uint8_t> signature, std::span<const std::uint8_t> content,
        const std::vector<std::vector<std::uint8_t>>& trusted) override;
};

/// Signs content (the manifest) as `openssl cms -sign -binary` does: a DER CMS SignedData,
/// detached, SHA-256 with signed attributes, carrying the signer's certificate and those of
/// chain. The key is an unencrypted RSA key (PKCS#8 or PKCS#1, PEM or DER); certificate holds the
/// signer's certificate, chain nothing or certificates (PEM or DER). An error says what is wrong.
platform::DetachedSignature SignDetached(std::span<const std::uint8_t> content,
                                         std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> certificate,
                                         std::span<const std::uint8_t> chain);

}  // namespace upman::win32
