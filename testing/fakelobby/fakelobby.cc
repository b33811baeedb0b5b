/*
 * Serves an in-memory table of files over HTTPS on a fixed set of paths, and can hold requests
 * open on demand. Start generates a certificate when none is given; each routed request then goes
 * through Serve, which counts it, waits out a hold and copies the file. Handlers and test code
 * share the table, counters and flags under one mutex.
 */
#include "testing/fakelobby/fakelobby.h"

#include <zlib.h>

#include <cstdlib>

#include "testing/fakeaccount/testcert.h"

namespace pellmora::testing {

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits selects a gzip wrapper instead of zlib's.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The buffer is sized from deflateBound, so one call must finish the stream; any other result
  // aborts.
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

base::Result<std::unique_ptr<FakeLobby>> FakeLobby::Start(const std::vector<std::string>& paths) {
  return Start(paths, Serving());
}

base::Result<std::unique_ptr<FakeLobby>> FakeLobby::Start(const std::vector<std::string>& paths,
                                                          Serving serving) {
  std::unique_ptr<FakeLobby> f(new FakeLobby);
  if (!serving.tls) {
    TestCert cert = MakeCert({"localhost", "127.0.0.1"});
    auto pair = https::ParseKeyPair(cert.cert_pem, cert.key_pem);
    if (!pair.ok()) return pair.error();
    serving.tls = std::move(*pair);
  }
  // Has to be read before serving.tls is moved into the options below.
  f->cert_pem_ = serving.tls->chain_pem;
  https::Router router;
  FakeLobby* self = f.get();
  for (const std::string& p : paths) {
    router.Handle("GET", p, 0, [self](https::ServerRequest& req, https::ResponseWriter& w) {
      self->Serve(req, w);
    });
  }
  https::ServerOptions opts;
  opts.listen = std::move(serving.listen);
  opts.tls = std::move(serving.tls);
  opts.shutdown_grace = std::chrono::milliseconds(200);
  auto server = https::Server::Listen(std::move(opts), std::move(router));
  if (!server.ok()) return server.error();
  f->server_ = std::move(*server);
  std::string addr = f->server_->Address();
  f->port_ = static_cast<uint16_t>(std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
  return f;
}

FakeLobby::~FakeLobby() { Close(); }

void FakeLobby::Serve(https::ServerRequest& req, https::ResponseWriter& w) {
  File file;
  {
    std::unique_lock lock(mu_);
    // Counted before the hold and the lookup, so held requests and 404s are included.
    ++downloads_[req.path()];
    ++held_;
    cv_.notify_all();
    while (hold_ && !closing_ && !req.context().Done()) {
      // The 20 ms slices let a cancelled request be noticed without a notification.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    --held_;
    // Looked up only after the hold, so a Set made meanwhile decides the answer.
    auto it = files_.find(req.path());
    if (it == files_.end()) {
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    }
    // The copy lets the response be written without mu_, so a slow client doesn't block the
    // others.
    file = it->second;
  }
  for (const auto& [k, v] : file.headers.entries()) w.headers().Add(k, v);
  w.WriteHeader(file.status);
  w.Write(file.body);
}

void FakeLobby::Set(const std::string& path, File file) {
  std::lock_guard lock(mu_);
  if (file.status == 0) {
    files_.erase(path);
  } else {
    files_[path] = std::move(file);
  }
}

int FakeLobby::Downloads(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(path);
  return it == downloads_.end() ? 0 : it->second;
}

void FakeLobby::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeLobby::Release() {
  std::lock_guard lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

int FakeLobby::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void FakeLobby::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before Shutdown so that held handlers leave their loop even while hold_ stays true.
    closing_ = true;
    cv_.notify_all();
  }
  if (server_) server_->Shutdown();
}

}  // namespace pellmora::testing
