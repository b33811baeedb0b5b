// The HTTPS server's HTTP/1.1 connections over plain TCP (loopback stand-ins).
#include "internal/https/server_http1.h"

namespace pellmora::https::internal {

asio::awaitable<void> ServeHttp1(ServerCore& server, TcpStream& stream, ConnEntry& entry,
                                 const std::string& remote) {
  Http1Conn<TcpStream> conn(server, stream, entry, remote);
  co_await conn.Run();
}

}  // namespace pellmora::https::internal
