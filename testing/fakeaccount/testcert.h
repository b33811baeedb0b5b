// Self-signed certificates made on the fly for tests and stand-ins.
#ifndef PELLMORA_TESTING_FAKEACCOUNT_TESTCERT_H_
#define PELLMORA_TESTING_FAKEACCOUNT_TESTCERT_H_

#include <chrono>
#include <string>
#include <vector>

namespace pellmora::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::string der;
};

// An ECDSA P-256 certificate for the given host names and IP addresses (subject alternative
// names), valid from now+not_before to now+not_after. Aborts on an OpenSSL failure.
TestCert MakeCert(const std::vector<std::string>& hosts = {"localhost", "127.0.0.1", "::1"},
                  std::chrono::seconds not_before = std::chrono::hours(-1),
                  std::chrono::seconds not_after = std::chrono::hours(24));

// Writes text to path (replacing it); aborts on failure.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace pellmora::testing

#endif  // PELLMORA_TESTING_FAKEACCOUNT_TESTCERT_H_
