/*
 * Exercises tickets from signing through verification to single use, along with key parsing and id
 * generation. Most tests sign with one fixed key pair and pass the time in explicitly, so expiry
 * edges are hit exactly and without waiting. Refusals are checked by their message or error value,
 * not just by failure, which shows that the intended check was the one that fired. Each test
 * builds its own Replay, so no used ids carry over between tests.
 */
#include "internal/shared/ticket/ticket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace pellmora::ticket {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// JSON literals below spell out 1800000060, which is kNow + 60, so they must change together with
// this value.
constexpr int64_t kNow = 1'800'000'000;

Time At(int64_t s) { return Time(seconds(s)); }

struct Keys {
  std::string pub, priv;
};

Keys TestKeys() {
  // A fixed seed keeps failures reproducible.
  auto pair = base::Ed25519FromSeed(std::string(32, '\x07'));
  return {pair->public_key, pair->private_key};
}

// Fills just what Sign insists on. name, lim and rate keep their defaults and so stay out of the
// JSON.
Claims Sample(int64_t exp) {
  Claims c;
  c.sub = "acct-1";
  c.node = "tokyo-1";
  c.ip = "203.0.113.7";
  c.exp = exp;
  c.jti = "AAAAAAAAAAAAAAAAAAAAAAAA";
  return c;
}

// ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty text is
// returned; the calling test goes on with it.
std::string MustSign(const Claims& c) {
  auto t = Sign(TestKeys().priv, c);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : "";
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and a text without a dot gives one part.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1) {
    out.push_back(s.substr(start, dot - start));
  }
  out.push_back(s.substr(start));
  return out;
}

TEST(Ticket, FormatAndRoundTrip) {
  Claims c = Sample(kNow + 60);
  std::string t = MustSign(c);
  auto parts = Split(t);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "v1");
  // Compares the decoded claims as exact text, which pins member order and the absence of
  // default-valued members.
  EXPECT_EQ(*base::Base64RawUrlDecode(parts[1]),
            R"({"sub":"acct-1","node":"tokyo-1","ip":"203.0.113.7","exp":1800000060,)"
            R"("jti":"AAAAAAAAAAAAAAAAAAAAAAAA"})");
  EXPECT_EQ(base::Base64RawUrlDecode(parts[2])->size(), 64u);

  c.name = "小明 <&>";
  c.lim = 2;
  c.rate = 125000;
  t = MustSign(c);
  EXPECT_EQ(*base::Base64RawUrlDecode(Split(t)[1]),
            R"({"sub":"acct-1","name":"小明 \u003c\u0026\u003e","node":"tokyo-1",)"
            R"("ip":"203.0.113.7","exp":1800000060,"jti":"AAAAAAAAAAAAAAAAAAAAAAAA",)"
            R"("lim":2,"rate":125000})");
  auto got = Verify(TestKeys().pub, t, At(kNow));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->sub, c.sub);
  EXPECT_EQ(got->name, c.name);
  EXPECT_EQ(got->node, c.node);
  EXPECT_EQ(got->ip, c.ip);
  EXPECT_EQ(got->exp, c.exp);
  EXPECT_EQ(got->jti, c.jti);
  EXPECT_EQ(got->lim, 2);
  EXPECT_EQ(got->rate, 125000);
}

TEST(Ticket, SignRefusals) {
  const std::string priv = TestKeys().priv;
  // The lengths are 0, 32, 63 and 65. A bare 32-byte seed is refused too: Sign takes only the
  // expanded key, which ParsePrivateKey produces.
  for (std::string key : {std::string(), priv.substr(0, 32), priv.substr(0, 63), priv + "x"}) {
    auto t = Sign(key, Sample(kNow));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), "invalid ticket signing key");
  }
  const struct {
    const char* name;
    // Each row blanks one required claim of an otherwise complete sample, so the refusal can only
    // come from that claim.
    void (*clear)(Claims&);
  } cases[] = {
      {"sub", [](Claims& c) { c.sub.clear(); }}, {"node", [](Claims& c) { c.node.clear(); }},
      {"ip", [](Claims& c) { c.ip.clear(); }},   {"jti", [](Claims& c) { c.jti.clear(); }},
      {"exp", [](Claims& c) { c.exp = 0; }},
  };
  for (const auto& c : cases) {
    Claims claims = Sample(kNow);
    c.clear(claims);
    auto t = Sign(priv, claims);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().Message(), "incomplete ticket claims") << c.name;
  }
}

TEST(Ticket, ExpiryAndLifetime) {
  // exp = kNow + 60 plus 30 s of grace makes kNow + 90 the first expired second. The rows at
  // 89.999 s and 90 s stand on either side of it, as do exp offsets -29 and -30 at kNow itself.
  const struct {
    int64_t exp_from_now;
    // Fractions round down. One millisecond before kNow counts as kNow - 1, which puts an exp of
    // kNow + 150 a full 151 s ahead and over the lifetime limit.
    Time now;
    const base::Error* want;  // nullptr: accepted
  } cases[] = {
      {60, At(kNow), nullptr},
      {60, At(kNow + 89), nullptr},
      {60, At(kNow + 89) + milliseconds(999), nullptr},
      {60, At(kNow + 90), &ErrTicketExpired},
      {60, At(kNow + 3600), &ErrTicketExpired},
      {-29, At(kNow), nullptr},
      {-30, At(kNow), &ErrTicketExpired},
      {150, At(kNow), nullptr},
      {150, At(kNow) - milliseconds(1), &ErrInvalidTicket},
      {151, At(kNow), &ErrInvalidTicket},
      {int64_t{1} << 40, At(kNow), &ErrInvalidTicket},
  };
  for (const auto& c : cases) {
    auto got = Verify(TestKeys().pub, MustSign(Sample(kNow + c.exp_from_now)), c.now);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.exp_from_now << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.exp_from_now;
      EXPECT_TRUE(base::Is(got.error(), *c.want))
          << c.exp_from_now << ": " << got.error().Message();
    }
  }
  EXPECT_EQ(ErrInvalidTicket.Message(), "invalid ticket");
  EXPECT_EQ(ErrTicketExpired.Message(), "ticket expired");
}

TEST(Ticket, RefusedTexts) {
  const Keys keys = TestKeys();
  // A name that makes the claims' length no multiple of 3, so that padding shows.
  Claims claims = Sample(kNow + 60);
  claims.name = "n";
  // Each added letter makes the JSON one byte longer, so of two neighbouring lengths at least one
  // is no multiple of 3 and ends in '='.
  if (base::Base64UrlEncode(base::EncodeJson(claims)).back() != '=') claims.name = "nn";
  if (base::Base64UrlEncode(base::EncodeJson(claims)).back() != '=') claims.name = "nnn";
  const std::string good = MustSign(claims);
  const auto parts = Split(good);
  // The unaltered ticket must pass first; otherwise the refusals below would prove nothing about
  // their alterations.
  ASSERT_TRUE(Verify(keys.pub, good, At(kNow)).ok());
  // Signs any body with the real key, bypassing the checks in Sign. Such a ticket gets past the
  // signature and reaches the JSON and claims checks of Verify.
  auto signed_body = [&](const std::string& body) {
    std::string head = "v1." + base::Base64RawUrlEncode(body);
    return head + "." + base::Base64RawUrlEncode(*base::Ed25519Sign(keys.priv, head));
  };
  std::string flipped = good;
  // "v1." takes indexes 0 to 2, so index 5 lies inside the claims. Choosing between 'A' and 'B'
  // makes sure the character really changes.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  // These claims decode to the same bytes as the good ones, but the signature was made over the
  // unpadded text and no longer matches.
  std::string padded_claims =
      "v1." + base::Base64UrlEncode(*base::Base64RawUrlDecode(parts[1])) + "." + parts[2];
  auto other = base::Ed25519FromSeed(std::string(32, '\x08'));

  const struct {
    const char* name;
    std::string key;
    std::string text;
  } cases[] = {
      {"claims changed", keys.pub, flipped},
      {"claims re-encoded with padding", keys.pub, padded_claims},
      {"four parts", keys.pub, good + ".x"},
      {"two parts", keys.pub, parts[0] + "." + parts[1]},
      {"v2", keys.pub, "v2." + parts[1] + "." + parts[2]},
      {"empty", keys.pub, ""},
      {"padded signature", keys.pub, good + "=="},
      {"signature in standard alphabet", keys.pub, parts[0] + "." + parts[1] + ".+/+/"},
      {"other key", other->public_key, good},
      {"short key", keys.pub.substr(0, 31), good},
      {"signed non-JSON", keys.pub, signed_body("not json")},
      {"signed wrong type", keys.pub,
       signed_body(R"({"sub":1,"node":"n","jti":"j","exp":1800000060})")},
      {"signed without sub", keys.pub, signed_body(R"({"node":"n","jti":"j","exp":1800000060})")},
      {"signed without node", keys.pub, signed_body(R"({"sub":"s","jti":"j","exp":1800000060})")},
      {"signed without jti", keys.pub, signed_body(R"({"sub":"s","node":"n","exp":1800000060})")},
      {"signed null", keys.pub, signed_body("null")},
  };
  for (const auto& c : cases) {
    auto got = Verify(c.key, c.text, At(kNow));
    ASSERT_FALSE(got.ok()) << c.name;
    // Every row must give the same error value, so a caller cannot tell from it which check
    // failed.
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidTicket)) << c.name << ": " << got.error().Message();
  }
  // ip is the relay's to compare; undeclared members are ignored.
  auto ok =
      Verify(keys.pub, signed_body(R"({"sub":"s","node":"n","jti":"j","exp":1800000060,"x":[1]})"),
             At(kNow));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->ip, "");
}

TEST(Ticket, LengthLimit) {
  // Grow the name until the ticket is 2048, then 2049 characters long.
  Claims c = Sample(kNow + 60);
  std::string at_limit, over;
  // A one-byte longer name adds one or two characters, so some sizes are skipped, but not these
  // two. Version, dots and signature take 3 + 1 + 86 = 90 characters, leaving 1958 or 1959 for the
  // claims, which 1468 and 1469 bytes of JSON encode to.
  for (size_t n = 1; n < 2000 && over.empty(); ++n) {
    c.name = std::string(n, 'n');
    std::string t = MustSign(c);
    if (t.size() == kMaxTicketLength) at_limit = t;
    if (t.size() == kMaxTicketLength + 1) over = t;
  }
  // Guards the search itself: if the fixed claims grow so that either size is skipped, the test
  // stops here instead of verifying an empty text.
  ASSERT_FALSE(at_limit.empty());
  ASSERT_FALSE(over.empty());
  EXPECT_TRUE(Verify(TestKeys().pub, at_limit, At(kNow)).ok());
  // This ticket is correctly signed and in date, so its length is the only ground for refusal.
  auto got = Verify(TestKeys().pub, over, At(kNow));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidTicket));
}

TEST(Keys, ParsePrivateKey) {
  // Bytes chosen so that the encodings hold '+', '/', '-' and '_'.
  std::string seed(32, '\0');
  // The cast keeps the low eight bits. The first byte, 0xFB, starts with the six bits 111110,
  // value 62, which is '+' in the standard alphabet and '-' in the URL-safe one.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(0xFB + i * 37);
  // Seed and expanded forms alike must parse to this one 64-byte value.
  const std::string expanded = base::Ed25519FromSeed(seed)->private_key;
  const struct {
    const char* name;
    std::string text;
  } forms[] = {
      {"standard padded", base::Base64StdEncode(seed)},
      {"standard unpadded", base::Base64RawStdEncode(seed)},
      {"url padded", base::Base64UrlEncode(seed)},
      {"url unpadded", base::Base64RawUrlEncode(seed)},
      {"surrounded by blanks", " \n" + base::Base64StdEncode(seed) + "\n"},
      {"expanded key", EncodeKey(expanded)},
      {"expanded url", base::Base64RawUrlEncode(expanded)},
  };
  for (const auto& f : forms) {
    auto got = ParsePrivateKey(f.text);
    ASSERT_TRUE(got.ok()) << f.name << ": " << got.error().Message();
    EXPECT_EQ(*got, expanded) << f.name;
  }
  // Valid base64 of 48 bytes is neither seed nor full key, so it must reach the length message,
  // not the base64 one.
  auto bad_len = ParsePrivateKey(base::Base64StdEncode(std::string(48, 'k')));
  ASSERT_FALSE(bad_len.ok());
  EXPECT_EQ(bad_len.error().Message(), "ticket private key must be a 32-byte seed");
  // None of the four base64 forms accepts these. White space is trimmed only at the ends, so the
  // blank inside "a b" remains an error.
  for (const char* text : {"!!!", "abc$", "a b", "A==="}) {
    auto got = ParsePrivateKey(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), "ticket private key must be base64") << text;
  }
  // The parsed key signs tickets that the matching public key verifies.
  auto pub = ParsePublicKey(EncodeKey(base::Ed25519FromSeed(seed)->public_key));
  ASSERT_TRUE(pub.ok());
  auto t = Sign(*ParsePrivateKey(base::Base64RawUrlEncode(seed)), Sample(kNow + 60));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(Verify(*pub, *t, At(kNow)).ok());
}

TEST(Keys, ParsePublicKey) {
  const std::string key = TestKeys().pub;
  for (std::string text : {EncodeKey(key), base::Base64RawUrlEncode(key), "  " + EncodeKey(key)}) {
    auto got = ParsePublicKey(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, key);
  }
  // Keys of 31 and 33 bytes and text that is not base64 share one message, unlike private keys,
  // which have two.
  for (std::string text :
       {EncodeKey(key.substr(0, 31)), EncodeKey(key + "x"), std::string("%%%"), std::string()}) {
    auto got = ParsePublicKey(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), "ticket public key must be 32 bytes of base64");
  }
}

TEST(NewID, Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 24u);
    EXPECT_EQ(
        id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(*id);
  }
  // With 144 random bits per id, a repeat among 200 would point to a broken random source rather
  // than bad luck.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Replay, OncePerValidityWindow) {
  Replay r;
  const int64_t exp = kNow + 60;
  EXPECT_TRUE(r.Use("id-1", exp, At(kNow)));
  EXPECT_FALSE(r.Use("id-1", exp, At(kNow + 1)));
  // 89.999 s rounds down to 89, still below the remembered end at 60 + 30 = 90.
  EXPECT_FALSE(r.Use("id-1", exp, At(kNow + 89) + milliseconds(999)));
  EXPECT_TRUE(r.Use("id-2", exp, At(kNow + 1)));
  // Remembered until exp + 30 s, exactly as long as the ticket could verify.
  EXPECT_TRUE(r.Use("id-1", exp, At(kNow + 90)));
}

TEST(Replay, SweepsOnlyAboveLimit) {
  Replay r;
  // The sweep runs before the insertion and only with more than 1024 held. The last of these 1025
  // calls finds exactly 1024, so nothing is dropped yet.
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(r.Use("old-" + std::to_string(i), kNow, At(kNow)));
  EXPECT_EQ(r.Size(), 1025u);
  // All expired now: the next use leaves only itself.
  EXPECT_TRUE(r.Use("new", kNow + 600, At(kNow + 30)));
  EXPECT_EQ(r.Size(), 1u);

  Replay live;
  // These ids last until kNow + 90. The following use does sweep, but finds nothing stale and
  // leaves 1025 + 1 ids.
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(live.Use(std::to_string(i), kNow + 60, At(kNow)));
  EXPECT_TRUE(live.Use("x", kNow + 60, At(kNow + 1)));
  EXPECT_EQ(live.Size(), 1026u);
  // An id that is still live must be refused even after a sweep has gone over the register.
  EXPECT_FALSE(live.Use("17", kNow + 60, At(kNow + 1)));
}

TEST(Replay, ConcurrentUsersAdmitOnce) {
  Replay r;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // All eight threads try the same 200 ids, so 1600 calls compete and exactly one per id may
      // succeed.
      for (int i = 0; i < 200; ++i) {
        if (r.Use("id-" + std::to_string(i), kNow + 60, At(kNow))) admitted.fetch_add(1);
      }
    });
  }
  // Joining first makes the count final and keeps the register alive until the last thread has
  // finished with it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 200);
}

}  // namespace
}  // namespace pellmora::ticket
