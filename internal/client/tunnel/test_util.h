// What the package's tests share: bounded waits and the loopback HTTPS service behind the proxy.
#ifndef PELLMORA_INTERNAL_CLIENT_TUNNEL_TEST_UTIL_H_
#define PELLMORA_INTERNAL_CLIENT_TUNNEL_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace pellmora::tunnel::testutil {

// Polls pred every 5 ms until it holds or limit passes; returns its last answer.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  return sa;
}

// `openssl s_server -www` on a free loopback port: the game maker's HTTPS service. Stopped when
// destroyed.
class TlsServer {
 public:
  TlsServer(const std::string& cert_file, const std::string& key_file) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Loopback(0);
    bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    close(probe);
    cmd_ = "exec openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(port_) +
           " -cert " + cert_file + " -key " + key_file + " >/dev/null 2>&1";
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }

  // Starts the server and waits until it accepts connections; false when it did not within
  // limit.
  bool Start(std::chrono::milliseconds limit) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", cmd_.c_str(), nullptr);
      _exit(127);
    }
    return WaitUntil([this] { return Accepts(); }, limit);
  }

 private:
  bool Accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(port_);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
  }

  uint16_t port_ = 0;
  std::string cmd_;
  pid_t pid_ = -1;
};

// What curl prints for `-w format` after fetching url through the HTTPS proxy at proxy_url.
inline std::string Curl(const std::string& proxy_url, const std::string& url,
                        const std::string& format) {
  const std::string cmd = "https_proxy=" + proxy_url + " curl -sk --max-time 10 -o /dev/null -w '" +
                          format + "' " + url + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char out[64] = {};
  size_t n = fread(out, 1, sizeof(out) - 1, p);
  pclose(p);
  return std::string(out, n);
}

}  // namespace pellmora::tunnel::testutil

#endif  // PELLMORA_INTERNAL_CLIENT_TUNNEL_TEST_UTIL_H_
