// Stand-in for the game maker's lobby file server: serves settable files over HTTPS (on loopback
// unless told otherwise), counts downloads per path, and can hold requests open until released.
#ifndef PELLMORA_TESTING_FAKELOBBY_FAKELOBBY_H_
#define PELLMORA_TESTING_FAKELOBBY_FAKELOBBY_H_

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/https/message.h"
#include "internal/https/server.h"

namespace pellmora::testing {

// gzip member of data (for listing files made in tests).
std::string Gzip(std::string_view data);

class FakeLobby {
 public:
  struct File {
    int status = 200;
    std::string body;
    https::Headers headers;  // extra answer fields (Content-Encoding, Last-Modified, Location)
  };

  // Where and how it serves.
  struct Serving {
    std::string listen = "127.0.0.1:0";
    // Certificate and key; none: a fresh certificate for 127.0.0.1 and localhost.
    std::optional<https::KeyPair> tls;
  };

  // Serves the given paths (each beginning with "/"); other paths get 404. Fails when it cannot
  // listen. Without serving: on loopback with a fresh certificate.
  static base::Result<std::unique_ptr<FakeLobby>> Start(const std::vector<std::string>& paths);
  static base::Result<std::unique_ptr<FakeLobby>> Start(const std::vector<std::string>& paths,
                                                        Serving serving);
  ~FakeLobby();

  uint16_t Port() const { return port_; }
  // The server certificate chain, for the client's trust roots.
  const std::string& CertPem() const { return cert_pem_; }

  // Sets (or with status 0, removes) the answer for path.
  void Set(const std::string& path, File file);
  // Requests answered or held for path so far.
  int Downloads(const std::string& path) const;
  // While held, requests wait until Release or until the server closes.
  void Hold();
  void Release();
  // Requests currently held.
  int Held() const;
  void Close();

 private:
  FakeLobby() = default;
  void Serve(https::ServerRequest& req, https::ResponseWriter& w);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, File> files_;
  std::map<std::string, int> downloads_;
  bool hold_ = false;
  bool closing_ = false;
  int held_ = 0;
  uint16_t port_ = 0;
  std::string cert_pem_;
  std::unique_ptr<https::Server> server_;
};

}  // namespace pellmora::testing

#endif  // PELLMORA_TESTING_FAKELOBBY_FAKELOBBY_H_
