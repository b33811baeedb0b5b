// Self-signed certificates for relays started by tests and benchmarks.
#ifndef PELLMORA_TESTING_RELAYCLIENT_TEST_CERT_H_
#define PELLMORA_TESTING_RELAYCLIENT_TEST_CERT_H_

#include <chrono>
#include <string>

#include "internal/base/error.h"

namespace pellmora::relayclient {

struct TestCert {
  std::string cert_file;
  std::string key_file;
  std::string fingerprint;  // lowercase hex SHA-256 of the DER
};

// Writes an ECDSA P-256 certificate for "127.0.0.1" valid from an hour ago until valid_for from
// now (negative: already expired) as dir/cert.pem and dir/key.pem.
base::Error WriteTestCert(const std::string& dir, std::chrono::seconds valid_for, TestCert* out);

}  // namespace pellmora::relayclient

#endif  // PELLMORA_TESTING_RELAYCLIENT_TEST_CERT_H_
