// A stand-in for the corvyn account service: a real HTTP(S) server on loopback whose "me" route
// answers each token as scripted, counting the calls.
#ifndef PELLMORA_TESTING_FAKEACCOUNT_FAKEACCOUNT_H_
#define PELLMORA_TESTING_FAKEACCOUNT_FAKEACCOUNT_H_

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/https/server.h"
#include "testing/fakeaccount/device.h"

namespace pellmora::testing {

class FakeAccount {
 public:
  enum class Mode {
    kUser,          // 200 with the user object
    kWrappedUser,   // 200 with {"data": user}
    kNoPublicId,    // 200 with a user object lacking public_id
    kUnauthorized,  // 401 problem
    kForbidden,     // 403 problem
    kNotFound,      // 404 problem
    kServerError,   // 500 problem
    kStall,         // no answer until Release (then as the token is scripted by then), shutdown
                    // or 60 s
  };

  // Starts on 127.0.0.1 (port 0 picks one). With cert and key PEM it speaks HTTPS.
  static base::Result<std::unique_ptr<FakeAccount>> Start(std::string cert_pem = {},
                                                          std::string key_pem = {},
                                                          std::string listen = "127.0.0.1:0");
  ~FakeAccount();

  // "http://127.0.0.1:port" or "https://…".
  std::string BaseURL() const { return base_url_; }

  // Scripts token; user_json is the user object for kUser and kWrappedUser. Unknown tokens get
  // 401. Thread-safe.
  void Set(const std::string& token, Mode mode, std::string user_json = {});
  // Calls of the "me" route with token (all tokens when empty).
  int Calls(const std::string& token = {}) const;
  // Ends every stall.
  void Release();
  void Shutdown();
  // The device-login routes (device, token, revoke) and their controls. An approved code's token
  // is accepted by the "me" route; a revoked token is refused. Scripts queued for "me" answer
  // before the token's mode.
  DeviceFlow& device() { return *device_; }

 private:
  FakeAccount() = default;
  void Me(https::ServerRequest& r, https::ResponseWriter& w);

  struct Script {
    Mode mode = Mode::kUnauthorized;
    std::string user_json;
  };
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  uint64_t release_gen_ = 0;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> calls_;
  int total_calls_ = 0;
  std::string base_url_;
  std::unique_ptr<DeviceFlow> device_;
  std::unique_ptr<https::Server> server_;
};

}  // namespace pellmora::testing

#endif  // PELLMORA_TESTING_FAKEACCOUNT_FAKEACCOUNT_H_
