/*
 * Runs the HTTPS client and server against each other over loopback. A test that needs a server
 * starts its own on a port the system picks, and StartServer and TrustingClient share one
 * generated certificate so that the two trust each other. Where a peer has to misbehave or stand
 * in between, blocking socket helpers play it: RawExchange sends arbitrary bytes,
 * PartialAnswerServer cuts answers short and TunnelProxy relays a CONNECT. Handlers report back
 * through atomics, which the tests also use to wait until a request is really running before they
 * cancel it or shut the server down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "internal/base/lookup_test_util.h"
#include "internal/https/client.h"
#include "internal/https/server.h"
#include "internal/https/test_util.h"
#include "testing/fakeaccount/testcert.h"

namespace pellmora::https {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// Made on the first call and kept for the process, so servers and clients started by different
// tests refer to the same certificate.
const testing::TestCert& Cert() {
  static const testing::TestCert cert = testing::MakeCert();
  return cert;
}

// Overwrites opts.listen with port 0, so a caller has to learn the real port from Address(). A key
// pair set by the caller is kept; otherwise the shared certificate is used.
std::unique_ptr<Server> StartServer(Router router, ServerOptions opts = {}) {
  opts.listen = "127.0.0.1:0";
  if (!opts.tls) {
    auto kp = ParseKeyPair(Cert().cert_pem, Cert().key_pem);
    EXPECT_TRUE(kp.ok()) << kp.error().Message();
    opts.tls = *kp;
  }
  auto s = Server::Listen(std::move(opts), std::move(router));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(*s);
}

// Replaces whatever ca_pem the caller set. A test with a certificate of its own therefore has to
// call Client::New directly.
std::shared_ptr<Client> TrustingClient(ClientOptions opts = {}) {
  opts.ca_pem = Cert().cert_pem;
  auto c = Client::New(std::move(opts));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

std::string Port(const Server& s) { return s.Address().substr(s.Address().rfind(':') + 1); }

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// Sends raw bytes over TLS-less TCP to a plain server and returns everything read until close.
std::string RawExchange(const std::string& address, const std::string& bytes) {
  // Only blocking socket calls are made, so the io_context is needed to construct the socket but
  // is never run.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  auto colon = address.rfind(':');
  sock.connect({boost::asio::ip::make_address(address.substr(0, colon)),
                static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))});
  boost::asio::write(sock, boost::asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  // Leaves the loop only on a read error, which includes the end of the stream. The bytes sent
  // must therefore lead the server to close, or this call blocks.
  for (;;) {
    size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

TEST(ServerTest, RoutesByMethodAndExactPath) {
  Router router;
  router.Handle("GET", "/v1/status", 100, [](ServerRequest& r, ResponseWriter& w) {
    w.headers().Set("Content-Type", "application/json");
    w.Write("{\"q\":\"" + r.query() + "\"}\n");
  });
  router.Handle("POST", "/v1/session", 100,
                [](ServerRequest&, ResponseWriter& w) { w.WriteHeader(204); });
  auto server = StartServer(std::move(router));
  auto client = TrustingClient();
  const std::string base = "https://localhost:" + Port(*server);

  // The lengths count the trailing newline: {"q":"x=1"} is 11 characters plus one, hence 12. HEAD
  // is answered through the GET route and reports 9, the length GET would have sent for an empty
  // query, while its body stays empty. A path with an extra trailing slash is a different path and
  // gets 404.
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow, content_length;
  } cases[] = {
      {"GET", "/v1/status?x=1", 200, "{\"q\":\"x=1\"}\n", "", "12"},
      {"HEAD", "/v1/status", 200, "", "", "9"},
      {"POST", "/v1/status", 405, "Method Not Allowed\n", "GET, HEAD", "19"},
      {"GET", "/v1/session", 405, "Method Not Allowed\n", "POST", "19"},
      {"POST", "/v1/session", 204, "", "", ""},
      {"GET", "/v1/status/", 404, "404 page not found\n", "", "19"},
      {"GET", "/nothing", 404, "404 page not found\n", "", "19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req = Get(base + c.path);
    req.method = c.method;
    auto res = client->Do(base::Context::Background(), req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->headers.Get("Allow"), c.allow);
    EXPECT_EQ(res->headers.Get("Content-Length"), c.content_length);
    // No handler runs for these two statuses, so the content type checked here is the one the
    // server sets itself.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ServerTest, BodyIsReadOnlyOnRequestAndLimited) {
  std::atomic<int> reads{0};
  Router router;
  router.Handle("POST", "/echo", 16, [&](ServerRequest& r, ResponseWriter& w) {
    // Answers before touching the body, so the 1 MiB case checks that a client gets its 401
    // although the handler did not read what it sent.
    if (r.headers().Get("Authorization") != "Bearer ok") {
      w.WriteHeader(401);
      return;
    }
    // Counted before ReadBody, so a body that turns out too large still adds one.
    ++reads;
    auto body = r.ReadBody();
    if (!body.ok()) {
      w.WriteHeader(400);
      w.Write(body.error().Message());
      return;
    }
    w.Write(*body);
  });
  auto server = StartServer(std::move(router));
  auto client = TrustingClient();
  const std::string url = "https://localhost:" + Port(*server) + "/echo";

  // The route's limit is 16 bytes: the first body has exactly 16 and is echoed, the second has 17
  // and makes ReadBody fail.
  struct Case {
    std::string auth, body;
    int status;
    std::string answer;
  } cases[] = {
      {"Bearer ok", "0123456789abcdef", 200, "0123456789abcdef"},
      {"Bearer ok", "0123456789abcdefX", 400, "http: request body too large"},
      {"Bearer no", std::string(1 << 20, 'x'), 401, ""},
      {"Bearer ok", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    Request req = Get(url);
    req.method = "POST";
    req.body = c.body;
    // Set for each case, so the empty string is sent as a present but empty body and not as a
    // request without one.
    req.has_body = true;
    req.headers.Set("Authorization", c.auth);
    auto res = client->Do(base::Context::Background(), req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.answer);
  }
  // Three of the four cases carry the right token; the 401 case returns before the counter.
  EXPECT_EQ(reads.load(), 3);
}

TEST(ServerTest, PlainServerAnswersMalformedAndOversizedHeaders) {
  Router router;
  router.Handle("GET", "/", -1, [](ServerRequest&, ResponseWriter& w) { w.Write("hi"); });
  ServerOptions opts;
  // opts.tls stays unset, which makes this a plain server that raw sockets can talk to.
  // StartServer would have filled in a certificate.
  opts.listen = "127.0.0.1:0";
  opts.max_header_bytes = 1024;
  auto server = Server::Listen(std::move(opts), std::move(router));
  ASSERT_TRUE(server.ok()) << server.error().Message();
  const std::string addr = (*server)->Address();

  // The body must follow the blank line directly. Connection: close matters here, because
  // RawExchange returns only once the server has closed.
  EXPECT_NE(RawExchange(addr, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("\r\n\r\nhi"),
            std::string::npos);
  // rfind with position 0 can match only at the start, so a result of 0 means the answer begins
  // with this status line.
  EXPECT_EQ(RawExchange(
                addr, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n")
                .rfind("HTTP/1.1 431", 0),
            0u);
  EXPECT_EQ(RawExchange(addr, "NOT HTTP AT ALL\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);

  // A header sent in two parts, each short of the cap, still counts as a whole.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  auto colon = addr.rfind(':');
  sock.connect({boost::asio::ip::make_address(addr.substr(0, colon)),
                static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))});
  std::string fields;
  // Each field is 9 + 89 + 2 = 100 bytes, so eight make 800. With the 25 bytes of request line and
  // Host, the first part is 825 bytes and the second 802: each is under the cap of 1024, but
  // together they make 1627.
  for (int i = 0; i < 8; ++i) fields += "X-Field: " + std::string(89, 'a') + "\r\n";
  boost::system::error_code ec;
  // The writes take an error code instead of throwing, because the server may answer and close
  // before the second part is sent. The test judges only the answer read back.
  boost::asio::write(sock, boost::asio::buffer("GET / HTTP/1.1\r\nHost: x\r\n" + fields), ec);
  std::this_thread::sleep_for(100ms);  // a slow client's pace
  boost::asio::write(sock, boost::asio::buffer(fields + "\r\n"), ec);
  std::string answer;
  char buf[4096];
  for (;;) {
    size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    answer.append(buf, n);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer;
}

TEST(ClientTest, ReusesKeptAliveConnections) {
  Router router;
  // Echoes the client's address and port as the server sees them. Two requests on one connection
  // give the same text, while a new connection shows up as a different port.
  router.Handle("GET", "/who", -1,
                [](ServerRequest& r, ResponseWriter& w) { w.Write(r.remote_addr()); });
  auto server = StartServer(std::move(router));
  auto client = TrustingClient();
  const std::string url = "https://localhost:" + Port(*server) + "/who";
  auto a = client->Do(base::Context::Background(), Get(url));
  auto b = client->Do(base::Context::Background(), Get(url));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->body, b->body);
  // The idle pool is emptied before the call returns: the next request dials.
  client->CloseIdleConnections();
  auto c = client->Do(base::Context::Background(), Get(url));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Differs only if the third request used a new connection, since the first two shared theirs.
  EXPECT_NE(c->body, a->body);
}

TEST(ClientTest, VerifiesTrustAndHostName) {
  Router router;
  router.Handle("GET", "/", -1, [](ServerRequest&, ResponseWriter& w) { w.Write("ok"); });
  // The certificate names only localhost.
  auto named = testing::MakeCert({"localhost"});
  ServerOptions opts;
  // A key pair set here stops StartServer from using the shared certificate, so the names the
  // server presents are under this test's control.
  opts.tls = *ParseKeyPair(named.cert_pem, named.key_pem);
  auto server = StartServer(std::move(router), std::move(opts));

  ClientOptions trusting;
  trusting.ca_pem = named.cert_pem;
  auto client = *Client::New(trusting);
  // No ca_pem is given, so this client has no reason to trust the generated certificate even when
  // the host name matches.
  auto untrusting = *Client::New({});

  auto ok =
      client->Do(base::Context::Background(), Get("https://localhost:" + Port(*server) + "/"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->body, "ok");

  // Reaches the same server with the same trusted certificate, so only the host name can make this
  // fail: the certificate does not list 127.0.0.1.
  auto wrong_host =
      client->Do(base::Context::Background(), Get("https://127.0.0.1:" + Port(*server) + "/"));
  ASSERT_FALSE(wrong_host.ok());
  EXPECT_NE(wrong_host.error().Message().find("failed to verify certificate"), std::string::npos)
      << wrong_host.error().Message();

  auto unknown_root =
      untrusting->Do(base::Context::Background(), Get("https://localhost:" + Port(*server) + "/"));
  ASSERT_FALSE(unknown_root.ok());
  EXPECT_NE(unknown_root.error().Message().find("failed to verify certificate"), std::string::npos);
}

TEST(ClientTest, PeerCheckRefusesBeforeSendingAnything) {
  std::atomic<int> calls{0};
  Router router;
  // Counts requests that reach the handler. The count must still be 0 at the end, which shows that
  // the refused connection carried no request.
  router.Handle("POST", "/", -1, [&](ServerRequest&, ResponseWriter&) { ++calls; });
  auto server = StartServer(std::move(router));
  std::vector<std::string> seen;
  ClientOptions opts;
  opts.min_tls_version = 13;
  opts.verify_peer = [&](const std::vector<std::string>& chain) -> base::Error {
    // The chain arrives by reference, so it is copied to be examined after the call has returned.
    seen = chain;
    return base::NewError("server certificate fingerprint mismatch");
  };
  auto client = *Client::New(opts);
  Request req = Get("https://127.0.0.1:" + Port(*server) + "/");
  req.method = "POST";
  req.body = "secret";
  req.has_body = true;
  // The client has no ca_pem either, yet the error expected below is the callback's own text, not
  // a failure to verify the certificate.
  auto res = client->Do(base::Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("server certificate fingerprint mismatch"),
            std::string::npos)
      << res.error().Message();
  ASSERT_EQ(seen.size(), 1u);
  // The chain's entries are compared with the certificate in DER form, not PEM.
  EXPECT_EQ(seen[0], Cert().der);
  EXPECT_EQ(calls.load(), 0);
}

TEST(ClientTest, DeadlinesAndCancellation) {
  Router router;
  std::atomic<int> arrived{0};
  router.Handle("GET", "/slow", -1, [&arrived](ServerRequest& r, ResponseWriter& w) {
    ++arrived;
    // An upper bound, not a fixed sleep: the wait also ends when the request's context does, so an
    // abandoned handler need not hold up the end of the test for the full 1.5 s.
    r.context().WaitFor(1500ms);
    w.Write("late");
  });
  auto server = StartServer(std::move(router));
  const std::string url = "https://localhost:" + Port(*server) + "/slow";

  {
    auto client = TrustingClient();
    // 200 ms is far below the handler's 1500 ms, so the deadline strikes while the answer is still
    // outstanding.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    auto start = std::chrono::steady_clock::now();
    auto res = client->Do(ctx, Get(url));
    cancel();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(base::Is(res.error(), base::ErrDeadlineExceeded)) << res.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    auto client = TrustingClient();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled while the server holds the request.
    std::thread t([cancel = cancel, &arrived, before = arrived.load()] {
      // The earlier block has already raised the counter, so waiting for a value above 0 would
      // cancel too soon. `before` is captured ahead of Do, so only this request can satisfy the
      // wait.
      EXPECT_TRUE(Eventually([&] { return arrived > before; }));
      cancel();
    });
    auto res = client->Do(ctx, Get(url));
    // Joined before the assertions, because a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable terminates the process.
    t.join();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled)) << res.error().Message();
  }
  {
    // Here the limit belongs to the client and the context has none. The error must match the same
    // deadline error, and its text must name Client.Timeout so that the two causes can be told
    // apart.
    ClientOptions opts;
    opts.timeout = 200ms;
    auto client = TrustingClient(opts);
    auto res = client->Do(base::Context::Background(), Get(url));
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(base::Is(res.error(), base::ErrDeadlineExceeded)) << res.error().Message();
    EXPECT_NE(res.error().Message().find("Client.Timeout"), std::string::npos);
  }
}

// A lookup that hangs (a DNS server that does not answer) ends with the request, whatever ends
// it, and holds no other request; its late answer is dropped unused.
TEST(ClientTest, HangingNameLookupIsAbandoned) {
  Router router;
  router.Handle("GET", "/ok", -1, [](ServerRequest&, ResponseWriter& w) { w.Write("ok"); });
  auto server = StartServer(std::move(router));
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // of the request's context; zero: none
    std::chrono::milliseconds timeout;   // the client's overall limit; zero: none
    std::chrono::milliseconds dial_timeout;
    // While the lookup hangs, a request to localhost with a 500 ms deadline must succeed; the
    // caller then cancels the hanging one.
    bool another_then_stop;
    base::Error want;
    std::string text;  // after `Get "<url>": `
  };
  const Case cases[] = {
      {"context deadline", 500ms, 0ms, 30s, false, base::ErrDeadlineExceeded,
       "context deadline exceeded"},
      {"client timeout", 0ms, 500ms, 30s, false, base::ErrDeadlineExceeded,
       "context deadline exceeded (Client.Timeout exceeded while dialing)"},
      {"dial timeout", 0ms, 0ms, 500ms, false, {}, "dial tcp hang.test:%d: i/o timeout"},
      {"another request goes on, then a stop", 0ms, 0ms, 30s, true, base::ErrCanceled,
       "context canceled"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::testutil::HangingLookup lookup("hang.test");
    // Where the late answer points.
    testutil::SilentListener late;
    ASSERT_NE(late.port(), 0);
    ClientOptions opts;
    opts.timeout = tc.timeout;
    opts.dial_timeout = tc.dial_timeout;
    opts.lookup = lookup.Lookup();
    auto client = TrustingClient(std::move(opts));

    // Both calls yield a context and its cancel function, so the rest of the loop treats the cases
    // alike. A zero deadline selects a context that ends only through cancel.
    auto [ctx, cancel] = tc.deadline.count() > 0
                             ? base::WithTimeout(base::Context::Background(), tc.deadline)
                             : base::WithCancel(base::Context::Background());
    // When the request was ended: the earliest of its limits, or the stop below.
    auto limit = tc.dial_timeout;
    // Zero means no limit and must be skipped, or the minimum would be 0. For the context deadline
    // case this takes the smaller of 30 s and 500 ms, giving 500 ms.
    for (auto l : {tc.deadline, tc.timeout}) {
      if (l.count() > 0) limit = std::min(limit, l);
    }
    // Taken before the request starts, so the measured delay includes the start-up time; the bound
    // of one second leaves room for that.
    auto ended_at = std::chrono::steady_clock::now() + limit;
    const std::string url = "https://hang.test:" + std::to_string(late.port()) + "/";
    using Returned = std::pair<base::Result<Response>, std::chrono::steady_clock::time_point>;
    // Shared with the callback, so the promise still exists if an assertion returns from the test
    // before the request has ended.
    auto done = std::make_shared<std::promise<Returned>>();
    auto answer = done->get_future();
    client->DoAsync(ctx, Get(url), [done](base::Result<Response> r) {
      done->set_value({std::move(r), std::chrono::steady_clock::now()});
    });
    // Goes on only when the lookup is really hanging; otherwise the stop could come before it
    // began and would test nothing.
    ASSERT_TRUE(Eventually([&] { return lookup.Entered() == 1; }));

    if (tc.another_then_stop) {
      // The short deadline makes this request fail if it has to queue behind the hanging lookup.
      auto [other_ctx, other_cancel] = base::WithTimeout(base::Context::Background(), 500ms);
      const auto t0 = std::chrono::steady_clock::now();
      auto other = client->Do(other_ctx, Get("https://localhost:" + Port(*server) + "/ok"));
      other_cancel();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
      ASSERT_TRUE(other.ok()) << other.error().Message();
      EXPECT_EQ(other->body, "ok");
      // Replaces the computed 30 s limit, since in this case the request is ended by the cancel on
      // the next line.
      ended_at = std::chrono::steady_clock::now();
      cancel();
    }
    // 15 s is shorter than the 30 s dial time-out of three of the cases, so a request that ignores
    // its own limit fails here and is not rescued by the dial limit.
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
    // Runs in each case, and for the stop case it is the second call, so cancel has to bear being
    // repeated.
    cancel();
    auto [res, returned_at] = answer.get();
    const auto took = returned_at - ended_at;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after the request was ended";
    ASSERT_FALSE(res.ok());
    // The dial time-out case leaves `want` empty and is checked by its message alone.
    if (tc.want) {
      EXPECT_TRUE(base::Is(res.error(), tc.want)) << res.error().Message();
    }
    std::string text = tc.text;
    // Only the dial time-out message names the port, which is known only once the listener is up.
    if (auto at = text.find("%d"); at != std::string::npos) {
      text.replace(at, 2, std::to_string(late.port()));
    }
    EXPECT_EQ(res.error().Message(), "Get \"" + url + "\": " + text);

    // Once the lookup's thread has let go of its answer, nothing has connected where it points.
    client.reset();  // it holds a copy of the lookup
    // Lets the held lookup return its answer and waits for that, so the check after it comes later
    // than the moment at which a late answer could have been used.
    EXPECT_TRUE(lookup.ReleaseAndAwaitReturn());
    EXPECT_FALSE(late.Connected());
  }
}

TEST(ClientTest, RedirectsFollowOnlyWhenAskedAndDropTheTokenAcrossHosts) {
  Router router;
  router.Handle("GET", "/from", -1, [](ServerRequest& r, ResponseWriter& w) {
    // The query string becomes the redirect target, so a URL can spell out a whole chain:
    // /from?/to leads to /to.
    w.headers().Set("Location", r.query());
    w.WriteHeader(302);
  });
  router.Handle("GET", "/to", -1, [](ServerRequest& r, ResponseWriter& w) {
    // Echoes the token that arrived; a dropped header leaves just "auth=".
    w.Write("auth=" + r.headers().Get("Authorization"));
  });
  auto server = StartServer(std::move(router));
  const std::string port = Port(*server);
  auto url = [&](const std::string& host, const std::string& loc) {
    Request r = Get("https://" + host + ":" + port + "/from?" + loc);
    r.headers.Set("Authorization", "Bearer tok");
    return r;
  };

  // max_redirects is left at its default, and the 302 itself is expected back as a successful
  // answer.
  auto none = TrustingClient();
  auto res = none->Do(base::Context::Background(), url("localhost", "/to"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 302);

  ClientOptions follow;
  follow.max_redirects = 2;
  std::vector<std::string> asked;
  // Called with the next URL before it is followed. An empty error lets the redirect proceed; any
  // other ends the request with that error.
  follow.check_redirect = [&](const std::string& next, int) -> base::Error {
    asked.push_back(next);
    if (next.find("refuse") != std::string::npos) return base::NewError("redirect refused");
    return {};
  };
  auto client = TrustingClient(follow);
  // In the third case the first URL is /from?/from?/from?/to. Each hop strips one /from?, so
  // reaching /to would take three redirects, one more than the limit of 2. The second case leads
  // back to the same server and port under another host name, which is enough to count as another
  // host.
  struct Case {
    std::string host, location, want;
  } cases[] = {
      {"localhost", "/to", "auth=Bearer tok"},
      {"localhost", "https://127.0.0.1:" + port + "/to", "auth="},
      {"localhost", "/from?/from?/to", "stopped after 2 redirects"},
      {"localhost", "/to?refuse", "redirect refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto r = client->Do(base::Context::Background(), url(c.host, c.location));
    std::string got = r.ok() ? r->body : r.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  EXPECT_FALSE(asked.empty());
}

TEST(ClientTest, KeepsAtMostMaxBodyBytes) {
  Router router;
  router.Handle("GET", "/big", -1,
                [](ServerRequest&, ResponseWriter& w) { w.Write(std::string(100000, 'b')); });
  auto server = StartServer(std::move(router));
  auto client = TrustingClient();
  Request req = Get("https://localhost:" + Port(*server) + "/big");
  // The cap shortens the result without failing the request: 1000 of the 100000 bytes are kept and
  // `truncated` is set.
  req.max_body = 1000;
  auto res = client->Do(base::Context::Background(), req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body.size(), 1000u);
  EXPECT_TRUE(res->truncated);
  // A cap equal to the body's length must not count as truncation.
  req.max_body = 100000;
  res = client->Do(base::Context::Background(), req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body.size(), 100000u);
  EXPECT_FALSE(res->truncated);
}

// A plain HTTP/1.1 server on loopback, one thread per connection: "/part" declares 100 body bytes,
// sends 10 and then waits for the client to go; any other path answers "ok" and keeps the
// connection. Counts the connections it accepted.
class PartialAnswerServer {
 public:
  PartialAnswerServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the constructor's body, when the members declared after acceptor_, which Run
    // uses, are already initialised.
    thread_ = std::thread([this] { Run(); });
  }
  ~PartialAnswerServer() {
    // The flag has to be set before the connection below, whose only purpose is to wake the
    // blocked accept; Run then sees the flag and returns without counting it.
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(ioc_);
    s.connect(acceptor_.local_endpoint(), ec);
    // Run is joined first because it is the one that appends to conns_; only then is the vector
    // stable enough to walk. The connection threads end when their clients hang up, so clients
    // have to be gone or closed by now.
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int accepted() const { return accepted_.load(); }
  // How many cut answers to /part were written.
  int parts() const { return parts_.load(); }

 private:
  void Run() {
    for (;;) {
      // The serving thread holds a copy of this pointer, so the socket outlives the loop's round
      // and closes when Serve returns.
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stopping_) return;
      ++accepted_;
      conns_.emplace_back([this, s] { Serve(*s); });
    }
  }
  void Serve(boost::asio::ip::tcp::socket& s) {
    std::string in;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) return;
        in.append(buf, n);
      }
      const bool part = in.rfind("GET /part ", 0) == 0;
      // Removes just the header that was handled and keeps the bytes behind it, which may already
      // belong to the next request. This suits requests without a body, the only kind sent here.
      in.erase(0, end + 4);
      if (part) {
        boost::asio::write(
            s,
            boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n") +
                                std::string(10, 'p')),
            ec);
        // Raised after the write, so a test that sees the count knows the ten bytes were handed to
        // the socket and the client is waiting for the other ninety.
        ++parts_;
        while (!ec) s.read_some(boost::asio::buffer(buf), ec);
        return;
      }
      boost::asio::write(
          s, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
          ec);
      if (ec) return;
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> parts_{0};
  std::vector<std::thread> conns_;
  std::thread thread_;
};

TEST(ClientTest, ConnectionsLeftByCancelledOrCutAnswersAreNotReused) {
  // Declared before the clients, so they are destroyed first. Their open connections would
  // otherwise keep the serving threads, and with them the server's destructor, waiting.
  PartialAnswerServer server;
  auto client = TrustingClient();
  // Leaves an idle connection in the pool, so the cancelled request below can start on a reused
  // one.
  ASSERT_TRUE(client->Do(base::Context::Background(), Get(server.Url("/ok"))).ok());

  // Cancelled in the middle of the body: the next request still gets its answer.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread t([cancel = cancel, &server] {
      EXPECT_TRUE(Eventually([&] { return server.parts() > 0; }));
      cancel();
    });
    auto res = client->Do(ctx, Get(server.Url("/part")));
    t.join();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled)) << res.error().Message();
    // Had the connection with the cut answer gone back to the pool, this request would wait on a
    // server thread that no longer answers.
    auto next = client->Do(base::Context::Background(), Get(server.Url("/ok")));
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(next->body, "ok");
  }
  // Cut by the client's time-out mid-body: the failure says the body could not be read.
  {
    ClientOptions opts;
    opts.timeout = 150ms;
    auto limited = TrustingClient(opts);
    auto res = limited->Do(base::Context::Background(), Get(server.Url("/part")));
    ASSERT_FALSE(res.ok());
    // One error has to match two causes: that the body could not be read, and that the deadline
    // was the reason.
    EXPECT_TRUE(base::Is(res.error(), ErrBodyRead)) << res.error().Message();
    EXPECT_TRUE(base::Is(res.error(), base::ErrDeadlineExceeded)) << res.error().Message();
    auto next = client->Do(base::Context::Background(), Get(server.Url("/ok")));
    ASSERT_TRUE(next.ok()) << next.error().Message();
  }
  // Cancellations racing the end of a complete answer: whichever wins, a connection whose close
  // the cancellation queued is never handed to the next request.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread t([cancel = cancel, i] {
      // Sweeps the delay from 0 to 480 microseconds in steps of 20, eight times over the 200
      // rounds, so that cancels land before, during and after the short answer.
      std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 25)));
      cancel();
    });
    (void)client->Do(ctx, Get(server.Url("/ok")));
    t.join();
    auto next = client->Do(base::Context::Background(), Get(server.Url("/ok")));
    ASSERT_TRUE(next.ok()) << i << ": " << next.error().Message();
  }
}

// A one-connection CONNECT proxy: answers the tunnel request and joins the client to `upstream`
// whatever host it names, remembering the request line.
class TunnelProxy {
 public:
  explicit TunnelProxy(std::string upstream) : upstream_(std::move(upstream)), acceptor_(ioc_) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.bind({ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // The acceptor is already listening, so a client may connect as soon as the constructor
    // returns, even if the thread has not reached accept yet.
    thread_ = std::thread([this] { Run(); });
  }
  ~TunnelProxy() { Join(); }
  // Waits until the tunnel closed; the client's CONNECT request line.
  std::string Join() {
    // The check lets the test and then the destructor call this. The request line is written on
    // the proxy's thread, so it is read only after the join. The join needs a client that has
    // connected and hung up.
    if (thread_.joinable()) thread_.join();
    return request_line;
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string request_line;

 private:
  void Run() {
    namespace ip = boost::asio::ip;
    ip::tcp::socket in(ioc_);
    acceptor_.accept(in);
    std::string head;
    char c;
    // Reads one byte at a time so as to stop exactly at the blank line. Bytes taken beyond it
    // would belong to the tunnelled stream and be lost to it.
    while (head.find("\r\n\r\n") == std::string::npos &&
           boost::asio::read(in, boost::asio::buffer(&c, 1))) {
      head += c;
    }
    request_line = head.substr(0, head.find("\r\n"));
    ip::tcp::socket out(ioc_);
    auto colon = upstream_.rfind(':');
    // Connected before the 200 is sent, so the tunnel leads somewhere by the time the client
    // starts to use it.
    out.connect({ip::make_address(upstream_.substr(0, colon)),
                 static_cast<uint16_t>(std::stoi(upstream_.substr(colon + 1)))});
    boost::asio::write(
        in, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    auto pipe = [](ip::tcp::socket& from, ip::tcp::socket& to) {
      char buf[4096];
      boost::system::error_code ec;
      for (;;) {
        size_t n = from.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        boost::asio::write(to, boost::asio::buffer(buf, n), ec);
        if (ec) break;
      }
      // Closes only the sending side, so the other end sees the stream finish while the opposite
      // direction can still drain.
      to.shutdown(ip::tcp::socket::shutdown_send, ec);
    };
    // Each direction blocks on its own reads and so needs its own thread. It is joined before Run
    // returns because it uses the local sockets by reference.
    std::thread back([&] { pipe(out, in); });
    pipe(in, out);
    back.join();
  }

  std::string upstream_;
  // Members are destroyed in reverse order, so the io_context outlives the acceptor built on it.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(ClientTest, TunnelsThroughAProxyToTheNamedHost) {
  Router router;
  router.Handle("GET", "/via", -1, [](ServerRequest& r, ResponseWriter& w) {
    w.Write("host=" + r.headers().Get("Host"));
  });
  auto named = testing::MakeCert({"relay.example"});
  ServerOptions sopts;
  sopts.tls = *ParseKeyPair(named.cert_pem, named.key_pem);
  auto server = StartServer(std::move(router), std::move(sopts));
  TunnelProxy proxy(server->Address());
  ClientOptions opts;
  opts.ca_pem = named.cert_pem;
  opts.proxy_url = proxy.Url();
  auto client = *Client::New(opts);
  // The proxy ignores the name and joins the client to the local server, whose certificate names
  // only relay.example. Success therefore needs the certificate to be checked against the URL's
  // host, not the proxy's address.
  auto res = client->Do(base::Context::Background(), Get("https://relay.example:8443/via"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->body, "host=relay.example:8443");
  // A kept-alive connection would hold the tunnel open and leave the Join below waiting.
  client->CloseIdleConnections();
  EXPECT_EQ(proxy.Join(), "CONNECT relay.example:8443 HTTP/1.1");
}

TEST(ClientTest, ProxyFromEnvironmentRules) {
  // These variables belong to the whole process, so they are removed again at the end; the loop
  // uses EXPECT, not ASSERT, so a failing case still reaches that point.
  setenv("HTTPS_PROXY", "http://proxy.example:3128", 1);
  setenv("HTTP_PROXY", "http://plain.example:8080", 1);
  setenv("NO_PROXY", "skip.example, .inner.example,10.0.0.0/8,other.example:8443", 1);
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://api.example/x", "http://proxy.example:3128"},
      {"http://api.example/x", "http://plain.example:8080"},
      {"https://127.0.0.1:4000/", ""},
      {"https://localhost/", ""},
      {"https://[::1]:80/", ""},
      {"https://skip.example/", ""},
      {"https://a.skip.example/", ""},
      {"https://deep.inner.example/", ""},
      {"https://10.1.2.3/", ""},
      {"https://11.1.2.3/", "http://proxy.example:3128"},
      {"https://other.example:8443/", ""},
      {"https://other.example/", "http://proxy.example:3128"},
      {"https://notskip.example/", "http://proxy.example:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << c.url;
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
}

TEST(ServerTest, ShutdownLetsRunningRequestsFinishWithinTheGrace) {
  std::atomic<int> started{0};
  Router router;
  router.Handle("GET", "/work", -1, [&](ServerRequest& r, ResponseWriter& w) {
    ++started;
    // The query gives the wait in milliseconds. The result is true when the context ended first,
    // which lets the body tell whether the shutdown cut the request short.
    bool ended = r.context().WaitFor(std::chrono::milliseconds(std::stoi(r.query())));
    w.Write(ended ? "cancelled" : "done");
  });
  router.Handle("GET", "/quick", -1, [](ServerRequest&, ResponseWriter& w) { w.Write("q"); });
  ServerOptions opts;
  // The grace lies between the two waits: 300 ms fits inside it, 10000 ms does not.
  opts.shutdown_grace = 1s;
  auto server = StartServer(std::move(router), std::move(opts));
  const std::string base = "https://localhost:" + Port(*server);

  // One idle kept-alive connection, one request that ends inside the grace, one that does not.
  auto idle_client = TrustingClient();
  ASSERT_TRUE(idle_client->Do(base::Context::Background(), Get(base + "/quick")).ok());

  auto client = TrustingClient();
  // Filled with placeholder errors because each thread assigns its own result; they are read only
  // after both joins.
  base::Result<Response> within = base::NewError("unset");
  base::Result<Response> beyond = base::NewError("unset");
  std::thread a([&] { within = client->Do(base::Context::Background(), Get(base + "/work?300")); });
  std::thread b(
      [&] { beyond = client->Do(base::Context::Background(), Get(base + "/work?10000")); });
  // Both requests must be running: a connection still in its handshake counts as idle.
  while (started < 2) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  server->Shutdown();
  auto took = std::chrono::steady_clock::now() - start;
  a.join();
  b.join();
  // The bounds frame the grace of 1 s: less than 900 ms would mean the long request was not waited
  // for, and 3 s or more that it was given much longer than the grace.
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 900ms);
  ASSERT_TRUE(within.ok()) << within.error().Message();
  EXPECT_EQ(within->body, "done");
  // The late request's context ended; its answer may or may not make it out before the close.
  if (beyond.ok()) {
    EXPECT_EQ(beyond->body, "cancelled");
  }
  server->Shutdown();  // idempotent
  // A client with a connection from before the shutdown must fail as well, whether it tries that
  // one or dials again.
  auto after = client->Do(base::Context::Background(), Get(base + "/quick"));
  EXPECT_FALSE(after.ok());
}

TEST(ServerTest, LoadKeyPairReportsMismatchesAndMissingFiles) {
  // A second generated pair, so its key does not belong to the shared certificate although both
  // are well formed.
  auto other = testing::MakeCert();
  EXPECT_TRUE(ParseKeyPair(Cert().cert_pem, Cert().key_pem).ok());
  auto mismatch = ParseKeyPair(Cert().cert_pem, other.key_pem);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(), "tls: private key does not match public key");
  EXPECT_FALSE(ParseKeyPair("junk", Cert().key_pem).ok());
  auto missing = LoadKeyPair("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(missing.ok());
  // The message has to name the file, so that an operator can see which path was wrong.
  EXPECT_NE(missing.error().Message().find("/nonexistent/cert.pem"), std::string::npos);
}

// A port is cut off only where it is unambiguous. The bare "::1" has colons but no brackets and
// stays whole, while brackets around an address with a port are removed.
TEST(ServerTest, HostOfRemoteAddresses) {
  EXPECT_EQ(HostOf("1.2.3.4:5678"), "1.2.3.4");
  EXPECT_EQ(HostOf("[::1]:80"), "::1");
  EXPECT_EQ(HostOf("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(HostOf("::1"), "::1");
}

}  // namespace
}  // namespace pellmora::https
