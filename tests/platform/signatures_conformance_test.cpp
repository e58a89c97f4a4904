// One table of signature checks, run against the Signatures of each build: OpenSSL on Linux and
// crypt32 under Wine. The signatures, certificates and the signed sample manifest are the test
// signer's (scripts/make-test-signer, made by openssl at build time); a case may change the
// signature's or the content's bytes before the check. Where one backend's library is laxer than
// another's, the row holds the stricter answer for both.
#include "platform/signatures_conformance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/signatures.h"

namespace upman::test {
namespace {

using platform::SignatureVerdict;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadFixture(const std::string& name) {
    const auto path = TestSignerFolder() / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("the test signer has no " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes BytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

/// What a case does to the signature's bytes before the check.
enum class SignatureChange {
    None,
    FlipLastByte,  // the last byte of the signature value over the signed attributes
    Truncate,      // the first half only
    Empty,
    Garbage,       // bytes that are no DER at all
    Pem,           // the signature armoured as `openssl cms -outform PEM` would
    TrailingByte,  // one byte after the DER structure
    OverTheLimit,  // the signature followed by zeros to one byte over MAX_SIGNATURE_BYTES
};

/// What a case does to the signed manifest before the check.
enum class ContentChange {
    None,
    OneDigitChanged,  // a tampered manifest: one hex digit of a listed file's hash
    LineAdded,
    Empty,
};

/// An anchor file is the named test signer files one after another ("garbage" is a file that
/// holds no certificate).
using AnchorFile = std::vector<std::string>;

struct SignatureCase {
    const char* name;
    const char* signature;  // sig/<name>.sig
    SignatureChange signatureChange = SignatureChange::None;
    ContentChange contentChange = ContentChange::None;
    std::vector<AnchorFile> anchors = {{"root-ca.pem"}};
    SignatureVerdict verdict;
    /// For a Good signature, the signer's subject as both backends give it.
    const char* signer = "";
    /// Words of the reason that are ours rather than a library's, the same on every backend.
    const char* reasonHas = "";
    bool ecdsa = false;
};

std::ostream& operator<<(std::ostream& out, const SignatureCase& row) {
    return out << row.name;
}

constexpr const char* SIGNER = "CN=upman test signer, O=upman test";
constexpr const char* DIRECT_SIGNER = "CN=upman test direct signer, O=upman test";

const SignatureCase CASES[] = {
    // Good: through an intermediate carried in the signature, straight from the root, with the
    // anchor in either encoding, in a bundle or beside a file that holds none.
    {.name = "IntermediateCarried",
     .signature = "intermediate",
     .verdict = SignatureVerdict::Good,
     .signer = SIGNER},
    {.name = "DirectFromRoot",
     .signature = "direct",
     .verdict = SignatureVerdict::Good,
     .signer = DIRECT_SIGNER},
    {.name = "DerAnchor",
     .signature = "direct",
     .anchors = {{"root-ca.der"}},
     .verdict = SignatureVerdict::Good,
     .signer = DIRECT_SIGNER},
    {.name = "AnchorInPemBundle",
     .signature = "intermediate",
     .anchors = {{"untrusted-ca.pem", "root-ca.pem"}},
     .verdict = SignatureVerdict::Good,
     .signer = SIGNER},
    {.name = "AnchorBesideUnreadableFile",
     .signature = "direct",
     .anchors = {{"garbage"}, {"root-ca.der"}},
     .verdict = SignatureVerdict::Good,
     .signer = DIRECT_SIGNER},
    // Any trusted certificate ends a chain: a maker's intermediate, or the signer itself.
    {.name = "IntermediateAsAnchor",
     .signature = "no-chain",
     .anchors = {{"intermediate-ca.pem"}},
     .verdict = SignatureVerdict::Good,
     .signer = SIGNER},
    {.name = "SignerAsAnchor",
     .signature = "direct",
     .anchors = {{"direct-signer.pem"}},
     .verdict = SignatureVerdict::Good,
     .signer = DIRECT_SIGNER},
    // Dates are not checked: a console's clock may be anything.
    {.name = "ExpiredSigner",
     .signature = "expired",
     .verdict = SignatureVerdict::Good,
     .signer = "CN=upman test expired signer, O=upman test"},
    {.name = "Ecdsa",
     .signature = "ecdsa",
     .verdict = SignatureVerdict::Good,
     .signer = "CN=upman test ECDSA signer, O=upman test",
     .ecdsa = true},

    // Untrusted: sound signatures whose signer may not sign for this console.
    {.name = "UntrustedSigner",
     .signature = "untrusted",
     .verdict = SignatureVerdict::Untrusted,
     .reasonHas = "does not chain"},
    {.name = "OtherAnchorOnly",
     .signature = "direct",
     .anchors = {{"untrusted-ca.pem"}},
     .verdict = SignatureVerdict::Untrusted,
     .reasonHas = "does not chain"},
    {.name = "IntermediateMissing",
     .signature = "no-chain",
     .verdict = SignatureVerdict::Untrusted,
     .reasonHas = "does not chain"},
    {.name = "IssuedByALeaf", .signature = "under-leaf", .verdict = SignatureVerdict::Untrusted},
    {.name = "NoAnchors",
     .signature = "direct",
     .anchors = {},
     .verdict = SignatureVerdict::Untrusted,
     .reasonHas = "no trusted certificate"},
    {.name = "UnreadableAnchorOnly",
     .signature = "direct",
     .anchors = {{"garbage"}},
     .verdict = SignatureVerdict::Untrusted,
     .reasonHas = "no trusted certificate"},
    {.name = "WeakRsaKey",
     .signature = "weak",
     .verdict = SignatureVerdict::Untrusted,
     .reasonHas = "1024 bits"},
    {.name = "KeyUsageEnciphermentOnly",
     .signature = "encipher",
     .verdict = SignatureVerdict::Untrusted,
     .reasonHas = "digitalSignature"},
    {.name = "ExtendedKeyUsageServerOnly",
     .signature = "tls",
     .verdict = SignatureVerdict::Untrusted,
     .reasonHas = "codeSigning"},

    // ContentMismatch: the content is not what was signed, or the signature value is wrong.
    {.name = "TamperedManifest",
     .signature = "direct",
     .contentChange = ContentChange::OneDigitChanged,
     .verdict = SignatureVerdict::ContentMismatch,
     .reasonHas = "messageDigest"},
    {.name = "TamperedManifestThroughIntermediate",
     .signature = "intermediate",
     .contentChange = ContentChange::LineAdded,
     .verdict = SignatureVerdict::ContentMismatch,
     .reasonHas = "messageDigest"},
    {.name = "EmptyContent",
     .signature = "direct",
     .contentChange = ContentChange::Empty,
     .verdict = SignatureVerdict::ContentMismatch,
     .reasonHas = "messageDigest"},
    {.name = "SignatureOverOtherContent",
     .signature = "other-content",
     .verdict = SignatureVerdict::ContentMismatch,
     .reasonHas = "messageDigest"},
    {.name = "SignatureValueFlipped",
     .signature = "direct",
     .signatureChange = SignatureChange::FlipLastByte,
     .verdict = SignatureVerdict::ContentMismatch,
     .reasonHas = "signed attributes"},
    {.name = "TamperedUntrustedSigner",
     .signature = "untrusted",
     .contentChange = ContentChange::OneDigitChanged,
     .verdict = SignatureVerdict::ContentMismatch},

    // Malformed: not a detached SignedData of one signer with SHA-256 and signed attributes.
    {.name = "Truncated",
     .signature = "direct",
     .signatureChange = SignatureChange::Truncate,
     .verdict = SignatureVerdict::Malformed},
    {.name = "Empty",
     .signature = "direct",
     .signatureChange = SignatureChange::Empty,
     .verdict = SignatureVerdict::Malformed,
     .reasonHas = "empty"},
    {.name = "Garbage",
     .signature = "direct",
     .signatureChange = SignatureChange::Garbage,
     .verdict = SignatureVerdict::Malformed},
    {.name = "PemArmoured",
     .signature = "direct",
     .signatureChange = SignatureChange::Pem,
     .verdict = SignatureVerdict::Malformed},
    {.name = "TrailingByte",
     .signature = "direct",
     .signatureChange = SignatureChange::TrailingByte,
     .verdict = SignatureVerdict::Malformed,
     .reasonHas = "follow"},
    {.name = "OverTheLimit",
     .signature = "direct",
     .signatureChange = SignatureChange::OverTheLimit,
     .verdict = SignatureVerdict::Malformed,
     .reasonHas = "more than 1048576"},
    {.name = "Attached",
     .signature = "attached",
     .verdict = SignatureVerdict::Malformed,
     .reasonHas = "detached"},
    {.name = "TwoSigners",
     .signature = "two-signers",
     .verdict = SignatureVerdict::Malformed,
     .reasonHas = "2 signers"},
    {.name = "Sha1Digest",
     .signature = "sha1",
     .verdict = SignatureVerdict::Malformed,
     .reasonHas = "SHA-256"},
    {.name = "NoSignedAttributes",
     .signature = "no-attributes",
     .verdict = SignatureVerdict::Malformed,
     .reasonHas = "no signed attributes"},
    {.name = "NoCertificates",
     .signature = "no-certificates",
     .verdict = SignatureVerdict::Malformed,
     .reasonHas = "not in the signature"},
};

Bytes Signature(const SignatureCase& row) {
    Bytes bytes = ReadFixture(std::string("sig/") + row.signature + ".sig");
    switch (row.signatureChange) {
        case SignatureChange::None:
            break;
        case SignatureChange::FlipLastByte:
            bytes.back() ^= 0x01;
            break;
        case SignatureChange::Truncate:
            bytes.resize(bytes.size() / 2);
            break;
        case SignatureChange::Empty:
            bytes.clear();
            break;
        case SignatureChange::Garbage:
            bytes = BytesOf("this is not a signature, just some text on a drive\n");
            break;
        case SignatureChange::Pem: {
            // Base64 of the DER is enough: no DER SignedData starts with '-'.
            std::string pem = "-----BEGIN CMS-----\nMIIF";
            pem += std::string(bytes.size() / 3 * 4, 'A') + "\n-----END CMS-----\n";
            bytes = BytesOf(pem);
            break;
        }
        case SignatureChange::TrailingByte:
            bytes.push_back(0);
            break;
        case SignatureChange::OverTheLimit:
            bytes.resize(platform::MAX_SIGNATURE_BYTES + 1, 0);
            break;
    }
    return bytes;
}

Bytes Content(const SignatureCase& row) {
    Bytes bytes = ReadFixture("sample.manifest");
    switch (row.contentChange) {
        case ContentChange::None:
            break;
        case ContentChange::OneDigitChanged:
            bytes[0] = bytes[0] == '0' ? '1' : '0';
            break;
        case ContentChange::LineAdded: {
            const Bytes line = BytesOf(
                "0000000000000000000000000000000000000000000000000000000000000000  nk.bin\n");
            bytes.insert(bytes.end(), line.begin(), line.end());
            break;
        }
        case ContentChange::Empty:
            bytes.clear();
            break;
    }
    return bytes;
}

std::vector<Bytes> Anchors(const SignatureCase& row) {
    std::vector<Bytes> files;
    for (const AnchorFile& names : row.anchors) {
        Bytes file;
        for (const std::string& name : names) {
            const Bytes part =
                name == "garbage" ? BytesOf("not a certificate\n") : ReadFixture(name);
            file.insert(file.end(), part.begin(), part.end());
        }
        files.push_back(std::move(file));
    }
    return files;
}

class SignatureTable : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTable, GivesTheVerdictOfTheStrictestBackend) {
    const SignatureCase& row = GetParam();
    SignaturesBackend backend = MakeSignaturesBackend();
    const Bytes signature = Signature(row);
    const Bytes content = Content(row);
    const platform::SignatureCheck check =
        backend.signatures->VerifyDetached(signature, content, Anchors(row));

    if (row.ecdsa && !backend.verifiesEcdsa) {
        // Refused as not trusted, never taken for a drive changed after signing.
        EXPECT_EQ(check.verdict, SignatureVerdict::Untrusted) << check.reason;
        return;
    }
    EXPECT_EQ(check.verdict, row.verdict) << check.reason;
    EXPECT_FALSE(check.reason.empty());
    EXPECT_NE(check.reason.find(row.reasonHas), std::string::npos) << check.reason;
    if (row.verdict == SignatureVerdict::Good) {
        EXPECT_EQ(check.signer, row.signer);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignatureTable, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

/// The tools' signing: what it makes, the same backend's verifier takes with the test root as
/// the only anchor; what it cannot sign with, it refuses with a reason.
struct SigningCase {
    const char* name;
    const char* key;
    const char* certificate;
    const char* chain = "";
    SignatureVerdict verdict = SignatureVerdict::Good;
    /// Where the signing is refused: a part of its reason.
    const char* refusal = "";
    bool ecdsa = false;
};

std::ostream& operator<<(std::ostream& out, const SigningCase& row) {
    return out << row.name;
}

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
    {.name = "Ecdsa", .key = "ecdsa-signer.key", .certificate = "ecdsa-signer.pem", .ecdsa = true},
    {.name = "KeyOfAnotherCertificate",
     .key = "signer.key",
     .certificate = "direct-signer.pem",
     .refusal = "does not belong"},
    {.name = "EncryptedKey",
     .key = "signer-encrypted.key",
     .certificate = "signer.pem",
     .refusal = "unencrypted"},
    {.name = "NoKey", .key = "garbage", .certificate = "signer.pem", .refusal = "private key"},
    {.name = "NoCertificate",
     .key = "signer.key",
     .certificate = "garbage",
     .refusal = "exactly one"},
    {.name = "ChainWithoutCertificates",
     .key = "signer.key",
     .certificate = "signer.pem",
     .chain = "garbage",
     .refusal = "chain"},
};

Bytes SigningFixture(const std::string& name) {
    if (name.empty()) return {};
    if (name == "garbage") return BytesOf("nothing\n");
    return ReadFixture(name);
}

class SigningTable : public ::testing::TestWithParam<SigningCase> {};

TEST_P(SigningTable, MakesWhatTheVerifierTakesOrSaysWhyNot) {
    const SigningCase& row = GetParam();
    SignaturesBackend backend = MakeSignaturesBackend();
    const Bytes manifest = ReadFixture("sample.manifest");
    const platform::DetachedSignature made =
        backend.sign(manifest, SigningFixture(row.key), SigningFixture(row.certificate),
                     SigningFixture(row.chain));
    if (row.ecdsa && !backend.signsEcdsa) {
        EXPECT_TRUE(made.signature.empty());
        EXPECT_NE(made.error.find("RSA"), std::string::npos) << made.error;
        return;
    }
    if (*row.refusal != '\0') {
        EXPECT_TRUE(made.signature.empty());
        EXPECT_NE(made.error.find(row.refusal), std::string::npos) << made.error;
        return;
    }
    ASSERT_EQ(made.error, "");
    const auto check =
        backend.signatures->VerifyDetached(made.signature, manifest, {ReadFixture("root-ca.pem")});
    if (row.ecdsa && !backend.verifiesEcdsa) {
        EXPECT_NE(check.verdict, SignatureVerdict::Good) << check.reason;
        return;
    }
    EXPECT_EQ(check.verdict, row.verdict) << check.reason;

    if (backend.opensslCommand) {
        // The openssl command takes it as one it made itself (any purpose: the ECDSA signer's
        // certificate is for code signing, which the command's default purpose does not allow).
        const std::filesystem::path signature = std::filesystem::temp_directory_path() /
                                                ("upman-signing-" + std::string(row.name) + "-" +
                                                 std::to_string(std::random_device{}()) + ".sig");
        std::ofstream(signature, std::ios::binary)
            .write(reinterpret_cast<const char*>(made.signature.data()),
                   static_cast<std::streamsize>(made.signature.size()));
        const std::string command =
            "openssl cms -verify -binary -inform DER -purpose any -in '" + signature.string() +
            "' -content '" + (TestSignerFolder() / "sample.manifest").string() + "' -CAfile '" +
            (TestSignerFolder() / "root-ca.pem").string() + "' -out /dev/null 2>/dev/null";
        const bool verified = std::system(command.c_str()) == 0;
        std::filesystem::remove(signature);
        EXPECT_EQ(verified, row.verdict == SignatureVerdict::Good);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SigningTable, ::testing::ValuesIn(SIGNINGS),
                         [](const auto& info) { return std::string(info.param.name); });

/// SHA-256 of known bytes, handed in pieces of several sizes.
struct DigestCase {
    const char* name;
    std::string bytes;
    std::size_t piece;
    const char* hex;
};

std::string Hex(const platform::Sha256Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : digest) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0F];
    }
    return hex;
}

class Sha256Table : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Table, DigestsBytesHandedInPieces) {
    const DigestCase& row = GetParam();
    SignaturesBackend backend = MakeSignaturesBackend();
    const auto sha = backend.signatures->NewSha256();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.bytes.data());
    for (std::size_t at = 0; at < row.bytes.size(); at += row.piece) {
        sha->Update({bytes + at, std::min(row.piece, row.bytes.size() - at)});
    }
    sha->Update({});
    EXPECT_EQ(Hex(sha->Finish()), row.hex);
}

const DigestCase DIGESTS[] = {
    {"Nothing", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Abc", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"MillionAInPiecesOf7", std::string(1000000, 'a'), 7,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"MillionAInOnePiece", std::string(1000000, 'a'), 1000000,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

INSTANTIATE_TEST_SUITE_P(Digests, Sha256Table, ::testing::ValuesIn(DIGESTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upman::test
