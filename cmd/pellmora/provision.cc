/*
 * Creates the first configuration folder for a relay server or for a coordinator: random secrets,
 * a self-signed certificate with its key, and a JSON configuration that names those files.
 * InitServer and InitCoordinator both build the configuration in memory, encode it, and pass that
 * text through the server's own reader and checks before SelfSigned writes the certificate pair.
 * The checked text is then written unchanged. The two commands fit together: the certificate
 * fingerprint, ticket public key and relay secret file that the coordinator command produces are
 * what the relay command takes as flags. Errors return at once without removing files already
 * written, so a rerun after a late failure is refused until they are cleared away.
 */
#include "cmd/pellmora/provision.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <ostream>

#include "cmd/pellmora/config_files.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/server/coord/config.h"
#include "internal/server/coord/coord.h"
#include "internal/server/relay/config.h"
#include "internal/shared/services/services.h"
#include "internal/shared/ticket/ticket.h"

namespace pellmora::cmd {
namespace {

// Lets a unique_ptr own the BIO, so the early returns in SelfSigned release it; the key,
// certificate and serial number have deleters for the same reason.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// Reports the oldest error in OpenSSL's per-thread queue, then empties the queue so that a later
// failure does not pick up leftovers from this one. With nothing queued the text is "unknown
// error".
base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("%s: %s", what, buf);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The BIO still owns this memory and does not end it with a null byte, so the text is copied by
  // length.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Adds years to now as calendar years (Feb 29 becomes Mar 1 in a common year, as a date library
// that normalises does).
time_t AddYears(time_t now, int years) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year += years;
  // timegm reads the fields as UTC and normalises them: 29 February 2028 plus 10 years gives 29
  // February 2038, which comes out as 1 March 2038.
  return timegm(&tm);
}

base::Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return OpenSSLError("certificate extension");
  // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
  // worked; -1 appends it at the end.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return OpenSSLError("certificate extension");
  return base::Error();
}

// Refuses a folder that already holds any of the named files (or whose entries cannot be read).
base::Error RefuseExisting(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    struct stat st;
    std::string path = dir + "/" + name;
    // ENOENT is the one answer that counts as free. Any other stat failure, such as a denied
    // permission, refuses as well, because the file might be there.
    if (stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      return base::NewError("configuration already exists; refusing to overwrite credentials");
    }
  }
  return base::Error();
}

// Makes the folder absolute because the certificate and key paths built from it are stored in the
// configuration and must not depend on where the server is started. Run in /srv,
// "x/../server-config/" becomes "/srv/server-config". The folder need not exist, and ".." is
// resolved on the text alone, without following links. The root stays "/".
base::Result<std::string> AbsoluteDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return base::Errorf("%s: %s", dir, ec.message());
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Checks a configuration as its server will see it: text decoded by the configuration reader,
// then the server's own start checks, so a refused value fails here with the server's text.
template <typename T>
base::Error CheckAsRead(const std::string& text, base::Error (*check)(T)) {
  T back;
  if (base::Error err = DecodeConfig(text, &back)) return err;
  return check(std::move(back));
}

// Drops white space at both ends; text of nothing but white space becomes empty. The casts matter
// because isspace is undefined for negative char values.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// Splits a comma-separated list of public[=bind] items. "a=b, c" gives the pairs (a, b) and (c,
// empty), in that order, provided ToIPv4 accepts a, b and c. Empty items are ignored, duplicates
// are kept, and the first bad address fails the whole list.
base::Result<PublicIPs> ParsePublicIPs(std::string_view text) {
  PublicIPs out;
  size_t start = 0;
  // The comparison includes the end so that empty text and a trailing comma simply give one more
  // empty part. Without a further comma, start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string part = TrimSpace(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // With no "=", eq is npos and substr takes the whole item. "a=" also leaves bind empty, so it
    // means the same as "a".
    std::string pub = part.substr(0, eq);
    std::string bind = eq == std::string::npos ? "" : part.substr(eq + 1);
    std::string dotted;
    if (!relay::ToIPv4(pub, &dotted)) return base::Errorf("invalid public IPv4 %q", pub);
    std::string bind_dotted;
    if (!bind.empty() && !relay::ToIPv4(bind, &bind_dotted)) {
      return base::Errorf("invalid bind IPv4 %q", bind);
    }
    // addresses takes the form ToIPv4 produced, for the certificate, while pairs keeps the text as
    // typed, for the configuration.
    out.addresses.push_back(dotted);
    out.pairs.emplace_back(pub, bind);
  }
  // Reached with empty text or with commas alone, as empty items are not errors in the loop.
  if (out.pairs.empty()) return base::NewError("--public-ip requires the VPS public IPv4");
  return out;
}

// n counts random bytes, not characters: 32 bytes give a string of 64 hex digits.
base::Result<std::string> RandomHex(size_t n) {
  base::Result<std::string> bytes = base::RandomBytes(n);
  if (!bytes.ok()) return bytes.error();
  return base::HexEncode(*bytes);
}

// Makes a P-256 key and a certificate signed with it, writes both as PEM and returns the
// certificate's SHA-256 fingerprint. Both are fully encoded in memory before the first write, so a
// failure in OpenSSL leaves no file behind.
base::Result<std::string> SelfSigned(const std::string& cert_path, const std::string& key_path,
                                     const std::string& common_name,
                                     const std::vector<std::string>& addresses, int years) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return OpenSSLError("generate key");

  // A uniform 128-bit serial; zero is drawn again since serial numbers must be positive.
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  do {
    if (!serial || !BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) {
      return OpenSSLError("serial number");
    }
  } while (BN_is_zero(serial.get()));

  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return OpenSSLError("certificate");
  }
  // This points into the certificate and must not be freed. The same name is then set as issuer,
  // as a self-signed certificate requires.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                  -1, 0) ||
      !X509_set_issuer_name(cert.get(), name)) {
    return OpenSSLError("certificate name");
  }
  time_t now = std::time(nullptr);
  // Validity starts an hour in the past so that a peer whose clock runs somewhat behind does not
  // see a certificate from the future.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), AddYears(now, years)) ||
      !X509_set_pubkey(cert.get(), key.get())) {
    return OpenSSLError("certificate validity");
  }
  // These extensions limit the certificate to one server's TLS handshakes: the key may sign but
  // the certificate cannot act as an authority for others.
  if (base::Error e = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"))
    return e;
  if (base::Error e = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth")) return e;
  if (base::Error e = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"))
    return e;
  // TLS clients that connect by IP address match it against these entries, not against the common
  // name. Two addresses a and b give "IP:a,IP:b"; an empty list leaves the extension out, since an
  // empty value would not parse.
  if (!addresses.empty()) {
    std::string san;
    for (const std::string& a : addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
    if (base::Error e = AddExtension(cert.get(), NID_subject_alt_name, san.c_str())) return e;
  }
  // The signature covers all the fields set above, so any further field or extension has to be
  // added before this call.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return OpenSSLError("sign certificate");

  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !cert_bio ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_X509(cert_bio.get(), cert.get())) {
    return OpenSSLError("encode certificate");
  }
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free below.
  int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return OpenSSLError("encode certificate");
  // The hash is taken over the DER bytes, the form a TLS peer receives, so it differs from a hash
  // of the PEM file.
  std::string fingerprint =
      base::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), der_len));
  OPENSSL_free(der);

  if (base::Error e = WriteNew(key_path, BioText(key_bio.get()), 0600)) return e;
  if (base::Error e = WriteNew(cert_path, BioText(cert_bio.get()), 0644)) return e;
  return fingerprint;
}

// Sets up a relay folder with server.json, cert.pem and key.pem. The flags fall into an address
// part that is required, a ticket part (node ID and key) and a heartbeat part (coordinator URL),
// the last two being optional.
base::Error InitServer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet flags("init-server");
  flags.SetOutput(&err);
  std::string public_ip, dir, listen, node_id, region, ticket_key, coord_url, coord_fp, secret_file;
  flags.String(&public_ip, "public-ip", "",
               "public IPv4, or several as public[=bind],public[=bind]");
  flags.String(&dir, "dir", "server-config", "configuration directory");
  flags.String(&listen, "listen", ":40002", "QUIC UDP listener");
  flags.String(&node_id, "node-id", "", "relay node ID (enables coordinator tickets)");
  flags.String(&region, "region", "", "optional region label");
  flags.String(&ticket_key, "ticket-public-key", "", "coordinator ticket public key (base64)");
  flags.String(&coord_url, "coordinator-url", "",
               "coordinator URL for heartbeats, e.g. https://203.0.113.10:40001");
  flags.String(&coord_fp, "coordinator-fingerprint", "", "coordinator certificate SHA-256");
  flags.String(&secret_file, "relay-secret-file", "",
               "file containing the coordinator relay secret");
  if (base::Error e = flags.Parse(args)) return e;

  base::Result<PublicIPs> ips = ParsePublicIPs(public_ip);
  if (!ips.ok()) return ips.error();
  base::Result<std::string> abs = AbsoluteDir(dir);
  if (!abs.ok()) return abs.error();
  if (base::Error e = base::MkdirAll(*abs, 0700)) return e;
  // Checked before any secret is made, so an existing relay keeps the token and key its clients
  // already use.
  if (base::Error e = RefuseExisting(*abs, {"server.json", "cert.pem", "key.pem"})) return e;

  base::Result<std::string> token = RandomHex(32);
  if (!token.ok()) return token.error();

  relay::Config cfg;
  cfg.listen = listen;
  cfg.bind_ip = "0.0.0.0";
  cfg.public_ip = ips->pairs[0].first;
  cfg.token = *token;
  cfg.cert_file = *abs + "/cert.pem";
  cfg.key_file = *abs + "/key.pem";
  cfg.port_min = 40004;
  cfg.port_max = 49151;
  cfg.max_sessions = 128;
  cfg.max_peers_per_shard = 256;
  cfg.proxy_suffixes.assign(std::begin(relay::kDefaultProxySuffixes),
                            std::end(relay::kDefaultProxySuffixes));
  cfg.proxy_suffixes.emplace_back(services::kWhatIsMyIPHost);
  if (ips->pairs.size() == 1) {
    if (!ips->pairs[0].second.empty()) cfg.bind_ip = ips->pairs[0].second;
  } else {
    for (const auto& [pub, bind] : ips->pairs) cfg.public_ips.push_back({bind, pub});
  }
  // The two tests differ exactly when one flag is given without the other.
  if (node_id.empty() != ticket_key.empty()) {
    return base::NewError("--node-id and --ticket-public-key must be given together");
  }
  if (!node_id.empty()) {
    cfg.node_id = node_id;
    cfg.ticket_public_key = ticket_key;
    // The region is stored only along with a node ID; given alone, it is dropped without an error.
    cfg.region = region;
  }
  // The URL switches heartbeats on. Without it the fingerprint and secret file flags are ignored
  // and the file is not opened.
  if (!coord_url.empty()) {
    base::Result<std::string> secret = base::ReadFileLimited(secret_file, 64 * 1024);
    if (!secret.ok()) return base::Errorf("--relay-secret-file: %w", secret.error());
    while (!coord_url.empty() && coord_url.back() == '/') coord_url.pop_back();
    // The secret is trimmed because InitCoordinator ends its relay-secret file with a newline,
    // which is not part of the value.
    cfg.coordinator = relay::HeartbeatConfig{coord_url, coord_fp, TrimSpace(*secret), 0};
  }

  const std::string text = base::EncodeJsonIndent(cfg);
  if (base::Error e = CheckAsRead(text, &relay::CheckConfig)) return e;

  // Runs after the check so that a refused setting leaves no certificate files that would block
  // the next attempt.
  base::Result<std::string> fp =
      SelfSigned(cfg.cert_file, cfg.key_file, "Pellmora relay", ips->addresses, 10);
  if (!fp.ok()) return fp.error();
  std::string config_path = *abs + "/server.json";
  // Written last, so a server.json made here has its certificate and key beside it.
  if (base::Error e = WriteNew(config_path, text, 0600)) return e;
  out << "Created " << config_path << "\n"
      << "Certificate SHA256: " << *fp << "\n"
      << "Token stays in the protected server.json. Copy it to your private client config over "
         "SSH.\n";
  return base::Error();
}

// Sets up a coordinator folder. Besides the configuration and certificate pair it writes the relay
// secret, ticket public key and fingerprint to files of their own, ready to be handed to relays.
base::Error InitCoordinator(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err) {
  base::FlagSet flags("init-coordinator");
  flags.SetOutput(&err);
  std::string public_ip, dir, listen, identity;
  flags.String(&public_ip, "public-ip", "", "coordinator public IPv4 (certificate address)");
  flags.String(&dir, "dir", "coordinator-config", "configuration directory");
  flags.String(&listen, "listen", ":40001", "HTTPS TCP listener");
  flags.String(&identity, "identity", std::string(services::kAccountURL),
               "account service base URL used to verify app tokens (the Pellmora website)");
  if (base::Error e = flags.Parse(args)) return e;

  std::string address;
  // The unspecified address names no host the certificate could stand for.
  if (!relay::ToIPv4(TrimSpace(public_ip), &address) || address == "0.0.0.0") {
    return base::NewError("--public-ip requires the coordinator public IPv4");
  }
  base::Result<std::string> abs = AbsoluteDir(dir);
  if (!abs.ok()) return abs.error();

  base::Result<base::Ed25519KeyPair> keys = base::Ed25519GenerateKey();
  if (!keys.ok()) return keys.error();
  base::Result<std::string> secret = RandomHex(32);
  if (!secret.ok()) return secret.error();

  coord::Config cfg;
  cfg.listen = listen;
  cfg.cert_file = *abs + "/cert.pem";
  cfg.key_file = *abs + "/key.pem";
  cfg.ticket_private_key =
      ticket::EncodeKey(std::string_view(keys->private_key).substr(0, base::kEd25519SeedSize));
  cfg.relay_secret = *secret;
  cfg.identity.base_url = identity;
  cfg.max_sessions_per_user = 1;
  const std::string text = base::EncodeJsonIndent(cfg);
  // Comes before the folder is created, so a refused value leaves nothing on disk.
  if (base::Error e = CheckAsRead(text, &coord::CheckConfig)) return e;

  if (base::Error e = base::MkdirAll(*abs, 0700)) return e;
  if (base::Error e = RefuseExisting(*abs, {"coordinator.json", "cert.pem", "key.pem"})) return e;
  base::Result<std::string> fp =
      SelfSigned(cfg.cert_file, cfg.key_file, "Pellmora coordinator", {address}, 10);
  if (!fp.ok()) return fp.error();
  const std::string config_path = *abs + "/coordinator.json";
  const std::string secret_path = *abs + "/relay-secret";
  const std::string public_key = ticket::EncodeKey(keys->public_key);
  if (base::Error e = WriteNew(config_path, text, 0600)) return e;
  // Holds the same secret as relay_secret in the configuration; a relay set up with a different
  // value would not match this coordinator.
  if (base::Error e = WriteNew(secret_path, *secret + "\n", 0600)) return e;
  if (base::Error e = WriteNew(*abs + "/ticket.pub", public_key + "\n", 0644)) return e;
  if (base::Error e = WriteNew(*abs + "/cert.sha256", *fp + "\n", 0644)) return e;
  // Prints the path of the relay secret file, not the secret, so the value does not end up in
  // terminal logs.
  out << "Created " << config_path << "\n"
      << "Coordinator certificate SHA256: " << *fp << "\n"
      << "Ticket public key: " << public_key << "\n"
      << "Relay secret file: " << secret_path << "\n";
  return base::Error();
}

}  // namespace pellmora::cmd
