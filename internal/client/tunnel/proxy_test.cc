// The loopback CONNECT proxy against a stand-in relay whose CONNECT streams reach a loopback TCP
// server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/client/tunnel/session_impl.h"
#include "internal/client/tunnel/test_util.h"
#include "internal/client/tunnel/tunnel.h"
#include "testing/relayclient/test_cert.h"
#include "testing/scriptrelay/scriptrelay.h"

namespace pellmora::tunnel {
namespace {

using namespace std::chrono_literals;
using scriptrelay::Script;
using scriptrelay::StandIn;

uint16_t PortOf(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Returns a connected descriptor that the caller must close, or -1. Success only means the kernel
// took the connection, not that the proxy has accepted it yet.
int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Write(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; otherwise SIGPIPE would end the test program.
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(n);
  }
}

// Reads until `want` bytes came, the peer closed, or the time ran out.
std::string Read(int fd, size_t want, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    // Never takes more than was asked for, so the next Read starts at the very next byte. The
    // first test relies on this to split the 39-byte 200 line from the "early" that follows.
    ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// A TCP echo server on loopback: the destination the stand-in relay connects.
class EchoServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
  // listening before the thread starts, so port() can be used as soon as the constructor returns.
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 16);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The detached thread copies c and touches no member, so it may outlive the server object.
        std::thread([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            Write(c, std::string_view(buf, n));
          }
          close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    // Shutting the socket down makes the blocked accept fail, which ends the loop; the join below
    // would otherwise hang.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Members are destroyed in reverse order: the session goes first, then the relay it talks to, then
// the echo server the relay connects to.
class ProxyTest : public ::testing::Test {
 protected:
  void StartSession() {
    Script sc;
    sc.welcome.public_ip = "203.0.113.7";
    sc.welcome.ports = std::vector<uint16_t>{11000};
    sc.connect_port = echo_.port();
    sc.on_connect = [](const std::string& target) {
      // rfind with position 0 is a prefix test. A non-empty string is the refusal sent back, an
      // empty one accepts the target.
      return target.rfind("refuse.", 0) == 0
                 ? std::string("CONNECT hostname is not in proxy_suffixes")
                 : std::string();
    };
    relay_ = std::make_unique<StandIn>(sc);
    Config c;
    c.address = relay_->Addr();
    c.token = "operator-token";
    c.fingerprint = relay_->Fingerprint();
    c.shards = {"Master"};
    auto s = Start(base::Context::Background(), {}, c);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session_ = std::move(*s);
    port_ = PortOf(session_->ProxyURL());
  }

  EchoServer echo_;
  std::unique_ptr<StandIn> relay_;
  std::unique_ptr<Session> session_;
  uint16_t port_ = 0;
};

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST_F(ProxyTest, TunnelsWithEarlyBytesFirst) {
  StartSession();
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  // The client's first bytes come right behind the head, before the 200 line.
  Write(fd, "CONNECT Api.Example.com:443 HTTP/1.1\r\nHost: Api.Example.com:443\r\n\r\nearly");
  EXPECT_EQ(Read(fd, kEstablished.size(), 3s), kEstablished);
  // These bytes reached the proxy in its head buffer, and CopyUp sends them before it reads the
  // socket again, so the echo returns them ahead of the later ones.
  EXPECT_EQ(Read(fd, 5, 3s), "early");
  Write(fd, "later bytes");
  EXPECT_EQ(Read(fd, 11, 3s), "later bytes");
  // The target reaches the relay with its upper and lower case kept.
  EXPECT_EQ(relay_->targets(), std::vector<std::string>{"Api.Example.com:443"});
  EXPECT_EQ(session_->Stats().proxy_connections, 1);

  // Closing the session ends the tunnel.
  EXPECT_FALSE(session_->Close());
  EXPECT_EQ(Read(fd, 1, 3s), "");
  EXPECT_EQ(session_->Stats().proxy_connections, 0);
  close(fd);
}

TEST_F(ProxyTest, RefusalAnswers) {
  StartSession();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // The filler alone is 8192 bytes, so the whole head is 8235 and cannot fit.
  const std::string big =
      "CONNECT a.example.com:443 HTTP/1.1\r\nX: " + std::string(8192, 'x') + "\r\n\r\n";
  const std::string exact_head_prefix = "CONNECT a.example.com:443 HTTP/1.1\r\nX: ";
  // A head of exactly 8192 bytes is still read (and then refused by the relay: 502).
  const std::string exact =
      exact_head_prefix + std::string(8192 - exact_head_prefix.size() - 4, 'y') + "\r\n\r\n";
  const Case cases[] = {
      {"port 80", "CONNECT a.example.com:80 HTTP/1.1\r\n\r\n", "405 Method Not Allowed"},
      {"GET", "GET http://a.example.com/ HTTP/1.1\r\nHost: a.example.com\r\n\r\n",
       "405 Method Not Allowed"},
      {"body", "CONNECT a.example.com:443 HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
       "405 Method Not Allowed"},
      {"chunked", "CONNECT a.example.com:443 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "405 Method Not Allowed"},
      {"at sign", "CONNECT user@a.example.com:443 HTTP/1.1\r\n\r\n", "405 Method Not Allowed"},
      {"no port", "CONNECT a.example.com HTTP/1.1\r\n\r\n", "405 Method Not Allowed"},
      {"oversized", big, "400 Bad Request"},
      {"malformed", "CONNECT\r\n\r\n", "400 Bad Request"},
      {"ends early", "CONNECT a.example.com:443 HTTP/1.1\r\n", "400 Bad Request"},
      {"relay refuses", "CONNECT refuse.example.com:443 HTTP/1.1\r\n\r\n", "502 Bad Gateway"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    Write(fd, tc.request);
    // Closing the sending side gives the proxy an end of input in the middle of the head. Without
    // it the 400 would come only after the 10 s header phase, past the 5 s that Read waits.
    if (std::string(tc.name) == "ends early") shutdown(fd, SHUT_WR);
    std::string want =
        std::string("HTTP/1.1 ") + tc.status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Asking for one byte more than the answer makes Read go on until the proxy closes, so extra
    // output would show up as a mismatch.
    EXPECT_EQ(Read(fd, want.size() + 1, 5s), want);
    close(fd);
  }
  int fd = Dial(port_);
  Write(fd, exact);
  EXPECT_EQ(Read(fd, kEstablished.size(), 5s), kEstablished);
  close(fd);
}

TEST_F(ProxyTest, SixtyFifthConnectionAndHeaderDeadline) {
  StartSession();
  std::vector<int> open;
  for (int i = 0; i < 64; i++) open.push_back(Dial(port_));
  // Dial can return before the proxy has accepted, so the count must reach 64 first; otherwise the
  // next connection might not be the one over the limit.
  testutil::WaitUntil([&] { return session_->Stats().proxy_connections == 64; }, 2s);
  ASSERT_EQ(session_->Stats().proxy_connections, 64);
  // The 65th is closed at once, without an answer.
  int extra = Dial(port_);
  ASSERT_GE(extra, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(extra, 1, 5s), "");
  // Read gives an empty string both on a close and when its 5 s run out, and the elapsed time
  // tells them apart.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  close(extra);
  // The silent ones get 400 once the 10 s header phase has passed.
  const std::string want =
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // 15 s leaves room for the 10 s header phase and the 1 s given to the refusal.
  EXPECT_EQ(Read(open[0], want.size(), 15s), want);
  for (int fd : open) close(fd);
}

TEST_F(ProxyTest, CurlThroughTheProxy) {
  StartSession();
  // A loopback TLS server stands for the game maker's service; the stand-in relay connects
  // every CONNECT to it. Its files go in a folder of its own: the test program has the same pid
  // in every suite on the machine.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tunnel-curl-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
  // Read only now because mkdtemp replaces the X characters in tmpl with the name it made.
  const std::filesystem::path dir = tmpl;
  relayclient::TestCert cert;
  ASSERT_FALSE(relayclient::WriteTestCert(dir.string(), 24h, &cert));
  relay_.reset();
  Script sc;
  sc.welcome.public_ip = "203.0.113.7";
  sc.welcome.ports = std::vector<uint16_t>{11000};
  // Built before the relay because the script needs its port. It is also declared before the
  // session, so it is destroyed after it.
  testutil::TlsServer tls(cert.cert_file, cert.key_file);
  sc.connect_port = tls.port();
  relay_ = std::make_unique<StandIn>(sc);
  Config c;
  c.address = relay_->Addr();
  c.token = "operator-token";
  c.fingerprint = relay_->Fingerprint();
  c.shards = {"Master"};
  auto s = Start(base::Context::Background(), {}, c);
  ASSERT_TRUE(s.ok()) << s.error().Message();

  EXPECT_TRUE(tls.Start(10s)) << "openssl s_server did not start";
  const std::string out =
      testutil::Curl((*s)->ProxyURL(), "https://lobby.example.com/", "%{http_code}");
  // The files are needed until curl has finished, so the folder goes only after the request.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(out, "200");
  // relay_ was replaced above, so its list holds just this request; port 443 comes from the https
  // address given to curl.
  EXPECT_EQ(relay_->targets(), std::vector<std::string>{"lobby.example.com:443"});
}

}  // namespace
}  // namespace pellmora::tunnel
