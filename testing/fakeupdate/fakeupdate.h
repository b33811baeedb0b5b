// Stand-in update service on loopback: answers GET /api/v1/client/latest with a settable status
// and body, and remembers the queries it was asked.
#ifndef PELLMORA_TESTING_FAKEUPDATE_FAKEUPDATE_H_
#define PELLMORA_TESTING_FAKEUPDATE_FAKEUPDATE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/https/server.h"

namespace pellmora::testing {

struct FakeUpdateOptions {
  // Serve HTTPS with this key pair; none means plain HTTP.
  std::optional<https::KeyPair> tls;
  // Offer HTTP/2 by ALPN (HTTPS only).
  bool http2 = true;
};

class FakeUpdate {
 public:
  // Listens on 127.0.0.1 with a free port.
  static base::Result<std::unique_ptr<FakeUpdate>> Start(FakeUpdateOptions options = {});
  ~FakeUpdate();

  // "http://127.0.0.1:<port>", or "https://localhost:<port>" when serving HTTPS.
  std::string BaseURL() const;
  // The answer to every following query.
  void SetAnswer(int status, std::string body);
  // Query strings received so far, and the Accept header of the last request.
  std::vector<std::string> Queries() const;
  std::string LastAccept() const;
  // The protocol of the last request ("HTTP/1.1", "HTTP/2.0").
  std::string LastProto() const;
  void Close();

 private:
  FakeUpdate() = default;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> queries_;
  std::string accept_;
  std::string proto_;
  bool tls_ = false;
  std::unique_ptr<https::Server> server_;
};

}  // namespace pellmora::testing

#endif  // PELLMORA_TESTING_FAKEUPDATE_FAKEUPDATE_H_
