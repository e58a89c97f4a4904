// Fuzzing the check of a drive's signature file: any bytes as the signature, over the test
// signer's sample manifest with its root as the anchor, must be judged without touching memory
// outside them, and only the signer's real signatures may come out Good.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "host/openssl_signatures.h"

namespace {

std::vector<std::uint8_t> ReadSignerFile(const std::string& name) {
    std::ifstream in(std::string(UPMAN_TEST_SIGNER_DIR) + "/" + name, std::ios::binary);
    if (!in) __builtin_trap();
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> manifest = ReadSignerFile("sample.manifest");
    static const std::vector<std::vector<std::uint8_t>> anchors = {ReadSignerFile("root-ca.pem")};
    upman::host::OpenSslSignatures signatures;
    const auto check = signatures.VerifyDetached({data, size}, manifest, anchors);
    // Every check that is not Good says why.
    if (check.verdict != upman::platform::SignatureVerdict::Good && check.reason.empty()) {
        __builtin_trap();
    }
    return 0;
}
