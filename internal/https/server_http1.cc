// The HTTPS server's HTTP/1.1 connections over TLS, and what both kinds share.
#include "internal/https/server_http1.h"

#include <boost/asio/async_result.hpp>

namespace pellmora::https::internal {
namespace {

// Hands a job to the pool; the completion resumes the awaiting coroutine on its executor.
struct PoolInitiation {
  WorkerPool* pool;
  asio::any_io_executor ex;
  std::shared_ptr<std::function<void()>> job;

  template <class Handler>
  void operator()(Handler handler) const {
    auto h = std::make_shared<Handler>(std::move(handler));
    auto ex_copy = ex;
    auto job_copy = job;
    pool->Post([h, ex_copy, job_copy] {
      (*job_copy)();
      asio::post(ex_copy, [h] { (*h)(); });
    });
  }
};

}  // namespace

asio::awaitable<void> RunOnPool(WorkerPool& pool, std::shared_ptr<std::function<void()>> job) {
  auto ex = co_await asio::this_coro::executor;
  // A named initiation: temporaries with owning members inside a co_await expression are
  // mishandled by g++ 12.
  PoolInitiation init{&pool, ex, std::move(job)};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                       asio::use_awaitable);
}

asio::awaitable<void> DiscardUnread(beast::tcp_stream& lowest) {
  lowest.expires_after(std::chrono::milliseconds(500));
  static char sink[16384];
  size_t total = 0;
  while (total < (4u << 20)) {
    auto [ec, n] = co_await lowest.socket().async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) break;
    total += n;
  }
}

asio::awaitable<void> ServeHttp1(ServerCore& server, TlsStream& stream, ConnEntry& entry,
                                 const std::string& remote) {
  Http1Conn<TlsStream> conn(server, stream, entry, remote);
  co_await conn.Run();
}

}  // namespace pellmora::https::internal
