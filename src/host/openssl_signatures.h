// Drive signatures on Linux, with OpenSSL: SHA-256 through EVP, the check of a detached CMS
// signature against the console's trusted certificates, and the signing the tools do.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/signatures.h"

namespace upman::host {

/// What is checked (docs/signing-verifier.md): a DER CMS SignedData of at most
/// MAX_SIGNATURE_BYTES, detached, with exactly one signer, signed attributes and SHA-256 as the
/// digest; the messageDigest attribute equal to the content's SHA-256 (compared here); the
/// signature over the signed attributes; the signer's key (RSA of 2048 bits or more, EC of 256
/// or more), its key usage (digitalSignature when the extension is there) and extended key usage
/// (codeSigning or anyExtendedKeyUsage when the extension is there); a chain from the signer
/// through the certificates carried in the signature to any trusted certificate. Validity dates
/// and revocation are not checked.
class OpenSslSignatures : public platform::Signatures {
  public:
    std::unique_ptr<platform::Sha256> NewSha256() override;
    platform::SignatureCheck VerifyDetached(
        std::span<const std::uint8_t> signature, std::span<const std::uint8_t> content,
        const std::vector<std::vector<std::uint8_t>>& trusted) override;
};

/// Signs content as `openssl cms -sign -binary -outform DER -signer CERT -inkey KEY
/// [-certfile CHAIN]` does: a detached CMS SignedData with signed attributes, SHA-256, the signer's
/// certificate and the chain's certificates inside. key, certificate and chain are files as read
/// (PEM or DER; the chain may hold several PEM certificates, or be empty). A key that does not
/// belong to the certificate, or a file that cannot be read, gives an error and no signature.
platform::DetachedSignature SignDetached(std::span<const std::uint8_t> content,
                                         std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> certificate,
                                         std::span<const std::uint8_t> chain);

}  // namespace upman::host
