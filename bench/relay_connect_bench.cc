// CONNECT proxy of a relay on loopback: tunnel set-up time, bulk throughput client to destination
// and small round trips through one tunnel. The destination is a loopback TCP echo/sink server
// reached through the relay's test resolver and dialer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "internal/quic/quic.h"
#include "internal/server/relay/connect_proxy.h"
#include "internal/server/relay/server.h"
#include "internal/shared/wire/frame.h"
#include "testing/relayclient/test_cert.h"

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace pellmora;
using namespace std::chrono_literals;

namespace {

// Runs the relay, its TCP destination and a QUIC client in one process and times tunnels through
// them. The main thread hands coroutines to an I/O thread through Run and waits for each result,
// so the measurements follow one another on a single connection. A tunnel goes from OpenTunnel to
// the relay, whose replaced resolver answers with this address and whose replaced dialer connects
// to ServeTcp on loopback instead. The control exchange with the token comes first, then set-up
// time, bulk transfer and round trips.
const ip::address kPublic = ip::make_address("93.184.216.34");

// Echoes each connection; a connection whose first byte is 'S' is a sink instead: it counts
// until the end of data and answers the count as text.
void ServeTcp(int listen_fd) {
  for (;;) {
    int c = accept(listen_fd, nullptr, nullptr);
    // A failed accept ends the server; connections already open go on in their own threads.
    if (c < 0) return;
    std::thread([c] {
      std::vector<char> buf(1 << 16);
      ssize_t n = read(c, buf.data(), buf.size());
      // The first read alone decides the role, so a payload meant to be echoed must not begin with
      // 'S'. A tunnel closed without data reads 0 here, skips the echo loop and is just closed.
      if (n > 0 && buf[0] == 'S') {
        // The read that chose the role already took data, so the count starts with it.
        uint64_t total = n;
        while ((n = read(c, buf.data(), buf.size())) > 0) total += n;
        std::string t = std::to_string(total);
        (void)!write(c, t.data(), t.size());
      } else {
        while (n > 0) {
          // A short write would leave a gap in the echo, so it ends the connection.
          if (write(c, buf.data(), n) != n) break;
          n = read(c, buf.data(), buf.size());
        }
      }
      close(c);
    }).detach();
  }
}

// Runs aw on io and blocks the caller until it has a result. Another thread must be running io;
// called from that very thread, it would wait for itself. The coroutine refers to the caller's
// stack, which stays in place because the caller is waiting. The optional spares T a default
// constructor.
template <typename T>
T Run(asio::io_context& io, asio::awaitable<T> aw) {
  std::promise<std::optional<T>> done;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::optional<T> out;
        out.emplace(co_await std::move(aw));
        done.set_value(std::move(out));
      },
      asio::detached);
  return std::move(*done.get_future().get());
}

// Opens a stream, sends the request as JSON and waits for the answer. A non-empty error text in
// the answer means the relay refused; otherwise the stream carries the tunnel's bytes from then
// on.
asio::awaitable<base::Result<quic::Stream>> OpenTunnel(quic::Connection conn) {
  auto s = co_await conn.OpenStream(base::Context::Background());
  if (!s.ok()) co_return s.error();
  wire::ConnectRequest req;
  // The name falls under the example.com suffix main gives the relay. It is not looked up, and the
  // port is not used for the connection either, since main replaces resolver and dialer.
  req.target = "bench.example.com:443";
  if (auto err = co_await wire::WriteJSON(*s, req)) co_return err;
  wire::ConnectResult res;
  if (auto err = co_await wire::ReadJSON(*s, &res)) co_return err;
  if (!res.error.empty()) co_return base::NewError(res.error);
  co_return *s;
}

}  // namespace

int main() {
  // The process id in the name keeps runs at the same time out of each other's files.
  auto dir =
      std::filesystem::temp_directory_path() / ("relay-connect-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  relayclient::TestCert cert;
  if (relayclient::WriteTestCert(dir.string(), 24h * 90, &cert)) return 1;

  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  listen(lfd, 64);
  socklen_t len = sizeof(sa);
  // The bind left the port to the system; this reads back the one chosen, for the dialer below.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t tcp_port = ntohs(sa.sin_port);
  // Detached because it sits in accept until the process exits.
  std::thread(ServeTcp, lfd).detach();

  relay::SetConnectSeamForTesting(
      [](base::Context, std::string) -> asio::awaitable<base::Result<std::vector<ip::address>>> {
        co_return std::vector<ip::address>{kPublic};
      },
      [tcp_port](base::Context ctx,
                 ip::tcp::endpoint) -> asio::awaitable<base::Result<ip::tcp::socket>> {
        // Ignores the endpoint the relay resolved and connects to the local destination with the
        // relay's own dialer, so a real TCP connect is part of the set-up time.
        co_return co_await relay::SystemDialer()(
            ctx, ip::tcp::endpoint(ip::make_address("127.0.0.1"), tcp_port));
      });

  relay::Config c;
  c.listen = "127.0.0.1:0";
  c.token = std::string(32, 'b');
  c.public_ips = {{"127.0.0.1", "127.0.0.1"}};
  c.cert_file = cert.cert_file;
  c.key_file = cert.key_file;
  c.proxy_suffixes = {"example.com"};
  c.port_min = 42000;
  c.port_max = 42099;
  auto server = relay::Server::Start(base::Context::Background(),
                                     base::Logger::Text(stderr, base::Level::kWarn), c);
  if (!server.ok()) {
    std::fprintf(stderr, "relay: %s\n", server.error().Message().c_str());
    return 1;
  }

  asio::io_context io;
  // Between two calls of Run the io_context has nothing to do; without the guard run() would
  // return and the next Run would wait forever.
  auto guard = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto transport = quic::Transport::Open(quic::Address{"127.0.0.1", 0});
  quic::ClientConfig cc;
  cc.alpn = "pellmora/1";
  cc.verify_peer = [](std::span<const uint8_t>) { return base::Error(); };
  cc.idle_timeout = 30s;
  auto conn = Run(io, transport->Dial(base::Context::Background(),
                                      *quic::Address::Parse((*server)->Addr()), cc));
  if (!conn.ok()) return 1;
  // The client introduces itself with the relay's token and waits for the Welcome before it asks
  // for tunnels. An error here ends the benchmark.
  auto control = Run(io, [&]() -> asio::awaitable<base::Error> {
    auto s = co_await conn->OpenStream(base::Context::Background());
    if (!s.ok()) co_return s.error();
    wire::Hello h;
    h.token = c.token;
    h.shards = std::vector<std::string>{"Master"};
    if (auto err = co_await wire::WriteJSON(*s, h)) co_return err;
    wire::Welcome w;
    co_return co_await wire::ReadJSON(*s, &w);
  }());
  if (control) return 1;

  // Set-up: request, target checks, dial, answer; then the tunnel is ended.
  const int kOpens = 200;
  auto start = std::chrono::steady_clock::now();
  // One at a time: each Run returns only when the relay has answered, so the mean is the delay of
  // a single set-up, including the hand-over between threads. 200 in 500 ms print as 2.5 ms.
  for (int i = 0; i < kOpens; i++) {
    auto s = Run(io, OpenTunnel(*conn));
    if (!s.ok()) {
      std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
      return 1;
    }
    (void)s->CloseWrite();
    // CloseWrite ended the sending side; this gives up the receiving side too, so finished tunnels
    // do not pile up on the connection.
    s->CancelRead(0);
  }
  double open_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      kOpens;
  std::printf("connect_open_ms %.3f (mean of %d sequential tunnel set-ups)\n", open_ms, kOpens);

  // Bulk: 256 MiB client to destination through one tunnel.
  const size_t kBulk = 256u << 20;
  start = std::chrono::steady_clock::now();
  auto counted = Run(io, [&]() -> asio::awaitable<base::Result<std::string>> {
    auto s = co_await OpenTunnel(*conn);
    if (!s.ok()) co_return s.error();
    // All 'S', so the destination acts as a sink. 256 MiB is exactly 4096 chunks of 64 KiB; a
    // chunk size that did not divide kBulk would overshoot and fail the comparison below.
    std::vector<uint8_t> chunk(64 << 10, 'S');
    for (size_t sent = 0; sent < kBulk; sent += chunk.size()) {
      if (auto err = co_await s->Write(chunk)) co_return err;
    }
    (void)s->CloseWrite();
    // The sink answers only after it has seen the end of the data, so waiting for its count makes
    // the time cover delivery and not just the client's writes.
    std::string got;
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n.ok()) co_return n.error();
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    co_return got;
  }());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The destination must have counted exactly 268435456 bytes; a rate for a partial transfer would
  // mean nothing.
  if (!counted.ok() || *counted != std::to_string(kBulk)) {
    std::fprintf(stderr, "bulk failed\n");
    return 1;
  }
  std::printf("connect_bulk_mbit_s %.1f (%zu MiB client to destination, one tunnel)\n",
              kBulk * 8 / secs / 1e6, kBulk >> 20);

  // Round trips of 64 bytes through one tunnel.
  const int kTrips = 2000;
  auto rtts = Run(io, [&]() -> asio::awaitable<base::Result<std::vector<double>>> {
    auto s = co_await OpenTunnel(*conn);
    if (!s.ok()) co_return s.error();
    std::vector<double> out;
    // The first byte is not 'S', so the destination echoes.
    std::vector<uint8_t> msg(64, 'e'), buf(64);
    for (int i = 0; i < kTrips; i++) {
      auto t0 = std::chrono::steady_clock::now();
      if (auto err = co_await s->Write(msg)) co_return err;
      // The echo may come back in pieces; the trip ends when all 64 bytes are there. The next one
      // starts only then, so trips do not queue behind each other.
      if (auto err = co_await s->ReadFull(buf)) co_return err;
      out.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    (void)s->CloseWrite();
    co_return out;
  }());
  if (!rtts.ok()) return 1;
  // Percentiles are read by position: of 2000 sorted trips, p50 is index 1000 and p99 index 1980.
  std::sort(rtts->begin(), rtts->end());
  std::printf("connect_rtt_us p50 %.1f p99 %.1f (%d round trips of 64 bytes)\n",
              (*rtts)[rtts->size() / 2], (*rtts)[rtts->size() * 99 / 100], kTrips);

  conn->CloseWithError(0, "done");
  (*server)->Close();
  transport->Close();
  // Without the guard and with the context stopped, run() returns and the thread can be joined;
  // that has to happen before io goes out of scope.
  guard.reset();
  io.stop();
  io_thread.join();
  // The replaced resolver and dialer are removed only after the server that used them has been
  // closed.
  relay::SetConnectSeamForTesting(nullptr, nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
