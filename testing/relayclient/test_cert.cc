/*
 * Makes a fresh P-256 key and a certificate signed with that same key, writes both as PEM files
 * and returns their paths with the fingerprint to pin. The fingerprint comes from the DER encoding
 * of the very certificate written.
 */
#include "testing/relayclient/test_cert.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "internal/shared/fleet/pin.h"

namespace pellmora::relayclient {

base::Error WriteTestCert(const std::string& dir, std::chrono::seconds valid_for, TestCert* out) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return base::NewError("key generation failed");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // X.509 counts versions from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Both offsets count from the current time, so a valid_for of -60 gives a certificate that
  // expired a minute ago.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_for.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return base::NewError("signing failed");

  out->cert_file = dir + "/cert.pem";
  out->key_file = dir + "/key.pem";
  FILE* f = std::fopen(out->cert_file.c_str(), "w");
  if (!f) return base::NewError("cannot write " + out->cert_file);
  PEM_write_X509(f, cert.get());
  std::fclose(f);
  f = std::fopen(out->key_file.c_str(), "w");
  if (!f) return base::NewError("cannot write " + out->key_file);
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);

  // The call without a buffer only measures. The second one writes and advances p, so it needs a
  // pointer of its own.
  int len = i2d_X509(cert.get(), nullptr);
  std::vector<uint8_t> der(len);
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  out->fingerprint = fleet::CertFingerprint(der);
  return {};
}

}  // namespace pellmora::relayclient
