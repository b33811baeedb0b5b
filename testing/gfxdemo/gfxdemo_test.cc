// gfxdemo in a real window under Xvfb and openbox: pixels of the scene, the frame model and the
// window's reports, driven by xdotool and wmctrl, screenshots by ImageMagick's import.
//
// The tests share one display and one gfxdemo and run in the order written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/desktop/assets/font.h"
#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/shapes.h"
#include "internal/gfx/canvas.h"
#include "internal/gfx/image.h"
#include "testing/gfxdemo/scene.h"
#include "testing/windowprobe/windowprobe.h"

namespace pellmora::gfxdemo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using toolkit::Color;

// A child process with its standard output read line by line.
class Child {
 public:
  // Starts argv with extra environment entries; stdin is a pipe when keep_stdin.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        bool keep_stdin) {
    // Close-on-exec keeps these descriptors out of children started later; a stray copy of the
    // write end would stop the reader from ever seeing end of file. The copies made by dup2 lack
    // the flag and so survive execvp. On failure pid_ stays -1 and no thread starts.
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      if (keep_stdin) dup2(in[0], 0);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      // A blocked signal mask survives execvp, so it is emptied here; otherwise a signal blocked
      // in the test process would stay blocked in the child.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Searches PATH, which lets callers pass bare names such as openbox, and returns only on
      // failure.
      execvp(args[0], args.data());
      // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
      // run or flush a second time.
      _exit(127);
    }
    // While the parent held its own copy of the write end, read would not report end of file after
    // the child exits.
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    // The thread owns the read end and closes it. A read may end in the middle of a line, so line
    // carries the piece over to the next one; text without a final newline is never stored.
    reader_ = std::thread([this, fd = out[0]] {
      std::string line;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
          if (buf[i] != '\n') {
            line += buf[i];
            continue;
          }
          std::lock_guard lock(mu_);
          lines_.push_back(line);
          line.clear();
          cv_.notify_all();
        }
      }
      close(fd);
      // Setting eof_ wakes waiters at once, so a child that dies does not cost them the full time
      // limit.
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  // The child is killed before the join, because the reader finishes only once the write end of
  // the pipe is closed. Joining first would hang on a child that is still running.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (stdin_ >= 0) close(stdin_);
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  // The caller supplies the newline that ends a command. A failed ASSERT here returns from Send
  // only; the calling test carries on.
  void Send(const std::string& text) {
    ASSERT_EQ(write(stdin_, text.data(), text.size()), ssize_t(text.size()));
  }

  // Waits up to limit for a line satisfying pred among all lines so far.
  bool WaitLine(const std::function<bool(const std::string&)>& pred,
                std::chrono::milliseconds limit = 10s) {
    // pred runs with mu_ held, so it must not call Frames, Lines or WaitLine on the same child.
    // Lines are only ever appended, so seen lets each wakeup test just the new ones.
    std::unique_lock lock(mu_);
    size_t seen = 0;
    bool found = false;
    cv_.wait_for(lock, limit, [&] {
      for (; seen < lines_.size() && !found; seen++) found = pred(lines_[seen]);
      return found || eof_;
    });
    return found;
  }
  bool WaitLine(const std::string& exact, std::chrono::milliseconds limit = 10s) {
    return WaitLine([&](const std::string& l) { return l == exact; }, limit);
  }
  // The number in the last "frame N" line (0 before the first frame).
  long Frames() {
    std::lock_guard lock(mu_);
    // Searches from the end for the newest count. The space in the prefix keeps a "frames N" line
    // from matching.
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->rfind("frame ", 0) == 0) return std::stol(it->substr(6));
    }
    return 0;
  }
  // Waits until frames stop for quiet; returns the count.
  long Settle(std::chrono::milliseconds quiet = 700ms) {
    // The 20 s cap bounds a program that never stops drawing; the latest count is then returned
    // although frames are still coming.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    long last = Frames();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      long now = Frames();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        break;
      }
    }
    return last;
  }
  // Waits until the frame count passes n.
  bool FramePast(long n, std::chrono::milliseconds limit = 10s) {
    return WaitLine(
        [n](const std::string& l) {
          return l.rfind("frame ", 0) == 0 && std::stol(l.substr(6)) > n;
        },
        limit);
  }
  // waitpid reaps the child once, and its status is kept for Wait. After that exited_ prevents
  // another call on a pid the system may have reused. Neither field is locked, so Running and Wait
  // belong on one thread.
  bool Running() {
    if (exited_) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  // Waits for the exit (bounded) and returns the wait status, or -1.
  int Wait(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // -1 means the child was still running at the limit.
    return exited_ ? status_ : -1;
  }
  // Returns a copy, so callers can go through the lines while the reader adds more.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  bool AnyLocked(const std::function<bool(const std::string&)>& pred) {
    for (const std::string& l : lines_) {
      if (pred(l)) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool eof_ = false;                // guarded by mu_
};

// Runs a shell command on the test display; returns its standard output.
std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose waits for the command and gives a wait status, not a plain exit code.
  int st = pclose(f);
  if (status) *status = st;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Bounded poll of a condition.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check counts a condition that came true during the final sleep.
  return cond();
}

// CPU ticks (user + system) of a process.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The process name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the last one marks its end.
  size_t close_paren = stat.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  // Skips the parenthesis and the space after it, so field k lands at index k - 3: 14 at 11 and 15
  // at 12.
  for (size_t i = close_paren + 2; i < stat.size(); i++) {
    if (stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  // Fields after the name start at state (3); utime is 14 and stime 15.
  return std::stol(fields.at(11)) + std::stol(fields.at(12));
}

// State shared by the whole suite. Members are destroyed in reverse order, so demo stops before wm
// and wm before xvfb, and no client outlives its server.
struct Display {
  std::unique_ptr<Child> xvfb, wm, demo;
  std::string display, window, dir;
  // Set only at the end of SetUpTestSuite. An ASSERT that fails there leaves it false, and SetUp
  // then fails each test.
  bool ready = false;
};
Display* g = nullptr;

class GfxDemo : public ::testing::Test {
 protected:
  // Starts the server, then the window manager, then gfxdemo, since each needs the one before. A
  // failed ASSERT leaves early with ready still false.
  static void SetUpTestSuite() {
    g = new Display();
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    char tmpl[] = "/tmp/gfxdemo-test-XXXXXX";
    g->dir = mkdtemp(tmpl);
    int fds[2];
    // A plain pipe without close-on-exec, because Xvfb must inherit the write end whose number is
    // on its command line.
    ASSERT_EQ(pipe(fds), 0);
    // The display number comes back on a pipe, so parallel tests never collide.
    g->xvfb = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp"},
        std::vector<std::string>{}, false);
    // With this copy closed, an Xvfb that exits early gives end of file at once instead of a 10 s
    // wait.
    close(fds[1]);
    // The loop below waits up to 10 s for each byte and stops at a newline, a timeout or end of
    // file.
    pollfd pfd{fds[0], POLLIN, 0};
    std::string number;
    char c;
    while (poll(&pfd, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
    g->display = ":" + number;
    // Set in the test process itself, so that openbox, gfxdemo and the commands run by Sh inherit
    // it. The directories below keep the user's own configuration out of the test.
    setenv("DISPLAY", g->display.c_str(), 1);
    setenv("HOME", g->dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g->dir + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g->dir + "/cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (g->dir + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", g->dir.c_str(), 1);
    // No session bus: SDL's D-Bus start would otherwise launch one for the display and may wait
    // on it for tens of seconds on a loaded machine.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
    g->wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                    std::vector<std::string>{}, false);
    // A loaded machine running the sanitizer build may take far longer than 10 s.
    ASSERT_TRUE(windowprobe::WaitWindowManager(60s)) << "openbox did not start";

    // Both variables must be set in the environment: getenv returns null otherwise, and a
    // std::string cannot be built from that.
    std::string bin = std::getenv("PELLMORA_BINARY_DIR");
    std::string source = std::getenv("PELLMORA_SOURCE_DIR");
    g->demo = std::make_unique<Child>(
        std::vector<std::string>{bin + "/testing/gfxdemo/gfxdemo"},
        std::vector<std::string>{"LSAN_OPTIONS=suppressions=" + source +
                                 "/testing/gfxdemo/lsan.supp:print_suppressions=0"},
        true);
    ASSERT_TRUE(g->demo->WaitLine("sigterm handler default", 20s))
        << "gfxdemo did not draw a first frame, or SDL took SIGTERM";
    g->window = Sh("xdotool search --sync --onlyvisible --name '^gfxdemo$' | head -1");
    ASSERT_FALSE(g->window.empty());
    // The pointer rests off the window so that nothing is hovered.
    Sh("xdotool mousemove 1010 760");
    g->ready = true;
  }
  static void TearDownTestSuite() {
    // Copied out before g is deleted. The directory goes last, when the processes using it have
    // been stopped.
    std::string dir = g->dir;
    delete g;
    if (!dir.empty()) fs::remove_all(dir);
    g = nullptr;
  }
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
      GTEST_SKIP() << "SKIPPED LOUDLY: Xvfb is not installed, no real-window test ran";
    }
    ASSERT_TRUE(g->ready) << "the display or gfxdemo did not start";
  }

  static gfx::Image Screenshot() {
    std::string path = g->dir + "/shot.png";
    // Each call overwrites the same file, and the png: prefix fixes the format whatever the name.
    Sh("import -window " + g->window + " png:" + path);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto img = gfx::DecodePng(bytes);
    EXPECT_TRUE(img.ok()) << img.error().Message();
    // After a failed decode the image is empty; At then returns a default colour for each pixel
    // instead of reading out of bounds.
    return img.ok() ? *img : gfx::Image{};
  }
};

Color At(const gfx::Image& img, int x, int y) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return Color{};
  // Rows are packed at four bytes a pixel: in an image 100 wide, (3, 2) starts at byte (2 * 100 +
  // 3) * 4 = 812.
  const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return Color{p[0], p[1], p[2], p[3]};
}

// Blends a colour with straight alpha over an opaque one. White at alpha 18 over a channel of 100
// gives (255 * 18 + 100 * 237) / 255, which rounds to 111.
Color Over(Color top, Color under) {
  auto mix = [&](uint8_t t, uint8_t u) {
    return static_cast<uint8_t>(std::lround((t * top.a + u * (255 - top.a)) / 255.0));
  };
  return Color{mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), 255};
}

// The background gradient at a pixel row of a window of the given height.
Color GradientRow(int row, int height) {
  // Samples at the pixel's centre: with a height of 100, row 0 gives 0.005 and row 99 gives 0.995,
  // so neither end colour is reached exactly.
  double t = (row + 0.5) / height;
  auto lerp = [t](uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(std::lround(a + (b - a) * t));
  };
  Color top = toolkit::kBackgroundTop, bottom = toolkit::kBackgroundBottom;
  return Color{lerp(top.r, bottom.r), lerp(top.g, bottom.g), lerp(top.b, bottom.b), 255};
}

TEST_F(GfxDemo, PixelsMatchTheToolkitRules) {
  g->demo->Settle();
  gfx::Image shot = Screenshot();
  // The probes use window coordinates directly, so they mean nothing if the window has another
  // size.
  ASSERT_EQ(shot.width, kWidth);
  ASSERT_EQ(shot.height, kHeight);
  const Color gloss = Over(Color{255, 255, 255, 18}, toolkit::kAccent);
  struct Probe {
    std::string name;
    int x, y;
    Color want;
  };
  // Primary buttons are read at two heights to tell the gloss from the fill. The focus ring is
  // read 2, 3 and 4 pixels above the control: the first must be surface, the other two accent.
  const std::vector<Probe> probes = {
      {"primary fill below its gloss", int(kPrimary.x) + 10, int(kPrimary.y) + 30,
       toolkit::kAccent},
      {"primary gloss", int(kPrimary.x) + 10, int(kPrimary.y) + 6, gloss},
      {"hovered primary", int(kPrimaryHovered.x) + 10, int(kPrimaryHovered.y) + 30,
       toolkit::kAccentDark},
      {"pressed primary has no gloss", int(kPrimaryPressed.x) + 10, int(kPrimaryPressed.y) + 6,
       toolkit::Rgb(127, 44, 10)},
      {"hovered secondary", int(kSecondaryHovered.x) + 10, int(kSecondaryHovered.y) + 20,
       toolkit::kAccentSoft},
      {"disabled fill", int(kDisabled.x) + 10, int(kDisabled.y) + 20, toolkit::Rgb(234, 221, 203)},
      {"accent ring above", int(kFocused.x) + 60, int(kFocused.y) - 3, toolkit::kAccent},
      {"accent ring outer row", int(kFocused.x) + 60, int(kFocused.y) - 4, toolkit::kAccent},
      {"surface gap inside the ring", int(kFocused.x) + 60, int(kFocused.y) - 2, toolkit::kSurface},
      {"accent ring left", int(kFocused.x) - 3, int(kFocused.y) + 20, toolkit::kAccent},
      {"card surface", int(kCard.x + kCard.w) - 6, int(kCard.y + kCard.h) - 8, toolkit::kSurface},
      {"campfire ember", 627, 116, toolkit::Rgb(246, 184, 86)},
      {"scrim over background", 600, 500,
       Over(toolkit::Straight(toolkit::kScrim), GradientRow(500, kHeight))},
      {"gradient top row", 770, 0, GradientRow(0, kHeight)},
      {"gradient row 300", 770, 300, GradientRow(300, kHeight)},
      {"gradient row 600", 10, 600, GradientRow(600, kHeight)},
  };
  // A difference of 2 per channel leaves room for rounding in the blends and the gradient.
  for (const Probe& p : probes) {
    Color got = At(shot, p.x, p.y);
    EXPECT_NEAR(got.r, p.want.r, 2) << p.name;
    EXPECT_NEAR(got.g, p.want.g, 2) << p.name;
    EXPECT_NEAR(got.b, p.want.b, 2) << p.name;
  }
}

// Mean per-channel difference of a region of the screenshot and the same region of a patch.
double MeanDifference(const gfx::Image& shot, const gfx::Image& patch, const toolkit::Rect& r,
                      int* inked) {
  double sum = 0;
  int n = 0;
  *inked = 0;
  for (int y = int(r.y); y < int(r.y + r.h); y++) {
    for (int x = int(r.x); x < int(r.x + r.w); x++) {
      Color a = At(shot, x, y), b = At(patch, x, y);
      sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
      n += 3;
      // Counts dark pixels in the patch, not the screenshot, so that a caller can tell that the
      // patch really holds text.
      if (b.r < 140) (*inked)++;
    }
  }
  // An empty region returns a huge value, so it cannot pass an upper bound as a perfect match.
  return n ? sum / n : 1e9;
}

TEST_F(GfxDemo, TextMatchesAPatchDrawnNow) {
  g->demo->Settle();
  gfx::Image shot = Screenshot();
  auto font = gfx::Font::Load(assets::NotoSansSC());
  ASSERT_TRUE(font.ok());
  toolkit::FaceCache faces(**font);
  gfx::Surface patch(kWidth, kHeight, 1);
  gfx::Canvas& c = patch.canvas();
  // The gradient must span the full window, because its colour at a row depends on the height;
  // otherwise the background alone would add to the difference.
  toolkit::Gradient(c, toolkit::kBackgroundTop, toolkit::kBackgroundBottom,
                    toolkit::Rect{0, 0, kWidth, kHeight});
  std::string shown = faces.Ellipsis(kLongText, kLongLabel.w, kLongLabelSize);
  // Makes sure the label really was shortened, so the comparison covers the ellipsis.
  ASSERT_NE(shown, kLongText);
  faces.Label(c, shown, toolkit::kInk, kLongLabel.x, kLongLabel.y, kLongLabelSize);
  faces.Label(c, "Pellmora 工具包", toolkit::kInk, 480, 200, 22);
  gfx::Image want = patch.ToImage();
  struct Region {
    std::string name;
    toolkit::Rect r;
  };
  const std::vector<Region> regions = {
      {"long label", kLongLabel},
      {"heading at weight 600", {480, 200, 200, 32}},
  };
  for (const Region& region : regions) {
    int inked = 0;
    double diff = MeanDifference(shot, want, region.r, &inked);
    // Without ink in the patch, a screenshot with the text missing could match as well.
    EXPECT_GT(inked, 100) << region.name << ": the patch holds text";
    EXPECT_LT(diff, 1.5) << region.name;
  }
  // The same patch one pixel off must not pass, or the bound means nothing.
  gfx::Surface shifted(kWidth, kHeight, 1);
  toolkit::Gradient(shifted.canvas(), toolkit::kBackgroundTop, toolkit::kBackgroundBottom,
                    toolkit::Rect{0, 0, kWidth, kHeight});
  faces.Label(shifted.canvas(), shown, toolkit::kInk, kLongLabel.x + 1, kLongLabel.y,
              kLongLabelSize);
  int inked = 0;
  // A shift of one pixel must more than double the 1.5 accepted above.
  EXPECT_GT(MeanDifference(shot, shifted.ToImage(), kLongLabel, &inked), 3);
}

TEST_F(GfxDemo, NoInputNoFrames) {
  // A longer quiet time than the default, so a late frame is less likely to fall into the measured
  // interval.
  long before = g->demo->Settle(1000ms);
  long cpu = CpuTicks(g->demo->pid());
  std::this_thread::sleep_for(3s);  // the interval being measured
  EXPECT_EQ(g->demo->Frames(), before);
  long ticks_per_s = sysconf(_SC_CLK_TCK);
  // At 100 ticks a second the limit is 5 ticks, under 2% of the 3 s.
  EXPECT_LE(CpuTicks(g->demo->pid()) - cpu, ticks_per_s / 20)
      << "more than 50 ms of CPU in 3 s idle";
}

TEST_F(GfxDemo, FrameRequestsFromAnotherThreadFold) {
  long before = g->demo->Settle();
  g->demo->Send("burst 100\n");
  // Settle alone could see its 700 ms of quiet before the burst takes effect, so the first new
  // frame is awaited first.
  ASSERT_TRUE(g->demo->FramePast(before));
  long after = g->demo->Settle();
  EXPECT_GE(after - before, 1);
  // A hundred requests must end in at most ten frames; the exact number depends on timing.
  EXPECT_LE(after - before, 10);
}

TEST_F(GfxDemo, ClicksAndKeysMakeFrames) {
  long before = g->demo->Settle();
  // Press on the live button: its frame shows the pressed fill where the pointer is.
  int x = int(kLive.x) + 12, y = int(kLive.y) + 36;
  Sh("xdotool mousemove --window " + g->window + " " + std::to_string(x) + " " + std::to_string(y) +
     " mousedown 1");
  ASSERT_TRUE(g->demo->FramePast(before));
  // The move and the press may each cause a frame, and FramePast returns at the first, so the
  // screenshot waits for the rest.
  g->demo->Settle();
  Color pressed = At(Screenshot(), x, y);
  EXPECT_NEAR(pressed.r, 127, 2);
  EXPECT_NEAR(pressed.g, 44, 2);
  EXPECT_NEAR(pressed.b, 10, 2);
  // Releases the button and puts the pointer back off the window, so that later tests find nothing
  // pressed or hovered.
  Sh("xdotool mouseup 1 mousemove 1010 760");
  // A new baseline after the release, so its frames are not taken for the one the Tab key must
  // cause.
  before = g->demo->Settle();
  Sh("xdotool windowactivate --sync " + g->window + " key Tab");
  EXPECT_TRUE(g->demo->FramePast(before));
}

TEST_F(GfxDemo, CloseButtonAndSigtermAreOnlyReported) {
  // Asks the window manager to close the window politely, which the program can answer without
  // ending.
  Sh("wmctrl -c gfxdemo");
  ASSERT_TRUE(g->demo->WaitLine("close requested"));
  kill(g->demo->pid(), SIGTERM);
  ASSERT_TRUE(g->demo->WaitLine("signal 15"));
  // Taken after both reports, so the frame awaited at the end comes from the key press.
  long before = g->demo->Settle();
  EXPECT_TRUE(g->demo->Running());
  Sh("xdotool windowactivate --sync " + g->window + " key Tab");
  EXPECT_TRUE(g->demo->FramePast(before)) << "the loop no longer makes frames";
}

TEST_F(GfxDemo, MinimiseAndRestoreAreReported) {
  Sh("xdotool windowminimize --sync " + g->window);
  ASSERT_TRUE(g->demo->WaitLine("minimised"));
  g->demo->Send("restore\n");
  ASSERT_TRUE(g->demo->WaitLine("restored"));
  // And the other way round: minimised by the program, restored through the window manager.
  g->demo->Send("minimise\n");
  // Counts the lines, because WaitLine searches from the start and would match the report of the
  // first half at once.
  ASSERT_TRUE(Eventually([] {
    auto lines = g->demo->Lines();
    int minimised = 0;
    for (const auto& l : lines) minimised += l == "minimised";
    return minimised >= 2;
  }));
  Sh("xdotool windowactivate --sync " + g->window);
  // Again needs a second report, as the first "restored" came from the command sent above.
  EXPECT_TRUE(Eventually([] {
    auto lines = g->demo->Lines();
    int restored = 0;
    for (const auto& l : lines) restored += l == "restored";
    return restored >= 2;
  }));
}

TEST_F(GfxDemo, EnterCopiesToTheClipboard) {
  // The window is activated first because the key goes to whichever window has the focus.
  Sh("xdotool windowactivate --sync " + g->window + " key Return");
  ASSERT_TRUE(g->demo->WaitLine("clipboard set"));
  // xclip is a separate X client, so the text has to come from gfxdemo through the selection. The
  // Chinese characters show that UTF-8 survives the trip.
  EXPECT_EQ(Sh("xclip -o -selection clipboard"), "Pellmora 剪贴板");
}

// The 0 asks the server to create the atom if it does not exist yet. The call waits for the reply,
// which the caller of xcb must free; without a reply the result is XCB_ATOM_NONE.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  xcb_atom_t atom = XCB_ATOM_NONE;
  if (r) atom = r->atom;
  free(r);
  return atom;
}

// A clipboard manager or a pasting program may close before the owner's answer reaches it; the
// answer then names a window that is gone, and the X server reports an error for it.
TEST_F(GfxDemo, AClipboardRequestorThatIsGoneCostsNothing) {
  Sh("xdotool windowactivate --sync " + g->window + " key Return");
  ASSERT_TRUE(g->demo->WaitLine("clipboard set"));
  xcb_connection_t* c = xcb_connect(g->display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t requestor = xcb_generate_id(c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // The window is never mapped; it exists only to be named as the requestor.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, requestor, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  // The Atom calls are round trips and finish before the conversion request is queued, so none of
  // them comes between it and the destroy request.
  xcb_convert_selection(c, requestor, Atom(c, "CLIPBOARD"), Atom(c, "UTF8_STRING"),
                        Atom(c, "PELLMORA_PASTE"), XCB_CURRENT_TIME);
  // The server handles one connection's requests in order, so the window goes right after the
  // owner is asked for the data.
  xcb_destroy_window(c, requestor);
  xcb_flush(c);
  xcb_disconnect(c);
  // The window goes on: it still answers the keyboard.
  auto copies = [] {
    int n = 0;
    for (const auto& l : g->demo->Lines()) n += l == "clipboard set";
    return n;
  };
  // Earlier copies have left the same line in the output, so only an increase proves that the new
  // key press was handled.
  const int before = copies();
  Sh("xdotool windowactivate --sync " + g->window + " key Return");
  EXPECT_TRUE(Eventually([&] { return copies() > before; }));
}

// Must stay the last test, since it ends the gfxdemo that all the others share.
TEST_F(GfxDemo, EscapeEndsTheLoopAndReportsTheFrameCount) {
  long frames = g->demo->Settle();
  Sh("xdotool windowactivate --sync " + g->window + " key Escape");
  int status = g->demo->Wait();
  // The -1 that Wait gives on a timeout does not read as a normal exit, so it fails here as well.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(g->demo->Frames(), frames);
  // The closing total must equal the number in the last "frame N" line. WaitLine also allows for
  // output the reader has not stored yet when the process is gone.
  EXPECT_TRUE(g->demo->WaitLine("frames " + std::to_string(g->demo->Frames())));
}

}  // namespace
}  // namespace pellmora::gfxdemo
