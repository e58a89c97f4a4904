// The signature table against OpenSSL, the Linux build's Signatures.
#include "host/openssl_signatures.h"
#include "platform/signatures_conformance.h"

namespace upman::test {

SignaturesBackend MakeSignaturesBackend() {
    return {.signatures = std::make_unique<host::OpenSslSignatures>(),
            .verifiesEcdsa = true,
            .sign = host::SignDetached,
            .signsEcdsa = true,
            .opensslCommand = true};
}

std::filesystem::path TestSignerFolder() {
    return UPMAN_TEST_SIGNER_DIR;
}

}  // namespace upman::test
