/*
 * Runs the client's network path from start to finish: it works out the relay settings, opens a
 * tunnel session, fetches a public-address page through the session's proxy and, for a probe,
 * bounces UDP datagrams off the relay's public ports and switches forwarding off and on. The
 * calling thread takes these steps in order, while the probe's sockets run as coroutines on a
 * thread of their own. One deadline spans the whole run. The first failure returns at once and
 * scope guards undo what was opened, so a report is written only when all steps have passed.
 */
#include "cmd/pellmora/diagnose.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <ostream>
#include <thread>

#include "internal/base/asio_context.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/task_group.h"
#include "internal/base/utf8.h"
#include "internal/client/account/account.h"
#include "internal/https/client.h"
#include "internal/shared/services/services.h"

namespace pellmora::cmd {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::string_view kLargeDatagramsNote =
    "Use a relay-local injector to isolate tunnel fragmentation from Internet IP-fragment loss.";
// An IPv4 UDP payload has at most 65507 bytes, so a receive into this buffer cannot cut a datagram
// short and the received length is exact.
constexpr size_t kDatagramBuffer = 65535;

// s without surrounding Unicode white space.
std::string_view TrimSpace(std::string_view s) {
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (!r.valid || !base::IsUnicodeSpace(r.cp)) {
      if (start == std::string_view::npos) start = i;
      end = i + r.len;
    }
    i += r.len;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start, end - start);
}

// Runs fn when leaving the scope.
template <typename F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F fn_;
};

// The HTTPS exit test: the endpoint fetched through the session's proxy answers the session's
// public address.
base::Error TestExit(const base::Context& ctx, tunnel::Session& session) {
  https::ClientOptions opts;
  opts.proxy_url = session.ProxyURL();
  opts.timeout = kExitTestLimit;
  auto client = https::Client::New(std::move(opts));
  if (!client.ok()) return client.error();
  // Declared after client, so it runs while the client still exists.
  Finally close_idle([&] { (*client)->CloseIdleConnections(); });
  https::Request req;
  req.url = WhatIsMyIPURL();
  // An IPv4 address needs at most 15 characters, so the limit leaves ample room for surrounding
  // white space.
  req.max_body = kExitBodyLimit;
  auto resp = (*client)->Do(ctx, std::move(req));
  if (!resp.ok()) {
    return base::Errorf("HTTPS exit test failed (%v must be in relay proxy_suffixes): %w",
                        services::kWhatIsMyIPHost, resp.error());
  }
  const std::string received(TrimSpace(resp->body));
  if (resp->status != 200 || received != session.PublicIP()) {
    return base::Errorf("HTTPS exit mismatch: expected %v, received %q (status %d)",
                        session.PublicIP(), received, resp->status);
  }
  return {};
}

// The probe's sockets and their I/O thread: echo sockets on 127.0.0.1 in the game's place, and
// one socket per room port aimed at the relay's public address. The destructor ends the echo
// tasks and closes every socket.
class Prober {
 public:
  // The work guard keeps run() from returning while no socket operation is pending yet.
  Prober() : work_(asio::make_work_guard(ioc_)), io_([this] { ioc_.run(); }) {}
  // The order matters. The echo tasks end first, since they use the sockets by reference; the
  // sockets are then closed on the I/O thread, where their operations run. The guard is released
  // only after the post, so run() still carries out the closing before it returns and the join
  // ends.
  ~Prober() {
    (void)echoes_.Close();
    asio::post(ioc_, [this] {
      for (auto& s : echo_) s->close();
      for (auto& s : public_) s->close();
    });
    work_.reset();
    io_.join();
  }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Binds one echo socket per port and starts its echo task.
  base::Error StartEchoes(const std::vector<uint16_t>& ports) {
    for (uint16_t port : ports) {
      auto s = std::make_unique<udp::socket>(ioc_);
      boost::system::error_code ec;
      s->open(udp::v4(), ec);
      // This is the address and port the game itself would use, so a running game shows up as a
      // failed bind. Sockets bound in earlier rounds stay open until the destructor runs.
      if (!ec) s->bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
      if (ec) {
        return base::Errorf("probe requires game to be closed: %w",
                            base::Errorf("bind udp 127.0.0.1:%d: %v", port, ec.message()));
      }
      // Stays valid when echo_ grows, because the vector moves the unique_ptrs and not the
      // sockets.
      udp::socket* raw = s.get();
      echo_.push_back(std::move(s));
      base::Spawn(echoes_, ioc_.get_executor(),
                  [raw](base::Context ctx) { return Echo(std::move(ctx), *raw); });
    }
    return {};
  }

  // The public round trips, port after port and size after size; counts successes by port text.
  base::Error RoundTrips(const base::Context& ctx, const std::string& public_ip,
                         const std::vector<uint16_t>& ports, std::map<std::string, int>* counts) {
    auto done =
        asio::co_spawn(ioc_, RoundTripsTask(ctx, public_ip, ports, counts), asio::use_future);
    // Blocks the caller until the task on the I/O thread has finished, so counts is used by one
    // thread at a time. Called on the I/O thread, this would wait for itself.
    return done.get();
  }

 private:
  // Sends every datagram back to its sender until the socket closes or ctx ends.
  static asio::awaitable<base::Error> Echo(base::Context ctx, udp::socket& s) {
    std::vector<char> buf(kDatagramBuffer);
    base::ContextCancel cancel(ctx, co_await asio::this_coro::executor);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s.async_receive_from(
          asio::buffer(buf), from, cancel.Bind(asio::as_tuple(asio::use_awaitable)));
      // The end of ctx and a closed socket arrive here as error codes, because as_tuple replaces
      // exceptions; this is the loop's one regular way out.
      if (ec) co_return base::AsioError(ctx, ec, "echo receive");
      // A failed answer is a lost datagram; the prober tries again.
      co_await s.async_send_to(asio::buffer(buf.data(), n), from,
                               cancel.Bind(asio::as_tuple(asio::use_awaitable)));
    }
  }

  // Takes its inputs by value, so the coroutine keeps its own copies across suspensions. counts
  // points into the caller's frame, which lives on because RoundTrips waits for the result.
  asio::awaitable<base::Error> RoundTripsTask(base::Context ctx, std::string public_ip,
                                              std::vector<uint16_t> ports,
                                              std::map<std::string, int>* counts) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v4(public_ip, ec);
    if (ec) co_return base::Errorf("relay public address %q: %v", public_ip, ec.message());
    std::vector<char> buf(kDatagramBuffer);
    for (uint16_t port : ports) {
      auto s = std::make_unique<udp::socket>(ioc_);
      s->open(udp::v4(), ec);
      // Connected, so only the relay's answers from that port count.
      if (!ec) s->connect(udp::endpoint(addr, port), ec);
      if (ec) co_return base::Errorf("dial udp %v:%d: %v", public_ip, port, ec.message());
      // Taken before the move: ownership goes to public_, while the socket stays at its address.
      udp::socket& sock = *s;
      public_.push_back(std::move(s));
      for (int size : kEchoSizes) {
        // All tries of one size send the same bytes, so a late answer to an earlier try still
        // counts, while one left over from another size fails the comparison.
        auto payload = base::RandomBytes(static_cast<size_t>(size));
        if (!payload.ok()) co_return payload.error();
        bool echoed = false;
        // Each try receives one datagram at most, so a wrong one uses up the try. With no answers
        // at all, five tries of 3 s give up after about 15 s.
        for (int attempt = 0; attempt < kEchoTries && !echoed; ++attempt) {
          auto [sent, n] =
              co_await sock.async_send(asio::buffer(*payload), asio::as_tuple(asio::use_awaitable));
          // A send error ends the whole probe, whereas a receive error costs only the current try.
          if (sent) co_return base::AsioError(ctx, sent, "send");
          auto [try_ctx, cancel_try] = base::WithTimeout(ctx, kEchoTryLimit);
          base::ContextCancel cancel(try_ctx, co_await asio::this_coro::executor);
          auto [got, m] = co_await sock.async_receive(
              asio::buffer(buf), cancel.Bind(asio::as_tuple(asio::use_awaitable)));
          cancel_try();
          // try_ctx ends on its own timeout and also when ctx ends. Asking ctx itself tells a lost
          // datagram, which is tried again, from a cancelled run, which is not.
          if (ctx.Done()) co_return ctx.Err();
          // The length is compared first, so std::equal looks only at bytes of this datagram and
          // not at leftovers in buf.
          echoed = !got && m == payload->size() &&
                   std::equal(payload->begin(), payload->end(), buf.begin());
        }
        if (!echoed)
          co_return base::Errorf("public UDP echo failed: port %d, payload %d", port, size);
        // Counts sizes and not tries, so a port that passes ends at 4 however many datagrams were
        // lost.
        ++(*counts)[std::to_string(port)];
      }
    }
    co_return base::Error();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<udp::socket>> echo_;    // touched by the caller before the tasks run
  std::vector<std::unique_ptr<udp::socket>> public_;  // touched on the I/O thread only
  base::TaskGroup echoes_;
  // Declared last, so the thread starts when the context, the guard, the socket lists and the task
  // group already exist.
  std::thread io_;
};

// The probe steps: echoes through the public room ports, then forwarding off and on.
base::Error Probe(const base::Context& ctx, tunnel::Session& session, Report* report) {
  // Lives until the function returns, so the echo sockets hold the game's ports through both
  // forwarding switches.
  Prober prober;
  if (base::Error e = prober.StartEchoes(session.Ports())) return e;
  std::map<std::string, int> counts;
  if (base::Error e = prober.RoundTrips(ctx, session.PublicIP(), session.Ports(), &counts)) {
    return e;
  }
  report->udp_public_roundtrips = std::move(counts);
  report->probed = true;
  // Off comes first, so a probe that passes leaves forwarding on. If either call fails, its error
  // is returned in place of a report.
  if (base::Error e = session.SetForwarding(false)) return e;
  if (base::Error e = session.SetForwarding(true)) return e;
  report->pause_resume_acknowledged = true;
  return {};
}

}  // namespace

std::string ReportJSON(const Report& r) {
  // Sorts the members by key; boost::json::object keeps insertion order, so filling it from this
  // map makes the output order fixed.
  std::map<std::string, boost::json::value> members;
  if (r.account) members["account"] = *r.account;
  if (r.node) members["node"] = *r.node;
  if (r.assigned_ip) members["assigned_ip"] = *r.assigned_ip;
  members["relay"] = r.relay;
  members["public_ip"] = r.public_ip;
  boost::json::array ports;
  for (uint16_t p : r.ports) ports.push_back(p);
  members["ports"] = std::move(ports);
  // This member and the next are constants, not Report fields, because Diagnose gets here only
  // with a started session and a passed exit test.
  members["certificate_and_auth"] = "passed";
  members["https_exit_matches_public_ip"] = true;
  if (r.probed) {
    boost::json::object trips;
    for (const auto& [port, n] : r.udp_public_roundtrips) trips[port] = n;
    members["udp_public_roundtrips"] = std::move(trips);
    // Takes the last size, 1400, as the largest, so kEchoSizes has to stay in ascending order.
    members["largest_public_udp_payload_bytes"] = kEchoSizes[std::size(kEchoSizes) - 1];
    members["large_datagrams"] = kLargeDatagramsNote;
    members["pause_resume_acknowledged"] = r.pause_resume_acknowledged;
  }
  boost::json::object out;
  for (auto& [key, value] : members) out[key] = std::move(value);
  return base::JsonTextIndent(out);
}

std::string WhatIsMyIPURL() { return "https://" + std::string(services::kWhatIsMyIPHost) + "/"; }

base::Result<AccountNetwork> ResolveAccountNetwork(const base::Context& ctx,
                                                   const app::Config& cfg) {
  AccountNetwork out;
  out.network = cfg.network;
  if (!cfg.account.LoggedIn()) return out;
  auto client = account::Client::New(cfg.account);
  auto [req_ctx, cancel] = base::WithTimeout(ctx, kSessionRequestLimit);
  auto a = client->RequestSessionFor(req_ctx, "", "", "");
  cancel();
  if (!a.ok()) {
    if (base::Is(a.error(), account::ErrLoginExpired)) {
      return base::NewError(std::string(kLoginExpiredText));
    }
    return a.error();
  }
  out.network.address = a->address;
  out.network.fingerprint = a->fingerprint;
  out.network.ticket = a->ticket;
  out.network.token.clear();
  out.network.preferred_ports.clear();
  // Fills in the shard names only when none are configured.
  if (out.network.shards.empty()) out.network.shards = {"Master", "Caves"};
  out.account = cfg.account.public_id;
  out.node = a->node;
  // This is the address the coordinator answered with; the report's public_ip is read from the
  // running session.
  out.assigned_ip = a->public_ip;
  return out;
}

base::Error Diagnose(const base::Context& parent, bool probe, const app::Config& cfg,
                     std::ostream& out) {
  // The inner limits count against this one: after 20 s for the session request and 15 s for the
  // exit test, 25 s remain for everything else, and a single echo size can take 15 s of them.
  auto [ctx, cancel] = base::WithTimeout(parent, kDiagnoseLimit);
  // Clang 14 cannot capture a structured binding; an init-capture names it instead.
  Finally end([&cancel = cancel] { cancel(); });
  auto network = ResolveAccountNetwork(ctx, cfg);
  if (!network.ok()) return network.error();
  auto session = tunnel::Start(ctx, base::Logger::Text(stderr), network->network);
  if (!session.ok()) return session.error();
  // Declared after end, so it runs first and the session is closed before the context is
  // cancelled.
  Finally close_session([&] { (void)(*session)->Close(); });

  Report report;
  report.account = network->account;
  report.node = network->node;
  report.assigned_ip = network->assigned_ip;
  report.relay = network->network.address;
  report.public_ip = (*session)->PublicIP();
  report.ports = (*session)->Ports();
  if (base::Error e = TestExit(ctx, **session)) return e;
  if (probe) {
    if (base::Error e = Probe(ctx, **session, &report)) return e;
  }
  out << ReportJSON(report);
  // Flushed before the check, because a buffered stream may report a failed write only when its
  // data is pushed out.
  out.flush();
  if (!out) return base::NewError("write report: output failed");
  return {};
}

}  // namespace pellmora::cmd
