// What the window shows: the applied model. It holds the controller state as last observed, the
// player's operation under way, the room schedule's answers, the traffic history, the login and
// update dialogs and the toast, and derives the page's words from them by fixed rules.
//
// Nothing here starts a task, calls the controller or touches the platform, so every rule can be
// tested from a table of states. The interaction (desktop::Ui, ui.h) owns one Model and is the
// only writer of it; like the rest of the window record it lives on the loop thread.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_MODEL_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_MODEL_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/client/account/account.h"
#include "internal/client/app/controller.h"
#include "internal/client/desktop/rooms.h"
#include "internal/client/desktop/tasks.h"
#include "internal/client/desktop/update_flow.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/lobby/lobby.h"

namespace pellmora::desktop {

inline constexpr auto kHistoryKeep = std::chrono::seconds(65);

// The zero time stands for "not yet".
inline bool IsZero(Time t) { return t == Time{}; }
// Seconds a stopping session gives the game to save, as shown in texts.
inline constexpr int kSaveGrace = static_cast<int>(launcher::kSaveGrace.count());

// One point of traffic history.
struct RateSample {
  Time at{};
  double in = 0;   // received bytes per second
  double out = 0;  // sent bytes per second
};

// The colours that a status text may carry, compared as colours.
enum class Tone { kMuted, kAccent, kDanger, kSuccess, kInk };

struct StatusLine {
  std::string text;
  Tone tone = Tone::kInk;
};

struct StepPosition {
  int index = 0;  // 0..5; 5: all done
  bool current = false;
  bool operator==(const StepPosition&) const = default;
};

// The player's operation under way, if any; the main button and the texts wait for it.
enum class Busy {
  kNone,
  kStart,   // a session is starting
  kStop,    // the session is stopping
  kLogout,  // the account is logging out
};

// Where the login dialog stands.
enum class LoginPhase {
  kRequesting,  // asking the account service for a device code
  kWaiting,     // the code is shown; waiting for the player to approve it
  kError,       // the login failed; the dialog offers a retry
};

// The open login dialog.
struct LoginFlow {
  LoginPhase phase = LoginPhase::kRequesting;
  account::Device device;
  std::string message;
  uint64_t gen = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  bool opened = false;
};

// What applying an observed state changed, for the effects the interaction takes on it.
struct Observed {
  bool applied = false;                 // false: older than the applied state, ignored
  bool was_online = false;              // Forwarding() before
  std::optional<app::Phase> old_phase;  // the phase before; none before the first state
  bool rooms_reset = false;  // the room schedule started over (its running query is stale)
};

class Model {
 public:
  // Predicates.
  bool Forwarding() const;
  bool LoggedIn() const { return state.account.logged_in; }
  bool NeedsLogin() const { return configuration_loaded && !LoggedIn(); }
  bool RoomSessionActive() const;
  bool SessionActive() const;
  bool UpdateModal() const;
  std::string UpdateNotice() const;

  // Texts of the page.
  StatusLine StatusText() const;
  std::string ChipText(Tone tone) const;
  std::pair<std::string, std::string> HeroText() const;
  StepPosition StepIndex() const;
  std::string MainLabel() const;
  std::optional<lobby::Room> CurrentRoom() const;
  std::string FooterText() const;
  std::string TotalsText() const;

  // Applies a state observed at observed_at (zero: now) unless an older one than the applied
  // state: ends a stop, samples the traffic rates into the history (cleared when the session
  // stops or its lease changes, trimmed to kHistoryKeep) and starts the room schedule over when
  // the lease or the room session changes.
  Observed Observe(Time observed_at, const app::State& s);
  // Applies the room query's answer; false when it is stale (an older generation or request,
  // another lease, or no room session any more) and was dropped.
  bool ApplyRooms(const RoomsAnswer& r);
  // Starts the room schedule over: a new generation, no rooms, a query due at once.
  void ResetRooms();
  // Drops the listed rooms once their time has passed and asks for a query unless one runs.
  void ExpireRooms();
  void ShowToast(const std::string& text, std::chrono::nanoseconds how_long);
  // What the update dialog's rules need of the window.
  UpdateView View() const { return {closing, state.running, busy != Busy::kNone}; }

  // --- The applied state. ---
  app::State state;
  Time state_at{};  // when state was observed
  Time now{};       // the current frame's wall time
  bool configuration_loaded = false, configured = false;
  Busy busy = Busy::kNone;
  std::string action_error;  // the last start's failure, as the player reads it
  bool closing = false;      // the window is closing; nothing new starts
  double rate_in = 0, rate_out = 0;
  std::vector<RateSample> history;
  // The room schedule: the rooms listed for the session, until when they count, when the next
  // query is due, since when the session has been hosting, and the numbers that tell a current
  // answer from a stale one.
  std::vector<lobby::Room> rooms;
  Time rooms_until{}, next_query{}, hosting_since{};
  uint64_t generation = 0, request = 0, action = 0;
  bool query_loading = false;
  std::optional<LoginFlow> login;  // the open login dialog
  uint64_t login_gen = 0;
  bool account_menu = false;
  std::string toast;
  Time toast_until{};
  std::optional<UpdateFlow> update;  // a newer release, once known
};

// The short player text for a controller failure text.
std::string ShortFailure(const std::string& text);

// The chart's top value for a rate: 1, 2 or 5 times a power of ten KiB/s, at least 1 KiB/s.
double NiceCeil(double v);
// "专业版 20 Mbps" and the like; empty for an unknown plan without rate.
std::string PlanLabel(const std::string& plan, int64_t kbps);

// A chart point in pixels.
struct ChartPoint {
  float x = 0, y = 0;
};
struct PlotArea {
  double px = 0, top = 0, pw = 0, ph = 0;
};
// The points of one series over the 60 s before end, with an interpolated point at the left edge.
std::vector<ChartPoint> ChartPoints(const std::vector<RateSample>& samples, Time end, bool sent,
                                    const PlotArea& area, double scale);

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_MODEL_H_
