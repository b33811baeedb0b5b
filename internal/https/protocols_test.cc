// The same routes over HTTP/2 and HTTP/1.1, and the client's fall-back to servers without HTTP/2.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "internal/https/client.h"
#include "internal/https/server.h"
#include "internal/https/test_util.h"
#include "testing/fakeaccount/testcert.h"

namespace pellmora::https {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// The certificate is made once, on first use, so the servers present the same one that the clients
// are told to trust.
const testing::TestCert& Cert() {
  static const testing::TestCert cert = testing::MakeCert();
  return cert;
}

// Trusts the test certificate through ca_pem, which lets the HTTPS requests to localhost pass
// verification. With http2 false the client gives the HTTP/1.1 side of the comparison.
std::shared_ptr<Client> NewClient(bool http2, int max_idle = 100) {
  ClientOptions opts;
  opts.ca_pem = Cert().cert_pem;
  opts.http2 = http2;
  opts.max_idle_connections = max_idle;
  auto c = Client::New(std::move(opts));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// A TLS server that offers no application protocol and answers every request with "old" over
// HTTP/1.1, one connection at a time.
class Http11OnlyServer {
 public:
  // Port 0 lets the system pick a free port, which Url reads back from the acceptor. The thread
  // starts last, once the certificate and key are loaded, because Run uses both tls_ and acceptor_
  // at once.
  Http11OnlyServer()
      : tls_(boost::asio::ssl::context::tls_server),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(boost::asio::buffer(Cert().cert_pem));
    tls_.use_private_key(boost::asio::buffer(Cert().key_pem), boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { Run(); });
  }
  ~Http11OnlyServer() {
    // Run blocks in accept, so the flag is set first and a throwaway connection then wakes it. Run
    // sees stopping_ and returns, which lets join finish.
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(ioc_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string Url() const {
    return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  // Serves one connection per turn: handshake, read up to the blank line that ends the head,
  // answer, close. A failed handshake or read drops that connection and goes on to the next.
  void Run() {
    for (;;) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(ioc_, tls_);
      boost::system::error_code ec;
      acceptor_.accept(s.next_layer(), ec);
      if (ec || stopping_) return;
      s.handshake(boost::asio::ssl::stream_base::server, ec);
      std::string head;
      char buf[4096];
      while (!ec && head.find("\r\n\r\n") == std::string::npos) {
        size_t n = s.read_some(boost::asio::buffer(buf), ec);
        // After an error nothing is appended, and the loop condition then ends the reading.
        head.append(buf, ec ? 0 : n);
      }
      if (ec) continue;
      // Content-Length 3 matches the three bytes of "old", and Connection: close tells the client
      // not to reuse a connection that ends after this one answer. The temporary string outlives
      // the write because the write is synchronous.
      boost::asio::write(s,
                         boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                                                         "Connection: close\r\n\r\nold")),
                         ec);
      s.shutdown(ec);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The listen address and key pair are set here whatever the caller passed; the other options are
// kept.
std::unique_ptr<Server> StartServer(Router router, ServerOptions opts = {}) {
  opts.listen = "127.0.0.1:0";
  opts.tls = *ParseKeyPair(Cert().cert_pem, Cert().key_pem);
  auto s = Server::Listen(std::move(opts), std::move(router));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(*s);
}

std::string Port(const Server& s) { return s.Address().substr(s.Address().rfind(':') + 1); }

// Whether a TCP connection accepted on port is still established on this machine.
bool AcceptedConnectionOpen(int port) {
  // Both tables are read because a connection over IPv4 to an IPv6 socket is listed in the second
  // one. Only the local port is compared, so the client's end of the same connection, which has
  // the port in its remote column, does not count. The port is in hexadecimal: a local field
  // ending in :1F90 matches 8080.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "01") continue;  // 01: established
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// Sends each case through an HTTP/1.1 client and an HTTP/2 client to one server and expects the
// same status, body and chosen headers from both.
TEST(ProtocolsTest, BothProtocolsGiveTheSameAnswers) {
  Router router;
  router.Handle("GET", "/doc", 100, [](ServerRequest& r, ResponseWriter& w) {
    w.headers().Set("Content-Type", "application/problem+json");
    // This field has no place in HTTP/2, so the handler sets it to check below that it is not
    // passed on there.
    w.headers().Set("Connection", "close");
    w.WriteHeader(409);
    w.Write("{\"q\":\"" + r.query() + "\",\"host\":\"" + r.headers().Get("Host") + "\"}\n");
  });
  router.Handle("POST", "/echo", 16, [](ServerRequest& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    if (!body.ok()) {
      w.WriteHeader(Is(body.error(), ErrBodyTooLarge) ? 413 : 400);
      return;
    }
    w.Write(*body);
  });
  router.Handle("POST", "/unread", 16,
                [](ServerRequest&, ResponseWriter& w) { w.WriteHeader(401); });
  router.Handle("POST", "/empty", 16,
                [](ServerRequest&, ResponseWriter& w) { w.WriteHeader(204); });
  auto server = StartServer(std::move(router));
  const std::string base = "https://localhost:" + Port(*server);

  // The 16-byte body just fits the /echo limit, and the 17-byte one is the first size refused. The
  // 300000-byte bodies check that an early answer still reaches a client that has much left to
  // send, both when the limit is passed and when /unread never reads at all.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want_body;
  } cases[] = {
      {"GET", "/doc?x=1", "", 409,
       "{\"q\":\"x=1\",\"host\":\"localhost:" + Port(*server) + "\"}\n"},
      {"HEAD", "/doc", "", 409, ""},
      {"POST", "/doc", "", 405, "Method Not Allowed\n"},
      {"GET", "/missing", "", 404, "404 page not found\n"},
      {"POST", "/echo", "sixteen bytes!!!", 200, "sixteen bytes!!!"},
      {"POST", "/echo", "seventeen bytes!!", 413, ""},
      {"POST", "/echo", std::string(300000, 'x'), 413, ""},
      {"POST", "/unread", std::string(300000, 'x'), 401, ""},
      {"POST", "/empty", "", 204, ""},
  };
  auto h1 = NewClient(false);
  auto h2 = NewClient(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " with " + std::to_string(c.body.size()) + " bytes");
    Request req;
    req.method = c.method;
    req.url = base + c.path;
    req.body = c.body;
    // An empty body is sent as no body at all, so POST /empty and the GET cases carry none.
    req.has_body = !c.body.empty();
    auto a = h1->Do(base::Context::Background(), req);
    auto b = h2->Do(base::Context::Background(), req);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(a->proto, "HTTP/1.1");
    EXPECT_EQ(b->proto, "HTTP/2.0");
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(b->status, c.status);
    EXPECT_EQ(a->body, c.want_body);
    EXPECT_EQ(b->body, c.want_body);
    // Date is left out of the comparison, since the two requests may fall in different seconds.
    for (const char* name : {"Content-Type", "Content-Length", "Allow", "Cache-Control"}) {
      EXPECT_EQ(a->headers.Get(name), b->headers.Get(name)) << name;
    }
    EXPECT_FALSE(b->headers.Has("Connection"));
  }
}

TEST(ProtocolsTest, ConcurrentRequestsOverHttp2KeepTheirConnections) {
  std::atomic<int> inside{0}, most{0};
  // Requests running at once per connection: the client sends one request at a time on each.
  std::mutex mu;
  std::map<std::string, int> per_peer;
  int most_per_peer = 0;
  Router router;
  router.Handle("GET", "/wait", -1, [&](ServerRequest& r, ResponseWriter& w) {
    int now = ++inside;
    // Raises most to now unless another thread has already stored more. A failed exchange reloads
    // m, so the comparison is made again with the fresh value.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    {
      std::lock_guard lock(mu);
      // The remote address includes the client's port, so it tells the connections apart and the
      // count is the number of requests running on one connection.
      most_per_peer = std::max(most_per_peer, ++per_peer[r.remote_addr()]);
    }
    // Holding the request for a while makes the eight overlap; without it they could run one after
    // another and prove nothing.
    r.context().WaitFor(200ms);
    {
      std::lock_guard lock(mu);
      --per_peer[r.remote_addr()];
    }
    --inside;
    w.Write(r.remote_addr());
  });
  auto server = StartServer(std::move(router));
  const std::string url = "https://localhost:" + Port(*server) + "/wait";

  // Requests at once from one client: each takes its own connection, never sharing one with
  // another running request; the idle ones are kept and reused afterwards, without a new
  // handshake.
  auto client = NewClient(true);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::string> peers(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Request req;
      req.url = url;
      auto res = client->Do(base::Context::Background(), req);
      if (res.ok()) peers[i] = res->body;
    });
  }
  for (auto& t : threads) t.join();
  // Only some overlap is required, because the scheduler may not have all eight running at once.
  EXPECT_GE(most.load(), 2);
  EXPECT_EQ(most_per_peer, 1);
  Request req;
  req.url = url;
  auto again = client->Do(base::Context::Background(), req);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The body is the client address the server saw. Finding it among the earlier ones shows that
  // the request went over a connection that was already open.
  EXPECT_NE(std::find(peers.begin(), peers.end(), again->body), peers.end());
}

// The first half meets a server that selects no protocol, so the client must go on with HTTP/1.1.
// The second half lets an HTTP/2 connection go idle and be closed, then expects the next request
// to succeed without an error reaching the caller.
TEST(ProtocolsTest, ClientFallsBackToHttp11AndReusesAfterTheServersGoodbye) {
  Http11OnlyServer old;
  auto client = NewClient(true);
  Request req;
  req.url = old.Url();
  auto res = client->Do(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->proto, "HTTP/1.1");
  EXPECT_EQ(res->body, "old");

  // An idle HTTP/2 connection that the server closed (its idle limit) is replaced unseen.
  Router router;
  router.Handle("GET", "/", -1, [](ServerRequest&, ResponseWriter& w) { w.Write("new"); });
  ServerOptions opts;
  opts.idle_timeout = 200ms;
  auto server = StartServer(std::move(router), opts);
  req.url = "https://localhost:" + Port(*server) + "/";
  ASSERT_TRUE(client->Do(base::Context::Background(), req).ok());
  const int port = std::stoi(Port(*server));
  // Waiting until the system no longer lists the connection as established makes sure the next
  // request comes after the server's close and does not race with it.
  ASSERT_TRUE(Eventually([&] { return !AcceptedConnectionOpen(port); }));
  res = client->Do(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->proto, "HTTP/2.0");
  EXPECT_EQ(res->body, "new");
}

}  // namespace
}  // namespace pellmora::https
