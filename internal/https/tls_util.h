// OpenSSL helpers shared by the server and the client (internal to this package).
#ifndef PELLMORA_INTERNAL_HTTPS_TLS_UTIL_H_
#define PELLMORA_INTERNAL_HTTPS_TLS_UTIL_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <system_error>

namespace pellmora::https {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// The queued OpenSSL error texts joined by "; " (the queue is cleared); "unknown error" if none.
std::string OpenSslErrors();

// A readable text for a transport or TLS error code.
std::string DescribeTlsError(const std::error_code& ec);

}  // namespace pellmora::https

#endif  // PELLMORA_INTERNAL_HTTPS_TLS_UTIL_H_
