/*
 * Builds STUN-format requests in a byte vector, exchanges them with the server over the caller's
 * UDP socket, and frames relayed payloads. Allocate and BindChannel each assemble their attributes
 * and hand them to Transact, which adds header and credentials, resends on a timer, and gives
 * incoming datagrams to Response::Parse. Transact also keeps the realm, nonce and key from the
 * server's refusals in the Client, so what Allocate learned signs the later BindChannel.
 * FrameChannelData and ChannelPayload use none of that state and work on the caller's buffers
 * alone.
 */
#include "bench/turn_client.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace pellmora::bench::turn {
namespace {

// Sits in bytes 4 to 7 of every STUN header, and doubles as the mask that XOR addresses are
// carried under.
constexpr uint32_t kMagicCookie = 0x2112A442;
// Type (2), length (2), cookie (4) and transaction ID (12). The header's length field leaves these
// 20 bytes out.
constexpr size_t kHeader = 20;

// Methods and the classes of a message's type; these methods are below 0x10, so a class's bits
// simply add to the method.
constexpr uint16_t kAllocate = 0x0003;
constexpr uint16_t kChannelBind = 0x0009;
constexpr uint16_t kSuccess = 0x0100;
constexpr uint16_t kFailure = 0x0110;

// Attribute types are numbered apart from methods, so kErrorCode and kChannelBind can both be
// 0x0009.
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kChannelNumber = 0x000C;
constexpr uint16_t kXorPeerAddress = 0x0012;
constexpr uint16_t kRealm = 0x0014;
constexpr uint16_t kNonce = 0x0015;
constexpr uint16_t kXorRelayedAddress = 0x0016;
constexpr uint16_t kRequestedTransport = 0x0019;

constexpr size_t kIntegrity = 20;  // HMAC-SHA1
// The IP protocol number, as REQUESTED-TRANSPORT wants it.
constexpr uint8_t kUdp = 17;

// A request unanswered after each wait is sent again; after the last it has failed.
constexpr std::chrono::milliseconds kWaits[] = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
    std::chrono::milliseconds(800), std::chrono::milliseconds(1600)};

// Fields are big-endian on the wire. Going byte by byte works on any host and at any alignment.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The high half is widened to uint32_t before the shift; as a promoted int, a value of 0x8000 or
// more would overflow it.
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Appends one attribute: type, length, value, then padding to a multiple of 4. value must not
// point into *m, because the resize may move its buffer.
void AddAttribute(std::vector<uint8_t>* m, uint16_t type, std::span<const uint8_t> value) {
  const size_t at = m->size();
  // resize zero-fills, so the padding needs no separate write. A 5-byte value takes 4 + 8 = 12
  // bytes.
  m->resize(at + 4 + (value.size() + 3) / 4 * 4);
  Put16(m->data() + at, type);
  // The length field holds the size without padding; a reader rounds it up itself to find the next
  // attribute.
  Put16(m->data() + at + 2, static_cast<uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), m->begin() + static_cast<ptrdiff_t>(at + 4));
}

void AddText(std::vector<uint8_t>* m, uint16_t type, const std::string& text) {
  AddAttribute(m, type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// An IPv4 address as XOR-PEER-ADDRESS and its kin carry it.
void AddXorAddress(std::vector<uint8_t>* m, uint16_t type, const sockaddr_in& a) {
  // A zero byte, the family (0x01 is IPv4), then room for port and address.
  uint8_t v[8] = {0, 0x01};
  // The port is masked with the cookie's upper half, 0x2112: port 40004 is 0x9C44 and travels as
  // 0xBD56.
  Put16(v + 2, static_cast<uint16_t>(ntohs(a.sin_port) ^ (kMagicCookie >> 16)));
  Put32(v + 4, ntohl(a.sin_addr.s_addr) ^ kMagicCookie);
  AddAttribute(m, type, v);
}

// Undoes AddXorAddress; XOR with the same mask restores the value. The size check comes first
// because the reads below reach byte 7.
std::optional<sockaddr_in> XorAddress(std::span<const uint8_t> v) {
  if (v.size() != 8 || v[1] != 0x01) return std::nullopt;  // IPv4 only
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Get16(&v[2]) ^ (kMagicCookie >> 16)));
  a.sin_addr.s_addr = htonl(Get32(&v[4]) ^ kMagicCookie);
  return a;
}

// HMAC-SHA1 of a message's first `length` bytes, its header's length field reading as though
// MESSAGE-INTEGRITY ended the message there.
std::array<uint8_t, kIntegrity> Integrity(const std::array<uint8_t, 16>& key,
                                          std::span<const uint8_t> message, size_t length) {
  // Works on a copy, so the caller's message keeps its own length field.
  std::vector<uint8_t> signed_part(message.begin(),
                                   message.begin() + static_cast<ptrdiff_t>(length));
  // Counts the body so far plus the 24 bytes of the MESSAGE-INTEGRITY attribute. With length 100
  // the field reads 100 - 20 + 24 = 104. For a received message this also leaves out whatever
  // attributes follow the integrity.
  Put16(signed_part.data() + 2, static_cast<uint16_t>(length - kHeader + 4 + kIntegrity));
  std::array<uint8_t, kIntegrity> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), signed_part.data(), signed_part.size(),
       mac.data(), &n);
  return mac;
}

}  // namespace

// A response of the server's, checked to be whole: every attribute lies within the message.
struct Client::Response {
  // Holds offsets into bytes rather than pointers, so an entry stays valid when the Response is
  // moved or copied.
  struct Attribute {
    uint16_t type;
    size_t offset;  // of the attribute's header
    size_t length;  // of its value
  };
  uint16_t type = 0;
  std::vector<uint8_t> bytes;
  std::vector<Attribute> attributes;

  // The message in `datagram` when it is a whole STUN message answering transaction.
  static std::optional<Response> Parse(std::span<const uint8_t> datagram,
                                       std::span<const uint8_t, 12> transaction) {
    // The size test must come first, since the others read up to byte 19. A STUN message has its
    // top two bits clear, whereas channel numbers from 0x4000 set one, which keeps ChannelData
    // out.
    if (datagram.size() < kHeader || (datagram[0] & 0xC0) != 0 ||
        Get32(&datagram[4]) != kMagicCookie ||
        !std::equal(transaction.begin(), transaction.end(), datagram.begin() + 8)) {
      return std::nullopt;
    }
    const size_t length = Get16(&datagram[2]);
    // The length must account for the datagram exactly; trailing bytes and truncated messages are
    // both refused.
    if (length % 4 != 0 || kHeader + length != datagram.size()) return std::nullopt;
    Response r;
    r.type = Get16(&datagram[0]);
    r.bytes.assign(datagram.begin(), datagram.end());
    for (size_t at = kHeader; at < datagram.size();) {
      // Testing for 4 bytes here keeps the unsigned subtraction below from wrapping around.
      if (datagram.size() - at < 4) return std::nullopt;
      const size_t n = Get16(&datagram[at + 2]);
      const size_t padded = (n + 3) / 4 * 4;
      // Padding has to be present too, even after the last attribute, so at lands exactly on the
      // end of the datagram.
      if (datagram.size() - at - 4 < padded) return std::nullopt;
      r.attributes.push_back({Get16(&datagram[at]), at, n});
      at += 4 + padded;
    }
    return r;
  }

  // Returns the first match when a type is repeated; the pointer lives as long as the Response's
  // attribute list.
  const Attribute* FindAttribute(uint16_t t) const {
    for (const Attribute& a : attributes) {
      if (a.type == t) return &a;
    }
    return nullptr;
  }
  // The span views bytes, so the Response must outlive it. Nullopt means absent, while an
  // attribute of length 0 gives an empty span.
  std::optional<std::span<const uint8_t>> Find(uint16_t t) const {
    const Attribute* a = FindAttribute(t);
    if (a == nullptr) return std::nullopt;
    return std::span(bytes).subspan(a->offset + 4, a->length);
  }
  // Absent and empty both come back as an empty string, which Transact treats alike.
  std::string Text(uint16_t t) const {
    auto v = Find(t);
    return v ? std::string(v->begin(), v->end()) : std::string();
  }
  // The ERROR-CODE's number (0 when there is none) and reason.
  int ErrorCode() const {
    auto v = Find(kErrorCode);
    if (!v || v->size() < 4) return 0;
    // The hundreds digit and the remainder are separate bytes: 4 and 38 make 438.
    return ((*v)[2] & 0x07) * 100 + (*v)[3];
  }
  std::string ErrorReason() const {
    auto v = Find(kErrorCode);
    if (!v || v->size() < 4) return "";
    return std::string(v->begin() + 4, v->end());
  }
};

Client::Client(int fd, const sockaddr_in& server, Credentials credentials)
    : fd_(fd), server_(server), credentials_(std::move(credentials)) {}

base::Result<Client::Response> Client::Transact(uint16_t method,
                                                const std::vector<uint8_t>& attributes,
                                                bool authenticate) {
  // The first answer may ask for credentials, and a later one for a fresh nonce.
  for (int attempt = 0; attempt < 3; attempt++) {
    std::array<uint8_t, 12> transaction;
    // Each attempt is a new transaction, while resends within it reuse the same bytes. An answer
    // to any copy of this request therefore still matches.
    RAND_bytes(transaction.data(), transaction.size());
    std::vector<uint8_t> m(kHeader);
    Put16(&m[0], method);
    Put32(&m[4], kMagicCookie);
    std::copy(transaction.begin(), transaction.end(), m.begin() + 8);
    m.insert(m.end(), attributes.begin(), attributes.end());
    // An empty realm_ means no key has been derived yet, so the request goes out unsigned to draw
    // the 401.
    const bool signed_request = authenticate && !realm_.empty();
    if (signed_request) {
      AddText(&m, kUsername, credentials_.user);
      AddText(&m, kRealm, realm_);
      AddText(&m, kNonce, nonce_);
      // MESSAGE-INTEGRITY covers everything before it, so it has to be added after all other
      // attributes.
      const auto mac = Integrity(key_, m, m.size());
      AddAttribute(&m, kMessageIntegrity, mac);
    }
    // Set last, once the size is final. It equals the length Integrity assumed when signing.
    Put16(&m[2], static_cast<uint16_t>(m.size() - kHeader));

    std::optional<Response> r;
    // The waits add up to 3.1 seconds for each attempt. A failing sendto ends the call at once
    // without using up the rest.
    for (auto wait : kWaits) {
      if (sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                 sizeof server_) < 0) {
        return base::Errorf("send TURN request: %s", std::strerror(errno));
      }
      // A fixed deadline, so stray datagrams cannot stretch the wait.
      const auto limit = std::chrono::steady_clock::now() + wait;
      while (!r) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limit - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // MSG_DONTWAIT because a socket that poll reported readable may still have nothing to
        // deliver; blocking here would overrun the deadline.
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
        // Anything else on the socket, a late answer to an earlier request included, is not it.
        if (n < 0 || from.sin_port != server_.sin_port ||
            from.sin_addr.s_addr != server_.sin_addr.s_addr) {
          continue;
        }
        // A datagram Parse rejects leaves r empty, and the loop goes on listening until the
        // deadline.
        r = Response::Parse(std::span(buf, static_cast<size_t>(n)), transaction);
      }
      if (r) break;
    }
    if (!r) return base::Errorf("no answer from the TURN server");

    // For Allocate, success is 0x0003 | 0x0100 = 0x0103 and failure is 0x0113.
    if (r->type == (method | kSuccess)) {
      if (signed_request) {
        const auto* mi = r->FindAttribute(kMessageIntegrity);
        if (mi == nullptr || mi->length != kIntegrity) {
          return base::Errorf("TURN answer without integrity");
        }
        // The attribute's offset is also the number of bytes its HMAC covers.
        const auto want = Integrity(key_, r->bytes, mi->offset);
        if (!std::equal(want.begin(), want.end(), r->bytes.begin() + mi->offset + 4)) {
          return base::Errorf("TURN answer with wrong integrity");
        }
      }
      return std::move(*r);
    }
    if (r->type != (method | kFailure)) {
      return base::Errorf("unexpected TURN message type %x", r->type);
    }
    const int code = r->ErrorCode();
    // A 401 while the realm is already known means the signed credentials were refused, so it ends
    // in an error instead of another try. A 438 says the nonce is stale and only needs a new one.
    const bool ask_credentials = code == 401 && realm_.empty();
    if (!authenticate || !(ask_credentials || code == 438)) {
      return base::Errorf("TURN error %d %s", code, r->ErrorReason());
    }
    const std::string nonce = r->Text(kNonce);
    // An empty realm would leave the next request unsigned again, since realm_ decides that.
    if (nonce.empty() || (ask_credentials && r->Text(kRealm).empty())) {
      return base::Errorf("TURN error %d without realm or nonce", code);
    }
    nonce_ = nonce;
    // Realm and key are set together and only once per Client; a 438 replaces just the nonce.
    if (ask_credentials) {
      realm_ = r->Text(kRealm);
      const std::string secret = credentials_.user + ":" + realm_ + ":" + credentials_.password;
      unsigned int n = 0;
      // An MD5 digest is 16 bytes and exactly fills key_.
      EVP_Digest(secret.data(), secret.size(), key_.data(), &n, EVP_md5(), nullptr);
    }
  }
  // Reached when all three attempts met a retryable refusal, such as a 401 followed by two 438s.
  return base::Errorf("TURN server kept refusing the credentials");
}

base::Result<sockaddr_in> Client::Allocate() {
  std::vector<uint8_t> a;
  // The protocol takes the first byte; the other three are reserved and stay zero.
  const uint8_t transport[4] = {kUdp, 0, 0, 0};
  AddAttribute(&a, kRequestedTransport, transport);
  auto r = Transact(kAllocate, a, true);
  if (!r.ok()) return base::Errorf("allocate: %w", r.error());
  // v and the bytes behind it belong to r, which stays alive until the address has been decoded.
  auto v = r->Find(kXorRelayedAddress);
  auto relayed = v ? XorAddress(*v) : std::nullopt;
  if (!relayed) return base::Errorf("allocate: no IPv4 relayed address in the answer");
  return *relayed;
}

base::Error Client::BindChannel(uint16_t channel, const sockaddr_in& peer) {
  std::vector<uint8_t> a;
  // The channel fills the first two bytes and the reserved rest stays zero: 0x4000 goes out as 40
  // 00 00 00.
  uint8_t number[4] = {};
  Put16(number, channel);
  AddAttribute(&a, kChannelNumber, number);
  AddXorAddress(&a, kXorPeerAddress, peer);
  auto r = Transact(kChannelBind, a, true);
  if (!r.ok()) return base::Errorf("bind channel: %w", r.error());
  return {};
}

size_t FrameChannelData(uint16_t channel, std::span<const uint8_t> payload,
                        std::span<uint8_t> out) {
  // The length field has 16 bits, hence the second limit. On 0 nothing has been written to out.
  if (out.size() < kChannelHeader + payload.size() || payload.size() > 0xFFFF) return 0;
  Put16(out.data(), channel);
  Put16(out.data() + 2, static_cast<uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kChannelHeader);
  // No padding is added. A 1200-byte payload gives a 1204-byte message.
  return kChannelHeader + payload.size();
}

// The result views datagram without copying, so it is valid only as long as that buffer is.
std::optional<std::span<const uint8_t>> ChannelPayload(uint16_t channel,
                                                       std::span<const uint8_t> datagram) {
  if (datagram.size() < kChannelHeader || Get16(datagram.data()) != channel) return std::nullopt;
  const size_t length = Get16(datagram.data() + 2);
  // Over UDP the payload may come padded to a multiple of 4.
  const size_t rest = datagram.size() - kChannelHeader;
  // The first test guards the subtraction in the second. With length 5, a rest of 5 to 8 bytes
  // passes and 9 is refused.
  if (rest < length || rest - length > 3) return std::nullopt;
  return datagram.subspan(kChannelHeader, length);
}

}  // namespace pellmora::bench::turn
