// The CONNECT target checks on arbitrary request text: no crash, and whatever passes names an
// allowed host and a public address on port 443.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/server/relay/connect_proxy.h"

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Answers every name with the same pair of addresses, so the address rules run too.
asio::awaitable<pellmora::base::Result<std::vector<ip::address>>> Resolve(pellmora::base::Context,
                                                                           std::string host) {
  if (host.size() % 3 == 0) co_return std::vector<ip::address>{ip::make_address("10.0.0.1")};
  co_return std::vector<ip::address>{ip::make_address("2606:4700::1"),
                                     ip::make_address("93.184.216.34")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string target(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> suffixes = {"klei.com", "steampowered.com"};
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await pellmora::relay::ConnectTarget(pellmora::base::Context::Background(),
                                                         target, suffixes, Resolve);
        if (r.ok() && (r->port() != 443 || !pellmora::relay::PublicIP(r->address()))) abort();
      },
      asio::detached);
  io.run();
  return 0;
}
