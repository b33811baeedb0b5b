// Loopback datagram throughput of the QUIC transport: one client, one echo server in a child
// process, 1026-byte datagrams (a 26-byte fragment header plus 1000 bytes), with and without
// UDP segmentation offload. Prints one-way and echoed rates, loss, round trips and CPU per side.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/quic/quic.h"

namespace asio = boost::asio;
using namespace pellmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Forks an echo server for each mode and drives it from a client in the parent over one QUIC
// connection. The child sends its port back through one pipe; the client dials it and runs OneWay,
// then Echo. The first byte of a datagram tells the server what to do with it: count it, send it
// back, or close the phase. A closing datagram makes the server write a ServerReport to a second
// pipe and start counting from zero, so the client must read that report before the next phase
// begins. RunMode then joins each Phase, seen from the client, with the report for the same phase.
constexpr size_t kSize = 1026;
constexpr char kAlpn[] = "pellmora/1";
constexpr uint8_t kOneWay = 'o';
constexpr uint8_t kEcho = 'e';
constexpr uint8_t kDone = 'd';

struct KeyPem {
  std::string cert, key;
};

// A throw-away self-signed ECDSA certificate.
KeyPem MakeCertificate() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                               GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // Validity starts a minute in the past, so a handshake right after this falls inside it, and
  // lasts a day (86400 s).
  time_t now = time(nullptr);
  gnutls_x509_crt_set_activation_time(crt, now - 60);
  gnutls_x509_crt_set_expiration_time(crt, now + 86400);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "bench", 5);
  gnutls_x509_crt_set_key(crt, key);
  // Issuer and subject are the same certificate, which makes it self-signed. The signature covers
  // the fields set above, so this has to come after them.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t c{}, k{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &c);
  gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &k);
  // The strings copy the PEM text by its length, before the buffers GnuTLS allocated for the
  // export are freed below.
  KeyPem out{std::string(reinterpret_cast<char*>(c.data), c.size),
             std::string(reinterpret_cast<char*>(k.data), k.size)};
  gnutls_free(c.data);
  gnutls_free(k.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

// User plus system time. With RUSAGE_SELF this covers every thread of the process, so the
// transport's own thread is counted with the application's. The microsecond parts may add up to
// more than a second: 700,000 and 600,000 give 1.3 s.
double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

base::Context Background() { return base::Context::Background(); }

// Settings both sides share. The protocol name has to match for the handshake to succeed, and the
// 4096-datagram queues are what the limits in OneWay and the default window of Echo stay under.
quic::Config Common() {
  quic::Config c;
  c.alpn = kAlpn;
  c.idle_timeout = 30s;
  c.keep_alive = 5s;
  c.max_incoming_streams = 4;
  c.datagram_receive_queue = 4096;
  c.datagram_send_queue = 4096;
  return c;
}

// Crosses the pipe as raw bytes, which works because the child is a fork of this program and has
// the same layout. At 32 bytes it is small enough for a pipe to take in one piece.
struct ServerReport {
  uint64_t one_way = 0;
  uint64_t echoed = 0;
  double cpu = 0;
  uint64_t receive_dropped = 0;
};

// The echo server: runs in the child, reports through fd and exits.
int RunServer(const KeyPem& kp, bool offload, int report_fd, int port_fd) {
  quic::TransportOptions opts;
  opts.allow_gso = offload;
  opts.allow_gro = offload;
  auto t = quic::Transport::Open({"127.0.0.1", 0}, opts);
  if (!t.ok()) return 1;
  quic::ServerConfig cfg;
  // Assigns only the shared base part of cfg; the certificate and key belong to the server's part
  // and are set after it.
  static_cast<quic::Config&>(cfg) = Common();
  cfg.cert_pem = kp.cert;
  cfg.key_pem = kp.key;
  auto l = t->Listen(cfg);
  if (!l.ok()) return 1;
  uint16_t port = t->LocalAddr().port;
  // Written only once Listen has succeeded, so a client that has the port can dial at once. Port 0
  // above let the system choose it.
  if (write(port_fd, &port, sizeof port) != sizeof port) return 1;
  ServerReport rep;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> quic::Task<void> {
        auto c = co_await l->Accept(Background());
        if (!c.ok()) co_return;
        std::vector<uint8_t> buf(2048);
        double cpu0 = CpuSeconds(RUSAGE_SELF);
        for (;;) {
          auto n = co_await c->ReceiveDatagram(Background(), buf);
          // A closed or failed connection ends the loop. The coroutine is then done, io.run() runs
          // out of work and the child exits.
          if (!n.ok()) break;
          if (buf[0] == kOneWay) {
            ++rep.one_way;
          } else if (buf[0] == kEcho) {
            ++rep.echoed;
            (void)c->SendDatagram(std::span<const uint8_t>(buf.data(), *n));
          } else if (buf[0] == kDone) {
            rep.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
            rep.receive_dropped = c->Stats().datagrams_receive_dropped;
            if (write(report_fd, &rep, sizeof rep) != sizeof rep) break;
            rep = ServerReport{};
            // The next phase's CPU is counted from here, after the report has been written.
            cpu0 = CpuSeconds(RUSAGE_SELF);
          }
        }
      },
      asio::detached);
  io.run();
  t->Close();
  return 0;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i];
}

// What the client saw of a phase. OneWay counts each attempt in sent and leaves received at 0,
// since only the server knows what arrived; Echo counts just the sends the transport accepted.
struct Phase {
  uint64_t sent = 0, received = 0;
  double seconds = 0, cpu = 0;
  std::vector<double> rtt_us;
};

// Suspends the calling coroutine on its own executor, so other coroutines on that thread keep
// running.
quic::Task<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sends as fast as the transport takes them for d, keeping the local queue from overflowing.
quic::Task<Phase> OneWay(quic::Connection c, Clock::duration d) {
  Phase p;
  std::vector<uint8_t> dg(kSize, 0x5a);
  dg[0] = kOneWay;
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  // The connection's counters run over its whole life; this base turns them into figures for this
  // phase.
  uint64_t base_sent = c.Stats().datagrams_sent;
  while (Clock::now() - start < d) {
    // The clock and the backlog are checked once per 64 sends. A new batch starts with at most
    // 1024 datagrams waiting, so the backlog peaks at 1088, well under the send queue's 4096.
    for (int i = 0; i < 64; ++i) {
      (void)c.SendDatagram(dg);
      ++p.sent;
    }
    while (p.sent - (c.Stats().datagrams_sent - base_sent) > 1024) co_await Sleep(50us);
  }
  // Waits until each datagram has either left or been counted as dropped, but no longer than a
  // second past the phase's end. This tail is part of p.seconds and p.cpu.
  while (p.sent > c.Stats().datagrams_sent - base_sent + c.Stats().datagrams_send_dropped &&
         Clock::now() - start < d + 1s) {
    co_await Sleep(1ms);
  }
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  p.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  co_return p;
}

// Keeps a window of datagrams in flight; each echo sends the next one.
quic::Task<Phase> Echo(quic::Connection c, Clock::duration d, size_t window) {
  Phase p;
  // Send times are kept for the latest 65,536 sequence numbers, each in the slot of its number
  // modulo kRing.
  constexpr size_t kRing = 1 << 16;
  std::vector<Clock::time_point> sent_at(kRing);
  std::vector<uint8_t> out(kSize, 0xa5), in(2048);
  out[0] = kEcho;
  uint64_t seq = 0;
  auto send = [&] {
    // The sequence number fills bytes 1 to 8, behind the type byte. It is unaligned there, hence
    // memcpy here and when the echo is read.
    std::memcpy(&out[1], &seq, sizeof seq);
    // Taken before the send, so a round trip includes the time spent in the local queue.
    sent_at[seq % kRing] = Clock::now();
    if (!c.SendDatagram(out)) ++p.sent;
    // Advances even when the send was refused, so no two datagrams of the phase carry the same
    // number.
    ++seq;
  };
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  // The deadline is what ends the receive loop below: ReceiveDatagram fails once it passes.
  auto [phase_ctx, end_phase] = base::WithDeadline(Background(), start + d);
  bool running = true;
  // Datagrams lost on the way would shrink the window for good: top it up now and then.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&]() -> quic::Task<void> {
        while (running) {
          co_await Sleep(50ms);
          uint64_t inflight_bound = p.sent - p.received;
          for (size_t i = inflight_bound; running && i < window; ++i) send();
        }
      },
      asio::detached);
  for (size_t i = 0; i < window; ++i) send();
  for (;;) {
    auto n = co_await c.ReceiveDatagram(phase_ctx, in);
    if (!n.ok()) break;
    uint64_t s;
    std::memcpy(&s, &in[1], sizeof s);
    // An echo this far behind has lost its slot to a newer send: with seq at 70,000, number 4,000
    // was overwritten by 69,536. It still counts as received but gives no round-trip time.
    if (seq - s < kRing) {
      p.rtt_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - sent_at[s % kRing]).count());
    }
    ++p.received;
    send();
  }
  running = false;
  end_phase();
  // Taken before the drain, so waiting for late echoes does not lengthen the time the rate is
  // divided by.
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Late echoes still count as received.
  auto [drain_ctx, end_drain] = base::WithTimeout(Background(), 300ms);
  while ((co_await c.ReceiveDatagram(drain_ctx, in)).ok()) ++p.received;
  end_drain();
  // The top-up task uses this coroutine's locals by reference, so it has to finish first. It
  // sleeps 50 ms at a time, and this waits slightly longer.
  co_await Sleep(60ms);  // lets the top-up task see the end
  p.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  co_return p;
}

void RunMode(const KeyPem& kp, bool offload) {
  int port_pipe[2], report_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(report_pipe) != 0) return;
  // The client's transport is opened after the fork, so the child inherits nothing of it.
  pid_t pid = fork();
  if (pid == 0) {
    close(port_pipe[0]);
    close(report_pipe[0]);
    // _exit skips the flushing of stdio, so text still buffered from before the fork is not
    // printed a second time by the child.
    _exit(RunServer(kp, offload, report_pipe[1], port_pipe[1]));
  }
  // With the parent's copies of the write ends closed, a child that exits early gives end of file,
  // and the reads below return short instead of blocking.
  close(port_pipe[1]);
  close(report_pipe[1]);
  uint16_t port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) {
    std::printf("server failed to start\n");
    return;
  }
  quic::TransportOptions opts;
  opts.allow_gso = offload;
  opts.allow_gro = offload;
  auto t = quic::Transport::Open({"127.0.0.1", 0}, opts);
  quic::ClientConfig cfg;
  static_cast<quic::Config&>(cfg) = Common();
  // An empty Error accepts the certificate as it is: it was made for this run and no authority has
  // signed it.
  cfg.verify_peer = [](std::span<const uint8_t>) { return base::Error(); };
  asio::io_context io;
  Phase one, echo;
  ServerReport one_rep, echo_rep;
  double handshake_ms = 0;
  asio::co_spawn(
      io,
      [&]() -> quic::Task<void> {
        auto h0 = Clock::now();
        quic::Address server{"127.0.0.1", port};
        auto ctx = base::WithTimeout(Background(), 5s);
        auto c = co_await t->Dial(ctx.first, server, cfg);
        ctx.second();
        if (!c.ok()) {
          std::printf("dial: %s\n", c.error().Message().c_str());
          co_return;
        }
        handshake_ms = std::chrono::duration<double, std::milli>(Clock::now() - h0).count();
        std::vector<uint8_t> done(kSize, 0);
        done[0] = kDone;
        one = co_await OneWay(*c, 2s);
        // Lets the last one-way datagrams arrive before the closing one; any that came later would
        // be missing from this report.
        co_await Sleep(200ms);
        (void)c->SendDatagram(done);
        // Blocks the io_context's thread until the server reports. Nothing else has to run on it
        // at this point, as the phase has finished.
        if (read(report_pipe[0], &one_rep, sizeof one_rep) != sizeof one_rep) co_return;
        // The default window of 512 stays well under the 4096-datagram queues; QUIC_BENCH_WINDOW
        // replaces it.
        echo = co_await Echo(
            *c, 3s,
            std::getenv("QUIC_BENCH_WINDOW") ? std::atoi(std::getenv("QUIC_BENCH_WINDOW")) : 512);
        (void)c->SendDatagram(done);
        if (read(report_pipe[0], &echo_rep, sizeof echo_rep) != sizeof echo_rep) co_return;
        c->CloseWithError(0, "done");
        co_await Sleep(50ms);
      },
      asio::detached);
  io.run();
  t->Close();
  // Also ends a server still waiting in Accept because the dial failed; waitpid would otherwise
  // block on it.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(port_pipe[0]);
  close(report_pipe[0]);

  auto st = t->Stats();
  // Allowing offload does not mean the system has it, so the label follows what the transport
  // reports.
  const char* mode =
      offload ? (st.gso ? "GSO+GRO" : "offload unavailable") : "one datagram per call";
  std::printf("mode: %s (handshake with Retry %.1f ms)\n", mode, handshake_ms);
  std::printf("  client: %.1f packets per send call, %.1f packets per receive call\n",
              st.send_calls ? double(st.packets_sent) / st.send_calls : 0.0,
              st.receive_calls ? double(st.packets_received) / st.receive_calls : 0.0);
  // Uses the server's count, the only one that shows what arrived. With 200,000 sent and 199,000
  // counted, the loss printed is 0.50%.
  double one_rate = one_rep.one_way / one.seconds;
  std::printf(
      "  one way: %.0f datagrams/s received, loss %.2f%%, client CPU %.2f us/dgram, "
      "server CPU %.2f us/dgram\n",
      one_rate, one.sent ? 100.0 * (one.sent - one_rep.one_way) / one.sent : 0.0,
      one.sent ? 1e6 * one.cpu / one.sent : 0.0,
      one_rep.one_way ? 1e6 * one_rep.cpu / one_rep.one_way : 0.0);
  // Each echo costs either side two datagrams, one in and one out, so CPU is divided by twice the
  // count: 3 s over 300,000 echoes is 5 us per datagram.
  double echo_rate = echo.received / echo.seconds;
  auto p50 = Percentile(echo.rtt_us, 0.50), p99 = Percentile(echo.rtt_us, 0.99);
  uint64_t server_cpu_dgrams = echo_rep.echoed * 2;  // one in, one out
  std::printf(
      "  echoed:  %.0f datagrams/s, loss %.2f%%, rtt p50 %.0f us p99 %.0f us, client CPU "
      "%.2f us/dgram, server CPU %.2f us/dgram\n",
      echo_rate,
      echo.sent ? 100.0 * (echo.sent - std::min(echo.sent, echo.received)) / echo.sent : 0.0, p50,
      p99, echo.received ? 1e6 * echo.cpu / (2.0 * echo.received) : 0.0,
      server_cpu_dgrams ? 1e6 * (echo_rep.cpu) / server_cpu_dgrams : 0.0);
}

}  // namespace

int main() {
  auto kp = MakeCertificate();
  std::printf(
      "quic_datagrams: %zu-byte datagrams over loopback, Retry on, per side one transport thread "
      "and one application thread\n",
      kSize);
  // Each call forks a new server and opens a new transport, so the two modes share only the
  // certificate.
  RunMode(kp, true);
  RunMode(kp, false);
  return 0;
}
