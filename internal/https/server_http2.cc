// The HTTPS server's HTTP/2 connections: an nghttp2 session fed by a reading task, whose
// output a writing task sends; requests run on the server's pool as over HTTP/1.1.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/https/h2_guard.h"
#include "internal/https/server_internal.h"

namespace pellmora::https::internal {
namespace {

// One HTTP/2 stream: the request as received, its body under flow control, and its answer.
// Fields without a note are touched on the connection's strand only.
struct H2Stream {
  int32_t id = 0;
  std::string method, path, query, authority;
  Headers headers;
  size_t header_bytes = 0;
  bool header_too_large = false;
  bool is_head = false;
  bool handler_running = false;
  bool closed = false;
  // The session has reset it (or will): its handler is not started.
  bool doomed = false;
  // Before the answer: when the header must be complete; after: when the answer must be sent.
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  SteadyClock::time_point start;
  std::optional<uint64_t> content_length;
  int64_t limit = -1;
  ResponseWriter writer;
  size_t sent = 0;
  base::Context ctx;
  base::CancelFunc cancel;

  // Shared with the handler's thread.
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  size_t unconsumed = 0;  // received bytes not yet given back to the peer's send window
  bool reading = false;
  bool remote_done = false;
  bool over_limit = false;
  bool discard = false;  // answered: the rest of the body is dropped
  std::string failure;   // why the body can no longer arrive
};

class H2Request final : public ServerRequest {
 public:
  H2Request(std::shared_ptr<H2Stream> st, std::function<void()> start_reading,
            std::function<void()> reset, std::string remote, SteadyClock::time_point deadline)
      : st_(std::move(st)),
        start_reading_(std::move(start_reading)),
        reset_(std::move(reset)),
        remote_(std::move(remote)),
        deadline_(deadline) {}
  const std::string& method() const override { return st_->method; }
  const std::string& path() const override { return st_->path; }
  const std::string& query() const override { return st_->query; }
  const std::string& proto() const override {
    static const std::string kProto = "HTTP/2.0";
    return kProto;
  }
  const Headers& headers() const override { return st_->headers; }
  const std::string& remote_addr() const override { return remote_; }
  std::optional<uint64_t> content_length() const override { return st_->content_length; }
  const base::Context& context() const override { return st_->ctx; }

  base::Result<std::string> ReadBody() override {
    if (read_) {
      if (err_) return err_;
      return body_;
    }
    read_ = true;
    if (st_->limit >= 0 && st_->content_length &&
        *st_->content_length > static_cast<uint64_t>(st_->limit)) {
      return err_ = ErrBodyTooLarge;
    }
    std::unique_lock lock(st_->mu);
    if (!st_->remote_done && !st_->over_limit && st_->failure.empty()) {
      st_->reading = true;
      lock.unlock();
      start_reading_();
      lock.lock();
    }
    bool ended = st_->cv.wait_until(lock, deadline_, [&] {
      return st_->remote_done || st_->over_limit || !st_->failure.empty();
    });
    if (st_->over_limit) return err_ = ErrBodyTooLarge;
    if (!st_->failure.empty()) return err_ = base::Errorf("read request body: %s", st_->failure);
    if (!ended) {
      st_->failure = "i/o timeout";
      lock.unlock();
      reset_();
      return err_ = base::NewError("read request body: i/o timeout");
    }
    body_ = std::move(st_->body);
    return body_;
  }

 private:
  std::shared_ptr<H2Stream> st_;
  std::function<void()> start_reading_;
  std::function<void()> reset_;
  std::string remote_;
  SteadyClock::time_point deadline_;
  bool read_ = false;
  std::string body_;
  base::Error err_;
};

// An HTTP/2 connection: a reading task feeds the session, the running task writes what the
// session has to send and watches the time limits. Both run on the connection's strand.
//
// A client that breaks one of the guard's limits, or sends what the session refuses, is told
// why in a GOAWAY written after what is already on its way; nothing more of it is parsed, and
// a client that does not read is cut off after kEndingGrace.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  static constexpr int32_t kStreamWindow = 64 << 10;
  static constexpr int32_t kConnectionWindow = 1 << 20;
  static constexpr uint32_t kMaxStreams = 100;
  // A header list this many times the cap is no client's mistake.
  static constexpr size_t kHeaderListFarPast = 4;
  // How long the last writes of a connection that is being ended may take.
  static constexpr std::chrono::milliseconds kEndingGrace{1000};

  H2Conn(ServerCore* server, TlsStream& stream, ConnEntry& entry, std::string remote)
      : server_(server),
        stream_(stream),
        entry_(entry),
        remote_(std::move(remote)),
        wake_(stream.get_executor()),
        write_guard_(stream.get_executor()),
        guard_(H2Limits{}, SteadyClock::now()) {}

  ~H2Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    if (!Start()) co_return;
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.expires_never();
    entry_.drain = [self] { self->Drain(); };
    if (server_->shutting_down()) Drain();
    last_active_ = SteadyClock::now();
    asio::co_spawn(stream_.get_executor(), ReadLoop(self), [self](std::exception_ptr) {
      self->reader_done_ = true;
      self->Wake();
    });
    for (;;) {
      if (end_code_ == 0 && !Flush()) break;
      // Once the connection is being ended nothing more is taken from the session.
      const bool last = end_code_ != 0;
      if (last) {
        out_ += GoawayFrame(nghttp2_session_get_last_proc_stream_id(session_), end_code_);
      }
      if (!out_.empty()) {
        std::string out;
        out.swap(out_);
        const int acks = std::exchange(acks_in_out_, 0);
        writing_ = true;
        GuardWrite(SteadyClock::now() + (last ? kEndingGrace : server_->options().write_timeout));
        auto [wec, n] = co_await asio::async_write(stream_, asio::buffer(out), kNoThrow);
        writing_ = false;
        write_guard_.cancel();
        if (wec || last) break;
        guard_.AcksWritten(acks);
        continue;
      }
      if (reader_done_) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      wake_.expires_at(CheckDeadlines());
      co_await wake_.async_wait(kNoThrow);
    }
    // Ends every request still running, then waits for the reader and the handlers.
    finished_ = true;
    entry_.drain = nullptr;
    CloseSocket();
    for (auto& [id, st] : streams_) Fail(*st, "connection closed");
    while (!reader_done_ || running_ > 0) {
      wake_.expires_after(std::chrono::seconds(1));
      co_await wake_.async_wait(kNoThrow);
    }
    streams_.clear();
  }

 private:
  bool Start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &OnFrameSend);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &OnInvalidFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    SetSessionLimits(opt);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  // The guard holds each of these itself; on the session they are a second line, set to give
  // way to the guard, whose GOAWAY says why.
  static void SetSessionLimits(nghttp2_option* opt) {
    const H2Limits limits;
    nghttp2_option_set_max_outbound_ack(opt, static_cast<size_t>(limits.max_unsent_acks));
#ifdef PELLMORA_NGHTTP2_HAS_MAX_SETTINGS
    nghttp2_option_set_max_settings(opt, static_cast<size_t>(limits.max_settings_entries));
#endif
#ifdef PELLMORA_NGHTTP2_HAS_MAX_CONTINUATIONS
    nghttp2_option_set_max_continuations(opt, static_cast<size_t>(limits.max_continuations));
#endif
#ifdef PELLMORA_NGHTTP2_HAS_STREAM_RESET_RATE_LIMIT
    // The session counts the client's resets only and refills in whole seconds: one second's
    // refill more keeps it behind the guard.
    const auto rate = static_cast<uint64_t>(limits.resets_per_second);
    nghttp2_option_set_stream_reset_rate_limit(
        opt, static_cast<uint64_t>(limits.reset_burst) + rate, rate);
#endif
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<H2Conn> self) {
    // Held for the connection's whole life, idle or not; the TLS layer keeps whole records,
    // so a small buffer only means more turns.
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto [ec, n] = co_await self->stream_.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec || self->finished_ || self->end_code_ != 0) break;
      self->last_active_ = SteadyClock::now();
      std::span<const uint8_t> in(buf.data(), n);
      for (;;) {
        const size_t admitted = self->guard_.Admit(in, SteadyClock::now());
        if (self->guard_.broken()) {
          self->End(kH2EnhanceYourCalm, self->guard_.reason());
          co_return;
        }
        if (!self->Parse(in.first(admitted))) co_return;
        in = in.subspan(admitted);
        self->guard_.NewTurn();
        if (in.empty()) break;
        // The turn's frames are parsed: other connections on this thread go first.
        co_await asio::post(self->stream_.get_executor(), asio::use_awaitable);
        if (self->finished_ || self->end_code_ != 0) co_return;
      }
      // Requests start once the whole read is parsed, so that none starts for a stream the
      // same read resets, or on a connection the read ends.
      self->DispatchReady();
    }
  }

  // Hands the client's bytes to the session; false when nothing more is to be read (and the
  // requests they completed are dropped).
  bool Parse(std::span<const uint8_t> in) {
    const auto rv = nghttp2_session_mem_recv(session_, in.data(), in.size());
    if (rv < 0 && end_code_ == 0 && rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      // Floods and frame counts past the session's own limits; the callbacks fail only
      // after ending the connection themselves.
      const bool ours = rv == NGHTTP2_ERR_NOMEM || rv == NGHTTP2_ERR_CALLBACK_FAILURE;
      End(ours ? kH2InternalError : kH2EnhanceYourCalm,
          std::string("session refused the client's frames: ") +
              nghttp2_strerror(static_cast<int>(rv)));
    }
    if (rv < 0 || end_code_ != 0) {
      ready_.clear();
      Wake();
      return false;
    }
    ApplyConsumed();
    // Taken from the session at once, also while a write is under way: the resets it decided
    // are counted (and their streams closed) before the next turn opens more.
    if (!Flush()) End(kH2InternalError, "session failed");
    Wake();
    if (end_code_ != 0) {
      ready_.clear();
      return false;
    }
    if (!nghttp2_session_want_read(session_)) {
      // The session ended the connection itself; its GOAWAY is the last thing to write.
      ready_.clear();
      CutWritesShort();
      return false;
    }
    return true;
  }

  // Ends the connection for a limit the client broke.
  void End(uint32_t code, const std::string& reason) {
    if (end_code_ != 0 || finished_) return;
    end_code_ = code;
    server_->LogFrom("http2 " + reason, remote_,
                     "http2: ending connection from " + remote_ + ": " + reason);
    CutWritesShort();
    Wake();
  }

  // A write under way gets at most kEndingGrace more.
  void CutWritesShort() {
    if (!writing_) return;
    GuardWrite(std::min(write_guard_.expiry(), SteadyClock::now() + kEndingGrace));
  }

  // Closes the socket when the write under way is not done by deadline.
  void GuardWrite(SteadyClock::time_point deadline) {
    write_guard_.expires_at(deadline);
    write_guard_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->CloseSocket();
    });
  }

  // Moves what the session has to send into out_, up to 64 KiB; false when the session
  // failed.
  bool Flush() {
    while (out_.size() < (64u << 10) && end_code_ == 0) {
      ApplyConsumed();
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return true;
  }

  void Wake() { wake_.cancel(); }

  void CloseSocket() {
    auto& lowest = beast::get_lowest_layer(stream_);
    beast::error_code ec;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest.close();
  }

  void Drain() {
    if (finished_ || draining_) return;
    draining_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Wake();
  }

  // Resets streams past their limits; the next moment something is due.
  SteadyClock::time_point CheckDeadlines() {
    const auto now = SteadyClock::now();
    auto next = SteadyClock::time_point::max();
    for (auto& [id, st] : streams_) {
      if (st->closed) continue;
      if (st->deadline <= now) {
        st->deadline = SteadyClock::time_point::max();
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        next = now;
      } else {
        next = std::min(next, st->deadline);
      }
    }
    entry_.idle.store(streams_.empty());
    if (streams_.empty() && running_ == 0) {
      // The first request is awaited like an HTTP/1.1 connection's first header.
      const auto idle = last_active_ + (served_ ? server_->options().idle_timeout
                                                : server_->options().header_timeout);
      if (idle <= now) {
        Drain();
        next = now;
      } else {
        next = std::min(next, idle);
      }
    }
    return next;
  }

  std::shared_ptr<H2Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void Consume(int32_t id, size_t n) {
    if (n > 0) consumed_.emplace_back(id, n);
  }

  // Gives received bytes back to the peer's windows (outside the session's callbacks).
  void ApplyConsumed() {
    for (auto [id, n] : consumed_) {
      if (id == 0 || !Find(id) || Find(id)->closed) {
        nghttp2_session_consume_connection(session_, n);
      } else {
        nghttp2_session_consume(session_, id, n);
      }
    }
    consumed_.clear();
  }

  void Fail(H2Stream& st, const char* why) {
    {
      std::lock_guard lock(st.mu);
      if (!st.remote_done && st.failure.empty()) st.failure = why;
    }
    st.cv.notify_all();
    if (st.cancel) st.cancel();
  }

  void StartReading(const std::shared_ptr<H2Stream>& st) {
    if (finished_ || st->closed) return;
    size_t n;
    {
      std::lock_guard lock(st->mu);
      n = st->unconsumed;
      st->unconsumed = 0;
    }
    Consume(st->id, n);
    ApplyConsumed();
    Wake();
  }

  void Reset(const std::shared_ptr<H2Stream>& st) {
    if (finished_ || st->closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    Wake();
  }

  // Starts the requests whose headers the last read completed, except those already reset: a
  // client that resets what it opens, or makes the server reset it, runs no handlers.
  void DispatchReady() {
    std::vector<std::shared_ptr<H2Stream>> ready;
    ready.swap(ready_);
    for (const auto& st : ready) {
      if (!st->closed && !st->doomed && end_code_ == 0) Dispatch(st);
    }
  }

  // Headers complete: answers from the router, or runs the route's handler on the pool.
  void Dispatch(const std::shared_ptr<H2Stream>& st) {
    served_ = true;
    st->deadline = SteadyClock::time_point::max();
    const auto header_end = SteadyClock::now();
    if (st->header_too_large) return Answer(st, HeaderTooLargeAnswer(), header_end);
    if (st->method.empty() || st->path.empty()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    if (!st->headers.Has("Host") && !st->authority.empty()) {
      st->headers.Set("Host", st->authority);
    }
    if (std::string cl = st->headers.Get("Content-Length"); !cl.empty()) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && end == cl.data() + cl.size()) st->content_length = v;
    }
    ResponseWriter w;
    const Router::Route* route = RouteFor(server_->router(), st->method, st->path, w);
    if (!route) return Answer(st, std::move(w), header_end);
    st->limit = route->body_limit;
    {
      // Body bytes that came in the headers' read, before the limit was known.
      std::lock_guard lock(st->mu);
      if (st->limit >= 0 && st->body.size() > static_cast<uint64_t>(st->limit)) {
        st->over_limit = true;
        std::string().swap(st->body);
        Consume(st->id, st->unconsumed);
        st->unconsumed = 0;
      }
    }
    std::tie(st->ctx, st->cancel) = base::WithCancel(server_->context());
    st->handler_running = true;
    ++running_;
    auto self = shared_from_this();
    auto strand = entry_.strand;
    auto request = std::make_shared<H2Request>(
        st, [self, st, strand] { asio::post(strand, [self, st] { self->StartReading(st); }); },
        [self, st, strand] { asio::post(strand, [self, st] { self->Reset(st); }); }, remote_,
        st->start + server_->options().read_timeout);
    ServerCore* server = server_;
    const Handler* handler = &route->handler;
    server_->pool().Post([self, st, strand, request, server, handler, header_end] {
      server->RunHandler(*handler, *request, st->writer, self->remote_);
      asio::post(strand, [self, st, header_end] { self->HandlerDone(st, header_end); });
    });
  }

  void HandlerDone(const std::shared_ptr<H2Stream>& st, SteadyClock::time_point header_end) {
    --running_;
    st->handler_running = false;
    st->cancel();
    if (finished_ || st->closed) {
      streams_.erase(st->id);
      Wake();
      return;
    }
    Answer(st, std::move(st->writer), header_end);
  }

  void Answer(const std::shared_ptr<H2Stream>& st, ResponseWriter w,
              SteadyClock::time_point header_end) {
    st->writer = std::move(w);
    ResponseWriter& a = st->writer;
    const bool with_body = CompleteAnswer(a);
    std::vector<std::string> names;
    names.reserve(a.headers().entries().size() + 1);
    const std::string status = std::to_string(a.status());
    const std::string length = std::to_string(a.body().size());
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](std::string_view name, std::string_view value) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const auto& [name, value] : a.headers().entries()) {
      // Connection-specific fields have no place in HTTP/2.
      if (EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
          EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Upgrade") ||
          EqualFold(name, "Proxy-Connection") || EqualFold(name, "Content-Length")) {
        continue;
      }
      std::string lower(name);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names.push_back(std::move(lower));
    }
    size_t i = 0;
    for (const auto& [name, value] : a.headers().entries()) {
      if (EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
          EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Upgrade") ||
          EqualFold(name, "Proxy-Connection") || EqualFold(name, "Content-Length")) {
        continue;
      }
      add(names[i++], value);
    }
    if (with_body) add("content-length", length);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = &ReadAnswer;
    const bool send_body = with_body && !st->is_head && !a.body().empty();
    nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), send_body ? &prd : nullptr);
    st->deadline = header_end + server_->options().write_timeout;
    Wake();
  }

  static ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    const std::string& body = st->writer.body();
    size_t n = std::min(length, body.size() - st->sent);
    std::memcpy(buf, body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    st->start = SteadyClock::now();
    st->deadline = st->start + self->server_->options().header_timeout;
    self->streams_[st->id] = std::move(st);
    self->entry_.idle.store(false);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    // Counted as a header-list limit counts them, trailers with the request's fields. The
    // limit is not announced: the session would refuse such streams, where the peer should
    // see 431 as over HTTP/1.1.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self->server_->options().max_header_bytes && !self->Tolerate(*st)) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (st->header_too_large || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = std::move(v);
      st->is_head = st->method == "HEAD";
    } else if (n == ":path") {
      auto q = v.find('?');
      st->path = v.substr(0, q);
      if (q != std::string::npos) st->query = v.substr(q + 1);
    } else if (n == ":authority") {
      st->authority = std::move(v);
    } else if (!n.empty() && n[0] != ':') {
      st->headers.Add(n, std::move(v));
    }
    return 0;
  }

  // A header list past the cap keeps its 431 while it may be a client's mistake: the
  // connection's first such list, up to kHeaderListFarPast times the cap. Otherwise the
  // connection ends, and the session's decoding with it.
  bool Tolerate(H2Stream& st) {
    if (!st.header_too_large) {
      st.header_too_large = true;
      ++oversized_lists_;
    }
    const size_t cap = server_->options().max_header_bytes;
    if (oversized_lists_ > 1) {
      End(kH2EnhanceYourCalm, "a second header list past the limit");
    } else if (st.header_bytes > kHeaderListFarPast * cap) {
      End(kH2EnhanceYourCalm, "a header list far past the limit");
    }
    return end_code_ == 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (end_stream) {
        std::lock_guard lock(st->mu);
        st->remote_done = true;
      }
      self->ready_.push_back(st);
      return 0;
    }
    if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      {
        std::lock_guard lock(st->mu);
        st->remote_done = true;
      }
      st->cv.notify_all();
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->Find(id);
    if (!st) {
      self->Consume(0, len);
      return 0;
    }
    bool notify = false;
    {
      std::lock_guard lock(st->mu);
      if (st->over_limit || !st->failure.empty() || st->discard) {
        self->Consume(id, len);
      } else if (st->limit >= 0 && st->body.size() + len > static_cast<uint64_t>(st->limit)) {
        // Past the route's limit nothing more is kept.
        st->over_limit = true;
        notify = true;
        std::string().swap(st->body);
        self->Consume(id, st->unconsumed + len);
        st->unconsumed = 0;
      } else {
        st->body.append(reinterpret_cast<const char*>(data), len);
        if (st->reading) {
          self->Consume(id, len);
        } else {
          st->unconsumed += len;
        }
      }
    }
    if (notify) st->cv.notify_all();
    return 0;
  }

  // The session reset the stream or will: a stream-level error it found in the client's
  // frames.
  static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (auto st = self->Find(frame->hd.stream_id)) st->doomed = true;
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    self->CountSent(*frame);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    std::lock_guard lock(st->mu);
    if (st->remote_done) return 0;
    // The answer is out: the rest of the request body is taken and dropped until the whole
    // request's time is up (clients that see a reset here may drop the answer too).
    st->discard = true;
    self->Consume(st->id, st->unconsumed);
    st->unconsumed = 0;
    st->deadline = st->start + self->server_->options().read_timeout;
    return 0;
  }

  // Streams the server reset, and acknowledgements on their way to the socket, for the guard.
  void CountSent(const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_RST_STREAM) {
      guard_.ServerReset(SteadyClock::now());
      if (guard_.broken()) End(kH2EnhanceYourCalm, guard_.reason());
    } else if ((frame.hd.type == NGHTTP2_PING || frame.hd.type == NGHTTP2_SETTINGS) &&
               (frame.hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      ++acks_in_out_;
    }
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->Find(id);
    if (!st) return 0;
    st->closed = true;
    {
      std::lock_guard lock(st->mu);
      self->Consume(0, st->unconsumed);
      st->unconsumed = 0;
    }
    if (st->handler_running) {
      self->Fail(*st, "stream closed");
    } else {
      self->streams_.erase(id);
    }
    self->last_active_ = SteadyClock::now();
    return 0;
  }

  ServerCore* server_;
  TlsStream& stream_;
  ConnEntry& entry_;
  std::string remote_;
  asio::steady_timer wake_;
  asio::steady_timer write_guard_;
  H2Guard guard_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  // What the session has handed over for the socket, not yet being written, and the
  // acknowledgements among it.
  std::string out_;
  int acks_in_out_ = 0;
  // Streams whose request headers the current read completed.
  std::vector<std::shared_ptr<H2Stream>> ready_;
  std::vector<std::pair<int32_t, size_t>> consumed_;
  SteadyClock::time_point last_active_;
  int running_ = 0;
  int oversized_lists_ = 0;
  // The GOAWAY code the connection is being ended with; 0 while it goes on.
  uint32_t end_code_ = 0;
  bool served_ = false;
  bool draining_ = false;
  bool writing_ = false;
  bool reader_done_ = false;
  bool finished_ = false;
};

}  // namespace

asio::awaitable<void> ServeHttp2(ServerCore& server, TlsStream& stream, ConnEntry& entry,
                                 const std::string& remote) {
  auto conn = std::make_shared<H2Conn>(&server, stream, entry, remote);
  co_await conn->Run();
}

}  // namespace pellmora::https::internal
