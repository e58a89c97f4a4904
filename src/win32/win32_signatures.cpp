// Drive signatures with crypt32 and CryptoAPI. crypt32 decodes the message, finds the signer's
// certificate among those it carries and verifies the signature over the signed attributes;
// everything a console's trust rests on besides is checked here, in the order and with the
// verdicts of the OpenSSL backend.
#include "win32/win32_signatures.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "formats/cms_form.h"
#include "platform/text.h"

// After the platform's headers: <windows.h> defines macros named as the platform's constants.
// clang-format off
#include "win32/windows_api.h"
#include <wincrypt.h>
// clang-format on

namespace upman::win32 {
namespace {

using platform::SignatureCheck;
using platform::SignatureVerdict;
using Bytes = std::vector<std::uint8_t>;

// crypt32 takes the certificate encoding and the message encoding in one argument; calls that deal
// with certificates alone pass just the first.
constexpr ::DWORD ENCODING = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
/// The longest chain walked from the signer to an anchor.
constexpr int MAX_CHAIN = 8;

// crypt32's message handle is a plain void pointer, so a unique_ptr with this deleter can own it
// and close it on each early return.
struct MessageCloser {
    void operator()(void* message) const { ::CryptMsgClose(message); }
};
using Message = std::unique_ptr<void, MessageCloser>;

// Flag 0 lets certificate contexts taken from the store stay valid until they are freed
// themselves, whatever the order of destruction.
struct StoreCloser {
    void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

// Contexts are reference counted: a Certificate owns one reference, and a context that comes from
// an enumeration has to be duplicated before it is put in one.
struct CertificateFreer {
    void operator()(const ::CERT_CONTEXT* certificate) const {
        ::CertFreeCertificateContext(certificate);
    }
};
using Certificate = std::unique_ptr<const ::CERT_CONTEXT, CertificateFreer>;

// The signer stays empty for verdicts reached before the signer's certificate is known.
SignatureCheck Verdict(SignatureVerdict verdict, std::string reason, std::string signer = {}) {
    return {.verdict = verdict, .reason = std::move(reason), .signer = std::move(signer)};
}

// Has to be called directly after the failing call, before another one replaces the thread's last
// error.
std::string WithSystemError(std::string text) {
    const ::DWORD error = ::GetLastError();
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string hex = "0x";
    // Takes the error four bits at a time from the top, so there are eight digits with leading
    // zeros: error 5 becomes 0x00000005.
    for (int shift = 28; shift >= 0; shift -= 4) hex += DIGITS[(error >> shift) & 0xF];
    return text + " (" + hex + ")";
}

// A SHA-256 over CryptoAPI handles that the object owns. The provider is opened with
// CRYPT_VERIFYCONTEXT, so no key container is needed or left behind.
class CryptoApiSha256 : public platform::Sha256 {
  public:
    CryptoApiSha256() {
        // PROV_RSA_AES is the first provider type with SHA-256 (Windows XP SP3).
        if (!::CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_AES,
                                    CRYPT_VERIFYCONTEXT) ||
            !::CryptCreateHash(provider_, CALG_SHA_256, 0, 0, &hash_)) {
            // A constructor that throws gets no destructor call, so a provider acquired before
            // CryptCreateHash failed is given back here.
            Release();
            throw std::runtime_error(WithSystemError("SHA-256 is not available"));
        }
    }
    ~CryptoApiSha256() override { Release(); }
    // A copy would release the same two handles a second time.
    CryptoApiSha256(const CryptoApiSha256&) = delete;
    CryptoApiSha256& operator=(const CryptoApiSha256&) = delete;

    void Update(std::span<const std::uint8_t> bytes) override {
        // CryptHashData counts in a DWORD, so the input goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three rounds of 1, 1 and 0.5. Empty input makes no call and leaves the hash as it
        // was.
        while (!bytes.empty()) {
            const auto piece = static_cast<::DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            ::CryptHashData(hash_, bytes.data(), piece, 0);
            bytes = bytes.subspan(piece);
        }
    }

    // Reading the hash value closes the hash object to further data, so one object serves for one
    // digest and Update must not follow.
    platform::Sha256Digest Finish() override {
        platform::Sha256Digest digest{};
        ::DWORD length = digest.size();
        ::CryptGetHashParam(hash_, HP_HASHVAL, digest.data(), &length, 0);
        return digest;
    }

  private:
    // Copes with a half-built object, whose missing handles are 0. The hash goes before the
    // provider it was created in.
    void Release() {
        if (hash_ != 0) ::CryptDestroyHash(hash_);
        if (provider_ != 0) ::CryptReleaseContext(provider_, 0);
        // Zeroed so that a second call does nothing.
        hash_ = 0;
        provider_ = 0;
    }

    ::HCRYPTPROV provider_ = 0;
    ::HCRYPTHASH hash_ = 0;
};

// Hashes in one step with an object of its own; throws as the constructor does when there is no
// provider.
platform::Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes) {
    CryptoApiSha256 sha;
    sha.Update(bytes);
    return sha.Finish();
}

/// A parameter of the message, in a buffer as long as crypt32 says it needs.
Bytes MessageParam(::HCRYPTMSG message, ::DWORD type, ::DWORD index) {
    ::DWORD size = 0;
    // The first call asks for the size alone. Failure and an empty value both come back as an
    // empty buffer, which callers take to mean that the parameter is missing.
    if (!::CryptMsgGetParam(message, type, index, nullptr, &size)) return {};
    // For structured parameters crypt32 puts the structure first and the data its pointers refer
    // to behind it, in this same buffer. Moving the vector keeps those pointers good; a copy's
    // would still lead into the original.
    Bytes buffer(size);
    if (!::CryptMsgGetParam(message, type, index, buffer.data(), &size)) return {};
    // The size from the first call may be more than the second one fills; shrinking does not move
    // the data.
    buffer.resize(size);
    return buffer;
}

/// A certificate extension decoded by crypt32 into its structure, or nothing.
Bytes DecodedExtension(const ::CERT_CONTEXT* certificate, const char* oid, const char* type) {
    const ::CERT_INFO* info = certificate->pCertInfo;
    const ::CERT_EXTENSION* extension =
        ::CertFindExtension(oid, info->cExtension, info->rgExtension);
    // Absent and undecodable look the same to the caller. SignerUnfit, which has to tell them
    // apart, asks HasExtension first; IsCa treats both as no.
    if (extension == nullptr) return {};
    ::DWORD size = 0;
    if (!::CryptDecodeObject(X509_ASN_ENCODING, type, extension->Value.pbData,
                             extension->Value.cbData, 0, nullptr, &size)) {
        return {};
    }
    // The decoded structure points into this buffer, so the caller must keep it for as long as it
    // reads the structure.
    Bytes decoded(size);
    if (!::CryptDecodeObject(X509_ASN_ENCODING, type, extension->Value.pbData,
                             extension->Value.cbData, 0, decoded.data(), &size)) {
        return {};
    }
    return decoded;
}

// Reports presence without decoding, so that an extension which is there but unreadable is not
// mistaken for a missing one.
bool HasExtension(const ::CERT_CONTEXT* certificate, const char* oid) {
    const ::CERT_INFO* info = certificate->pCertInfo;
    return ::CertFindExtension(oid, info->cExtension, info->rgExtension) != nullptr;
}

/// The subject as "CN=..., O=...", the form the OpenSSL backend gives too.
std::string Subject(const ::CERT_CONTEXT* certificate) {
    ::CERT_NAME_BLOB* name = &certificate->pCertInfo->Subject;
    // Names are commonly stored from the country down to the common name; the reverse flag turns
    // that round so that CN comes first.
    constexpr ::DWORD FORM = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    // The length counts the terminating null, so 1 is an empty name.
    const ::DWORD length = ::CertNameToStrW(X509_ASN_ENCODING, name, FORM, nullptr, 0);
    if (length <= 1) return {};
    std::wstring text(length, L'\0');
    ::CertNameToStrW(X509_ASN_ENCODING, name, FORM, text.data(), length);
    // Drops the null that CertNameToStrW wrote, which would otherwise end up inside the reason
    // texts.
    text.resize(length - 1);
    // wchar_t has 16 bits on Windows, so copying element by element keeps the UTF-16 intact.
    return platform::ToUtf8(std::u16string(text.begin(), text.end()));
}

// A string_view makes == compare characters instead of addresses, and a null identifier becomes an
// empty one that equals no OID.
std::string_view Oid(const char* oid) {
    return oid != nullptr ? std::string_view(oid) : std::string_view();
}

/// The DER of the named EC curves a signer's key may use: P-256, P-384 and P-521.
bool StrongCurve(const ::CRYPT_OBJID_BLOB& parameters) {
    static constexpr std::array<std::uint8_t, 10> P256 = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                          0xCE, 0x3D, 0x03, 0x01, 0x07};
    static constexpr std::array<std::uint8_t, 7> P384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    static constexpr std::array<std::uint8_t, 7> P521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
    // The whole parameter field is compared, tag and length included. A key that spells out its
    // curve's parameters instead of naming the curve therefore matches none and is refused.
    const std::span<const std::uint8_t> curve(parameters.pbData, parameters.cbData);
    return std::ranges::equal(curve, P256) || std::ranges::equal(curve, P384) ||
           std::ranges::equal(curve, P521);
}

/// Why a certificate's key is too weak (RSA below 2048 bits, EC below P-256, any other kind),
/// or nothing. who names the certificate in the reason.
std::optional<std::string> WeakKey(const ::CERT_CONTEXT* certificate, const std::string& who) {
    ::CERT_PUBLIC_KEY_INFO* key = &certificate->pCertInfo->SubjectPublicKeyInfo;
    const std::string_view algorithm = Oid(key->Algorithm.pszObjId);
    if (algorithm == szOID_RSA_RSA) {
        // CertGetPublicKeyLength answers 0 when it cannot read the key, which falls under the
        // limit too. A key of 2047 bits is refused, one of 2048 passes.
        const ::DWORD bits = ::CertGetPublicKeyLength(X509_ASN_ENCODING, key);
        if (bits < 2048) {
            return who + "'s RSA key has " + std::to_string(bits) + " bits, fewer than 2048";
        }
        return std::nullopt;
    }
    if (algorithm == szOID_ECC_PUBLIC_KEY) {
        if (!StrongCurve(key->Algorithm.Parameters)) {
            return who + "'s EC key is on a curve smaller than P-256 or unknown";
        }
        return std::nullopt;
    }
    // The algorithm identifier decides, so an RSA key marked for PSS use, which has an identifier
    // of its own, lands here as well.
    return who + "'s key is neither RSA nor EC";
}

/// Why the signer's certificate may not sign updates, or nothing when it may: the rules of the
/// OpenSSL backend's SignerUnfit.
std::optional<std::string> SignerUnfit(const ::CERT_CONTEXT* signer) {
    ::BYTE usage = 0;
    // A certificate without a key usage extension makes the call return FALSE, and then there is
    // no restriction to apply. One byte is enough, as the bits tested here and in IsCa lie in the
    // first.
    if (::CertGetIntendedKeyUsage(X509_ASN_ENCODING, signer->pCertInfo, &usage, 1) &&
        (usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) == 0) {
        return "the signer's key usage does not allow digitalSignature";
    }
    // No extended key usage means no limit on the purpose, while one that cannot be decoded is a
    // refusal; hence the question of presence before the decoding.
    if (HasExtension(signer, szOID_ENHANCED_KEY_USAGE)) {
        const Bytes decoded =
            DecodedExtension(signer, szOID_ENHANCED_KEY_USAGE, X509_ENHANCED_KEY_USAGE);
        if (decoded.empty()) return "the signer's certificate has extensions that cannot be read";
        // The array of identifiers lies in decoded, which has to outlive the search below.
        const auto* usages = reinterpret_cast<const ::CERT_ENHKEY_USAGE*>(decoded.data());
        const bool allowed = std::any_of(
            usages->rgpszUsageIdentifier, usages->rgpszUsageIdentifier + usages->cUsageIdentifier,
            [](const char* oid) {
                // The second identifier is anyExtendedKeyUsage, which allows all purposes, code
                // signing among them.
                return Oid(oid) == szOID_PKIX_KP_CODE_SIGNING || Oid(oid) == "2.5.29.37.0";
            });
        if (!allowed) {
            return "the signer's extended key usage names neither codeSigning nor any purpose";
        }
    }
    // Checked here because ChainProblem tests the keys of issuers and anchors but not that of the
    // signer it starts from.
    return WeakKey(signer, "the signer");
}

/// Whether a certificate may issue others: basic constraints CA, and keyCertSign when it has a
/// key usage.
bool IsCa(const ::CERT_CONTEXT* certificate) {
    const Bytes decoded =
        DecodedExtension(certificate, szOID_BASIC_CONSTRAINTS2, X509_BASIC_CONSTRAINTS2);
    // Without readable basic constraints a certificate counts as an end entity, as does an old
    // version 1 certificate, which cannot carry extensions.
    if (decoded.empty()) return false;
    if (!reinterpret_cast<const ::CERT_BASIC_CONSTRAINTS2_INFO*>(decoded.data())->fCA) return false;
    ::BYTE usage = 0;
    // The call returns FALSE when there is no key usage, which leaves the CA flag to decide; when
    // there is one, it must include keyCertSign.
    return !::CertGetIntendedKeyUsage(X509_ASN_ENCODING, certificate->pCertInfo, &usage, 1) ||
           (usage & CERT_KEY_CERT_SIGN_KEY_USAGE) != 0;
}

/// Signature algorithms a chain may not use: MD2, MD5 and SHA-1, the OpenSSL backend's level.
bool WeakCertificateSignature(const ::CERT_CONTEXT* certificate) {
    // This is the algorithm the issuer used to sign this certificate, not the kind of key the
    // certificate holds. SHA-1 with RSA is known under two identifiers, so both are listed.
    const std::string_view algorithm = Oid(certificate->pCertInfo->SignatureAlgorithm.pszObjId);
    return algorithm == szOID_RSA_MD2RSA || algorithm == szOID_RSA_MD5RSA ||
           algorithm == szOID_RSA_SHA1RSA || algorithm == szOID_OIWSEC_sha1RSASign ||
           algorithm == szOID_ECDSA_SHA1 || algorithm == szOID_X957_SHA1DSA;
}

// Compares the complete encodings. A certificate reissued for the same name and key is a different
// one here. The sizes come first so that memcmp stays within both buffers.
bool SameCertificate(const ::CERT_CONTEXT* a, const ::CERT_CONTEXT* b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

/// Whether issuer's name is certificate's issuer and issuer's key verifies its signature.
bool IssuedBy(const ::CERT_CONTEXT* certificate, const ::CERT_CONTEXT* issuer) {
    // The name comparison is cheap and rules out most candidates; matching names alone prove
    // nothing, so the issuer's public key must also verify the signature on the certificate.
    return ::CertCompareCertificateName(X509_ASN_ENCODING, &certificate->pCertInfo->Issuer,
                                        &issuer->pCertInfo->Subject) &&
           ::CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, certificate->pbCertEncoded,
                                             certificate->cbCertEncoded,
                                             &issuer->pCertInfo->SubjectPublicKeyInfo);
}

/// Base64 as PEM writes it, white space ignored; nothing for any other character.
std::optional<Bytes> DecodeBase64(std::string_view text) {
    Bytes bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        if (c >= '0' && c <= '9') value = c - '0' + 52;
        if (c == '+') value = 62;
        if (c == '/') value = 63;
        // Padding is skipped like white space; how many bytes the last group holds follows from
        // the characters left over in count.
        if (c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        // Four characters of 6 bits make three bytes: "TWFu" has the values 19, 22, 5 and 46,
        // which join to 0x4D616E and come out as 4D 61 6E.
        if (++count == 4) {
            bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
            bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
            bytes.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Two characters left over hold 12 bits, of which the low 4 are filler: "TQ" is 19 and 16,
    // joined 1232, and 1232 >> 4 is 0x4D.
    if (count == 2) bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
    // Three left over hold 18 bits with 2 of filler: "TWE" gives 79236, whose shifts by 10 and by
    // 2 yield 0x4D and 0x61.
    if (count == 3) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return bytes;
}

/// A certificate of DER that fills der exactly, or nothing.
Certificate DecodeCertificate(std::span<const std::uint8_t> der) {
    const auto element = formats::ReadDerElement(der);
    // The element's size covers its tag and length bytes too, so equality means that nothing
    // follows the certificate.
    if (!element || element->size != der.size()) return nullptr;
    // The context keeps its own copy of the encoding, so the caller may drop der afterwards, as
    // ReadCertificates does with each decoded block. On failure the Certificate is empty.
    return Certificate(::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                      static_cast<::DWORD>(der.size())));
}

/// Every certificate a trusted file holds: its PEM certificates, or one DER certificate that
/// fills the file.
void ReadCertificates(std::span<const std::uint8_t> file, std::vector<Certificate>& into) {
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view END = "-----END CERTIFICATE-----";
    // One PEM header of whatever label settles the format: a file that holds just a private key in
    // PEM gives no certificate and is not tried as DER.
    if (text.find("-----BEGIN ") == std::string_view::npos) {
        if (Certificate certificate = DecodeCertificate(file))
            into.push_back(std::move(certificate));
        return;
    }
    for (std::size_t at = text.find(BEGIN); at != std::string_view::npos;
         at = text.find(BEGIN, at)) {
        at += BEGIN.size();
        const std::size_t end = text.find(END, at);
        // A last block without its end line is dropped; the certificates read before it stay.
        if (end == std::string_view::npos) return;
        // A block that does not decode is passed over and the search goes on, so the caller's list
        // counts readable certificates and not blocks.
        if (const auto der = DecodeBase64(text.substr(at, end - at))) {
            if (Certificate certificate = DecodeCertificate(*der)) {
                into.push_back(std::move(certificate));
            }
        }
        // Continues after the end line, so the next search cannot find a header inside the block
        // just handled.
        at = end + END.size();
    }
}

/// The DER of the first PEM block with the label ("PRIVATE KEY"), or nothing.
std::optional<Bytes> PemBlock(std::string_view text, std::string_view label) {
    // The dashes are part of the search, so the label "PRIVATE KEY" does not match a block headed
    // "RSA PRIVATE KEY" or "ENCRYPTED PRIVATE KEY".
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const std::size_t at = text.find(begin);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + begin.size();
    const std::size_t to = text.find(end, from);
    if (to == std::string_view::npos) return std::nullopt;
    // An RSA key encrypted in the old PEM manner has header lines inside the block; their colons
    // are not Base64, so such a key comes back as nothing.
    return DecodeBase64(text.substr(from, to - from));
}

/// Something crypt32 decoded into a buffer of its own.
struct LocalFreer {
    // With CRYPT_DECODE_ALLOC_FLAG crypt32 allocates by LocalAlloc, so delete or free would be the
    // wrong way to give the memory back.
    void operator()(void* decoded) const { ::LocalFree(decoded); }
};
template <typename T>
using Decoded = std::unique_ptr<T, LocalFreer>;

// Decodes der as the structure named by type. The structure and the data it points to share one
// allocation, so the returned owner frees both together; null means that it did not decode.
template <typename T>
Decoded<T> Decode(const char* type, std::span<const std::uint8_t> der,
                  ::DWORD* decodedSize = nullptr) {
    void* decoded = nullptr;
    ::DWORD size = 0;
    if (!::CryptDecodeObjectEx(ENCODING, type, der.data(), static_cast<::DWORD>(der.size()),
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
        return nullptr;
    }
    // Needed where the result is passed on by length, as RsaKeyBlob does. It is left unchanged on
    // failure.
    if (decodedSize != nullptr) *decodedSize = size;
    return Decoded<T>(static_cast<T*>(decoded));
}

/// A key as CryptImportKey takes it.
struct KeyBlob {
    // Starts with a BLOBHEADER, from which SignDetached later reads the kind of key.
    Decoded<std::uint8_t> bytes;
    ::DWORD size = 0;
};

/// What a PKCS#8 PrivateKeyInfo holds: SEQUENCE { INTEGER version, SEQUENCE algorithm,
/// OCTET STRING key }.
struct Pkcs8Key {
    bool rsa = false;
    // For an RSA key this is the complete PKCS#1 structure, ready for the same decoder as an
    // unwrapped one.
    Bytes key;
};

// Walks the elements in order and gives nothing at the first that does not fit. RsaKeyBlob relies
// on that to tell the two DER forms apart, so a refusal here need not mean a bad key.
std::optional<Pkcs8Key> Pkcs8Contents(std::span<const std::uint8_t> der) {
    constexpr std::uint8_t SEQUENCE = 0x30;
    constexpr std::uint8_t INTEGER = 0x02;
    constexpr std::uint8_t OCTET_STRING = 0x04;
    constexpr std::uint8_t OBJECT_IDENTIFIER = 0x06;
    // 1.2.840.113549.1.1.1, rsaEncryption.
    static constexpr std::array<std::uint8_t, 9> RSA_ENCRYPTION = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                                   0x0D, 0x01, 0x01, 0x01};
    const auto outer = formats::ReadDerElement(der);
    // The outer sequence has to fill the input; trailing bytes are refused.
    if (!outer || outer->tag != SEQUENCE || outer->size != der.size()) return std::nullopt;
    std::span<const std::uint8_t> rest = outer->contents;
    const auto version = formats::ReadDerElement(rest);
    // An encrypted PKCS#8 key begins with the sequence of its algorithm where the version is
    // expected, so it stops here.
    if (!version || version->tag != INTEGER) return std::nullopt;
    // Steps over the element together with its header: a version of 0 is 02 01 00, three bytes.
    rest = rest.subspan(version->size);
    const auto algorithm = formats::ReadDerElement(rest);
    // This is where a bare PKCS#1 key drops out: it too opens with a sequence and a version, but
    // its next element is the modulus, an INTEGER.
    if (!algorithm || algorithm->tag != SEQUENCE) return std::nullopt;
    rest = rest.subspan(algorithm->size);
    const auto oid = formats::ReadDerElement(algorithm->contents);
    if (!oid || oid->tag != OBJECT_IDENTIFIER) return std::nullopt;
    const auto key = formats::ReadDerElement(rest);
    if (!key || key->tag != OCTET_STRING) return std::nullopt;
    // The key is copied out, so the result does not depend on der, which the caller overwrites
    // with it. Optional attributes after the key are not looked at.
    return Pkcs8Key{.rsa = std::ranges::equal(oid->contents, RSA_ENCRYPTION),
                    .key = Bytes(key->contents.begin(), key->contents.end())};
}

/// The CryptoAPI blob (PRIVATEKEYBLOB) of an unencrypted RSA key in PKCS#8 or PKCS#1, PEM or
/// DER, or the reason there is none.
std::variant<KeyBlob, std::string> RsaKeyBlob(std::span<const std::uint8_t> key) {
    const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    const std::string refused = "the key is not an unencrypted PEM or DER private key";
    // PKCS#8 wraps the PKCS#1 key with its algorithm; DER may be either.
    Bytes der(key.begin(), key.end());
    // The two flags record which forms are still possible. Plain DER starts with both open, a PEM
    // label closes one, and a successful unwrapping opens PKCS#1 again.
    bool maybePkcs8 = true;
    bool maybePkcs1 = true;
    if (text.find("-----BEGIN ") != std::string_view::npos) {
        if (auto block = PemBlock(text, "PRIVATE KEY")) {
            der = std::move(*block);
            // The label promises a wrapper, so if Pkcs8Contents finds none the key is refused
            // instead of being tried as PKCS#1.
            maybePkcs1 = false;
        } else if (auto rsaBlock = PemBlock(text, "RSA PRIVATE KEY")) {
            der = std::move(*rsaBlock);
            // The content is already PKCS#1, so the unwrapping is skipped.
            maybePkcs8 = false;
        } else {
            return refused;
        }
    }
    if (maybePkcs8) {
        // crypt32 of Wine cannot decode PKCS_PRIVATE_KEY_INFO: the wrapper is taken apart here.
        if (const auto wrapped = Pkcs8Contents(der)) {
            // The wrapper was well formed, so the reason can name the kind of key as the problem
            // and not the file's format.
            if (!wrapped->rsa) return std::string("the Windows build signs with RSA keys only");
            der = wrapped->key;
            maybePkcs1 = true;
        }
    }
    if (!maybePkcs1) return refused;
    KeyBlob blob;
    // crypt32 turns PKCS#1 straight into the blob CryptImportKey accepts. DER of another kind that
    // got this far, such as a bare EC key, fails here.
    blob.bytes = Decode<std::uint8_t>(PKCS_RSA_PRIVATE_KEY, der, &blob.size);
    if (!blob.bytes) return refused;
    return blob;
}

// A provider handle is an integer, which unique_ptr cannot hold directly, so it owns a heap copy
// of the handle; the deleter gives back both the handle and the copy.
struct ProviderReleaser {
    void operator()(::HCRYPTPROV* provider) const {
        ::CryptReleaseContext(*provider, 0);
        delete provider;
    }
};

// The same arrangement for a key handle. In SignDetached the key's owner is declared after the
// provider's, so the key is destroyed first, while its provider is still open.
struct KeyDestroyer {
    void operator()(::HCRYPTKEY* key) const {
        ::CryptDestroyKey(*key);
        delete key;
    }
};

/// Why the signer does not chain to an anchor, or nothing when it does. Any anchor ends a chain
/// (the signer itself too); every certificate that issues one on the way is a CA with a strong
/// key, and every signature on the way below the anchor uses neither MD5 nor SHA-1.
std::optional<std::string> ChainProblem(const ::CERT_CONTEXT* signer,
                                        const std::vector<Certificate>& anchors,
                                        const std::vector<Certificate>& carried) {
    const auto isAnchor = [&](const ::CERT_CONTEXT* certificate) {
        return std::ranges::any_of(anchors, [&](const Certificate& anchor) {
            return SameCertificate(anchor.get(), certificate);
        });
    };
    // Points into contexts owned by the caller, first the signer and then members of carried, so
    // those must outlive the walk.
    const ::CERT_CONTEXT* current = signer;
    // At most eight certificates, the signer included, are examined for an anchor or an issuer.
    // The limit also ends the walk when carried certificates issue each other in a circle.
    for (int depth = 0; depth < MAX_CHAIN; ++depth) {
        // Comes before the test of the signature algorithm, because an anchor is accepted for
        // being listed and not for who signed it.
        if (isAnchor(current)) return std::nullopt;
        if (WeakCertificateSignature(current)) {
            return "a certificate of the chain is signed with MD5 or SHA-1";
        }
        // Anchors are tried before the carried certificates, which ends the chain as early as
        // possible and lets a signature leave its root out.
        for (const Certificate& anchor : anchors) {
            if (IsCa(anchor.get()) && IssuedBy(current, anchor.get())) {
                // The first anchor that issued the certificate decides: if its key is weak, the
                // reason goes back at once and no other anchor is tried.
                if (auto weak = WeakKey(anchor.get(), "a trusted certificate")) return weak;
                return std::nullopt;
            }
        }
        const ::CERT_CONTEXT* issuer = nullptr;
        for (const Certificate& candidate : carried) {
            // A self-signed certificate is its own issuer. Without the first test a root that is
            // no anchor would be followed to itself until the limit, and the reason would wrongly
            // speak of a long chain.
            if (!SameCertificate(candidate.get(), current) && IsCa(candidate.get()) &&
                IssuedBy(current, candidate.get())) {
                issuer = candidate.get();
                break;
            }
        }
        if (issuer == nullptr) {
            return "the signer does not chain to a trusted certificate: no issuer found for " +
                   Subject(current);
        }
        // Applies to carried issuers, which become the next current; an anchor reached directly
        // had its key tested above.
        if (auto weak = WeakKey(issuer, "an issuer")) return weak;
        current = issuer;
    }
    return "the signer does not chain to a trusted certificate: the chain is longer than " +
           std::to_string(MAX_CHAIN);
}

/// The value of the one signed messageDigest attribute with one value, or nothing.
std::optional<std::span<const std::uint8_t>> MessageDigest(const ::CMSG_SIGNER_INFO& signer) {
    const ::CRYPT_ATTRIBUTE* found = nullptr;
    for (::DWORD i = 0; i < signer.AuthAttrs.cAttr; ++i) {
        const ::CRYPT_ATTRIBUTE& attribute = signer.AuthAttrs.rgAttr[i];
        // The attributes may stand in any order and include others, such as the signing time,
        // which are skipped.
        if (Oid(attribute.pszObjId) != szOID_RSA_messageDigest) continue;
        // A second messageDigest would leave open which one counts, so the answer is nothing.
        if (found != nullptr) return std::nullopt;
        found = &attribute;
    }
    if (found == nullptr || found->cValue != 1) return std::nullopt;
    const std::span<const std::uint8_t> value(found->rgValue[0].pbData, found->rgValue[0].cbData);
    constexpr std::uint8_t OCTET_STRING = 0x04;
    // The attribute's value is still DER: an OCTET STRING around the digest, with nothing allowed
    // behind it.
    const auto octets = formats::ReadDerElement(value);
    if (!octets || octets->tag != OCTET_STRING || octets->size != value.size()) {
        return std::nullopt;
    }
    // A view into the signer information, valid while the caller keeps that buffer. The length is
    // not checked here; the comparison with a 32-byte digest fails for a different one.
    return octets->contents;
}

}  // namespace

// Throws std::runtime_error when Windows has no provider with SHA-256.
std::unique_ptr<platform::Sha256> Win32Signatures::NewSha256() {
    return std::make_unique<CryptoApiSha256>();
}

// Settles the message's form first, then the content's digest, the signature over the attributes,
// the signer's fitness and last the chain. The digest ties the content to the attributes and the
// signature ties the attributes to the signer's key, so neither check can stand in for the other.
// Verdicts on the signature speak of this input; a failure to get system resources is thrown
// instead.
platform::SignatureCheck Win32Signatures::VerifyDetached(
    std::span<const std::uint8_t> signature, std::span<const std::uint8_t> content,
    const std::vector<std::vector<std::uint8_t>>& trusted) {
    using enum SignatureVerdict;
    if (auto problem =
            formats::DetachedSignedDataProblem(signature, platform::MAX_SIGNATURE_BYTES)) {
        return Verdict(Malformed, std::move(*problem));
    }
    // CryptMsgUpdate takes the content's length as a DWORD and gets it in one piece. The largest
    // size let through is 2147483647 bytes.
    if (content.size() > 0x7FFFFFFFu) {
        return Verdict(Malformed, "the signed content is larger than 2 GiB");
    }

    // The detached flag makes crypt32 expect the content separately, in a second round of updates
    // after the signature. Message type 0 leaves the type to be read from the data.
    Message message(::CryptMsgOpenToDecode(ENCODING, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr));
    if (!message) throw std::bad_alloc();
    // TRUE marks the last piece of the signature itself; the content follows in a later call with
    // its own last piece.
    if (!::CryptMsgUpdate(message.get(), signature.data(), static_cast<::DWORD>(signature.size()),
                          TRUE)) {
        return Verdict(Malformed, WithSystemError("not a DER CMS structure"));
    }
    ::DWORD type = 0;
    ::DWORD size = sizeof type;
    if (!::CryptMsgGetParam(message.get(), CMSG_TYPE_PARAM, 0, &type, &size) ||
        type != CMSG_SIGNED) {
        return Verdict(Malformed, "the CMS structure is not SignedData");
    }
    ::DWORD signerCount = 0;
    // The previous call wrote the length it returned into size, so it is set again before it
    // serves for another parameter.
    size = sizeof signerCount;
    if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &signerCount, &size) ||
        signerCount != 1) {
        return Verdict(Malformed,
                       std::to_string(signerCount) + " signers where exactly one is needed");
    }

    // The detached content, so that crypt32 has the digest it may compare (Wine's does not). Only
    // now: Wine's crypt32 refuses the content of a message with more than one signer.
    static constexpr std::uint8_t NOTHING = 0;
    // For empty content a real address is passed with length 0, because an empty span may hold a
    // null pointer.
    if (!::CryptMsgUpdate(message.get(), content.empty() ? &NOTHING : content.data(),
                          static_cast<::DWORD>(content.size()), TRUE)) {
        return Verdict(Malformed, WithSystemError("the content cannot be added to the signature"));
    }
    // Keeps the memory behind signerInfo and, through it, the messageDigest view, so it has to
    // stay alive until the comparison below.
    const Bytes signerBuffer = MessageParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0);
    if (signerBuffer.empty()) return Verdict(Malformed, WithSystemError("no signer information"));
    const auto& signerInfo = *reinterpret_cast<const ::CMSG_SIGNER_INFO*>(signerBuffer.data());
    // The digest computed below is SHA-256, so a signer that names another algorithm could not be
    // compared.
    if (Oid(signerInfo.HashAlgorithm.pszObjId) != szOID_NIST_sha256) {
        return Verdict(Malformed, "the signer's digest is not SHA-256");
    }
    // Without signed attributes a CMS signature covers the content directly and there is no
    // messageDigest to compare it with.
    if (signerInfo.AuthAttrs.cAttr == 0) {
        return Verdict(Malformed, "the signature has no signed attributes");
    }
    const auto messageDigest = MessageDigest(signerInfo);
    if (!messageDigest) {
        return Verdict(Malformed, "the signed attributes hold no single messageDigest");
    }

    // The comparison crypt32 is trusted with on Windows and that Wine's skips: without it a
    // tampered manifest passes with its original signature.
    const platform::Sha256Digest digest = Sha256Of(content);
    // Digests of different lengths count as unequal, so a shortened messageDigest ends here too.
    if (!std::ranges::equal(*messageDigest, digest)) {
        return Verdict(ContentMismatch, "the signed messageDigest is not the content's SHA-256");
    }

    // The signer's certificate, found by issuer and serial number among those carried.
    Store carriedStore(::CertOpenStore(CERT_STORE_PROV_MSG, ENCODING, 0, 0, message.get()));
    if (!carriedStore) throw std::bad_alloc();
    const Bytes signerId = MessageParam(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0);
    Certificate signer;
    if (!signerId.empty()) {
        // The search hands over a reference of its own, which signer now frees. The cast is needed
        // because the function takes a non-const pointer.
        signer.reset(::CertGetSubjectCertificateFromStore(
            carriedStore.get(), ENCODING,
            reinterpret_cast<::CERT_INFO*>(const_cast<std::uint8_t*>(signerId.data()))));
    }
    if (!signer) return Verdict(Malformed, "the signer's certificate is not in the signature");
    // Taken now so that the verdicts from here on can name who signed, the refusals included.
    std::string subject = Subject(signer.get());

    if (!::CryptMsgControl(message.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, signer->pCertInfo)) {
        // A wrong signature value is a mismatch; a signature the crypto cannot check at all (an
        // algorithm it lacks, as Wine's crypt32 lacks ECDSA) is one this console cannot trust.
        if (::GetLastError() != static_cast<::DWORD>(NTE_BAD_SIGNATURE)) {
            return Verdict(Untrusted, WithSystemError("this console cannot check the signature"),
                           std::move(subject));
        }
        return Verdict(ContentMismatch,
                       WithSystemError("the signature over the signed attributes does not verify"),
                       std::move(subject));
    }
    // Reached once the signature is known to verify, so a reason given here concerns the
    // certificate and not the data.
    if (auto unfit = SignerUnfit(signer.get())) {
        return Verdict(Untrusted, std::move(*unfit), std::move(subject));
    }

    std::vector<Certificate> anchors;
    for (const auto& file : trusted) ReadCertificates(file, anchors);
    // Files that hold no readable certificate added nothing above. Having no anchor at all gets a
    // reason of its own, since otherwise the failed chain would be blamed on the signer.
    if (anchors.empty()) {
        return Verdict(Untrusted, "no trusted certificate could be read", std::move(subject));
    }
    std::vector<Certificate> carried;
    // The enumeration frees the context passed to it as it moves on and ends with null, so the
    // loop has nothing to free itself as long as it runs to the end.
    for (const ::CERT_CONTEXT* each = nullptr;
         (each = ::CertEnumCertificatesInStore(carriedStore.get(), each)) != nullptr;) {
        // The extra reference keeps the certificate in the list once the enumeration has let go of
        // it.
        carried.emplace_back(::CertDuplicateCertificateContext(each));
    }
    if (auto problem = ChainProblem(signer.get(), anchors, carried)) {
        return Verdict(Untrusted, std::move(*problem), std::move(subject));
    }
    return Verdict(Good, "signed by " + subject, std::move(subject));
}

// Makes a detached CMS signature in the form VerifyDetached accepts: one signer, SHA-256, signed
// attributes and the certificates carried along. Failures come back as text in error with an empty
// signature.
platform::DetachedSignature SignDetached(std::span<const std::uint8_t> content,
                                         std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> certificate,
                                         std::span<const std::uint8_t> chain) {
    const auto failed = [](std::string error) {
        return platform::DetachedSignature{.signature = {}, .error = std::move(error)};
    };

    auto keyBlob = RsaKeyBlob(key);
    // The variant holds either the blob or the reason, and past this line it is the blob.
    if (auto* error = std::get_if<std::string>(&keyBlob)) return failed(std::move(*error));
    std::vector<Certificate> signers;
    ReadCertificates(certificate, signers);
    // The key can belong to one certificate alone; issuers go in the chain file. Blocks that could
    // not be read are not counted.
    if (signers.size() != 1) {
        return failed("the certificate file does not hold exactly one PEM or DER certificate");
    }
    const ::CERT_CONTEXT* signer = signers.front().get();
    std::vector<Certificate> chainCertificates;
    ReadCertificates(chain, chainCertificates);
    // An empty chain is allowed, for a signer issued directly by an anchor. A chain that was given
    // but holds nothing readable is an error, as the signature would silently lack its issuers.
    if (!chain.empty() && chainCertificates.empty()) {
        return failed("the chain file holds no PEM or DER certificate");
    }

    // A key of this process alone, in the provider that has SHA-256 (the default one has not).
    ::HCRYPTPROV provider = 0;
    if (!::CryptAcquireContextW(&provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                CRYPT_VERIFYCONTEXT)) {
        return failed(WithSystemError("no RSA provider with SHA-256"));
    }
    // Owns the provider from here on, so the early returns below release it.
    const std::unique_ptr<::HCRYPTPROV, ProviderReleaser> providerOwner(new ::HCRYPTPROV(provider));
    const KeyBlob& blob = std::get<KeyBlob>(keyBlob);
    const auto* header = reinterpret_cast<const ::BLOBHEADER*>(blob.bytes.get());
    ::HCRYPTKEY imported = 0;
    if (!::CryptImportKey(provider, blob.bytes.get(), blob.size, 0, 0, &imported)) {
        return failed(WithSystemError("the key cannot be used"));
    }
    const std::unique_ptr<::HCRYPTKEY, KeyDestroyer> keyOwner(new ::HCRYPTKEY(imported));
    // The import files the key under signature or exchange according to the blob's algorithm. The
    // calls below address it by provider and this slot, not by the imported handle, so a wrong
    // slot would find no key.
    const ::DWORD keySpec = header->aiKeyAlg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;

    ::DWORD publicSize = 0;
    if (!::CryptExportPublicKeyInfo(provider, keySpec, ENCODING, nullptr, &publicSize)) {
        return failed(WithSystemError("the key's public part cannot be read"));
    }
    Bytes publicInfo(publicSize);
    auto* ownPublic = reinterpret_cast<::CERT_PUBLIC_KEY_INFO*>(publicInfo.data());
    // Compares the key's public half with the certificate's. Without this a mismatched pair would
    // produce a signature that the certificate it carries cannot verify.
    if (!::CryptExportPublicKeyInfo(provider, keySpec, ENCODING, ownPublic, &publicSize) ||
        !::CertComparePublicKeyInfo(ENCODING, &signer->pCertInfo->SubjectPublicKeyInfo,
                                    ownPublic)) {
        return failed("the key does not belong to the certificate");
    }

    // Signed attributes as openssl writes them by default: with any one given, crypt32 adds the
    // content type and the content's messageDigest itself.
    ::FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    ::BYTE* timeDer = nullptr;
    ::DWORD timeSize = 0;
    if (!::CryptEncodeObjectEx(ENCODING, szOID_RSA_signingTime, &now, CRYPT_ENCODE_ALLOC_FLAG,
                               nullptr, &timeDer, &timeSize)) {
        return failed(WithSystemError("the signing time cannot be encoded"));
    }
    // Frees the encoded time at the end of the function. The attribute below merely points to it,
    // so it has to last until the message is built.
    const Decoded<::BYTE> timeOwner(timeDer);
    ::CRYPT_ATTR_BLOB timeValue{timeSize, timeDer};
    ::CRYPT_ATTRIBUTE signingTime{const_cast<char*>(szOID_RSA_signingTime), 1, &timeValue};

    ::CMSG_SIGNER_ENCODE_INFO signerInfo{};
    signerInfo.cbSize = sizeof signerInfo;
    // From this crypt32 takes the issuer and serial number that name the signer in the message, by
    // which VerifyDetached finds the certificate again.
    signerInfo.pCertInfo = signer->pCertInfo;
    signerInfo.hCryptProv = provider;
    signerInfo.dwKeySpec = keySpec;
    // VerifyDetached refuses a signer with a different digest.
    signerInfo.HashAlgorithm.pszObjId = const_cast<char*>(szOID_NIST_sha256);
    signerInfo.cAuthAttr = 1;
    signerInfo.rgAuthAttr = &signingTime;

    // The certificates that travel with the signature, the signer's first. The entries point into
    // the contexts held by signers and chainCertificates. ChainProblem later looks for issuers
    // among them.
    std::vector<::CERT_BLOB> carried;
    carried.push_back({signer->cbCertEncoded, signer->pbCertEncoded});
    for (const Certificate& one : chainCertificates) {
        carried.push_back({one->cbCertEncoded, one->pbCertEncoded});
    }
    ::CMSG_SIGNED_ENCODE_INFO signedInfo{};
    signedInfo.cbSize = sizeof signedInfo;
    signedInfo.cSigners = 1;
    signedInfo.rgSigners = &signerInfo;
    signedInfo.cCertEncoded = static_cast<::DWORD>(carried.size());
    signedInfo.rgCertEncoded = carried.data();

    // With the detached flag the content is hashed but not stored, so the result holds the
    // attributes, the signature and the certificates.
    const Message message(::CryptMsgOpenToEncode(ENCODING, CMSG_DETACHED_FLAG, CMSG_SIGNED,
                                                 &signedInfo, nullptr, nullptr));
    if (!message) return failed(WithSystemError("the signature cannot be started"));
    static constexpr std::uint8_t NOTHING = 0;
    // A single update with TRUE as the last piece; this is where crypt32 completes the digest and
    // signs with the private key.
    if (!::CryptMsgUpdate(message.get(), content.empty() ? &NOTHING : content.data(),
                          static_cast<::DWORD>(content.size()), TRUE)) {
        return failed(WithSystemError("the content cannot be signed"));
    }
    // Once the last piece is in, this parameter is the complete encoded message.
    Bytes der = MessageParam(message.get(), CMSG_CONTENT_PARAM, 0);
    if (der.empty()) return failed(WithSystemError("the signature cannot be encoded"));
    return {.signature = std::move(der), .error = {}};
}

}  // namespace upman::win32
