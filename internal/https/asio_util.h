// Asio names shared by the server's and the client's files (internal to this package).
#ifndef PELLMORA_INTERNAL_HTTPS_ASIO_UTIL_H_
#define PELLMORA_INTERNAL_HTTPS_ASIO_UTIL_H_

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace pellmora::https::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Completion token: an awaited operation returns its error code instead of throwing.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace pellmora::https::internal

#endif  // PELLMORA_INTERNAL_HTTPS_ASIO_UTIL_H_
