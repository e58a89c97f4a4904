// Drive signatures with OpenSSL. The checks are made one by one, each with its own verdict and
// reason, before OpenSSL's own CMS_verify looks at the whole once more.
#include "host/openssl_signatures.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "formats/cms_form.h"

namespace upman::host {
namespace {

using platform::SignatureCheck;
using platform::SignatureVerdict;

template <auto FREE>
struct Freer {
    template <class T>
    void operator()(T* object) const {
        FREE(object);
    }
};
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;

struct CertificateStackFreer {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
/// A stack that owns its certificates.
using CertificateStack = std::unique_ptr<STACK_OF(X509), CertificateStackFreer>;

struct BorrowingStackFreer {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
/// A stack of certificates owned elsewhere.
using BorrowingStack = std::unique_ptr<STACK_OF(X509), BorrowingStackFreer>;

/// OpenSSL's error queue is per thread; each call starts and leaves it empty, so that one check's
/// errors never show up as the reason of the next.
struct ClearedErrors {
    ClearedErrors() { ERR_clear_error(); }
    ~ClearedErrors() { ERR_clear_error(); }
    ClearedErrors(const ClearedErrors&) = delete;
    ClearedErrors& operator=(const ClearedErrors&) = delete;
};

/// The reason of the last error OpenSSL queued, in its words, or empty.
std::string LibraryReason() {
    const unsigned long error = ERR_peek_last_error();
    if (error == 0) return {};
    const char* reason = ERR_reason_error_string(error);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(error));
}

std::string WithLibraryReason(std::string text) {
    const std::string reason = LibraryReason();
    if (!reason.empty()) text += ": " + reason;
    return text;
}

/// A read-only memory BIO over bytes; empty when they are more than a BIO takes.
Bio MemoryBio(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

bool LooksLikePem(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view BEGIN = "-----BEGIN ";
    return std::search(bytes.begin(), bytes.end(), BEGIN.begin(), BEGIN.end()) != bytes.end();
}

/// Every certificate a file holds: the PEM certificates one after another, or one DER
/// certificate that fills the whole file.
std::vector<Certificate> ReadCertificates(std::span<const std::uint8_t> file) {
    std::vector<Certificate> certificates;
    if (LooksLikePem(file)) {
        Bio bio = MemoryBio(file);
        if (!bio) return certificates;
        while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            certificates.emplace_back(certificate);
        }
        // The end of the file is reported as an error too.
        ERR_clear_error();
        return certificates;
    }
    if (file.size() > static_cast<std::size_t>(LONG_MAX)) return certificates;
    const unsigned char* next = file.data();
    Certificate certificate(d2i_X509(nullptr, &next, static_cast<long>(file.size())));
    if (certificate && next == file.data() + file.size()) {
        certificates.push_back(std::move(certificate));
    }
    ERR_clear_error();
    return certificates;
}

/// The subject as "CN=..., O=...", most specific part first: the form Windows' CertNameToStr
/// gives with CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, so both backends name a signer
/// alike.
std::string Subject(X509* certificate) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out) return {};
    const unsigned long flags =
        (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC;
    if (X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, flags) < 0) return {};
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

/// Why the signer's certificate may not sign updates, or nothing when it may.
std::optional<std::string> SignerUnfit(X509* signer) {
    const std::uint32_t extensions = X509_get_extension_flags(signer);
    if ((extensions & EXFLAG_INVALID) != 0) {
        return "the signer's certificate has extensions that cannot be read";
    }
    if ((extensions & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0) {
        return "the signer's key usage does not allow digitalSignature";
    }
    if ((extensions & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(signer) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) {
        return "the signer's extended key usage names neither codeSigning nor any purpose";
    }
    EVP_PKEY* key = X509_get0_pubkey(signer);
    if (key == nullptr) return "the signer's public key cannot be read";
    const int bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            if (bits < 2048) {
                return "the signer's RSA key has " + std::to_string(bits) +
                       " bits, fewer than 2048";
            }
            return std::nullopt;
        case EVP_PKEY_EC:
            if (bits < 256) {
                return "the signer's EC key has " + std::to_string(bits) + " bits, fewer than 256";
            }
            return std::nullopt;
        default:
            return "the signer's key is neither RSA nor EC";
    }
}

SignatureCheck Verdict(SignatureVerdict verdict, std::string reason, std::string signer = {}) {
    return {.verdict = verdict, .reason = std::move(reason), .signer = std::move(signer)};
}

class OpenSslSha256 : public platform::Sha256 {
  public:
    OpenSslSha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::bad_alloc();
        }
    }

    void Update(std::span<const std::uint8_t> bytes) override {
        if (!bytes.empty()) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    }

    platform::Sha256Digest Finish() override {
        platform::Sha256Digest digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
        return digest;
    }

  private:
    DigestContext context_;
};

platform::Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes) {
    OpenSslSha256 sha;
    sha.Update(bytes);
    return sha.Finish();
}

/// A store of the trusted certificates as anchors: any certificate in it ends a chain, whether
/// self-signed or not (X509_V_FLAG_PARTIAL_CHAIN), so a console may trust a maker's intermediate
/// or its signing certificate itself. Dates are not checked (X509_V_FLAG_NO_CHECK_TIME): a
/// console's clock is set by hand or not at all, and a wrong clock must not lock a console out of
/// its updates. Every key of the chain must give 112 bits of security (auth level 2: RSA of 2048
/// bits, no SHA-1 signatures). The purpose is any; the signer's key usage is checked by
/// SignerUnfit, the same rules on every backend.
Store TrustStore(const std::vector<std::vector<std::uint8_t>>& trusted, int& anchors) {
    Store store(X509_STORE_new());
    anchors = 0;
    if (!store) return store;
    for (const auto& file : trusted) {
        for (const Certificate& certificate : ReadCertificates(file)) {
            // The same certificate twice is no error worth stopping for.
            if (X509_STORE_add_cert(store.get(), certificate.get()) == 1) ++anchors;
            ERR_clear_error();
        }
    }
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_get0_param(store.get()), 2);
    return store;
}

}  // namespace

std::unique_ptr<platform::Sha256> OpenSslSignatures::NewSha256() {
    return std::make_unique<OpenSslSha256>();
}

platform::SignatureCheck OpenSslSignatures::VerifyDetached(
    std::span<const std::uint8_t> signature, std::span<const std::uint8_t> content,
    const std::vector<std::vector<std::uint8_t>>& trusted) {
    const ClearedErrors cleared;
    using enum SignatureVerdict;
    // The outer form as every backend reads it, before OpenSSL parses anything.
    if (auto problem =
            formats::DetachedSignedDataProblem(signature, platform::MAX_SIGNATURE_BYTES)) {
        return Verdict(Malformed, std::move(*problem));
    }
    if (content.size() > static_cast<std::size_t>(INT_MAX)) {
        return Verdict(Malformed, "the signed content is larger than 2 GiB");
    }

    const unsigned char* next = signature.data();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &next, static_cast<long>(signature.size())));
    if (!cms) return Verdict(Malformed, WithLibraryReason("not a DER CMS structure"));
    if (next != signature.data() + signature.size()) {
        return Verdict(Malformed, "bytes follow the CMS structure");
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return Verdict(Malformed, "the CMS structure is not SignedData");
    }
    if (CMS_is_detached(cms.get()) != 1) {
        return Verdict(Malformed, "the signature carries its content instead of being detached");
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    const int signerCount = signers != nullptr ? sk_CMS_SignerInfo_num(signers) : 0;
    if (signerCount != 1) {
        return Verdict(Malformed,
                       std::to_string(signerCount) + " signers where exactly one is needed");
    }
    CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signers, 0);

    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signerInfo, nullptr, nullptr, &digestAlgorithm, nullptr);
    const ASN1_OBJECT* digestObject = nullptr;
    X509_ALGOR_get0(&digestObject, nullptr, nullptr, digestAlgorithm);
    if (OBJ_obj2nid(digestObject) != NID_sha256) {
        return Verdict(Malformed, "the signer's digest is not SHA-256");
    }
    if (CMS_signed_get_attr_count(signerInfo) <= 0) {
        return Verdict(Malformed, "the signature has no signed attributes");
    }
    // Exactly one messageDigest attribute with exactly one value (-3), an OCTET STRING.
    const auto* messageDigest = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
        signerInfo, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    if (messageDigest == nullptr) {
        return Verdict(Malformed, "the signed attributes hold no single messageDigest");
    }

    // The comparison that makes the signature cover the content, made here rather than left to
    // the library: not every CMS implementation makes it for a detached signature.
    const platform::Sha256Digest digest = Sha256Of(content);
    if (ASN1_STRING_length(messageDigest) != static_cast<int>(digest.size()) ||
        std::memcmp(ASN1_STRING_get0_data(messageDigest), digest.data(), digest.size()) != 0) {
        return Verdict(ContentMismatch, "the signed messageDigest is not the content's SHA-256");
    }

    // Finds the signer's certificate among those the signature carries.
    if (CMS_set1_signers_certs(cms.get(), nullptr, 0) != 1) {
        return Verdict(Malformed, "the signer's certificate is not in the signature");
    }
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(signerInfo, nullptr, &signer, nullptr, nullptr);
    if (signer == nullptr) {
        return Verdict(Malformed, "the signer's certificate is not in the signature");
    }
    std::string subject = Subject(signer);

    if (CMS_SignerInfo_verify(signerInfo) != 1) {
        return Verdict(
            ContentMismatch,
            WithLibraryReason("the signature over the signed attributes does not verify"),
            std::move(subject));
    }
    if (auto unfit = SignerUnfit(signer)) {
        return Verdict(Untrusted, std::move(*unfit), std::move(subject));
    }

    int anchors = 0;
    Store store = TrustStore(trusted, anchors);
    if (!store) throw std::bad_alloc();
    if (anchors == 0) {
        return Verdict(Untrusted, "no trusted certificate could be read", std::move(subject));
    }
    CertificateStack carried(CMS_get1_certs(cms.get()));
    StoreContext context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, carried.get()) != 1) {
        throw std::bad_alloc();
    }
    if (X509_verify_cert(context.get()) != 1) {
        return Verdict(Untrusted,
                       std::string("the signer does not chain to a trusted certificate: ") +
                           X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())),
                       std::move(subject));
    }

    // OpenSSL's own check of the whole, with the same store: it hashes the content again, checks
    // the attributes' signature and builds the chain. The steps above have made each of its
    // checks already, so a refusal here means the two disagree, and the refusal stands.
    Bio contentBio = MemoryBio(content);
    if (!contentBio) throw std::bad_alloc();
    if (CMS_verify(cms.get(), nullptr, store.get(), contentBio.get(), nullptr, CMS_BINARY) != 1) {
        const bool chain = ERR_GET_REASON(ERR_peek_last_error()) == CMS_R_CERTIFICATE_VERIFY_ERROR;
        return Verdict(chain ? Untrusted : ContentMismatch,
                       WithLibraryReason("OpenSSL refuses the signature"), std::move(subject));
    }
    return Verdict(Good, "signed by " + subject, std::move(subject));
}

platform::DetachedSignature SignDetached(std::span<const std::uint8_t> content,
                                         std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> certificate,
                                         std::span<const std::uint8_t> chain) {
    const ClearedErrors cleared;
    const auto failed = [](std::string error) {
        return platform::DetachedSignature{.signature = {}, .error = std::move(error)};
    };

    // An encrypted key is refused rather than asked for on the terminal.
    const auto noPassword = [](char*, int, int, void*) { return 0; };
    PrivateKey privateKey;
    if (LooksLikePem(key)) {
        Bio bio = MemoryBio(key);
        if (bio) privateKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    } else if (key.size() <= static_cast<std::size_t>(LONG_MAX)) {
        const unsigned char* next = key.data();
        privateKey.reset(d2i_AutoPrivateKey(nullptr, &next, static_cast<long>(key.size())));
    }
    if (!privateKey) {
        return failed(WithLibraryReason("the key is not an unencrypted PEM or DER private key"));
    }

    std::vector<Certificate> signers = ReadCertificates(certificate);
    if (signers.size() != 1) {
        return failed("the certificate file does not hold exactly one PEM or DER certificate");
    }
    X509* signer = signers.front().get();
    if (X509_check_private_key(signer, privateKey.get()) != 1) {
        return failed("the key does not belong to the certificate");
    }
    std::vector<Certificate> chainCertificates = ReadCertificates(chain);
    if (!chain.empty() && chainCertificates.empty()) {
        return failed("the chain file holds no PEM or DER certificate");
    }

    // The stack borrows the certificates; CMS_sign takes references of its own.
    BorrowingStack extra(sk_X509_new_null());
    if (!extra) throw std::bad_alloc();
    for (const Certificate& one : chainCertificates) {
        if (sk_X509_push(extra.get(), one.get()) <= 0) throw std::bad_alloc();
    }
    Bio in = MemoryBio(content);
    if (!in) return failed("the content is larger than 2 GiB");

    // As `openssl cms -sign -binary` does it: a partial structure, the signer with SHA-256 and
    // the default signed attributes, then the content's digest.
    constexpr unsigned int FLAGS = CMS_BINARY | CMS_DETACHED;
    Cms cms(CMS_sign(nullptr, nullptr, extra.get(), nullptr, FLAGS | CMS_PARTIAL));
    if (!cms ||
        CMS_add1_signer(cms.get(), signer, privateKey.get(), EVP_sha256(), FLAGS) == nullptr) {
        return failed(WithLibraryReason("the signer cannot be added"));
    }
    if (CMS_final(cms.get(), in.get(), nullptr, FLAGS) != 1) {
        return failed(WithLibraryReason("the content cannot be signed"));
    }
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0) return failed(WithLibraryReason("the signature cannot be encoded"));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_CMS_ContentInfo(cms.get(), &out) != length) {
        return failed(WithLibraryReason("the signature cannot be encoded"));
    }
    return {.signature = std::move(der), .error = {}};
}

}  // namespace upman::host
