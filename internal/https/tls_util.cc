/*
 * Turns OpenSSL's per-thread error queue and transport error codes into text; draining the queue
 * keeps old failures out of later reports.
 */
#include "internal/https/tls_util.h"

#include <openssl/err.h>

namespace pellmora::https {

std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

std::string DescribeTlsError(const std::error_code& ec) { return ec.message(); }

}  // namespace pellmora::https
