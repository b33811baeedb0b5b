/*
 * Runs a small HTTP or HTTPS server on a free loopback port that answers one GET path with a
 * stored status and a body labelled as JSON. Start builds the route and the server, and the
 * route's handler records each request's query, Accept header and protocol. The handler and the
 * accessors share that state under mu_, so a test can change the answer or read the records while
 * the server runs.
 */
#include "testing/fakeupdate/fakeupdate.h"

namespace pellmora::testing {

base::Result<std::unique_ptr<FakeUpdate>> FakeUpdate::Start(FakeUpdateOptions options) {
  std::unique_ptr<FakeUpdate> f(new FakeUpdate);
  // The handler keeps this raw pointer. It stays valid when the unique_ptr is moved out to the
  // caller, because the object itself stays put on the heap.
  FakeUpdate* self = f.get();
  https::Router router;
  router.Handle("GET", "/api/v1/client/latest", 0,
                [self](https::ServerRequest& req, https::ResponseWriter& w) {
                  int status;
                  std::string body;
                  {
                    std::lock_guard lock(self->mu_);
                    self->queries_.push_back(req.query());
                    self->accept_ = req.headers().Get("Accept");
                    self->proto_ = req.proto();
                    status = self->status_;
                    body = self->body_;
                  }
                  w.headers().Set("Content-Type", "application/json");
                  w.WriteHeader(status);
                  w.Write(body);
                });
  https::ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  f->tls_ = options.tls.has_value();
  opts.tls = std::move(options.tls);
  opts.http2 = options.http2;
  auto server = https::Server::Listen(std::move(opts), std::move(router));
  if (!server.ok()) return server.error();
  f->server_ = std::move(*server);
  return f;
}

FakeUpdate::~FakeUpdate() { Close(); }

std::string FakeUpdate::BaseURL() const {
  if (!tls_) return "http://" + server_->Address();
  const std::string addr = server_->Address();
  return "https://localhost" + addr.substr(addr.rfind(':'));
}

void FakeUpdate::SetAnswer(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<std::string> FakeUpdate::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

std::string FakeUpdate::LastAccept() const {
  std::lock_guard lock(mu_);
  return accept_;
}

std::string FakeUpdate::LastProto() const {
  std::lock_guard lock(mu_);
  return proto_;
}

void FakeUpdate::Close() {
  if (server_) server_->Shutdown();
}

}  // namespace pellmora::testing
