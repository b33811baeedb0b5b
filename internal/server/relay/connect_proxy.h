// The relay's CONNECT proxy: the game's HTTPS connections leave through the relay, one QUIC stream
// each, to allowed host names on TCP port 443 with public addresses only.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_CONNECT_PROXY_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_CONNECT_PROXY_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::relay {

inline constexpr auto kConnectRequestTimeout = std::chrono::seconds(15);
inline constexpr auto kConnectDialTimeout = std::chrono::seconds(10);
inline constexpr auto kConnectIdleTimeout = std::chrono::minutes(10);
inline constexpr auto kConnectRefreshEvery = std::chrono::seconds(30);
inline constexpr size_t kConnectCopyBuffer = 32768;
inline constexpr size_t kMaxHostName = 253;

// Answer texts of a refused CONNECT.
inline constexpr std::string_view kConnectBadPort = "only HTTPS CONNECT on port 443 is allowed";
inline constexpr std::string_view kConnectBadHost = "invalid hostname";
inline constexpr std::string_view kConnectNotAllowed = "CONNECT hostname is not in proxy_suffixes";
inline constexpr std::string_view kConnectDNSFailed = "CONNECT DNS lookup failed";
inline constexpr std::string_view kConnectNotPublic = "CONNECT destination is not public";
inline constexpr std::string_view kConnectUnreachable = "CONNECT destination unreachable";

// Whether an address may be dialled: a global unicast address (an IPv4-mapped IPv6 address judged
// as its IPv4 form) outside every refused block (private, shared, documentation, benchmark,
// translation and reserved ranges). Thread-safe.
bool PublicIP(const boost::asio::ip::address& ip);

// Looks up the IPv4 and IPv6 addresses of a host name in the system's answer order. Fails with
// the lookup's error; an empty answer is not an error. Must end soon after ctx ends.
using ConnectResolver =
    std::function<boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>>(
        base::Context ctx, std::string host)>;

// Opens a TCP connection to the endpoint within ctx on the current executor.
using ConnectDialer =
    std::function<boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>>(
        base::Context ctx, boost::asio::ip::tcp::endpoint)>;

// The system resolver, run on a small pool of threads of its own so that one slow lookup never
// holds up the others, and the plain TCP dialer.
ConnectResolver SystemResolver();
ConnectDialer SystemDialer();

// Replaces the resolver and dialer of every node in this process; null restores the system
// ones. For tests that reach a loopback server under a public-looking address: the target checks
// stay in force. Thread-safe.
void SetConnectSeamForTesting(ConnectResolver resolver, ConnectDialer dialer);

// Replaces the idle deadline of copying tunnels and how often it is moved, for every node in
// this process; zero durations restore 10 minutes and 30 s. For tests. Thread-safe.
void SetConnectIdleForTesting(std::chrono::milliseconds idle, std::chrono::milliseconds refresh);

// Checks a CONNECT target ("host:443") against the allowed suffixes (normalised: lower case, no
// trailing dot), resolves it within ctx and picks the address to dial (the first IPv4 address,
// else the first address). Fails with one of the answer texts above.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::endpoint>> ConnectTarget(
    base::Context ctx, std::string target, std::vector<std::string> suffixes,
    ConnectResolver resolve);

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_CONNECT_PROXY_H_
