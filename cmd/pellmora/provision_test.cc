/*
 * Runs the provisioning commands in-process against a scratch folder under /tmp and judges them by
 * what they leave on disk, what they print and the exact error text. Written files are read back
 * two ways: through ReadJSON into the config structs the servers use, and as raw bytes where
 * layout, newlines or the certificate matter. The refusal tests are tables of flags and messages,
 * and they also check whether the target folder is absent or empty afterwards. The coordinator
 * tests share the server tests' fixture through an alias but call InitCoordinator directly.
 */
#include "cmd/pellmora/provision.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/pellmora/config_files.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/server/coord/config.h"
#include "internal/server/relay/config.h"
#include "internal/shared/services/services.h"
#include "internal/shared/ticket/ticket.h"

namespace pellmora::cmd {
namespace {

TEST(ParsePublicIPsTest, Table) {
  struct Case {
    std::string text;
    // Empty means the parse must succeed; otherwise this is the whole message, compared exactly.
    std::string want_err;
    // The second text stays empty when no bind address was typed, which keeps "not given" distinct
    // from an explicit 0.0.0.0.
    std::vector<std::pair<std::string, std::string>> want_pairs;
  };
  const Case cases[] = {
      {"203.0.113.7", "", {{"203.0.113.7", ""}}},
      {" 203.0.113.7=10.0.0.2 , ,198.51.100.2",
       "",
       {{"203.0.113.7", "10.0.0.2"}, {"198.51.100.2", ""}}},
      {"::ffff:203.0.113.7", "", {{"::ffff:203.0.113.7", ""}}},
      {" , ,", "--public-ip requires the VPS public IPv4", {}},
      {"", "--public-ip requires the VPS public IPv4", {}},
      {"2001:db8::1", "invalid public IPv4 \"2001:db8::1\"", {}},
      {"203.0.113.7 =10.0.0.2", "invalid public IPv4 \"203.0.113.7 \"", {}},
      {"203.0.113.7= 10.0.0.2", "invalid bind IPv4 \" 10.0.0.2\"", {}},
      {"203.0.113.7=host", "invalid bind IPv4 \"host\"", {}},
  };
  for (const auto& c : cases) {
    auto got = ParsePublicIPs(c.text);
    if (!c.want_err.empty()) {
      // ASSERT rather than EXPECT, because error() is read next and is meaningful only for a
      // failed result.
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->pairs, c.want_pairs);
  }
  // The IPv4-mapped form is kept as typed in pairs, yet addresses holds the plain dotted form,
  // which is what the certificate is made for.
  EXPECT_EQ(ParsePublicIPs("::ffff:203.0.113.7")->addresses,
            std::vector<std::string>{"203.0.113.7"});
}

// Gives each test its own folder, so tests neither see each other's files nor trip over the
// refusal to overwrite. The streams are members so that a test can inspect the output after Run
// returns.
class InitServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/pellmora-prov-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Clears both streams first, so that out_ holds the output of the latest run alone when a test
  // calls this several times.
  base::Error Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return InitServer(args, out_, err_);
  }
  relay::Config ReadConfig(const std::string& dir) {
    relay::Config cfg;
    // An error converts to true, so EXPECT_FALSE demands a successful read. A failure is recorded
    // without stopping the test, and the caller still gets a config to compare.
    EXPECT_FALSE(ReadJSON(dir + "/server.json", &cfg));
    return cfg;
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a content
  // or size mismatch in the caller.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  std::ostringstream out_, err_;
};

TEST_F(InitServerTest, WritesConfigurationCertificateAndKey) {
  // Neither a nor a/b exists yet, so the command has to create the parent folders too.
  std::string dir = root_ + "/a/b";
  // Mixes the two flag spellings on purpose: two dashes with a separate value, and one dash with
  // '='.
  ASSERT_FALSE(Run({"--public-ip", "203.0.113.7", "-dir=" + dir}));
  relay::Config cfg = ReadConfig(dir);
  EXPECT_EQ(cfg.listen, ":40002");
  EXPECT_EQ(cfg.public_ip, "203.0.113.7");
  // A single address without a bind uses the plain public_ip and bind_ip fields, with the wildcard
  // as bind, and leaves the public_ips list empty.
  EXPECT_EQ(cfg.bind_ip, "0.0.0.0");
  EXPECT_TRUE(cfg.public_ips.empty());
  // RandomHex gives two characters a byte, so 64 characters correspond to 32 random bytes.
  EXPECT_EQ(cfg.token.size(), 64u);
  EXPECT_EQ(cfg.cert_file, dir + "/cert.pem");
  EXPECT_EQ(cfg.port_min, 40004);
  EXPECT_EQ(cfg.port_max, 49151);
  EXPECT_EQ(cfg.proxy_suffixes.size(), 5u);
  EXPECT_EQ(cfg.proxy_suffixes.back(), services::kWhatIsMyIPHost);
  EXPECT_TRUE(cfg.node_id.empty());
  EXPECT_FALSE(cfg.coordinator.has_value());

  std::string json = Slurp(dir + "/server.json");
  // The 14 characters are the brace, the newline, two spaces of indent, the quoted name, the colon
  // and a space. This pins the indentation and listen as the first member.
  EXPECT_EQ(json.substr(0, 14), "{\n  \"listen\": ");
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");

  struct stat st;
  const std::pair<const char*, mode_t> modes[] = {
      {"server.json", 0600}, {"key.pem", 0600}, {"cert.pem", 0644}};
  for (const auto& [name, mode] : modes) {
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
    // Keeps just the bits beyond those asked for. A 0644 key.pem would leave 0044 and fail, while
    // a cert.pem narrowed to 0600 by a strict umask leaves 0 and passes.
    EXPECT_EQ(st.st_mode & 0777 & ~mode, 0u) << name;  // at most the asked bits (umask)
  }
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The printed fingerprint is the certificate's, and its validity starts an hour back.
  std::string out = out_.str();
  EXPECT_EQ(out.substr(0, 8 + dir.size()), "Created " + dir);
  std::string pem = Slurp(cfg.cert_file);
  // The BIO reads from pem without copying it, so pem has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  int days = 0, secs = 0;
  // A null end time means now, so the difference is positive for a start in the past. It comes
  // split into days and seconds, hence the recombination below; the 5 second slack covers the time
  // since the certificate was made.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), nullptr), 1);
  EXPECT_NEAR(days * 86400 + secs, 3600, 5);
  // The call returns 1 for a match, 0 for none and a negative number on error, so the result is
  // compared with 1 and not just tested for truth.
  EXPECT_EQ(X509_check_ip_asc(cert, "203.0.113.7", 0), 1);
  // The lookup returns an index, or -1 when the extension is absent, so index 0 counts as present.
  // Together with the next check, the certificate must carry basic constraints and not be a CA.
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_basic_constraints, -1) >= 0, true);
  EXPECT_FALSE(X509_check_ca(cert));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  // OpenSSL marks a negative number with a different type, V_ASN1_NEG_INTEGER.
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
  X509_free(cert);
  EXPECT_NE(out.find("Certificate SHA256: "), std::string::npos);
  EXPECT_NE(out.find("Token stays in the protected server.json. Copy it to your private client "
                     "config over SSH.\n"),
            std::string::npos);

  // A second run refuses and changes nothing.
  std::string before = Slurp(dir + "/server.json");
  base::Error again = Run({"--public-ip", "203.0.113.7", "--dir", dir});
  EXPECT_EQ(again.Message(), "configuration already exists; refusing to overwrite credentials");
  // A rerun that rewrote the file would draw a new random token, so equal bytes show that the old
  // credentials survived.
  EXPECT_EQ(Slurp(dir + "/server.json"), before);
}

// A ticket key and a coordinator pin that the relay accepts, written as an operator might.
const std::string kTicketKey = ticket::EncodeKey(std::string(32, '\x07'));
// Four digits in colon-separated upper case and 60 in lower case make the required 64 hex digits
// once the colons are ignored.
const std::string kPin = "AB:CD:" + std::string(60, 'e');

// Covers how the number of addresses decides where binds are stored, and which optional flags
// reach the configuration.
TEST_F(InitServerTest, BindingsNodeAndCoordinator) {
  std::string secret = root_ + "/secret";
  // The spaces and the newline around the secret must be trimmed: the configuration is expected to
  // hold just the 64 letters.
  std::ofstream(secret) << "  " << std::string(64, 'a') << "\n";

  std::string one = root_ + "/one";
  // With a single address its bind goes straight into bind_ip, not into a list.
  ASSERT_FALSE(Run({"--public-ip", "203.0.113.7=10.0.0.2", "--dir", one}));
  EXPECT_EQ(ReadConfig(one).bind_ip, "10.0.0.2");

  std::string two = root_ + "/two";
  ASSERT_FALSE(Run({"--public-ip", "203.0.113.7,198.51.100.2=10.0.0.3", "--dir", two, "--node-id",
                    "n1", "--ticket-public-key", kTicketKey, "--region", "hk", "--coordinator-url",
                    "https://203.0.113.1:40001//", "--coordinator-fingerprint", kPin,
                    "--relay-secret-file", secret}));
  relay::Config cfg = ReadConfig(two);
  EXPECT_EQ(cfg.public_ip, "203.0.113.7");
  // With several addresses the binds live in public_ips, one entry for each address in typed
  // order, and bind_ip stays the wildcard. An omitted bind is stored as empty, as in the first
  // entry.
  EXPECT_EQ(cfg.bind_ip, "0.0.0.0");
  ASSERT_EQ(cfg.public_ips.size(), 2u);
  EXPECT_EQ(cfg.public_ips[0].bind, "");
  EXPECT_EQ(cfg.public_ips[1].bind, "10.0.0.3");
  EXPECT_EQ(cfg.public_ips[1].public_ip, "198.51.100.2");
  EXPECT_EQ(cfg.node_id, "n1");
  EXPECT_EQ(cfg.region, "hk");
  ASSERT_TRUE(cfg.coordinator.has_value());
  // Both trailing slashes of the typed URL are gone.
  EXPECT_EQ(cfg.coordinator->url, "https://203.0.113.1:40001");
  // The pin is stored as typed; its colons and upper case are accepted but not normalized.
  EXPECT_EQ(cfg.coordinator->fingerprint, kPin);
  EXPECT_EQ(cfg.coordinator->secret, std::string(64, 'a'));
  EXPECT_EQ(cfg.coordinator->interval, 0);

  // Region is dropped without a node id.
  std::string three = root_ + "/three";
  ASSERT_FALSE(Run({"--public-ip", "203.0.113.7", "--dir", three, "--region", "hk"}));
  EXPECT_TRUE(ReadConfig(three).region.empty());
}

TEST_F(InitServerTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    // Address errors are found before the folder is made. The flag pairing and the secret file are
    // checked after that, so those cases leave a folder behind.
    bool dir_created;
  };
  std::string dir = root_ + "/d";
  const Case cases[] = {
      {{"--public-ip", " , ", "--dir", dir}, "--public-ip requires the VPS public IPv4", false},
      {{"--public-ip", "2001:db8::1", "--dir", dir}, "invalid public IPv4 \"2001:db8::1\"", false},
      {{"--public-ip", "203.0.113.7", "--dir", dir, "--node-id", "n1"},
       "--node-id and --ticket-public-key must be given together",
       true},
      {{"--public-ip", "203.0.113.7", "--dir", dir, "--coordinator-url", "https://x",
        "--relay-secret-file", root_ + "/missing"},
       "--relay-secret-file: open " + root_ + "/missing: no such file or directory",
       true},
  };
  for (const auto& c : cases) {
    // Without this, a folder left by an earlier case would decide the existence check of the next
    // one.
    std::filesystem::remove_all(dir);
    base::Error err = Run(c.args);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(std::filesystem::exists(dir), c.dir_created) << c.want;
    if (c.dir_created) {
      EXPECT_TRUE(std::filesystem::is_empty(dir)) << c.want;
    }
  }
}

// Values the relay would refuse at start are refused here with the relay's own text, before any
// file is written; the folder may be made (as for the flag pairing), but stays empty.
TEST_F(InitServerTest, RefusesWhatTheRelayRefuses) {
  const std::string secret = root_ + "/secret";
  std::ofstream(secret) << std::string(64, 'a') << "\n";
  const std::string fifo = root_ + "/secret.fifo";
  // A blocking open of a FIFO that has no writer would wait forever, so this case also shows that
  // the command refuses it without hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = root_ + "/secret.big";
  // 2 << 20 is 2097152 bytes, well over the 64 KiB limit.
  std::ofstream(big) << std::string(2 << 20, 'a');
  const std::string blank = root_ + "/secret.blank";
  std::ofstream(blank) << " \n";
  // Valid flag groups that the cases build on, so that a case breaks one thing and its message
  // cannot come from another missing flag.
  const std::vector<std::string> tickets = {"--node-id", "n1", "--ticket-public-key", kTicketKey};
  const std::vector<std::string> coordinator = {"--coordinator-url", "https://203.0.113.1:40001",
                                                "--coordinator-fingerprint", kPin};
  // Takes the first list by value, so the shared groups above stay unchanged from case to case.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;  // after --public-ip 203.0.113.7 --dir <dir>
    std::string want;
  };
  const Case cases[] = {
      {{"--listen", ":-1"}, "address :-1: invalid port"},
      {{"--listen", ":70000"}, "address :70000: invalid port"},
      {{"--listen", "abc"}, "address abc: missing port in address"},
      {{"--node-id", "n1", "--ticket-public-key", "notbase64"},
       "ticket public key must be 32 bytes of base64"},
      {{"--node-id", "n 1/../x", "--ticket-public-key", kTicketKey},
       "node_id \"n 1/../x\": invalid node id"},
      {with(tickets, {"--coordinator-url", "https://203.0.113.1:40001", "--relay-secret-file",
                      secret, "--coordinator-fingerprint", "zz"}),
       "coordinator.fingerprint: certificate fingerprint must be 64 hex digits"},
      {with(tickets, {"--coordinator-url", "ftp://x", "--coordinator-fingerprint", kPin,
                      "--relay-secret-file", secret}),
       "coordinator.url must be an https URL"},
      {with(with(tickets, coordinator), {"--relay-secret-file", blank}),
       "coordinator.secret must not be empty"},
      {with(with(tickets, coordinator), {"--relay-secret-file", "/dev/null"}),
       "--relay-secret-file: read /dev/null: not a regular file"},
      {with(coordinator, {"--relay-secret-file", secret}),
       "node_id is required (1..64 chars) with coordinator.url"},
      {with(with(tickets, coordinator), {"--relay-secret-file", fifo}),
       "--relay-secret-file: read " + fifo + ": not a regular file"},
      {with(with(tickets, coordinator), {"--relay-secret-file", big}),
       "--relay-secret-file: read " + big + ": larger than the 64 KiB limit"},
      {{"--public-ip", "127.0.0.1,127.0.0.1"}, "duplicate public IP"},
      {{"--public-ip", "0.0.0.0"}, "public_ip must be the server public IPv4"},
      {{"--public-ip", "::ffff:0.0.0.0"}, "public_ip must be the server public IPv4"},
      {{"--public-ip", "203.0.113.7=0.0.0.0,198.51.100.2"},
       "with several public_ips each bind must be a concrete local address"},
  };
  const std::string dir = root_ + "/d";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::filesystem::remove_all(dir);
    // A later --public-ip wins over the first.
    std::vector<std::string> args = with({"--public-ip", "203.0.113.7", "--dir", dir}, c.args);
    base::Error err = Run(args);
    EXPECT_EQ(err.Message(), c.want);
    // Both outcomes are allowed because some checks run before the folder is made and others
    // after; what matters is that no file was written.
    EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir));
  }
}

using InitCoordinatorTest = InitServerTest;

TEST_F(InitCoordinatorTest, WritesConfigurationAndSecretsInOrder) {
  std::string dir = root_ + "/c";
  out_.str("");
  ASSERT_FALSE(InitCoordinator(
      {"--public-ip", "203.0.113.1", "--dir", dir, "--identity", "https://id.example"}, out_,
      err_));
  coord::Config cfg;
  ASSERT_FALSE(ReadJSON(dir + "/coordinator.json", &cfg));
  EXPECT_EQ(cfg.listen, ":40001");
  EXPECT_EQ(cfg.key_file, dir + "/key.pem");
  EXPECT_EQ(cfg.identity.base_url, "https://id.example");
  EXPECT_EQ(cfg.max_sessions_per_user, 1);
  std::string json = Slurp(dir + "/coordinator.json");
  // me_path is written even when empty, whereas the unset members listed below are left out of the
  // file altogether.
  EXPECT_NE(json.find("\"me_path\": \"\""), std::string::npos);
  for (const char* absent : {"rate_kbps", "ticket_ttl", "node_ttl", "dev_users", "admin_token"}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent;
  }

  // The signing seed and ticket.pub are one key pair; the secret file holds the configured one.
  std::string pub_text = Slurp(dir + "/ticket.pub");
  // 32 key bytes become 44 characters of padded base64, and the newline makes 45.
  ASSERT_EQ(pub_text.size(), 45u);
  EXPECT_EQ(pub_text.back(), '\n');
  // Derives the public key again from the stored seed instead of trusting the file, so a
  // ticket.pub from a different key pair would fail here.
  auto seed = base::Base64StdDecode(cfg.ticket_private_key);
  ASSERT_TRUE(seed.ok());
  auto pair = base::Ed25519FromSeed(*seed);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(ticket::EncodeKey(pair->public_key) + "\n", pub_text);
  // The file ends in a newline that the configured secret does not have.
  EXPECT_EQ(Slurp(dir + "/relay-secret"), cfg.relay_secret + "\n");
  EXPECT_EQ(cfg.relay_secret.size(), 64u);
  std::string fp = Slurp(dir + "/cert.sha256");
  EXPECT_EQ(fp.size(), 65u);

  // fp and pub_text still carry the newline from their files, so none is added after them here.
  // The comparison covers the whole output, so an extra or reordered line fails as well.
  const std::string want =
      "Created " + dir + "/coordinator.json\nCoordinator certificate SHA256: " + fp +
      "Ticket public key: " + pub_text + "Relay secret file: " + dir + "/relay-secret\n";
  EXPECT_EQ(out_.str(), want);
}

// Values the coordinator would refuse at start are refused with its own text, before anything
// (the folder included) is made.
TEST_F(InitCoordinatorTest, RefusesWhatTheCoordinatorRefuses) {
  const std::string dir = root_ + "/c";
  // The coordinator words its listen errors as "listen tcp", where the relay says "address", so
  // the two tables cannot share their expected texts.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--identity", "notaurl"}, "identity.base_url must be an https URL"},
      {{"--identity", "http://x"}, "identity.base_url must be an https URL"},
      {{"--listen", ":-1"}, "listen tcp :-1: invalid port"},
      {{"--listen", ":70000"}, "listen tcp :70000: invalid port"},
      {{"--listen", "abc"}, "listen tcp abc: missing port in address"},
      {{"--public-ip", "0.0.0.0"}, "--public-ip requires the coordinator public IPv4"},
  };
  for (const auto& [extra, want] : cases) {
    std::vector<std::string> args = {"--public-ip", "203.0.113.1", "--dir", dir};
    // The extra flags come last, so a repeated --public-ip overrides the valid one given first.
    args.insert(args.end(), extra.begin(), extra.end());
    base::Error err = InitCoordinator(args, out_, err_);
    EXPECT_EQ(err.Message(), want);
    EXPECT_FALSE(std::filesystem::exists(dir)) << want;
  }
}

TEST_F(InitCoordinatorTest, RefusalsAndPartialRuns) {
  std::string dir = root_ + "/c";
  // The coordinator takes exactly one IPv4 address, so a list of two valid ones is refused with
  // the same message as an empty or malformed value.
  for (const char* bad : {"", "203.0.113.1,203.0.113.2", "2001:db8::1", "host"}) {
    base::Error err = InitCoordinator({"--public-ip", bad, "--dir", dir}, out_, err_);
    EXPECT_EQ(err.Message(), "--public-ip requires the coordinator public IPv4") << bad;
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  // A folder holding only relay-secret: the rest is written, then that file refuses.
  std::filesystem::create_directories(dir);
  // Planting one of the later files makes its exclusive creation fail midway, which exposes the
  // order of the writes.
  std::ofstream(dir + "/relay-secret") << "old\n";
  base::Error err = InitCoordinator({"--public-ip", "203.0.113.1", "--dir", dir}, out_, err_);
  EXPECT_EQ(err.Message(), "open " + dir + "/relay-secret: file exists");
  EXPECT_TRUE(std::filesystem::exists(dir + "/coordinator.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/key.pem"));
  // ticket.pub comes after relay-secret in that order, so the failed run never reached it.
  EXPECT_FALSE(std::filesystem::exists(dir + "/ticket.pub"));
  EXPECT_EQ(Slurp(dir + "/relay-secret"), "old\n");
  err = InitCoordinator({"--public-ip", "203.0.113.1", "--dir", dir}, out_, err_);
  // The failed run is not rolled back: the coordinator.json it wrote now counts as an existing
  // configuration, so the rerun stops at that check and not at relay-secret.
  EXPECT_EQ(err.Message(), "configuration already exists; refusing to overwrite credentials");
}

}  // namespace
}  // namespace pellmora::cmd
