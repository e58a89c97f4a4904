// The tools' signing with OpenSSL: what it makes is checked by this build's verifier and by the
// openssl command itself; what it cannot sign with is refused with a reason.
#include "host/openssl_signatures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_device.h"

namespace upman::test {
namespace {

namespace fs = std::filesystem;
using platform::SignatureVerdict;
using Bytes = std::vector<std::uint8_t>;

const fs::path SIGNER_FOLDER = UPMAN_TEST_SIGNER_DIR;

Bytes Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A test signer file; "" is no file and "garbage" one that holds neither key nor certificate.
Bytes Fixture(const std::string& name) {
    if (name.empty()) return {};
    if (name == "garbage") return {'n', 'o', 't', 'h', 'i', 'n', 'g', '\n'};
    return Read(SIGNER_FOLDER / name);
}

struct SigningCase {
    const char* name;
    const char* key;
    const char* certificate;
    const char* chain = "";
    /// What the verifier says with the test root as the only anchor.
    SignatureVerdict verdict = SignatureVerdict::Good;
};

const SigningCase SIGNINGS[] = {
    {.name = "ChainCarried",
     .key = "signer.key",
     .certificate = "signer.pem",
     .chain = "signer-chain.pem"},
    {.name = "ChainLeftOut",
     .key = "signer.key",
     .certificate = "signer.pem",
     .verdict = SignatureVerdict::Untrusted},
    {.name = "DirectFromRoot", .key = "direct-signer.key", .certificate = "direct-signer.pem"},
    {.name = "DerKeyAndCertificate",
     .key = "direct-signer.key.der",
     .certificate = "direct-signer.der"},
    {.name = "Ecdsa", .key = "ecdsa-signer.key", .certificate = "ecdsa-signer.pem"},
};

class SignDetachedTable : public ::testing::TestWithParam<SigningCase> {};

TEST_P(SignDetachedTable, MakesWhatTheVerifierAndOpensslAccept) {
    const SigningCase& row = GetParam();
    const Bytes manifest = Fixture("sample.manifest");
    const platform::DetachedSignature made = host::SignDetached(
        manifest, Fixture(row.key), Fixture(row.certificate), Fixture(row.chain));
    ASSERT_EQ(made.error, "");
    ASSERT_FALSE(made.signature.empty());

    host::OpenSslSignatures signatures;
    const auto check =
        signatures.VerifyDetached(made.signature, manifest, {Fixture("root-ca.pem")});
    EXPECT_EQ(check.verdict, row.verdict) << check.reason;

    // The openssl command takes it as one it made itself (any purpose: the ECDSA signer's
    // certificate is for code signing, which the command's default purpose does not allow).
    TempFolder folder;
    const fs::path signature = folder.Path() / "update.manifest.sig";
    std::ofstream(signature, std::ios::binary)
        .write(reinterpret_cast<const char*>(made.signature.data()),
               static_cast<std::streamsize>(made.signature.size()));
    const std::string command =
        "openssl cms -verify -binary -inform DER -purpose any -in '" + signature.string() +
        "' -content '" + (SIGNER_FOLDER / "sample.manifest").string() + "' -CAfile '" +
        (SIGNER_FOLDER / "root-ca.pem").string() + "' -out /dev/null 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()) == 0, row.verdict == SignatureVerdict::Good);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignDetachedTable, ::testing::ValuesIn(SIGNINGS),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedSigning {
    const char* name;
    const char* key;
    const char* certificate;
    const char* chain;
    const char* error;
};

const RefusedSigning REFUSALS[] = {
    {"KeyOfAnotherCertificate", "signer.key", "direct-signer.pem", "", "does not belong"},
    {"EncryptedKey", "signer-encrypted.key", "signer.pem", "", "unencrypted"},
    {"NoKey", "garbage", "signer.pem", "", "private key"},
    {"NoCertificate", "signer.key", "garbage", "", "exactly one"},
    {"ChainWithoutCertificates", "signer.key", "signer.pem", "garbage", "chain"},
};

class SignDetachedRefuses : public ::testing::TestWithParam<RefusedSigning> {};

TEST_P(SignDetachedRefuses, WithAReasonAndNoSignature) {
    const RefusedSigning& row = GetParam();
    const platform::DetachedSignature made = host::SignDetached(
        Fixture("sample.manifest"), Fixture(row.key), Fixture(row.certificate), Fixture(row.chain));
    EXPECT_TRUE(made.signature.empty());
    EXPECT_NE(made.error.find(row.error), std::string::npos) << made.error;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignDetachedRefuses, ::testing::ValuesIn(REFUSALS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman::test
