// Applying what the tasks observed and answered to the model: the controller state with its
// traffic samples, and the room schedule's answers.
#include "internal/client/desktop/model.h"

namespace pellmora::desktop {

Observed Model::Observe(Time observed_at, const app::State& s) {
  Observed o;
  if (IsZero(observed_at)) observed_at = now;
  // An equal time still applies; dt is then 0 and no rate is sampled.
  if (observed_at < state_at) return o;
  o.applied = true;
  o.was_online = Forwarding();
  const bool was_room = RoomSessionActive();
  const app::State old = state;
  const Time old_at = state_at;
  const bool lease_changed = LeaseIdentity(old) != LeaseIdentity(s);
  // Before the first state there is no phase to change from.
  if (!IsZero(old_at)) o.old_phase = old.phase;

  state = s;
  state_at = observed_at;
  // A stop ends by observation: the first applied state that no longer runs releases the main
  // button.
  if (busy == Busy::kStop && !s.running) busy = Busy::kNone;
  const bool online = Forwarding();
  const bool room = RoomSessionActive();

  if (lease_changed || room != was_room || (room && IsZero(hosting_since))) {
    ResetRooms();
    o.rooms_reset = true;
    // Must follow ResetRooms, which zeroes hosting_since; a room session still at zero would reset
    // again on the next state.
    if (room) hosting_since = observed_at;
  }

  rate_in = rate_out = 0;
  if (!s.running || lease_changed) history.clear();
  // A rate needs two online states of one lease. 4096 more bytes after 2 s give 2048 bytes/s; a
  // counter that went backwards gives no sample, which also avoids unsigned wraparound.
  if (o.was_online && online && !lease_changed && room == was_room && !IsZero(old_at)) {
    const double dt = std::chrono::duration<double>(observed_at - old_at).count();
    if (dt > 0 && s.stats.bytes_in >= old.stats.bytes_in &&
        s.stats.bytes_out >= old.stats.bytes_out) {
      rate_in = static_cast<double>(s.stats.bytes_in - old.stats.bytes_in) / dt;
      rate_out = static_cast<double>(s.stats.bytes_out - old.stats.bytes_out) / dt;
      history.push_back({observed_at, rate_in, rate_out});
    }
  }
  while (!history.empty() && observed_at - history.front().at > kHistoryKeep) {
    history.erase(history.begin());
  }
  return o;
}

bool Model::ApplyRooms(const RoomsAnswer& r) {
  // Checked before anything is written: a stale answer must not clear query_loading, which may
  // belong to a newer query.
  if (r.generation != generation || r.request != request || r.lease != LeaseIdentity(state) ||
      !RoomSessionActive()) {
    return false;
  }
  query_loading = false;
  if (r.err) {
    rooms.clear();
    rooms_until = {};
  } else {
    RoomMatch m = MatchingRooms(hosting_since, now, state, r.lobby);
    rooms = std::move(m.rooms);
    rooms_until = m.until;
  }
  return true;
}

void Model::ResetRooms() {
  // Answers still under way carry the old number and fail the check in ApplyRooms.
  ++generation;
  query_loading = false;
  rooms.clear();
  rooms_until = {};
  next_query = {};
  hosting_since = {};
}

void Model::ExpireRooms() {
  if (IsZero(rooms_until) || now < rooms_until) return;
  rooms.clear();
  rooms_until = {};
  // A running query's answer will replace the list anyway, so no second one is asked for.
  if (!query_loading) next_query = now;
}

void Model::ShowToast(const std::string& text, std::chrono::nanoseconds how_long) {
  toast = text;
  toast_until = now + std::chrono::duration_cast<Time::duration>(how_long);
}

}  // namespace pellmora::desktop
