// Test access to the transport's internals that no part of the package needs.
#ifndef PELLMORA_INTERNAL_QUIC_QUIC_PEER_H_
#define PELLMORA_INTERNAL_QUIC_QUIC_PEER_H_

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "internal/quic/internal.h"

namespace pellmora::quic {

class QuicPeer {
  // Runs f on t's I/O thread and returns what it returned; t must be open.
  template <typename F>
  static auto OnIoThread(const Transport& t, F f) {
    using R = decltype(f());
    auto done = std::make_shared<std::promise<R>>();
    auto got = done->get_future();
    internal::asio::post(t.impl_->io, [done, f = std::move(f)] { done->set_value(f()); });
    if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    return got.get();
  }

 public:
  // The connection under c.
  static std::weak_ptr<internal::ConnImpl> Impl(const Connection& c) { return c.impl_; }

  // The connection of each entry of t's expiry queue, read on t's I/O thread.
  static std::vector<std::weak_ptr<internal::ConnImpl>> ExpiryEntries(const Transport& t) {
    return OnIoThread(t, [tr = t.impl_.get()] {
      std::vector<std::weak_ptr<internal::ConnImpl>> all;
      for (const auto& e : tr->expiries.heap_) all.push_back(e.conn);
      return all;
    });
  }

  // Whether c has sent its close (or t has let go of it), read on t's I/O thread: the turn that
  // wrote the close has sent it by then.
  static bool CloseSent(const Transport& t, const Connection& c) {
    return OnIoThread(t, [impl = c.impl_] {
      return impl->phase == internal::ConnImpl::Phase::kClosing ||
             impl->phase == internal::ConnImpl::Phase::kDead;
    });
  }

  // Whether t has let go of c (its closing or draining period is over), read on t's I/O thread.
  static bool Dropped(const Transport& t, const Connection& c) {
    return OnIoThread(t,
                      [impl = c.impl_] { return impl->phase == internal::ConnImpl::Phase::kDead; });
  }
};

}  // namespace pellmora::quic

#endif  // PELLMORA_INTERNAL_QUIC_QUIC_PEER_H_
