// The stand-in signature library.
#include "support/fake_signatures.h"

#include "formats/update_manifest.h"

namespace upman::test {

namespace {

// Sign and VerifyDetached share one text layout: MAGIC, 64 hex digits of the content's digest, a
// space, then the signer's name up to the end. Both get the digest from FakeSha256 by way of
// Digest, so a change to the layout or the digest reaches both sides. NewSha256 hands out the same
// hash for callers that feed content in pieces.
constexpr std::string_view MAGIC = "FAKESIG ";

/// Four FNV-1a lanes, each seeded differently, make the 32 bytes.
class FakeSha256 final : public platform::Sha256 {
  public:
    void Update(std::span<const std::uint8_t> bytes) override {
        for (const std::uint8_t byte : bytes) {
            // Each byte passes through all four lanes in order, so splitting the input over
            // several Update calls gives the same digest as one call.
            for (std::uint64_t& lane : lanes_) lane = (lane ^ byte) * 0x100000001B3ull;
        }
    }
    platform::Sha256Digest Finish() override {
        platform::Sha256Digest digest{};
        // Eight bytes come from each lane, lowest first: byte 10 is lane 1 shifted right by 16
        // bits.
        for (std::size_t i = 0; i < digest.size(); ++i)
            digest[i] = static_cast<std::uint8_t>(lanes_[i / 8] >> (8 * (i % 8)));
        return digest;
    }

  private:
    std::uint64_t lanes_[4] = {0xCBF29CE484222325ull, 0x84222325CBF29CE4ull, 0x1234567890ABCDEFull,
                               0x0F1E2D3C4B5A6978ull};
};

}  // namespace

std::unique_ptr<platform::Sha256> FakeSignatures::NewSha256() {
    return std::make_unique<FakeSha256>();
}

platform::Sha256Digest FakeSignatures::Digest(std::string_view bytes) {
    FakeSha256 sha;
    sha.Update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return sha.Finish();
}

std::string FakeSignatures::Sign(std::string_view content, std::string_view signer) {
    return std::string(MAGIC) + formats::Sha256Hex(Digest(content)) + " " + std::string(signer);
}

platform::SignatureCheck FakeSignatures::VerifyDetached(
    std::span<const std::uint8_t> signature, std::span<const std::uint8_t> content,
    const std::vector<std::vector<std::uint8_t>>& trusted) {
    const std::string_view text(reinterpret_cast<const char*>(signature.data()), signature.size());
    // The 65 is the 64 hex digits and the space. MAGIC has 8 characters, so the shortest accepted
    // text has 73 and names an empty signer.
    if (!text.starts_with(MAGIC) || text.size() < MAGIC.size() + 65) {
        return {platform::SignatureVerdict::Malformed, "not a fake signature", ""};
    }
    const std::string signer(text.substr(MAGIC.size() + 65));
    const std::string_view body(reinterpret_cast<const char*>(content.data()), content.size());
    // The digest is compared before the signer, so altered content gives ContentMismatch even when
    // the signer is not trusted either.
    if (text.substr(MAGIC.size(), 64) != formats::Sha256Hex(Digest(body))) {
        return {platform::SignatureVerdict::ContentMismatch, "digest differs", signer};
    }
    for (const auto& anchor : trusted) {
        // The whole anchor must equal the name byte for byte, case included; an empty list ends in
        // Untrusted.
        if (std::string_view(reinterpret_cast<const char*>(anchor.data()), anchor.size()) == signer)
            return {platform::SignatureVerdict::Good, "", signer};
    }
    return {platform::SignatureVerdict::Untrusted, "no trusted issuer", signer};
}

}  // namespace upman::test
