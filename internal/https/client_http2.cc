// The HTTPS client's HTTP/2 exchanges: one request at a time on an nghttp2 session.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/https/client_internal.h"

namespace pellmora::https::internal {

// The one request running on an HTTP/2 connection.
struct H2Exchange {
  // Stays -1 until the request is submitted, which matches no real stream.
  int32_t stream_id = -1;
  Response resp;
  size_t max_body = 0;
  // Set once the final answer's header block is complete; interim 1xx blocks leave it false.
  bool header_done = false;
  bool any_byte = false;
  bool closed = false;
  uint32_t close_code = 0;
  // Borrowed from the request, which must outlive the exchange; sent counts the bytes already
  // handed to the session.
  const std::string* body = nullptr;
  size_t sent = 0;
};

namespace {

// Runs once for each header field while Pump feeds received bytes to the session. Fields of other
// streams, or ones arriving with no exchange attached, are ignored; returning 0 lets the session
// go on.
int H2OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* ex = static_cast<Conn*>(user)->exchange;
  if (!ex || frame->hd.stream_id != ex->stream_id) return 0;
  ex->any_byte = true;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  // Pseudo-fields come before ordinary ones, so :status marks the start of a new header block.
  // After a 103 with a link field and then a 200, only the 200's fields remain.
  if (n == ":status") {
    int status = 0;
    std::from_chars(v.data(), v.data() + v.size(), status);
    // An interim answer's fields give way to the final one's.
    ex->resp.status = status;
    ex->resp.headers = Headers();
  } else if (!ex->header_done) {
    // Fields that come after the final header are trailers, and the header_done check above drops
    // them.
    ex->resp.headers.Add(n, std::move(v));
  }
  return 0;
}

// Called after the frame's fields have passed through H2OnHeader, so the status is already known
// here.
int H2OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* ex = static_cast<Conn*>(user)->exchange;
  if (!ex || frame->hd.stream_id != ex->stream_id) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && ex->resp.status >= 200) ex->header_done = true;
  return 0;
}

// Keeps what fits and drops the rest. With max_body 10 and 8 bytes held, a chunk of 5 adds 2 and
// marks the answer truncated. The reset is queued once, and Pump sends it; later chunks add
// nothing.
int H2OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
             void* user) {
  auto* ex = static_cast<Conn*>(user)->exchange;
  if (!ex || id != ex->stream_id) return 0;
  size_t room = ex->max_body > ex->resp.body.size() ? ex->max_body - ex->resp.body.size() : 0;
  ex->resp.body.append(reinterpret_cast<const char*>(data), std::min(len, room));
  if (len > room && !ex->resp.truncated) {
    ex->resp.truncated = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  return 0;
}

// Ends Pump's loop, whether the stream finished normally or either side reset it; Outcome tells
// these apart by the code.
int H2OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* ex = static_cast<Conn*>(user)->exchange;
  if (!ex || id != ex->stream_id) return 0;
  ex->closed = true;
  ex->close_code = code;
  return 0;
}

// The session pulls the body through this as it builds DATA frames. A 40000-byte body offered
// 16384 at a time goes out as 16384, 16384 and 7232, with the end flag set on the last.
ssize_t H2ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void*) {
  auto* ex = static_cast<H2Exchange*>(source->ptr);
  size_t n = std::min(length, ex->body->size() - ex->sent);
  std::memcpy(buf, ex->body->data() + ex->sent, n);
  ex->sent += n;
  if (ex->sent == ex->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

Conn::~Conn() {
  if (h2) nghttp2_session_del(h2);
}

// Builds the session and queues its settings; nothing reaches the network until the first Pump.
bool StartHttp2(Conn& conn) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2OnStreamClose);
  // The session keeps &conn as the callbacks' user pointer, so conn must stay at the same address
  // while the session lives.
  int rv = nghttp2_session_client_new(&conn.h2, cbs, &conn);
  // The session holds its own copy of the callbacks, so this set is freed whether or not creation
  // succeeded.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(conn.h2, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // The setting above widens only the window of single streams. Stream 0 stands for the whole
  // connection, whose window would otherwise stay at the protocol's 65535 bytes and hold back
  // large answers.
  nghttp2_session_set_local_window_size(conn.h2, NGHTTP2_FLAG_NONE, 0, 1 << 20);
  return true;
}

namespace {

// The request's header fields: the pseudo-fields, then the caller's less those HTTP/2 carries
// otherwise or not at all.
std::vector<std::pair<std::string, std::string>> RequestFields(const Target& t,
                                                               const Request& req) {
  // Pseudo-fields must precede all others. The scheme is fixed because HTTP/2 is chosen by ALPN,
  // which exists only within TLS.
  std::vector<std::pair<std::string, std::string>> fields = {{":method", req.method},
                                                             {":scheme", "https"},
                                                             {":authority", t.authority},
                                                             {":path", t.target}};
  bool has_ua = false;
  for (const auto& [name, value] : req.headers.entries()) {
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection") ||
        EqualFold(name, "Keep-Alive") || EqualFold(name, "Upgrade") ||
        EqualFold(name, "Proxy-Connection")) {
      continue;
    }
    if (EqualFold(name, "User-Agent")) has_ua = true;
    // HTTP/2 requires lower-case field names, and a server may treat others as malformed.
    fields.emplace_back(ToLower(name), value);
  }
  if (!has_ua) fields.emplace_back("user-agent", "Pellmora");
  const bool send_body = req.has_body || !req.body.empty();
  if (send_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    fields.emplace_back("content-length", std::to_string(req.body.size()));
  }
  return fields;
}

// Writes what the session has to send and reads what the server sends until ex's stream
// closes; false with step filled when the connection failed first.
asio::awaitable<bool> Pump(Conn& conn, H2Exchange& ex, const Deadlines& d,
                           const ClientOptions& opts, StepError& step) {
  auto& lowest = conn.lowest();
  std::string out;
  char in[16384];
  for (;;) {
    // Each call yields one piece that is valid only until the next call, so the pieces are copied
    // into out and written together.
    for (;;) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(conn.h2, &data);
      if (n < 0) {
        step.err = base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n)));
        co_return false;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      lowest.expires_at(d.overall);
      auto [wec, wn] = co_await asio::async_write(*conn.tls, asio::buffer(out), kNoThrow);
      out.clear();
      if (wec) {
        step.ec = wec;
        step.any_response_byte = ex.any_byte;
        co_return false;
      }
      continue;
    }
    // Checked only once nothing is left to send, so the reset queued for a truncated body is
    // written before the exchange ends.
    if (ex.closed) co_return true;
    // The session expects no more input, for example after a goodbye with no streams left, so
    // waiting for a read would be pointless.
    if (!nghttp2_session_want_read(conn.h2)) {
      step.ec = asio::error::eof;
      step.any_response_byte = ex.any_byte;
      co_return false;
    }
    // Once the header is in, only the overall deadline applies, so a long body is not cut off by
    // the header limit.
    lowest.expires_at(ex.header_done ? d.overall
                                     : Earlier(d.overall, opts.response_header_timeout));
    auto [rec, rn] = co_await conn.tls->async_read_some(asio::buffer(in), kNoThrow);
    if (rec) {
      step.ec = rec;
      step.any_response_byte = ex.any_byte;
      // A failure after the header is a body error. Before it, only a time-out gets its own text;
      // other causes are left in ec.
      if (ex.header_done) {
        step.err = BodyReadError(d, rec);
      } else if (rec == beast::error::timeout) {
        step.err = HeaderTimeoutError(d);
      }
      co_return false;
    }
    // This call runs the callbacks above before it returns, so ex is up to date when the loop
    // starts again.
    if (nghttp2_session_mem_recv(conn.h2, reinterpret_cast<const uint8_t*>(in), rn) < 0) {
      step.err = base::NewError("http2: protocol error from server");
      co_return false;
    }
  }
}

// What a closed stream leaves: the answer, or why there is none.
Exchanged Outcome(Conn& conn, H2Exchange& ex, StepError& step) {
  // Must come before the close_code check: the stream was cancelled from this side, and its code
  // would otherwise read as a server reset. The connection is reported as not reusable.
  if (ex.resp.truncated && ex.header_done) return std::make_pair(std::move(ex.resp), false);
  if (!ex.header_done) {
    // Refused before any answer (for example by the server's goodbye): retried when reused.
    step.ec = asio::error::eof;
    step.any_response_byte = ex.any_byte;
    if (ex.close_code != NGHTTP2_REFUSED_STREAM && ex.close_code != NGHTTP2_NO_ERROR) {
      step.err = base::Errorf("http2: stream error from server: %s",
                              nghttp2_http2_strerror(ex.close_code));
    }
    return std::nullopt;
  }
  // The header arrived but the stream ended with an error, so the partial body is discarded and
  // the error matches ErrBodyRead.
  if (ex.close_code != NGHTTP2_NO_ERROR) {
    step.err = base::Errorf("%w: stream reset by server: %s", ErrBodyRead,
                            nghttp2_http2_strerror(ex.close_code));
    return std::nullopt;
  }
  ex.resp.proto = "HTTP/2.0";
  // After a server's goodbye the session wants no more reads once its streams are done, so the
  // connection is not offered for another request.
  const bool reusable = nghttp2_session_want_read(conn.h2) != 0;
  return std::make_pair(std::move(ex.resp), reusable);
}

}  // namespace

asio::awaitable<Exchanged> ExchangeHttp2(Conn& conn, const Target& t, const Request& req,
                                         const Deadlines& d, const ClientOptions& opts,
                                         StepError& step) {
  H2Exchange ex;
  ex.max_body = req.max_body < 0 ? 0 : static_cast<size_t>(req.max_body);
  ex.body = &req.body;
  std::vector<std::pair<std::string, std::string>> fields = RequestFields(t, req);
  std::vector<nghttp2_nv> nva;
  // The entries point into the strings of fields, which must not change or move before the submit
  // call; with no flags set, nghttp2 copies them there.
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.source.ptr = &ex;
  prd.read_callback = &H2ReadBody;
  conn.exchange = &ex;
  // Clears conn.exchange on every way out, before ex itself is destroyed. Callbacks that run later
  // on this connection then find null instead of a dead exchange.
  struct Detach {
    Conn* c;
    ~Detach() { c->exchange = nullptr; }
  } detach{&conn};
  // Submitting only queues the request, so stream_id is set before a callback can compare against
  // it. Without a data provider the header frame itself ends the request.
  ex.stream_id = nghttp2_submit_request(conn.h2, nullptr, nva.data(), nva.size(),
                                        req.body.empty() ? nullptr : &prd, nullptr);
  if (ex.stream_id < 0) {
    // The server said goodbye (or ran out of stream ids): a fresh connection takes it.
    step.ec = asio::error::eof;
    co_return std::nullopt;
  }
  if (!co_await Pump(conn, ex, d, opts, step)) co_return std::nullopt;
  co_return Outcome(conn, ex, step);
}

}  // namespace pellmora::https::internal
