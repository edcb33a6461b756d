// Windows: the WebSocket links' TLS trusts the roots Windows trusts.
#include "service/windows_root_store.h"

#include <windows.h>
// windows.h first: wincrypt.h uses its types.
#include <wincrypt.h>
// wincrypt.h before OpenSSL, whose headers undo its X509_NAME macro.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "service/websocket_link.h"

namespace tolvira {
namespace {

// The subjects (DER) of the certificates in Windows' "ROOT" store, read
// straight from the Windows API.
std::vector<std::string> windows_root_subjects() {
  std::vector<std::string> subjects;
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return subjects;
  const CERT_CONTEXT* entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(roots, entry)) != nullptr) {
    const CERT_NAME_BLOB& subject = entry->pCertInfo->Subject;
    subjects.emplace_back(reinterpret_cast<const char*>(subject.pbData), subject.cbData);
  }
  CertCloseStore(roots, 0);
  return subjects;
}

// Whether `store` holds a certificate with the DER-encoded `subject`.
bool holds_subject(X509_STORE* store, const std::string& subject) {
  const auto* der = reinterpret_cast<const unsigned char*>(subject.data());
  const std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
      d2i_X509_NAME(nullptr, &der, static_cast<long>(subject.size())), X509_NAME_free);
  if (!name) return false;
  return X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                         name.get()) != nullptr;
}

TEST(WindowsRootStore, EveryRootWindowsTrustsIsCopiedIntoOpenSsl) {
  const auto subjects = windows_root_subjects();
  ASSERT_FALSE(subjects.empty()) << "Windows' root store is empty";
  const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                      X509_STORE_free);
  const std::size_t added = add_windows_root_certificates(store.get());
  EXPECT_GT(added, 0U);
  EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()))),
            added);
  for (const auto& subject : subjects) {
    EXPECT_TRUE(holds_subject(store.get(), subject));
  }
  // A second pass adds nothing new: the store refuses duplicates.
  add_windows_root_certificates(store.get());
  EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()))),
            added);
}

TEST(WindowsRootStore, TheLinksTlsContextHoldsWindowsRoots) {
  const auto subjects = windows_root_subjects();
  ASSERT_FALSE(subjects.empty());
  const auto context = make_tls_client_context();
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  EXPECT_GE(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))),
            subjects.size() / 2);
  EXPECT_TRUE(holds_subject(store, subjects.front()));
  EXPECT_TRUE(holds_subject(store, subjects.back()));
  EXPECT_EQ(SSL_CTX_get_verify_mode(context->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

}  // namespace
}  // namespace tolvira
