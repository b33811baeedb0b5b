// The device-login side of the account-service stand-in: the device, token and revoke routes, a
// control to approve, deny or expire a pending code, and scripted failure answers.
#ifndef PELLMORA_TESTING_FAKEACCOUNT_DEVICE_H_
#define PELLMORA_TESTING_FAKEACCOUNT_DEVICE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/https/server.h"

namespace pellmora::testing {

class DeviceFlow {
 public:
  // One scripted answer: a problem document with this status and code (no body when code is
  // empty), with a Retry-After header when retry_after is not empty.
  struct Scripted {
    int status = 503;
    std::string code;
    std::string retry_after;
    std::string title;
  };
  // Called when a token becomes valid (approval, with the user object) or invalid (revocation,
  // empty user). The owner makes its "me" route answer accordingly.
  using TokenHook = std::function<void(const std::string& token, const std::string& user_json)>;

  explicit DeviceFlow(TokenHook hook);
  // The origin written into verification addresses.
  void SetBaseURL(std::string base_url);

  // Adds the routes /api/v1/app-auth/device, /token and /revoke, and the control routes
  // POST /control/device/{approve,deny,expire,slow_down} and POST /control/script (query
  // parameters as the methods below take them). The flow must outlive the router's use.
  void Register(https::Router& router);

  // expires_in and interval of the next device answers (600 and 5 by default).
  void SetTiming(int64_t expires_in, int64_t interval);
  // Replaces the whole body of the next device answers (empty: the normal answer).
  void SetDeviceBody(std::string json);
  // Whether the next device answers carry verification_uri_complete (they do by default).
  void SetCompleteURI(bool on);
  // Queues an answer for route "device", "token", "me" or "revoke"; each request takes the
  // oldest one before any normal handling.
  void Script(const std::string& route, Scripted answer);
  // Takes the oldest scripted answer of route and writes it; false when none is queued.
  bool TakeScripted(const std::string& route, https::ResponseWriter& w);

  // Controls of a pending code; an empty user_code means the newest code. False when no such
  // code is pending.
  bool Approve(const std::string& user_code, const std::string& token,
               const std::string& user_json);
  bool Deny(const std::string& user_code);
  bool Expire(const std::string& user_code);
  // The next poll of the code answers slow_down once.
  bool SlowDown(const std::string& user_code);

  // The newest user code handed out ("" before any).
  std::string LastUserCode() const;
  // The body of the newest device request.
  std::string LastDeviceRequest() const;
  // Token requests received (all codes).
  int Polls() const;
  // Tokens revoked, in order.
  std::vector<std::string> Revoked() const;

 private:
  enum class State { kPending, kApproved, kDenied, kExpired, kDelivered };
  struct Code {
    std::string user_code;
    State state = State::kPending;
    bool slow_down = false;
    std::chrono::steady_clock::time_point expires;
    std::string token, user_json;
  };

  void HandleDevice(https::ServerRequest& r, https::ResponseWriter& w);
  void HandleToken(https::ServerRequest& r, https::ResponseWriter& w);
  void HandleRevoke(https::ServerRequest& r, https::ResponseWriter& w);
  void HandleControl(https::ServerRequest& r, https::ResponseWriter& w);
  // The pending code of user_code (newest when empty); nullptr when none. Holds mu_.
  Code* FindLocked(const std::string& user_code);

  const TokenHook hook_;
  mutable std::mutex mu_;
  std::string base_url_;
  int64_t expires_in_ = 600, interval_ = 5;
  bool complete_uri_ = true;
  std::string device_body_;
  std::map<std::string, std::deque<Scripted>> scripts_;
  std::map<std::string, Code> codes_;  // by device code
  std::string newest_device_code_;
  std::string last_device_request_;
  int next_ = 0;
  int polls_ = 0;
  std::vector<std::string> revoked_;
};

}  // namespace pellmora::testing

#endif  // PELLMORA_TESTING_FAKEACCOUNT_DEVICE_H_
