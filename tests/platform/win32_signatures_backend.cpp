// The signature table against crypt32, the Windows build's Signatures, run under Wine.
#include "platform/signatures_conformance.h"
#include "win32/win32_signatures.h"
// clang-format off
#include "win32/windows_api.h"
// clang-format on

namespace upman::test {
namespace {

/// Wine's ntdll exports wine_get_version; Windows' does not.
bool UnderWine() {
    const ::HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

SignaturesBackend MakeSignaturesBackend() {
    // Windows' crypt32 verifies ECDSA signatures in CMS messages (from Vista on); Wine's 8.0
    // cannot read the ECDSA signature value and fails with CRYPT_E_ASN1_BADTAG.
    // The Windows build signs with RSA keys only.
    return {.signatures = std::make_unique<win32::Win32Signatures>(),
            .verifiesEcdsa = !UnderWine(),
            .sign = win32::SignDetached,
            .signsEcdsa = false};
}

/// The build folder's path as the program under Wine reaches it: Wine's drive Z: is the host's
/// root, and the program runs from a folder on it.
std::filesystem::path TestSignerFolder() {
    return UPMAN_TEST_SIGNER_DIR;
}

}  // namespace upman::test
