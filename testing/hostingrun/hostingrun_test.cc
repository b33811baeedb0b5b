// The demo's hosting run as an end-to-end test: the same harness, its screenshots probed page by
// page (the forwarding page with the room card the lobby filled), and an interrupted demo that
// must leave nothing behind.
#include "testing/hostingrun/hostingrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <sstream>

#include "internal/base/files.h"
#include "internal/client/desktop/toolkit/theme.h"
#include "internal/gfx/image.h"
#include "testing/windowprobe/windowprobe.h"

namespace pellmora::hostingrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wp = windowprobe;
using toolkit::Color;

std::string TempDir(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// A screenshot the run kept, read back from its PNG file.
std::optional<wp::Shot> Load(const Page& page) {
  auto bytes = base::ReadFileUpTo(page.png, 16 << 20);
  if (!bytes.ok()) return std::nullopt;
  auto image =
      gfx::DecodePng(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!image.ok() || image->width != wp::kScreenW || image->height != wp::kScreenH) {
    return std::nullopt;
  }
  std::string rgb;
  rgb.reserve(size_t(image->width) * image->height * 3);
  for (size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
    rgb.append(reinterpret_cast<const char*>(&image->rgba[i]), 3);
  }
  return wp::Shot(page.origin, std::move(rgb));
}

::testing::AssertionResult Near(Color got, Color want, int tol = 8) {
  if (wp::Near(got, want, tol)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << wp::Describe(got) << " want " << wp::Describe(want);
}

TEST(HostingRun, WholeRunAsThePlayerSeesIt) {
  const std::string dir = TempDir("pellmora-hostingrun-test");
  ASSERT_FALSE(dir.empty());
  Options o;
  o.shots_dir = dir + "/shots";
  o.line = [](const std::string& line) { std::printf("  %s\n", line.c_str()); };
  auto r = hostingrun::Run(o);
  if (!r.ok() && base::Is(r.error(), ErrUnavailable)) {
    fs::remove_all(dir);
    GTEST_SKIP() << "SKIPPED LOUDLY: " << r.error().Message();
  }
  ASSERT_TRUE(r.ok()) << r.error().Message();

  std::vector<std::string> steps;
  for (const Step& s : r->steps) steps.push_back(s.name);
  EXPECT_EQ(steps,
            (std::vector<std::string>{
                "fleet", "player side", "main button clicked", "Steam", "lease", "private copy",
                "game started", "waiting for the world", "world created", "forwarding",
                "room listed", "friends", "relay restart", "window closed", "every process gone"}));
  EXPECT_EQ(r->public_ip, netlab::kPublicIP);
  EXPECT_EQ(r->ports, (std::vector<uint16_t>{40010, 40011}));
  EXPECT_EQ(r->echo.sent, 2 * 2 * 4);
  EXPECT_EQ(r->echo.answered, r->echo.sent);
  EXPECT_LE(r->p50, r->p99);

  // Every page that lasts long enough to be drawn was seen, and its screenshot shows it: the
  // page's colours at a few points and its title drawn where the window draws it.
  std::set<std::string> pages;
  for (const Page& p : r->pages) pages.insert(p.name);
  for (const char* name :
       {"idle", "steam", "ready", "forwarding", "reconnecting", "close confirmation"}) {
    EXPECT_TRUE(pages.contains(name)) << name;
  }
  wp::Patches patches;
  const toolkit::CloseLayout close = toolkit::CloseLayoutFor(780, 640);
  const toolkit::Rect room = toolkit::LayoutFor(780, 640).room;
  for (const Page& p : r->pages) {
    SCOPED_TRACE(p.name);
    auto shot = Load(p);
    ASSERT_TRUE(shot.has_value()) << p.png;
    if (p.tone.empty()) {
      // A dialog over the veiled page.
      EXPECT_TRUE(Near(shot->At(close.dialog.x + 12, close.dialog.y + 12), toolkit::kSurface));
      EXPECT_FALSE(Near(shot->At(4, 4), toolkit::kBackgroundTop, 4)) << "page not veiled";
      continue;
    }
    EXPECT_TRUE(Near(shot->At(4, 4), toolkit::kBackgroundTop, 4));
    EXPECT_TRUE(Near(shot->At(wp::kChipX + 5, wp::kChipY + 12), wp::ChipFill(p.tone)));
    // Idle: the primary start button; running: the stop button.
    EXPECT_TRUE(Near(shot->At(wp::kMainX + 30, wp::kMainY + 48),
                     p.name == "idle" ? toolkit::kAccent : toolkit::kSurface, 6));
    EXPECT_LT(
        patches.Diff(*shot, p.title, 26, p.tone == "danger" ? toolkit::kDanger : toolkit::kInk,
                     toolkit::kSurface, wp::kTitleX, wp::kTitleY),
        wp::kTextBound);
    if (p.name == "forwarding") {
      // The room as the lobby lists it: the card's tile turns green, and the card shows the
      // world's name, its players out of its places and the address with both leased ports,
      // with the copy button.
      EXPECT_TRUE(
          Near(shot->At(room.x + 38, room.y + (room.h - 40) / 2 + 3), toolkit::kSuccessSoft));
      const wp::RoomCard shown = {"Lab Player's World", "1/6 人", "11.22.33.44:40010 · 洞穴 40011"};
      const double diff = wp::RoomCardDiff(*shot, patches, shown);
      EXPECT_LT(diff, wp::kTextBound);
      // A text a character away is within that bound too, so the card is read as the closest
      // of these.
      const wp::RoomCard others[] = {
          {shown.name, "0/6 人", shown.address},
          {shown.name, "2/6 人", shown.address},
          {shown.name, "1/5 人", shown.address},
          {shown.name, "1/8 人", shown.address},
          {shown.name, shown.players, "11.22.33.44:40011 · 洞穴 40010"},
          {shown.name, shown.players, "11.22.33.44:40010 · 洞穴 40012"},
          {shown.name, shown.players, "11.22.33.45:40010 · 洞穴 40011"},
      };
      for (const wp::RoomCard& other : others) {
        EXPECT_LT(diff, wp::RoomCardDiff(*shot, patches, other))
            << "the card is closer to " << other.players << ", " << other.address;
      }
    }
  }
  fs::remove_all(dir);
}

// A process seen while the demo ran, by what outlives a reused pid.
struct Seen {
  pid_t pid;
  std::string start;  // field 22 of /proc/pid/stat
};

std::string StartTime(pid_t pid) {
  auto stat = base::ReadFileUpTo("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat.ok()) return "";
  std::string rest = stat->substr(stat->rfind(')') + 2);
  std::istringstream f(rest);
  std::string field;
  for (int i = 3; i <= 22 && f >> field; ++i) {
  }
  return field;
}

std::string NsOf(pid_t pid, const char* kind) {
  char buf[128];
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (pid_t pid = static_cast<pid_t>(std::atol(e->d_name)); pid > 0) pids.push_back(pid);
  }
  if (d) closedir(d);
  return pids;
}

// The value after marker up to the next blank or ")" in the demo's lines.
std::string After(const std::vector<std::string>& lines, const std::string& marker) {
  for (const std::string& l : lines) {
    size_t at = l.find(marker);
    if (at == std::string::npos) continue;
    at += marker.size();
    return l.substr(at, l.find_first_of(" )", at) - at);
  }
  return "";
}

TEST(HostingRun, InterruptedDemoLeavesNothing) {
  const std::string program =
      std::string(std::getenv("PELLMORA_BINARY_DIR")) + "/testing/hostingrun/hostingrun";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t demo = fork();
  if (demo == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  auto output = std::make_unique<wp::LineReader>(out[0]);
  auto has = [&](const std::string& text) { return output->Contains(text); };
  // Mid-run: the fleet, the window, Steam and the game all run.
  const bool mid = wp::Poll(
      [&] {
        int status;
        return has("game started:") || has("demo cannot run on this machine") ||
               waitpid(demo, &status, WNOHANG) != 0;
      },
      120s);
  if (has("demo cannot run on this machine")) {
    waitpid(demo, nullptr, 0);
    GTEST_SKIP() << "SKIPPED LOUDLY: " << output->Lines().back();
  }
  if (!mid || !has("game started:")) {
    kill(demo, SIGKILL);
    waitpid(demo, nullptr, 0);
    std::string all;
    for (const std::string& l : output->Lines()) all += l + "\n";
    FAIL() << "the demo did not reach the game:\n" << all;
  }
  const std::vector<std::string> before = output->Lines();
  const std::string lab = After(before, "(lab folder ");
  const std::string folder = fs::path(After(before, "(screenshots go to ")).parent_path();
  ASSERT_FALSE(lab.empty());
  ASSERT_FALSE(folder.empty());

  // Everything the demo runs carries the lab folder in its environment.
  std::vector<Seen> procs;
  std::set<std::string> namespaces;
  std::set<std::string> own;
  for (const char* kind : {"net", "mnt", "pid"}) own.insert(NsOf(getpid(), kind));
  for (pid_t pid : AllPids()) {
    auto env = base::ReadFileUpTo("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
    if (!env.ok() || env->find(lab) == std::string::npos) continue;
    procs.push_back({pid, StartTime(pid)});
    for (const char* kind : {"net", "mnt", "pid"}) {
      if (std::string ns = NsOf(pid, kind); !ns.empty() && !own.contains(ns)) namespaces.insert(ns);
    }
  }
  EXPECT_GE(procs.size(), 6u) << "coordinator, relay, X server, window manager, window, game";
  EXPECT_FALSE(namespaces.empty());

  kill(demo, SIGINT);
  int status = 0;
  const bool ended = wp::Poll([&] { return waitpid(demo, &status, WNOHANG) == demo; }, 60s);
  if (!ended) {
    kill(demo, SIGKILL);
    waitpid(demo, &status, 0);
  }
  ASSERT_TRUE(ended) << "the demo did not end within 60 s of SIGINT";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_TRUE(wp::Poll([&] { return has("demo interrupted"); }, 5s));

  // Nothing left: processes, namespaces (the X server's socket folder was a mount in one), mounts,
  // the folders.
  for (const Seen& p : procs) {
    EXPECT_NE(StartTime(p.pid), p.start) << "pid " << p.pid << " still runs";
  }
  for (pid_t pid : AllPids()) {
    for (const char* kind : {"net", "mnt", "pid"}) {
      EXPECT_FALSE(namespaces.contains(NsOf(pid, kind))) << "pid " << pid << " in " << kind;
    }
  }
  auto mounts = base::ReadFileUpTo("/proc/self/mountinfo", 4 << 20);
  ASSERT_TRUE(mounts.ok());
  EXPECT_EQ(mounts->find(lab), std::string::npos);
  EXPECT_FALSE(fs::exists(lab));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace pellmora::hostingrun
