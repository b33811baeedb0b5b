/*
 * Runs desktop programs on a virtual X server and judges what they show by pixels. XServer::Start
 * puts DISPLAY into the environment of the calling process, and later child processes inherit it,
 * so it has to succeed before a window is looked for, driven or captured. Window turns coordinates
 * inside a window into screen coordinates and sends input through xdotool; Shot captures the whole
 * screen and reads it back relative to a window's origin. Patches draws the expected text itself
 * and scores it against a Shot. Waiting for a condition goes through Poll, because windows and
 * frames appear at their own pace.
 */
#include "testing/windowprobe/windowprobe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/client/desktop/assets/font.h"
#include "internal/client/desktop/toolkit/text.h"
#include "internal/gfx/canvas.h"

extern char** environ;

namespace pellmora::windowprobe {

using std::chrono::milliseconds;
namespace fs = std::filesystem;
using namespace toolkit;

// Tones without a branch, such as "muted" and "ink", share the neutral fill.
Color ChipFill(const std::string& tone) {
  if (tone == "accent") return kAccentSoft;
  if (tone == "success") return kSuccessSoft;
  if (tone == "danger") return kDangerSoft;
  return kNeutralSoft;
}

Color ChipText(const std::string& tone) {
  if (tone == "accent") return kAccentDark;
  if (tone == "success") return kSuccess;
  if (tone == "danger") return kDanger;
  return kMuted;
}

// The condition is tested once more after the deadline, so even a zero or negative limit gets one
// try. The limit is only looked at between tries: a slow condition can overrun it.
bool Poll(const std::function<bool()>& cond, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return cond();
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Returns the raw wait status, not the exit code: an exit code of 1 comes back as 256. Compare it
// with 0 for success; -1 means the shell was not started.
int Sh(const std::string& cmd) {
  // Not system(): that ignores SIGINT in the whole caller while the command runs, so a program
  // watching for an interrupt would miss it.
  pid_t pid;
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status = -1;
  // A signal can interrupt the wait; without the retry the child would stay unreaped and its
  // status be lost.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A program that cannot be executed still yields a pid here; its child ends with status 127, which
// shows only when it is waited for.
pid_t Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int keep_fd) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leads its own process group, so KillGroup can reach its descendants as well
    // through the negative pid.
    setpgid(0, 0);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    const int null = open("/dev/null", O_WRONLY);
    if (out_fd < 0) dup2(null, 1);
    dup2(null, 2);
    // Pipe ends inherited from the parent must not stay open in the child, or a reader elsewhere
    // would never see end of file. The one exception, keep_fd, lets Xvfb keep the descriptor it
    // reports its display number on.
    for (int fd = 3; fd < 256; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Unlike exit, this skips the parent's exit handlers and does not flush the stdio buffers
    // copied by fork.
    _exit(127);
  }
  return pid;
}

void KillGroup(pid_t pid) {
  // A pid of -1 stands for no process. Going on with 0 would signal the caller's own group, and -1
  // would be negated to process 1.
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The thread owns the descriptor: it reads until end of file or an error, then closes it. Only
// lines ended by a newline are kept, without that newline; a partial last line is dropped.
LineReader::LineReader(int fd) {
  thread_ = std::thread([this, fd] {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      line.clear();
    }
    close(fd);
  });
}

// Blocks until the pipe reaches its end, so the writing process has to be gone first; Demo kills
// its process group before it drops the reader.
LineReader::~LineReader() { thread_.join(); }

std::vector<std::string> LineReader::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Counts lines equal to the whole text, whereas Contains accepts it anywhere within a line.
int LineReader::Count(const std::string& line) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

bool LineReader::Contains(const std::string& text) const {
  std::lock_guard lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string MissingTools() {
  std::string missing;
  for (const char* tool :
       {"Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "xmessage", "import"}) {
    if (Sh(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
      if (!missing.empty()) missing += ' ';
      missing += tool;
    }
  }
  return missing;
}

bool WaitWindowManager(milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Both stages share one deadline: time spent waiting here is taken from the probes below.
  if (!Poll([] { return Sh("wmctrl -m >/dev/null 2>&1") == 0; }, limit)) return false;
  // Owning the screen is not yet managing it: openbox first builds any missing font cache (a
  // fresh system lacks one), and a window mapped meanwhile is never shown, which leaves the
  // client waiting for ever. Ready is when a newly mapped window gets managed; a probe mapped
  // too early is dropped, so each try maps a new one.
  const std::string title = "pellmora-wm-probe-" + std::to_string(getpid());
  while (std::chrono::steady_clock::now() < end) {
    const pid_t probe = Spawn({"xmessage", "-title", title, "probe"});
    const auto left =
        std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    const bool managed =
        Poll([&] { return Sh("wmctrl -l 2>/dev/null | grep -qF -- '" + title + "'") == 0; },
             std::min(left, milliseconds(2000)));
    KillGroup(probe);
    if (managed) return true;
  }
  return false;
}

bool XServer::Start() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  xvfb_ =
      Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
             std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24", "-nolisten", "tcp"},
            -1, -1, fds[1]);
  // With the parent's copy closed, the read below ends at end of file if Xvfb dies before it
  // reports a number, instead of waiting for ever.
  close(fds[1]);
  std::string num;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  close(fds[0]);
  if (num.empty()) {
    Stop();
    return false;
  }
  // Xvfb picks the display itself and writes, say, "99" and a newline, which becomes ":99".
  display_ = ":" + num;
  setenv("DISPLAY", display_.c_str(), 1);
  // No session bus: without one named, SDL's D-Bus start launches a bus for the display and
  // can wait on it for tens of seconds on a loaded machine before the window appears.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
  openbox_ = Spawn({"openbox"});
  if (!WaitWindowManager()) {
    Stop();
    return false;
  }
  return true;
}

// Can be called repeatedly, as after a failed Start and again at teardown: the pids are reset to
// -1, which KillGroup ignores.
void XServer::Stop() {
  KillGroup(openbox_);
  KillGroup(xvfb_);
  openbox_ = xvfb_ = -1;
  display_.clear();
}

// The name goes into an anchored regular expression inside single quotes, so it must match the
// whole title and hold no single quote. Running out of time gives a Window with an empty id.
Window Window::Find(const std::string& name, pid_t pid, milliseconds limit) {
  // --all: without it xdotool matches a window by any one condition, so another process's
  // window of the same name would do.
  std::string search = "xdotool search --all";
  if (pid > 0) search += " --pid " + std::to_string(pid);
  search += " --name '^" + name + "$' 2>/dev/null | head -1";
  std::string id;
  Poll(
      [&] {
        id = Output(search);
        return !id.empty();
      },
      limit);
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return Window(id);
}

std::pair<int, int> Window::Origin() const {
  const std::string info = Output("xwininfo -id " + id_ + " 2>/dev/null");
  // Takes the number after a label: atoi skips the blanks and stops at the end of the line. A
  // missing label gives 0, so a window that is gone reports the origin (0, 0).
  auto field = [&](const std::string& name) {
    const size_t at = info.find(name);
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:")};
}

void Window::Focus() const {
  Sh("xdotool windowactivate --sync " + id_ + " >/dev/null 2>&1; xdotool windowfocus --sync " +
     id_ + " >/dev/null 2>&1");
}

void Window::Click(double x, double y) const {
  Focus();
  // The origin is read anew for each click, so a moved window is still hit. With the origin at
  // (250, 40), a click at (30.7, 20) lands on (280, 60).
  auto [ox, oy] = Origin();
  Sh("xdotool mousemove " + std::to_string(ox + int(x)) + " " + std::to_string(oy + int(y)) +
     " click 1");
}

// No window is named, so the keys go to whichever one has the focus; the caller has to set it
// first.
void Window::Key(const std::string& keys) const { Sh("xdotool key " + keys); }

bool Window::WaitPainted() const {
  int step = 0;
  return Poll([&] {
    Shot s(Origin());
    if (Near(s.At(4, 4), kBackgroundTop, 4)) return true;
    auto [ox, oy] = Origin();
    // The pointer alternates between two neighbouring pixels, since moving it to where it already
    // is would give the window no motion event.
    Sh("xdotool mousemove " + std::to_string(ox + 5 + (step++ % 2)) + " " + std::to_string(oy + 5));
    return false;
  });
}

Shot::Shot(std::pair<int, int> origin) : ox_(origin.first), oy_(origin.second) {
  // A file of its own: test programs have the same pid in every suite on the machine.
  std::string path = fs::temp_directory_path() / "shot-XXXXXX.rgb";
  // The 4 is the length of the ".rgb" suffix, which mkstemps leaves alone while it fills in the
  // X's.
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) return;
  close(fd);
  Sh("import -window root -depth 8 rgb:" + path);
  std::ifstream f(path, std::ios::binary);
  data_.assign(std::istreambuf_iterator<char>(f), {});
  std::error_code ec;
  fs::remove(path, ec);
}

Color Shot::At(double x, double y) const {
  const int px = ox_ + int(x), py = oy_ + int(y);
  // Points off the screen and a failed or short capture give a default colour rather than a read
  // past the data.
  if (px < 0 || py < 0 || px >= kScreenW || py >= kScreenH ||
      data_.size() < size_t(kScreenW * kScreenH * 3)) {
    return {};
  }
  // The capture is headerless, three bytes per pixel, row after row from the top left.
  const size_t i = (size_t(py) * kScreenW + px) * 3;
  return {uint8_t(data_[i]), uint8_t(data_[i + 1]), uint8_t(data_[i + 2]), 255};
}

bool Shot::SavePng(const std::string& path) const {
  if (data_.size() < size_t(kScreenW * kScreenH * 3)) return false;
  const std::string raw = path + ".rgb";
  {
    std::ofstream f(raw, std::ios::binary);
    f.write(data_.data(), static_cast<std::streamsize>(data_.size()));
    if (!f) return false;
  }
  const int status =
      Sh("convert -size " + std::to_string(kScreenW) + "x" + std::to_string(kScreenH) +
         " -depth 8 rgb:'" + raw + "' png:'" + path + "' 2>/dev/null");
  std::error_code ec;
  fs::remove(raw, ec);
  return status == 0;
}

// The tolerance holds for each channel separately and is inclusive: with 8, a red of 108 matches
// 100 but 109 does not. Alpha is ignored.
bool Near(Color got, Color want, int tol) {
  auto d = [](int a, int b) { return std::abs(a - b); };
  return d(got.r, want.r) <= tol && d(got.g, want.g) <= tol && d(got.b, want.b) <= tol;
}

std::string Describe(Color c) {
  char text[24];
  std::snprintf(text, sizeof text, "(%d,%d,%d)", c.r, c.g, c.b);
  return text;
}

Patches::Patches() {
  auto f = gfx::Font::Load(assets::NotoSansSC());
  font_ = std::move(*f);
  faces_ = std::make_unique<FaceCache>(*font_);
}

Patches::~Patches() = default;

double Patches::Measure(const std::string& text, double size) {
  return faces_->Measure(text, size);
}

// Gives the mean difference per colour channel, 0 for identical pixels and 255 at most. If 20
// pixels of a 10 x 10 patch are off by 150 in all three channels, the result is 9000 / 300 = 30.
double Patches::Diff(const Shot& shot, const std::string& text, double size, Color fg, Color bg,
                     double x, double y) {
  // The patch keeps the text's fraction of a pixel, so it lines up with the window's.
  const double fx = x - std::floor(x), fy = y - std::floor(y);
  // For a text 40.6 wide at x = 75.25, fx is 0.25 and the patch is int(40.85) + 2 = 42 pixels
  // wide, compared from screen column 75 of the window.
  const int w = int(faces_->Measure(text, size) + fx) + 2;
  const int h = int(gfx::Font::kLineHeight * size + fy);
  gfx::Surface s(w, h, 1);
  s.canvas().Clear(bg);
  faces_->Label(s.canvas(), text, fg, fx, fy, size);
  double sum = 0;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const Color a = s.Pixel(i, j), b = shot.At(std::floor(x) + i, std::floor(y) + j);
      sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
    }
  }
  return sum / (3.0 * w * h);
}

// Returns the worst of four text scores, so a value under a bound means that name, address, player
// count and copy caption all match.
double RoomCardDiff(const Shot& shot, Patches& patches, const RoomCard& card) {
  const toolkit::MainLayout& m = kPage;
  const toolkit::Rect& r = m.room;
  const double tx = m.room_text_x;
  // The pill ends 12 left of the copy button and grows leftwards with its text. A count 36 wide
  // makes a pill of 70 that starts 82 left of the button, with its text 59 left of it.
  const double pill_x = m.copy.x - 12 - (34 + patches.Measure(card.players, 12));
  const double pill_y = r.y + (r.h - 25.4) / 2;
  const std::string copy = "复制直连";
  const double copy_x = m.copy.x + (m.copy.w - patches.Measure(copy, 13)) / 2;
  const double copy_y = m.copy.y + (m.copy.h - 1.45 * 13) / 2;
  return std::max(
      {patches.Diff(shot, card.name, 16, toolkit::kInk, toolkit::kSurface, tx, r.y + 13),
       patches.Diff(shot, card.address, 12, toolkit::kMuted, toolkit::kSurface, tx, r.y + 40),
       patches.Diff(shot, card.players, 12, toolkit::kSuccess, toolkit::kSuccessSoft, pill_x + 23,
                    pill_y + 4),
       patches.Diff(shot, copy, 13, toolkit::kInk, toolkit::kSurface, copy_x, copy_y)});
}

}  // namespace pellmora::windowprobe
