// Windows: the certificates Windows trusts as roots, for OpenSSL. OpenSSL has
// no access to the Windows certificate stores, so the WebSocket links' TLS
// context is given a copy of the "ROOT" system store when it is made.
#pragma once

#include <cstddef>

using X509_STORE = struct x509_store_st;

namespace tolvira {

// Adds every certificate of the current user's "ROOT" system store (which
// includes the machine's roots) to `store`; returns how many were added.
// Throws std::runtime_error when the system store cannot be opened.
std::size_t add_windows_root_certificates(X509_STORE* store);

}  // namespace tolvira
