// The costs a relay pays per admission (a ticket's base64url decode and Ed25519 check, a token's
// SHA-256 and constant-time compare) and bulk SHA-256 and base64 throughput; prints each figure.
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs fn n times and returns the nanoseconds per call.
template <typename F>
double PerCall(int n, F&& fn) {
  // The clock is read once at each end, so its own cost is spread over the n calls; n must not be
  // zero.
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

// Results are stored here because a volatile write has to be carried out, which keeps the compiler
// from dropping the work that the stored value depends on.
volatile size_t g_sink;

}  // namespace

int main() {
  using namespace pellmora::base;
  auto pair = Ed25519GenerateKey();
  if (!pair.ok()) return 1;
  const std::string claims = Base64RawUrlEncode(
      "{\"v\":1,\"id\":\"Q2xhaW1zSWRlbnRpZmllcjE\",\"sub\":\"user-1234567890\",\"node\":\"relay-"
      "a\","
      "\"ip\":\"203.0.113.7\",\"iat\":1765800000,\"exp\":1765800120,\"plan\":\"free\","
      "\"rate_kbps\":4096,\"max_sessions\":1}");
  // The signature covers the encoded claims with their "v1." prefix, not the JSON itself.
  const std::string signed_part = "v1." + claims;
  auto sig = Ed25519Sign(pair->private_key, signed_part);
  if (!sig.ok()) return 1;
  const std::string ticket = signed_part + "." + Base64RawUrlEncode(*sig);

  const double decode_ns = PerCall(200000, [&] {
    auto c = Base64RawUrlDecode(claims);
    // Skips signed_part and the dot after it, which leaves the signature's text.
    auto s = Base64RawUrlDecode(std::string_view(ticket).substr(signed_part.size() + 1));
    g_sink = c->size() + s->size();
  });
  const double verify_ns =
      PerCall(20000, [&] { g_sink = Ed25519Verify(pair->public_key, signed_part, *sig); });
  const double sign_ns =
      PerCall(20000, [&] { g_sink = Ed25519Sign(pair->private_key, signed_part)->size(); });
  const std::string token(64, 'a'), other(64, 'b');
  const double token_ns = PerCall(200000, [&] {
    g_sink = ConstantTimeEqual(DigestBytes(Sha256(token)), DigestBytes(Sha256(other)));
  });
  // From one time per call come both figures: 50,000 ns prints as 50.0 us and 20000/s.
  std::printf(
      "ticket of %zu bytes: base64url decode %.0f ns, Ed25519 verify %.1f us (%.0f/s), "
      "sign %.1f us\n",
      ticket.size(), decode_ns, verify_ns / 1000, 1e9 / verify_ns, sign_ns / 1000);
  std::printf("operator token check (two SHA-256 + constant-time compare): %.0f ns\n", token_ns);

  const std::string bulk(64u << 20, 'x');
  const double sha_ns = PerCall(3, [&] {
    Sha256Hasher h;
    // Feeds 64 pieces of 1 MiB to a hasher made afresh for each run.
    for (size_t off = 0; off < bulk.size(); off += 1 << 20) {
      h.Update(std::string_view(bulk).substr(off, 1 << 20));
    }
    g_sink = h.Finish()[0];
  });
  // Encoded once, outside the timed calls. The 67,108,864 bytes become 89,478,488 characters, but
  // the decode rate below counts the decoded size.
  const std::string encoded = Base64StdEncode(bulk);
  const double enc_ns = PerCall(3, [&] { g_sink = Base64StdEncode(bulk).size(); });
  const double dec_ns = PerCall(3, [&] { g_sink = Base64StdDecode(encoded)->size(); });
  // This is 64 here, so a call of 200,000,000 ns, or 0.2 s, gives 320 MiB/s.
  const double mib = double(bulk.size()) / (1 << 20);
  std::printf("SHA-256 streaming: %.0f MiB/s; base64 encode %.0f MiB/s, strict decode %.0f MiB/s\n",
              mib / (sha_ns / 1e9), mib / (enc_ns / 1e9), mib / (dec_ns / 1e9));
  return 0;
}
