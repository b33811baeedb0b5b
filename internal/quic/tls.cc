// TLS 1.3 sessions for QUIC over GnuTLS: server credentials, the client's certificate check and
// key-pair loading.
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "internal/base/files.h"
#include "internal/quic/internal.h"

namespace pellmora::quic::internal {
namespace {

// TLS 1.3 only; the middlebox compatibility mode has no place in QUIC.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// The ngtcp2 crypto helpers hold only the ref, so they call this to get from a TLS session back to
// its connection. It relies on user_data being the ConnImpl that CommonSetup stored.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->conn;
}

// Runs the caller's certificate check once the server's certificate arrived.
int VerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnImpl*>(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // Stays empty when the server sent no certificate, so the verifier must cope with an empty span.
  // Otherwise it views the first entry, the server's own certificate, in memory GnuTLS owns; a
  // verifier that keeps the bytes must copy them.
  std::span<const uint8_t> leaf;
  if (certs != nullptr && n > 0) leaf = std::span<const uint8_t>(certs[0].data, certs[0].size);
  // A missing verifier counts as a failure, so a connection without one can't complete its
  // handshake.
  base::Error err = c->verifier ? c->verifier(leaf) : base::NewError("no certificate check set");
  if (err) {
    // GnuTLS gets only a generic code back, so the verifier's own error is kept here for the
    // connection to report.
    c->verify_err = err;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Parsed once: parsing the priority text per connection costs more than the rest of the set-up.
gnutls_priority_t Priority() {
  static gnutls_priority_t p = [] {
    gnutls_priority_t q = nullptr;
    // The static is initialised once, so a failed parse is remembered too: every later CommonSetup
    // then returns an error.
    if (gnutls_priority_init(&q, kPriority, nullptr) != 0) q = nullptr;
    return q;
  }();
  return p;
}

// Last step for both roles. c->tls must be initialised and c->conn created before the call.
base::Error CommonSetup(ConnImpl* c, const std::string& alpn) {
  gnutls_priority_t prio = Priority();
  if (prio == nullptr) return base::NewError("tls: priority setup failed");
  int rv = gnutls_priority_set(c->tls, prio);
  if (rv != 0) return TlsError("tls priority", rv);
  c->conn_ref.get_conn = GetConn;
  c->conn_ref.user_data = c;
  // The session stores this address, not a copy, so c must stay in place for as long as the
  // session is used.
  gnutls_session_set_ptr(c->tls, &c->conn_ref);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned int>(alpn.size())};
  // One protocol is offered, as bare bytes without a length prefix: "abc" gives a size of 3. With
  // the mandatory flag, a peer that shares no protocol fails the handshake.
  rv = gnutls_alpn_set_protocols(c->tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return TlsError("tls alpn", rv);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  return {};
}

}  // namespace

// rv must be a GnuTLS code, as gnutls_strerror looks it up; failures of the ngtcp2 configure
// helpers take NewError instead.
base::Error TlsError(const char* what, int rv) {
  return base::Errorf("%s: %s", what, gnutls_strerror(rv));
}

base::Error SetupServerTls(ConnImpl* c, ListenerImpl* l) {
  // No early data: 0-RTT is never offered.
  int rv = gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return TlsError("tls init", rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0) {
    return base::NewError("tls: configure server session failed");
  }
  // GnuTLS keeps a reference to the credentials, so the listener's cred must outlive each session
  // set up from it.
  rv = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, l->cred);
  if (rv != 0) return TlsError("tls credentials", rv);
  // Clients are not asked for a certificate.
  gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_IGNORE);
  return CommonSetup(c, l->settings.alpn);
}

base::Error SetupClientTls(ConnImpl* c, const std::string& alpn) {
  // Left empty, with no client certificate and no authorities, but GnuTLS still needs a
  // certificate credential to run this handshake.
  int rv = gnutls_certificate_allocate_credentials(&c->client_cred);
  if (rv != 0) return TlsError("tls credentials", rv);
  rv = gnutls_init(&c->tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return TlsError("tls init", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(c->tls) != 0) {
    return base::NewError("tls: configure client session failed");
  }
  rv = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, c->client_cred);
  if (rv != 0) return TlsError("tls credentials", rv);
  // The pin replaces chain and name checks: no trust store, no server name.
  gnutls_session_set_verify_function(c->tls, VerifyPeer);
  // VerifyPeer reads the session pointer set in here, so this must succeed before the handshake
  // starts.
  return CommonSetup(c, alpn);
}

}  // namespace pellmora::quic::internal

namespace pellmora::quic {

// Returns both PEM texts and the first certificate as DER, or the first error met, never a partly
// filled pair.
base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  KeyPair kp;
  auto cert_pem = base::ReadFileLimited(cert_file, base::kMaxPemFileBytes);
  if (!cert_pem.ok()) return cert_pem.error();
  kp.cert_pem = std::move(*cert_pem);
  auto key_pem = base::ReadFileLimited(key_file, base::kMaxPemFileBytes);
  if (!key_pem.ok()) return key_pem.error();
  kp.key_pem = std::move(*key_pem);

  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return internal::TlsError("tls credentials", rv);
  // Both datums point into kp's strings, which must not change until the import below is done.
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(kp.cert_pem.data()),
                      static_cast<unsigned int>(kp.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(kp.key_pem.data()),
                     static_cast<unsigned int>(kp.key_pem.size())};
  // A trial load: it fails if either text doesn't parse or the key doesn't belong to the
  // certificate. The credentials are then dropped, before rv is checked, so both outcomes free
  // them.
  rv = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(cred);
  if (rv < 0) return internal::TlsError("load key pair", rv);

  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  // Reads only the first certificate of a PEM chain, so the leaf must come first in the file.
  rv = gnutls_x509_crt_import(crt, &cert, GNUTLS_X509_FMT_PEM);
  if (rv == 0) {
    gnutls_datum_t der{};
    rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
    if (rv == 0) {
      // Copied out because GnuTLS allocated der.data, which is freed next.
      kp.leaf_der.assign(der.data, der.data + der.size);
      gnutls_free(der.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  if (rv < 0) return internal::TlsError("parse certificate", rv);
  return kp;
}

}  // namespace pellmora::quic
