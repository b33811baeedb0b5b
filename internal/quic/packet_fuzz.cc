// Feeds arbitrary datagrams to a listening transport's input path: header decoding, connection-ID
// routing, version negotiation, Retry and token checks, and connection set-up. The first byte
// picks the sender's address; the rest is the datagram.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "internal/quic/internal.h"

namespace {

using namespace pellmora::quic;
using namespace pellmora::quic::internal;

struct Harness {
  std::shared_ptr<TransportImpl> t;
  std::shared_ptr<ListenerImpl> l;

  Harness() {
    t = std::make_shared<TransportImpl>(TransportOptions{});
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(24443);
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    std::memcpy(&t->local_sa, &local, sizeof local);
    t->local_salen = sizeof local;
    t->local = {"127.0.0.1", 24443};
    ServerConfig cfg;
    cfg.alpn = "pellmora/1";
    l = std::make_shared<ListenerImpl>(t, cfg, Resolve(cfg));
    // No key pair: only a valid Retry token (which a fuzzer cannot forge) gets past the checks
    // this target is about.
    gnutls_certificate_allocate_credentials(&l->cred);
    t->listener = l;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size < 2) return 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(static_cast<uint16_t>(40000 + data[0]));
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  auto* t = h.t.get();
  t->OnDatagram(data + 1, size - 1, reinterpret_cast<sockaddr*>(&from), sizeof from, Now());
  for (auto& c : t->touched) {
    c->in_touched = false;
    if (c->phase != ConnImpl::Phase::kDead) c->WritePackets(Now());
  }
  t->touched.clear();
  // Keep memory flat across runs.
  if (t->conns.size() > 256) {
    std::vector<std::shared_ptr<ConnImpl>> all;
    for (auto& [k, c] : t->conns) all.push_back(c);
    for (auto& c : all) c->Remove();
    t->conns.clear();
  }
  t->io.poll();
  t->io.restart();
  return 0;
}
