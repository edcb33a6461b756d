#include "service/windows_root_store.h"

#include <windows.h>
// windows.h first: wincrypt.h uses its types.
#include <wincrypt.h>
// wincrypt.h before OpenSSL, whose headers undo its X509_NAME macro.
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "common/windows_text.h"

namespace tolvira {
namespace {

struct StoreCloser {
  void operator()(void* store) const noexcept { CertCloseStore(store, 0); }
};

struct X509Deleter {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

}  // namespace

std::size_t add_windows_root_certificates(X509_STORE* store) {
  const std::unique_ptr<void, StoreCloser> roots(CertOpenSystemStoreW(0, L"ROOT"));
  if (!roots) {
    throw std::runtime_error("cannot open the Windows root certificate store: " +
                             windows::system_message(GetLastError()));
  }
  std::size_t added = 0;
  const CERT_CONTEXT* entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(roots.get(), entry)) != nullptr) {
    if (entry->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = entry->pbCertEncoded;
    const std::unique_ptr<X509, X509Deleter> certificate(
        d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded)));
    // A certificate OpenSSL cannot read is left out; X509_STORE_add_cert takes
    // its own reference and refuses a duplicate, which is not an error here.
    if (certificate && X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
  }
  return added;
}

}  // namespace tolvira
