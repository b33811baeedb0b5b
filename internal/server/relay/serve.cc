// One client connection from its first stream to its release.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/asio_context.h"
#include "internal/server/relay/node.h"
#include "internal/shared/wire/frame.h"
#include "internal/shared/wire/messages.h"

namespace pellmora::relay {
namespace {

// The refusal text of a Hello's room request, empty when it is sound. Ticket holders ask for at
// most 2 shards and never for exact ports; the operator for up to 8 and gives no hint.
std::string CheckRoomRequest(wire::Hello& hello, bool ticket) {
  // A Hello without a shard list is treated like an empty one and refused below, so a caller that
  // gets an empty text may dereference hello.shards.
  const std::vector<std::string> shards = hello.shards.value_or(std::vector<std::string>{});
  const size_t max_shards = ticket ? 2 : 8;
  if (ticket) {
    // A field the caller has no right to is emptied rather than refused, so a ticket holder who
    // sends ports cannot run into the count check at the end.
    hello.ports.clear();
  } else {
    hello.port_hint.clear();
  }
  if (shards.empty() || shards.size() > max_shards) {
    return base::Sprintf("1..%d shards required", static_cast<int>(max_shards));
  }
  for (size_t i = 0; i < shards.size(); i++) {
    // The search covers just the names before i, and a result equal to begin + i means none
    // matched. For {"Master", "Master"} it finds index 0 at i = 1, so the list is refused.
    if (shards[i].empty() || shards[i].size() > 64 ||
        std::find(shards.begin(), shards.begin() + i, shards[i]) != shards.begin() + i) {
      return "invalid shard names";
    }
  }
  if (!hello.ports.empty() && hello.ports.size() != shards.size()) return "port count mismatch";
  return "";
}

// The forwarding state of a room on the executor ex: one mapping per allocated socket, in shard
// order, and the rate limits of the ticket's rate (none when rate <= 0).
std::shared_ptr<Session> NewSession(const asio::any_io_executor& ex, const quic::Connection& conn,
                                    Allocation& alloc, int64_t rate, bool active, Time now) {
  // The cast is unchecked: ex must belong to an io_context.
  auto& io = static_cast<asio::io_context&>(ex.context());
  auto sess = std::make_shared<Session>(ex);
  sess->conn = conn;
  for (UdpFd& fd : alloc.sockets)
    sess->maps.push_back(std::make_unique<Mapping>(io, std::move(fd)));
  // A null limiter means no limit. Otherwise each direction gets the full rate for itself, so
  // traffic up does not use up the allowance for traffic down.
  if (rate > 0) {
    sess->up = std::make_unique<wire::RateLimit>(static_cast<double>(rate));
    sess->down = std::make_unique<wire::RateLimit>(static_cast<double>(rate));
  }
  sess->active = active;
  sess->last_active = now;
  return sess;
}

// Closing makes the pending operations on the sockets finish with an error. It runs twice for a
// normal session, in ServeConnection and in Release; the second pass finds closed sockets, and
// errors are dropped.
void CloseRoomSockets(Session& sess) {
  for (auto& m : sess.maps) {
    boost::system::error_code ec;
    m->socket.close(ec);
  }
}

}  // namespace

// Everything the end of a serving task must undo, in the order it was taken.
struct ServeState {
  Node& node;
  quic::Connection conn;
  std::string ip;
  // Serve takes no pending slot itself but starts out owning one for ip; this flag makes sure it
  // is given back a single time.
  bool pending = true;
  std::shared_ptr<SessionInfo> info;  // registered when set
  std::shared_ptr<Session> sess;      // room held when set
  bool welcomed = false;
  const char* reason = "session closed";

  void ReleasePendingOnce() {
    if (!pending) return;
    pending = false;
    node.admission().ReleasePending(ip);
  }

  // Runs after ServeConnection however that ended, and undoes just what the fields say was taken.
  // A set sess implies a set info with a pool, because Hold comes before st.sess is assigned.
  void Release() {
    ReleasePendingOnce();
    if (sess) {
      Time now = node.clock().Now();
      CloseRoomSockets(*sess);
      // Copied before Unhold, so the log line does not depend on what info->pool holds afterwards.
      const std::string public_ip = info->pool->public_ip();
      node.sessions().Unhold(*info, now);
      node.fleet().Kick();
      // Logged once the room is gone, so whoever reads this line finds it no longer held.
      if (welcomed) {
        uint64_t rate_drops =
            (sess->up ? sess->up->Dropped() : 0) + (sess->down ? sess->down->Dropped() : 0);
        node.logger().Info(
            "session released",
            {{"remote", conn.RemoteAddr().ToString()},
             {"user", info->user},
             {"public_ip", public_ip},
             {"ports", wire::PortsText(info->ports)},
             {"seconds",
              std::chrono::duration_cast<std::chrono::seconds>(now - info->started).count()},
             {"received_packets", sess->message.load()},
             {"tunnel_drops", sess->queue.Dropped()},
             {"inbox_drops", conn.Stats().datagrams_receive_dropped},
             {"refused_packets", sess->Refused()},
             {"rate_drops", rate_drops},
             {"bytes_in", sess->bytes_in.load()},
             {"bytes_out", sess->bytes_out.load()}});
      }
    }
    // Outside the sess block because a session refused for lack of ports was admitted and
    // registered without ever holding a room.
    if (info) node.sessions().Remove(*info);
    conn.CloseWithError(kCloseNormal, reason);
  }
};

asio::awaitable<base::Error> Node::Serve(quic::Connection conn, std::string ip) {
  // Keeps the node alive while this coroutine is suspended, since st holds a plain reference to
  // it.
  auto self = shared_from_this();
  ServeState st{*this, conn, ip};
  base::Error task_err;
  try {
    co_await ServeConnection(st);
  } catch (...) {
    task_err = base::CurrentExceptionError();
  }
  st.Release();
  co_return task_err;
}

// Each early co_return is enough to clean up: whatever was taken by then is recorded in st, and
// Serve releases it. Anything newly acquired here must be entered in st right after it succeeds.
asio::awaitable<void> Node::ServeConnection(ServeState& st) {
  auto ex = co_await asio::this_coro::executor;
  quic::Connection& conn = st.conn;
  // One point in time covers both waits: with a timeout of 5 s, a stream that opens after 4 s
  // leaves 1 s for the Hello.
  const base::Clock::time_point hello_deadline =
      base::Clock::now() + std::chrono::milliseconds(hello_timeout_ms_.load());

  // First stream and Hello, 5 s in all.
  auto [hctx, hcancel] = base::WithDeadline(ctx_, hello_deadline);
  auto stream_r = co_await conn.AcceptStream(hctx);
  hcancel();
  if (!stream_r.ok()) co_return;
  quic::Stream stream = *stream_r;
  stream.SetDeadline(hello_deadline);
  wire::Hello hello;
  if (base::Error err = co_await wire::ReadJSON(stream, &hello)) co_return;

  auto refuse = [&](std::string text, std::string code) -> asio::awaitable<void> {
    wire::Welcome w;
    w.error = std::move(text);
    w.code = std::move(code);
    // The connection's close waits until the client has the refusal.
    (void)co_await wire::WriteJSON(stream, w);
  };

  auto auth = Authenticate(hello);
  hello.token.clear();
  hello.ticket.clear();
  if (!auth.ok()) {
    co_await refuse(auth.error().Message(), "auth");
    co_return;
  }
  // Replaces the Hello deadline, which could otherwise run out while a refusal or the Welcome is
  // being written.
  stream.SetDeadline(base::Clock::now() + kAdmissionTimeout);

  if (std::string bad = CheckRoomRequest(hello, auth->ticket); !bad.empty()) {
    co_await refuse(std::move(bad), "bad_request");
    co_return;
  }
  const int shards = static_cast<int>(hello.shards->size());

  auto info = std::make_shared<SessionInfo>();
  auto id = ticket::NewID();
  if (!id.ok()) co_return;
  info->id = id->substr(0, 12);
  info->user = auth->user;
  info->name = auth->name;
  info->started = clock_->Now();
  info->started_wall = std::chrono::system_clock::now();
  info->conn = conn;
  // The stop is looked for twice, here and inside Admit, so one that begins in between is still
  // noticed. The client then gets no Welcome, just the close reason.
  bool closing = ctx_.Done();
  base::Error admit_err;
  if (!closing) admit_err = sessions_->Admit(info, auth->lim, &closing);
  if (closing) {
    st.reason = "server stopping";
    co_return;
  }
  if (admit_err) {
    co_await refuse(admit_err.Message(),
                    base::Is(admit_err, ErrAccountLimit) ? "account_limit" : "capacity");
    co_return;
  }
  // Set after Admit has succeeded, so that Release does not remove a session that was never
  // registered. From here the session is counted as admitted and the pending slot can go.
  st.info = info;
  st.ReleasePendingOnce();

  Allocation alloc;
  base::Error alloc_err =
      sessions_->Allocate(*auth->pool, shards, auth->user, hello.ports, hello.port_hint,
                          hello.avoid_ports, clock_->Now(), &alloc);
  if (alloc_err) {
    co_await refuse(alloc_err.Message(), "ports_exhausted");
    co_return;
  }

  auto sess = NewSession(ex, conn, alloc, auth->rate, !hello.start_paused, info->started);
  std::vector<uint16_t> ports;
  for (auto& m : sess->maps) ports.push_back(m->port);
  // ports are those the client may use, one per shard, while alloc.held includes the padding: for
  // one shard {20002} against {20002, 20003}. The release needs the second list, or the padding
  // port would stay busy.
  sessions_->Hold(*info, *auth->pool, ports, alloc.held, sess);
  st.sess = sess;

  wire::Welcome w;
  w.public_ip = auth->pool->public_ip();
  w.node = cfg_.node_id;
  w.ports = ports;
  if (base::Error err = co_await wire::WriteJSON(stream, w)) co_return;
  st.welcomed = true;
  // The default time_point lifts the deadline, because ControlLoop goes on reading this stream for
  // as long as the session lasts.
  stream.SetDeadline(base::Clock::time_point{});
  log_.Info("session allocated", {{"remote", conn.RemoteAddr().ToString()},
                                  {"user", info->user},
                                  {"public_ip", auth->pool->public_ip()},
                                  {"ports", wire::PortsText(ports)},
                                  {"rate_bytes", auth->rate}});

  base::TaskGroup tasks(conn.context());
  for (uint16_t r = 0; r < sess->maps.size(); r++) {
    base::Spawn(tasks, ex, [this, sess, r](base::Context) { return FromPublic(*this, sess, r); });
  }
  base::Spawn(tasks, ex, [sess](base::Context c) { return ToPublic(sess, c); });
  base::Spawn(tasks, ex, [sess](base::Context c) { return RunSender(sess, c); });
  base::Spawn(tasks, ex, [this, sess, stream](base::Context) { return ControlLoop(sess, stream); });

  auto slots = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    auto more = co_await conn.AcceptStream(conn.context());
    if (!more.ok()) break;
    quic::Stream s = *more;
    // fetch_add returns the count before this stream, so a value of kConnectSlots means the slots
    // are full. The slot is handed back and just this stream is refused; the session goes on.
    if (slots->fetch_add(1) >= kConnectSlots) {
      slots->fetch_sub(1);
      s.CancelRead(kStreamRefused);
      s.CancelWrite(kStreamRefused);
      continue;
    }
    base::Spawn(tasks, ex,
                [this, sess, s, slots](base::Context c) { return ConnectTask(sess, s, slots, c); });
  }
  // The connection has ended; make sure of it so every task sees the end.
  conn.CloseWithError(kCloseNormal, "session closed");
  // FromPublic is given no context, so closing its socket is what ends its wait; this has to
  // happen before AwaitIdle, which waits for the tasks to finish.
  CloseRoomSockets(*sess);
  tasks.Cancel();
  co_await base::AwaitIdle(tasks);
}

asio::awaitable<base::Error> Node::ConnectTask(std::shared_ptr<Session> sess, quic::Stream s,
                                               std::shared_ptr<std::atomic<int>> slots,
                                               base::Context c) {
  base::Error err = co_await HandleConnect(sess, s, c);
  // Returns the slot that ServeConnection took before it spawned this task.
  slots->fetch_sub(1);
  co_return err;
}

asio::awaitable<base::Error> Node::ControlLoop(std::shared_ptr<Session> sess, quic::Stream stream) {
  for (;;) {
    wire::Control c;
    if (co_await wire::ReadJSON(stream, &c)) break;
    sess->active.store(c.active);
    sess->Touch(clock_->Now());
    if (!c.active) {
      sess->epoch.fetch_add(1);
      // Packets queued before the pause are thrown away, so they do not reach the client late
      // after a resume.
      sess->queue.Clear();
    }
    std::vector<uint16_t> ports;
    for (auto& m : sess->maps) ports.push_back(m->port);
    log_.Info("forwarding state", {{"active", c.active},
                                   {"ports", wire::PortsText(ports)},
                                   {"received_packets", sess->message.load()}});
    wire::ControlResult r;
    r.active = c.active;
    // Answers after the new state is in place, so a client that has read the result can rely on
    // it.
    if (co_await wire::WriteJSON(stream, r)) break;
  }
  // Reached when the stream ends or fails. Closing the connection makes AcceptStream in
  // ServeConnection fail, which leads to the release of the whole session.
  sess->conn.CloseWithError(kCloseNormal, "control closed");
  co_return base::Error();
}

}  // namespace pellmora::relay
