// What the signature table runs against: the Signatures of this build (OpenSSL on Linux, crypt32
// under Wine) and the test signer's folder that the build made with openssl.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/signatures.h"

namespace upman::test {

struct SignaturesBackend {
    std::unique_ptr<platform::Signatures> signatures;
    /// Whether the backend's crypto verifies ECDSA P-256 signatures; where it does not, such a
    /// signature must still never be Good.
    bool verifiesEcdsa = true;
};

SignaturesBackend MakeSignaturesBackend();

/// The folder scripts/make-test-signer made at build time (UPMAN_TEST_SIGNER_DIR).
std::filesystem::path TestSignerFolder();

}  // namespace upman::test
