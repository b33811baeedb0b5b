// Looking at the desktop window in a real X server: an Xvfb display with a window manager, the
// window found and driven with xdotool and wmctrl, screenshots read by pixel probes and by text
// patches drawn with the window's own toolkit. For real-window tests and the hosting-run demo.
//
// Every helper runs the X tools as child processes on $DISPLAY; nothing here is thread-safe
// unless said. Waits are bounded polls.
#ifndef PELLMORA_TESTING_WINDOWPROBE_WINDOWPROBE_H_
#define PELLMORA_TESTING_WINDOWPROBE_WINDOWPROBE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/client/desktop/toolkit/theme.h"
#include "internal/gfx/window.h"

namespace pellmora::gfx {
class Font;
}
namespace pellmora::toolkit {
class FaceCache;
}

namespace pellmora::windowprobe {

using toolkit::Color;

// The virtual screen's size.
inline constexpr int kScreenW = 1024, kScreenH = 768;

// Geometry of the page at the window's opening size.
inline constexpr toolkit::MainLayout kPage =
    toolkit::LayoutFor(gfx::kDefaultSize.width, gfx::kDefaultSize.height);
inline constexpr double kChipX = kPage.chip.x, kChipY = kPage.chip.y;                // status pill
inline constexpr double kTitleX = kPage.title.x, kTitleY = kPage.title.y;            // hero title
inline constexpr double kMainX = kPage.main_button.x, kMainY = kPage.main_button.y;  // main button
inline constexpr double kRoomTX = kPage.room_text_x, kRoomY = kPage.room.y;  // room text, top
inline constexpr double kTextBound = 8;  // mean difference of a matching text patch

// The status pill's fill and text colours for a tone ("accent", "success", "danger", "muted",
// "ink").
Color ChipFill(const std::string& tone);
Color ChipText(const std::string& tone);

// Calls cond every 50 ms until it returns true or limit passes; its last answer.
bool Poll(const std::function<bool()>& cond,
          std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
// The standard output of a shell command.
std::string Output(const std::string& cmd);
// Runs a shell command; its wait status (0 for success), -1 when it could not start.
int Sh(const std::string& cmd);
// Starts argv in a process group of its own, stdin from in_fd, stdout to out_fd (else
// /dev/null), stderr to /dev/null; every other descriptor but keep_fd is closed.
pid_t Spawn(const std::vector<std::string>& argv, int in_fd = -1, int out_fd = -1,
            int keep_fd = -1);
// Kills the process group of pid and reaps pid.
void KillGroup(pid_t pid);

// The lines written into a pipe (a child's standard output), gathered by a thread of its own.
// Thread-safe.
class LineReader {
 public:
  // Takes fd and reads it to its end.
  explicit LineReader(int fd);
  // Waits for the end of the input: close or end its writers first.
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  std::vector<std::string> Lines() const;
  // How many lines are exactly line.
  int Count(const std::string& line) const;
  // Whether a line holds text.
  bool Contains(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::thread thread_;
};

// The X tools the helpers need that are not installed, space-separated; empty when all are.
std::string MissingTools();

// An Xvfb display with openbox, started by this process. Sets DISPLAY, and a session bus address
// that reaches no bus, in this process's environment once up.
class XServer {
 public:
  XServer() = default;
  ~XServer() { Stop(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Starts both and waits for the window manager; false (and nothing left running) on failure.
  bool Start();
  // Ends both; idempotent.
  void Stop();
  // ":N", or empty before Start succeeded.
  const std::string& display() const { return display_; }

 private:
  pid_t xvfb_ = -1, openbox_ = -1;
  std::string display_;
};

// Waits until a window manager on $DISPLAY manages newly mapped windows.
bool WaitWindowManager(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// A top-level window on $DISPLAY, by its X id.
class Window {
 public:
  explicit Window(std::string id = {}) : id_(std::move(id)) {}
  // The first window named exactly name (of process pid when pid > 0, as the X server's clients
  // see it), waiting up to limit; an empty Window when none appeared.
  static Window Find(const std::string& name, pid_t pid = 0,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

  bool empty() const { return id_.empty(); }
  const std::string& id() const { return id_; }
  // The client area's top-left corner on the screen.
  std::pair<int, int> Origin() const;
  // Gives the window the input focus: a press without it is dropped by design. Returns once the
  // X server has moved the focus; the window hears of it before any input sent after, and a
  // caller that checks how the window took the change waits for a frame drawn after it.
  void Focus() const;
  // A pointer click at window coordinates, after focusing.
  void Click(double x, double y) const;
  // Real key strokes to the focused window, so modifiers count as held.
  void Key(const std::string& keys) const;
  // Waits until the page is on the screen. The window library may draw its first frame before
  // the server shows the window; a pointer move brings the next one.
  bool WaitPainted() const;

 private:
  std::string id_;
};

// A screenshot of the whole screen, read in window coordinates.
class Shot {
 public:
  explicit Shot(std::pair<int, int> origin);
  // A screenshot kept earlier: kScreenW x kScreenH pixels, 3 bytes each (RGB).
  Shot(std::pair<int, int> origin, std::string rgb)
      : ox_(origin.first), oy_(origin.second), data_(std::move(rgb)) {}
  Color At(double x, double y) const;
  // Writes the whole screen as a PNG file; false when that failed.
  bool SavePng(const std::string& path) const;

 private:
  int ox_, oy_;
  std::string data_;  // kScreenW x kScreenH RGB, or less when the grab failed
};

// Whether two colours differ by at most tol in every channel.
bool Near(Color got, Color want, int tol = 8);
// "(r,g,b)".
std::string Describe(Color c);

// Draws text the way the window does and measures how far a shot's region differs from it.
class Patches {
 public:
  Patches();
  ~Patches();
  double Measure(const std::string& text, double size);
  // Mean absolute difference per channel between the shot and the text drawn on bg at (x, y).
  double Diff(const Shot& shot, const std::string& text, double size, Color fg, Color bg, double x,
              double y);

 private:
  std::unique_ptr<gfx::Font> font_;
  std::unique_ptr<toolkit::FaceCache> faces_;
};

// A listed room as the room card shows it.
struct RoomCard {
  std::string name;
  std::string players;  // "1/6 人"
  std::string address;  // "11.22.33.44:40010 · 洞穴 40011"
};

// How far the room card of kPage on shot is from showing card: the largest mean
// difference of its name, address line, players pill and "复制直连" button, each drawn where the
// window draws it (below kTextBound when the card shows the room, the pointer elsewhere).
double RoomCardDiff(const Shot& shot, Patches& patches, const RoomCard& card);

}  // namespace pellmora::windowprobe

#endif  // PELLMORA_TESTING_WINDOWPROBE_WINDOWPROBE_H_
