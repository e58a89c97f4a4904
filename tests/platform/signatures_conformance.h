// What the signature table runs against: the Signatures of this build (OpenSSL on Linux, crypt32
// under Wine) and the test signer's folder that the build made with openssl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/signatures.h"

namespace upman::test {

struct SignaturesBackend {
    std::unique_ptr<platform::Signatures> signatures;
    /// Whether the backend's crypto verifies ECDSA P-256 signatures; where it does not, such a
    /// signature must still never be Good.
    bool verifiesEcdsa = true;
    /// The tools' signing of this build: content, key, certificate, chain.
    platform::DetachedSignature (*sign)(std::span<const std::uint8_t>,
                                        std::span<const std::uint8_t>,
                                        std::span<const std::uint8_t>,
                                        std::span<const std::uint8_t>) = nullptr;
    /// Whether the tools' signing takes an ECDSA key; where it does not, it says so.
    bool signsEcdsa = true;
    /// Whether the openssl command is at hand to check what the signing made.
    bool opensslCommand = false;
};

SignaturesBackend MakeSignaturesBackend();

/// The folder scripts/make-test-signer made at build time (UPMAN_TEST_SIGNER_DIR).
std::filesystem::path TestSignerFolder();

}  // namespace upman::test
