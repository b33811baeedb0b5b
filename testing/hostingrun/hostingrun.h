// One hosting run as a player sees it, end to end on this machine: the fleet of the network lab
// (coordinator with a dev user and one relay at a public-looking address), a player side in the
// lab's client namespaces (scratch HOME, a logged-in client.json, a stand-in installation where
// discovery finds it, the Steam stand-in, Xvfb with openbox and the real `pellmora gui`), the main
// button clicked with the pointer, the run's phases recognised on screenshots, the world listed by
// the lab's lobby and shown on the room card, friends' datagrams through the room ports, a relay
// restart the window recovers from, and the window closed with its clean-up. Shared by the demo
// program and the end-to-end test.
#ifndef PELLMORA_TESTING_HOSTINGRUN_HOSTINGRUN_H_
#define PELLMORA_TESTING_HOSTINGRUN_HOSTINGRUN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "testing/netlab/netlab.h"
#include "testing/windowprobe/windowprobe.h"

namespace pellmora::hostingrun {

// "cannot run on this machine": no namespaces or no virtual display. The error's text goes on to
// say which step and why.
extern const base::Error ErrUnavailable;
// The run was interrupted through Options::interrupted.
extern const base::Error ErrInterrupted;

struct Options {
  // The pellmora executable; empty: $PELLMORA_BINARY_DIR/cmd/pellmora/pellmora.
  std::string pellmora;
  // Where the screenshots go (created); empty: a new /tmp/pellmora-hostingrun-XXXXXX/shots.
  std::string shots_dir;
  // Called with one line per step as it happens; may be empty.
  std::function<void(const std::string&)> line;
  // Set (by a signal handler, say) to stop the run: every wait gives up soon after.
  const std::atomic<bool>* interrupted = nullptr;
};

// A page of the window seen during the run, with its screenshot.
struct Page {
  std::string name;   // "idle", "steam", "connecting", "preparing", "ready", "forwarding", ...
  std::string title;  // the text recognised on it
  std::string tone;   // the status tone the page was recognised with
  std::string png;    // the whole virtual screen
  std::pair<int, int> origin;  // the window's client area in the screenshot
  std::chrono::milliseconds at{};
};

// A step done, with its time since the click on the main button (since the start for the steps
// before it).
struct Step {
  std::string name;
  std::chrono::milliseconds at{};
  std::string detail;
};

struct Report {
  std::vector<Step> steps;
  std::vector<Page> pages;
  std::string shots_dir;
  std::string public_ip;
  std::vector<uint16_t> ports;
  windowprobe::RoomCard room;  // as the lobby lists the world and the room card shows it
  netlab::FriendsEchoReport echo;
  std::chrono::microseconds p50{}, p99{};
  std::chrono::milliseconds reconnect{};  // relay stopped to forwarding again
  std::chrono::milliseconds total{};
};

// Runs the whole scenario, stopping everything it started on every way out (the lab's folder is
// kept and named in the error after a failure, removed otherwise). Fails with ErrUnavailable
// when the machine lacks namespaces or the X tools, with ErrInterrupted when interrupted, else
// with the failing step's name and what went wrong. Blocks; not for concurrent use in one
// process (it sets DISPLAY for the X tools it runs).
base::Result<Report> Run(const Options& options);

}  // namespace pellmora::hostingrun

#endif  // PELLMORA_TESTING_HOSTINGRUN_HOSTINGRUN_H_
