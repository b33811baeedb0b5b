/*
 * Resolves a host name synchronously on a private io_context and returns the addresses as text, in
 * the resolver's order.
 */
#include "internal/base/lookup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pellmora::base {

Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  // Passing ec makes a failed lookup return an error instead of throwing.
  auto results = resolver.resolve(host, "", ec);
  if (ec) return NewError(ec.message());
  std::vector<std::string> addresses;
  for (const auto& r : results) addresses.push_back(r.endpoint().address().to_string());
  return addresses;
}

}  // namespace pellmora::base
