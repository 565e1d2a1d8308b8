#include "platform/trusted_roots.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: wincrypt.h needs its types.
#include <windows.h>

#include <wincrypt.h>

#include <system_error>
#endif

namespace platform {

#ifdef _WIN32
namespace {

// Appends every certificate of one system store as PEM. A store that
// cannot be opened adds nothing.
void AppendStore(const wchar_t* name, std::string* pem) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, name);
  if (store == nullptr) return;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    DWORD chars = 0;
    const DWORD flags = CRYPT_STRING_BASE64HEADER;
    if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, nullptr, &chars)) {
      continue;
    }
    std::string text(chars, '\0');
    if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, text.data(),
                                &chars)) {
      continue;
    }
    text.resize(chars);
    *pem += text;
  }
  ::CertCloseStore(store, 0);
}

}  // namespace

base::Result<std::string> TrustedRootsPem() {
  std::string pem;
  // CertOpenSystemStore opens the current user's store, which shows the
  // machine's certificates as well.
  AppendStore(L"ROOT", &pem);
  AppendStore(L"CA", &pem);
  if (pem.empty()) {
    return {"", base::Error("the Windows certificate stores ROOT and CA hold no certificate: " +
                                std::system_category().message(static_cast<int>(::GetLastError())),
                            base::ErrorKind::kIO)};
  }
  return {std::move(pem), base::Error()};
}
#else
base::Result<std::string> TrustedRootsPem() { return {"", base::Error()}; }
#endif

}  // namespace platform
