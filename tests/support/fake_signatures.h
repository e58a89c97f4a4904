// A stand-in for the drive signature library in tests of the service logic: a digest that is no
// SHA-256 but changes with every byte, and "signatures" that are plain text naming the signed
// digest and the signer, trusted when an anchor's bytes are the signer's name. Tests of the
// real library run against the backends themselves.
#pragma once

#include <string>
#include <string_view>

#include "platform/signatures.h"

namespace upman::test {

class FakeSignatures final : public platform::Signatures {
  public:
    std::unique_ptr<platform::Sha256> NewSha256() override;
    platform::SignatureCheck VerifyDetached(
        std::span<const std::uint8_t> signature, std::span<const std::uint8_t> content,
        const std::vector<std::vector<std::uint8_t>>& trusted) override;

    /// The stand-in digest of bytes.
    static platform::Sha256Digest Digest(std::string_view bytes);
    /// A signature by signer over content, as VerifyDetached reads it.
    static std::string Sign(std::string_view content, std::string_view signer);
};

}  // namespace upman::test
