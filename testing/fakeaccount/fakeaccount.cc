/*
 * Runs a local HTTP or HTTPS server that answers each bearer token from a table of scripts. Start
 * wires the routes, and the device-login flow writes into the same table through a callback, so an
 * approved or revoked login changes what the "me" route replies. Handlers and test code share the
 * table, the call counters and the release generation under one mutex.
 */
#include "testing/fakeaccount/fakeaccount.h"

#include <chrono>

namespace pellmora::testing {

// Routes are registered before Listen because the router is moved into the server. An early error
// return destroys the half-built object, whose Shutdown then finds no server.
base::Result<std::unique_ptr<FakeAccount>> FakeAccount::Start(std::string cert_pem,
                                                              std::string key_pem,
                                                              std::string listen) {
  std::unique_ptr<FakeAccount> fake(new FakeAccount());
  https::ServerOptions opts;
  opts.listen = std::move(listen);
  opts.shutdown_grace = std::chrono::seconds(1);
  const bool tls = !cert_pem.empty();
  if (tls) {
    auto kp = https::ParseKeyPair(std::move(cert_pem), std::move(key_pem));
    if (!kp.ok()) return kp.error();
    opts.tls = std::move(*kp);
  }
  https::Router router;
  FakeAccount* self = fake.get();
  router.Handle("GET", "/api/v1/app-auth/me", 65536,
                [self](https::ServerRequest& r, https::ResponseWriter& w) { self->Me(r, w); });
  fake->device_ =
      std::make_unique<DeviceFlow>([self](const std::string& token, const std::string& user_json) {
        self->Set(token, user_json.empty() ? Mode::kUnauthorized : Mode::kUser, user_json);
      });
  fake->device_->Register(router);
  auto server = https::Server::Listen(std::move(opts), std::move(router));
  if (!server.ok()) return server.error();
  fake->server_ = std::move(*server);
  // With port 0 the real port is known only once the server listens, so the base URL can't be
  // built earlier.
  fake->base_url_ = std::string(tls ? "https://" : "http://") + fake->server_->Address();
  fake->device_->SetBaseURL(fake->base_url_);
  return fake;
}

FakeAccount::~FakeAccount() { Shutdown(); }

void FakeAccount::Shutdown() {
  // Stalled handlers are let go first, so they don't hold up the server's shutdown.
  Release();
  if (server_) server_->Shutdown();
}

void FakeAccount::Set(const std::string& token, Mode mode, std::string user_json) {
  std::lock_guard lock(mu_);
  scripts_[token] = Script{mode, std::move(user_json)};
}

int FakeAccount::Calls(const std::string& token) const {
  std::lock_guard lock(mu_);
  if (token.empty()) return total_calls_;
  auto it = calls_.find(token);
  return it == calls_.end() ? 0 : it->second;
}

void FakeAccount::Release() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag: a stall ends when the number differs from the one read on
    // arrival, so later requests can stall anew without a reset.
    ++release_gen_;
  }
  released_cv_.notify_all();
}

void FakeAccount::Me(https::ServerRequest& r, https::ResponseWriter& w) {
  std::string auth = r.headers().Get("Authorization");
  // Without a leading "Bearer " the token is empty; such calls show only in the total, because
  // Calls takes an empty token to mean all.
  std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
  Script script;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    ++total_calls_;
    ++calls_[token];
    if (auto it = scripts_.find(token); it != scripts_.end()) script = it->second;
    gen = release_gen_;
  }
  // Runs after the counting, so queued answers count as calls too.
  if (device_->TakeScripted("me", w)) return;
  auto problem = [&](int status, const char* code) {
    w.headers().Set("Content-Type", "application/problem+json");
    w.WriteHeader(status);
    w.Write(std::string("{\"status\":") + std::to_string(status) + ",\"code\":\"" + code +
            "\",\"title\":\"" + code + "\"}\n");
  };
  auto json = [&](const std::string& body) {
    w.headers().Set("Content-Type", "application/json");
    w.Write(body + "\n");
  };
  // A stalled answer, once released, follows the token's script as it is then (a stall still
  // answers 503), so tests can decide what a slow request finally hears.
  for (bool released = false;; released = true) {
    switch (script.mode) {
      case Mode::kUser:
        return json(script.user_json);
      case Mode::kWrappedUser:
        return json("{\"data\":" + script.user_json + "}");
      case Mode::kNoPublicId:
        return json("{\"display_name\":\"nobody\"}");
      case Mode::kUnauthorized:
        return problem(401, "invalid_token");
      case Mode::kForbidden:
        return problem(403, "forbidden");
      case Mode::kNotFound:
        return problem(404, "not_found");
      case Mode::kServerError:
        return problem(500, "internal");
      case Mode::kStall: {
        if (released) return problem(503, "stalled");
        std::unique_lock lock(mu_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // If gen is 4 and Release has already made the counter 5, the loop is skipped, so a
        // release before the wait isn't lost. The 50 ms slices let a cancelled request or the
        // deadline be noticed without a notification.
        while (release_gen_ == gen && !r.context().Done() &&
               std::chrono::steady_clock::now() < deadline) {
          released_cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
        if (auto it = scripts_.find(token); it != scripts_.end()) script = it->second;
        break;
      }
    }
  }
}

}  // namespace pellmora::testing
