// The owned process tree: the game runs as the leader of a process group supervised by a private
// guardian (a second copy of this program in its own session). The guardian stops the group with
// a save grace and a forced kill on request, or by itself when this process disappears.
#ifndef PELLMORA_INTERNAL_CLIENT_LAUNCHER_TREE_H_
#define PELLMORA_INTERNAL_CLIENT_LAUNCHER_TREE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/log.h"
#include "internal/base/result.h"

namespace pellmora::launcher {

// The only argument of a guardian process.
inline constexpr char kGuardianFlag[] = "--pellmora-owned-process-guardian-v1";

// Most bytes of an encoded process description.
inline constexpr size_t kMaxDescriptionBytes = 524288;

// What the guardian starts and how it stops it. Sent once as compact JSON, durations in
// nanoseconds.
struct ProcessDescription {
  std::string path;               // absolute
  std::vector<std::string> args;  // after the program path
  std::string dir;                // absolute working directory
  std::vector<std::string> env;   // complete environment
  int64_t grace_ns = 0;           // save grace before the kill: 1 ns to 20 s
  int64_t force_ns = 0;           // time for the group to vanish after the kill: 1 ns to 5 s
  bool hide_window = false;       // always false here; ignored by the guardian

  static auto JsonFields() {
    return std::make_tuple(base::JsonField("Path", &ProcessDescription::path),
                           base::JsonField("Args", &ProcessDescription::args),
                           base::JsonField("Dir", &ProcessDescription::dir),
                           base::JsonField("Env", &ProcessDescription::env),
                           base::JsonField("Grace", &ProcessDescription::grace_ns),
                           base::JsonField("Force", &ProcessDescription::force_ns),
                           base::JsonField("HideWindow", &ProcessDescription::hide_window));
  }
};

// One status record from the guardian: "ready", "started" or "finished".
struct GuardianStatus {
  std::string kind;
  int64_t pid = 0;
  int64_t exit_code = 0;
  bool forced = false;
  bool cleanup_failed = false;

  static auto JsonFields() {
    return std::make_tuple(base::JsonField("Kind", &GuardianStatus::kind),
                           base::JsonField("PID", &GuardianStatus::pid),
                           base::JsonField("ExitCode", &GuardianStatus::exit_code),
                           base::JsonField("Forced", &GuardianStatus::forced),
                           base::JsonField("CleanupFailed", &GuardianStatus::cleanup_failed));
  }
};

// The result of a game whose process group had to be killed after its save grace.
extern const base::Error ErrForcedCleanup;

// The client's handle on a running owned tree. Thread-safe: Stop and Wait may be called from any
// thread, any number of times.
class OwnedTree {
 public:
  virtual ~OwnedTree() = default;
  // The game root's process id.
  virtual int PID() const = 0;
  // The live members of the game's process group; empty once the tree has finished.
  virtual base::Result<std::set<int>> PIDs() const = 0;
  // Stops the game: a normal stop, then a kill after the grace, then gives up after the force
  // time plus one second ("private process guardian cleanup exceeded its deadline"). Returns the
  // cleanup result (ErrForcedCleanup after a kill). Blocks up to about grace + force + 1.25 s.
  virtual base::Error Stop() = 0;
  // Blocks until the tree has finished; returns the exit result joined with the cleanup result.
  virtual base::Error Wait() = 0;
};

// Starts the guardian, hands it desc and waits (at most 8 s) until it reports the game started.
// Failures: "cannot find executable path", "owned-process configuration exceeds its limit",
// "could not start the private process guardian", "private process guardian did not become
// ready", "private process guardian did not confirm startup". Blocks; thread-safe.
base::Result<std::unique_ptr<OwnedTree>> StartProcessTree(const base::Logger& logger,
                                                          const ProcessDescription& desc);

// Runs the guardian side on descriptors 3 to 5 until the owned group is gone.
base::Error RunGuardian();

// Overrides the program started as guardian (tests run the guardian from their own binary or the
// built program). Empty restores this program. Not thread-safe: set before starting trees.
void SetGuardianExecutableForTesting(std::string path);

}  // namespace pellmora::launcher

#endif  // PELLMORA_INTERNAL_CLIENT_LAUNCHER_TREE_H_
