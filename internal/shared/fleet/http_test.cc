/*
 * Exercises the fleet's HTTPS exchange over real TLS on loopback, and the two response writers in
 * memory. A test makes a certificate, starts a ScriptedServer with it, derives the pin from the
 * same DER bytes and hands the pinned client to Do. The server's handler records what arrived
 * before it writes its answer, so the checks after Do cover both ends: the decoded value or
 * Problem at the client, the headers, body and call count at the server. The last_ fields hold
 * just the latest request and must be checked before the next call overwrites them.
 */
#include "internal/shared/fleet/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "internal/shared/fleet/pin.h"
#include "testing/fakeaccount/testcert.h"

namespace pellmora::fleet {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status;
  std::string body;
  std::string content_type = "application/json";
};

// A TLS server on loopback that answers every path from a table and counts requests.
class ScriptedServer {
 public:
  ScriptedServer(const testing::TestCert& cert, std::map<std::string, Answer> answers,
                 bool http2 = true)
      : answers_(std::move(answers)) {
    https::Router router;
    for (const auto& [path, answer] : answers_) {
      // The handler owns a copy of its answer and holds a plain this. The atomic member makes the
      // class neither copyable nor movable, so the object cannot move away from under that
      // pointer.
      router.Handle("POST", path, 1 << 20,
                    [this, a = answer](https::ServerRequest& r, https::ResponseWriter& w) {
                      ++calls_;
                      last_proto_ = r.proto();
                      last_auth_ = r.headers().Get("Authorization");
                      last_accept_ = r.headers().Get("Accept");
                      last_type_ = r.headers().Get("Content-Type");
                      auto body = r.ReadBody();
                      // A body that fails to read is recorded as empty text, so the tests cannot
                      // tell it from a request without one.
                      last_body_ = body.ok() ? *body : "";
                      w.headers().Set("Content-Type", a.content_type);
                      w.WriteHeader(a.status);
                      w.Write(a.body);
                    });
    }
    https::ServerOptions opts;
    // Port 0 lets the system pick a free port, which is why Url asks the running server for its
    // address.
    opts.listen = "127.0.0.1:0";
    opts.tls = *https::ParseKeyPair(cert.cert_pem, cert.key_pem);
    opts.http2 = http2;
    server_ = std::move(*https::Server::Listen(std::move(opts), std::move(router)));
  }
  std::string Url(const std::string& path) const { return "https://" + server_->Address() + path; }

  std::map<std::string, Answer> answers_;
  std::unique_ptr<https::Server> server_;
  std::atomic<int> calls_{0};
  std::string last_proto_, last_auth_, last_accept_, last_type_, last_body_;
};

// Decode target for Do. The tests give node a different value in each candidate object, so it
// shows which one was read.
struct Wanted {
  std::string node;
  std::string name;
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("node", &Wanted::node),
                           base::JsonField("name", &Wanted::name));
  }
};

TEST(DoTest, ProblemsAndAnswers) {
  auto cert = testing::MakeCert();
  // The 200 answers settle which object is decoded. /data holds it inside a data object and yields
  // "a"; in /datalist, where data is an array, and in /databeside, where data has a sibling node,
  // the outer object is read, giving "b" and "d".
  ScriptedServer s(cert, {
                             {"/404", {404, R"({"error":"not_found"})"}},
                             {"/409", {409, R"({"code":"x","title":"y","status":200})"}},
                             {"/502", {502, "<html>bad gateway</html>", "text/html"}},
                             {"/data", {200, R"({"data":{"node":"a","name":"n"}})"}},
                             {"/datalist", {200, R"({"data":[1],"node":"b"})"}},
                             {"/databeside", {200, R"({"data":{"node":"c"},"node":"d"})"}},
                             {"/plain", {200, R"({"node":"e","extra":1})"}},
                             {"/blank", {200, " \n"}},
                             {"/bad", {200, "{"}},
                         });
  auto client =
      *PinnedClient(CertFingerprint(std::span<const uint8_t>(
                        reinterpret_cast<const uint8_t*>(cert.der.data()), cert.der.size())),
                    5s);
  // Expected outcome per path. The text follows Problem::Message: /404 yields a code but no title,
  // so the code is shown; /502 is HTML and yields neither, hence "HTTP 502". The /409 document
  // claims status 200, but the response's own 409 must win.
  struct Case {
    std::string path;
    int status;  // of the Problem; 0 for success
    std::string code, text, node;
  } cases[] = {
      {"/404", 404, "not_found", "not_found", ""},
      {"/409", 409, "x", "y", ""},
      {"/502", 502, "", "HTTP 502", ""},
      {"/data", 0, "", "", "a"},
      {"/datalist", 0, "", "", "b"},
      {"/databeside", 0, "", "", "d"},
      {"/plain", 0, "", "", "e"},
      {"/blank", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Fresh for each row: /blank must succeed and leave node empty, which a value left over from
    // an earlier row would hide.
    Wanted got;
    SessionRequest body{"r", "", ""};
    base::Error err =
        Do(base::Context::Background(), *client, "POST", s.Url(c.path), "tok", &body, &got);
    if (c.status == 0) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(got.node, c.node);
      continue;
    }
    const Problem* p = base::As<Problem>(err);
    ASSERT_NE(p, nullptr) << err.Message();
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->code, c.code);
    EXPECT_EQ(err.Message(), c.text);
  }
  Wanted got;
  // A lone brace is broken JSON. It fails here because an answer is wanted; the same path succeeds
  // below with kNoAnswer.
  EXPECT_TRUE(Do(base::Context::Background(), *client, "POST", s.Url("/bad"), "", kNoBody, &got));
  EXPECT_EQ(s.last_auth_, "");
  EXPECT_EQ(s.last_type_, "");
  EXPECT_EQ(s.last_body_, "");
  EXPECT_FALSE(
      Do(base::Context::Background(), *client, "POST", s.Url("/bad"), "t0k", kNoBody, kNoAnswer));
  EXPECT_EQ(s.last_auth_, "Bearer t0k");
  EXPECT_EQ(s.last_accept_, "application/json");
  // Only region is set. The other two members are kOmitEmpty and drop out, so the body can be
  // compared as exact text.
  SessionRequest body{"eu", "", ""};
  EXPECT_FALSE(
      Do(base::Context::Background(), *client, "POST", s.Url("/plain"), "", &body, kNoAnswer));
  EXPECT_EQ(s.last_body_, R"({"region":"eu"})");
  EXPECT_EQ(s.last_type_, "application/json");
}

TEST(DoTest, LongAnswersAreCutAtOneMebibyte) {
  auto cert = testing::MakeCert();
  // The text around the run of n adds 11 bytes, so the document is kMaxAnswerBytes + 11 long. Cut
  // at the limit, it ends inside the string value and must fail to decode instead of yielding a
  // shortened node.
  std::string big = R"({"node":")" + std::string(kMaxAnswerBytes, 'n') + R"("})";
  ScriptedServer s(cert, {{"/big", {200, big}}});
  auto client =
      *PinnedClient(CertFingerprint(std::span<const uint8_t>(
                        reinterpret_cast<const uint8_t*>(cert.der.data()), cert.der.size())),
                    5s);
  Wanted got;
  EXPECT_TRUE(Do(base::Context::Background(), *client, "POST", s.Url("/big"), "", kNoBody, &got));
}

TEST(PinnedClientTest, RefusesWrongOrExpiredCertificatesBeforeSending) {
  auto good = testing::MakeCert();
  // The validity ends before the present. The table pins this certificate's own fingerprint, since
  // CheckPin compares digests first and a mismatch would hide the date error.
  auto expired = testing::MakeCert({"127.0.0.1"}, -48h, -24h);
  auto fp = [](const testing::TestCert& c) {
    return CertFingerprint(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.der.data()), c.der.size()));
  };
  // An empty want means the exchange succeeds. The pin of 64 letters A is well formed, so
  // PinnedClient accepts it and the refusal comes from the connection.
  struct Case {
    const testing::TestCert* served;
    std::string pin;
    std::string want;
  } cases[] = {
      {&good, fp(good), ""},
      {&good, "SHA256:" + std::string(64, 'A'), "server certificate fingerprint mismatch"},
      {&expired, fp(expired), "server certificate is not currently valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedServer s(*c.served, {{"/x", {200, "{}"}}});
    auto client = PinnedClient(c.pin, 5s);
    ASSERT_TRUE(client.ok());
    base::Error err = Do(base::Context::Background(), **client, "POST", s.Url("/x"), "secret",
                         kNoBody, kNoAnswer);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(s.calls_.load(), 1);
    } else {
      ASSERT_TRUE(err);
      // Searches for the text instead of comparing it whole, so context added around the error
      // does not matter.
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
      // No call counted means the handler never ran, so the request carrying the token was not
      // served.
      EXPECT_EQ(s.calls_.load(), 0);
    }
  }
  // A malformed pin is refused when the client is built, before there is any server to contact.
  auto bad = PinnedClient("abc", 5s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "certificate fingerprint must be 64 hex digits");
}

// The pinned client speaks HTTP/2 where the server offers it and HTTP/1.1 where the server names
// no protocol; both keep the pin check and the exchange of Do.
TEST(PinnedClientTest, SpeaksHttp2WhereOfferedAndHttp11Otherwise) {
  auto cert = testing::MakeCert();
  const std::string fp = CertFingerprint(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cert.der.data()), cert.der.size()));
  // Each round starts its own server with the same certificate, so the pin stays the same and only
  // the protocol offer differs.
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "server with HTTP/2" : "server without ALPN");
    ScriptedServer s(cert, {{"/x", {200, R"({"data":{"node":"n1"}})"}}}, http2);
    auto client = PinnedClient(fp, 5s);
    ASSERT_TRUE(client.ok());
    Wanted got;
    base::Error err =
        Do(base::Context::Background(), **client, "POST", s.Url("/x"), "secret", kNoBody, &got);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(got.node, "n1");
    EXPECT_EQ(s.last_proto_, http2 ? "HTTP/2.0" : "HTTP/1.1");
    EXPECT_EQ(s.last_auth_, "Bearer secret");
  }
}

TEST(WritersTest, ProblemAndJsonAnswers) {
  // A writer without a server keeps status, headers and body in memory, where they can be read
  // back.
  https::ResponseWriter p;
  WriteProblem(p, 409, "too_many_sessions", "每个账号");
  EXPECT_EQ(p.status(), 409);
  EXPECT_EQ(p.body(), "{\"status\":409,\"code\":\"too_many_sessions\",\"title\":\"每个账号\"}\n");
  EXPECT_EQ(p.headers().Get("Content-Type"), "application/problem+json");
  EXPECT_FALSE(p.headers().Has("Cache-Control"));

  https::ResponseWriter j;
  HeartbeatReply reply{{"r1", "r2"}};
  WriteJSON(j, 200, reply);
  EXPECT_EQ(j.status(), 200);
  EXPECT_EQ(j.body(), "{\"close\":[\"r1\",\"r2\"]}\n");
  EXPECT_EQ(j.headers().Get("Content-Type"), "application/json");
  // Unlike the problem document above, which must carry no Cache-Control, a JSON answer forbids
  // caching.
  EXPECT_EQ(j.headers().Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace pellmora::fleet
