#include "testing/hostingrun/hostingrun.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/client/account/account.h"
#include "internal/client/desktop/toolkit/theme.h"
#include "internal/shared/services/services.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/gamefixture/gamefixture.h"
#include "testing/windowprobe/windowprobe.h"

namespace pellmora::hostingrun {

// Wrapped with %w where the machine lacks something the run needs (namespaces, X tools, a working
// Xvfb), so a caller can tell that from a failing client with base::Is.
const base::Error ErrUnavailable = base::NewError("cannot run on this machine");
// Returned by Until once the caller's flag is set.
const base::Error ErrInterrupted = base::NewError("interrupted");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wp = windowprobe;

// The window's size on a fresh HOME.
constexpr double kWidth = 780, kHeight = 640;
// Relative to the lab folder, whose home subfolder is the player's HOME. Client discovery has to
// find the installation here; nothing else tells the client where it is.
constexpr std::string_view kInstallPath =
    "home/.steam/steam/steamapps/common/Don't Starve Together";
// 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
// header. The step line in Friends spells these sizes out, so change both together.
const std::vector<size_t> kSizes = {1, 1000, 1001, 65507};
// The stand-in world as the lobby lists it.
constexpr std::string_view kWorldName = "Lab Player's World";
// Used twice in Phases: as numbers in the lobby's listing, and in the text expected on the room
// card, here "1/6 人".
constexpr int kWorldPlayers = 1, kWorldMaxPlayers = 6;

// A page the run passes through, as the window draws it: the hero title with the status chip,
// or a dialog's title.
struct PageSpec {
  // Key of the page in current_ and seen_at_, and the base of its PNG's name. Recognise also picks
  // a dialog's layout by it, so a renamed dialog must be renamed there too.
  const char* name;
  const char* title;
  const char* tone;  // status tone: the chip's colours and the title's
  const char* chip;  // empty for a dialog
};

// Titles and chips are rendered and compared with the screen, so they must match the window's text
// exactly. Several pages share a chip ("启动中" stands on three); there only the title tells them
// apart.
const PageSpec kPages[] = {
    {"idle", "一键公网开房", "ink", "就绪"},
    {"steam", "正在启动 Steam…", "accent", "启动中"},
    {"connecting", "正在连接中转…", "accent", "启动中"},
    {"preparing", "正在准备游戏…", "accent", "启动中"},
    {"ready", "已接管 · 请创建房间", "accent", "等待开房"},
    {"forwarding", "流量转发中", "success", "房间在线"},
    {"reconnecting", "正在自动重连…", "danger", "已断线"},
    {"close prompt", "关闭窗口", "", ""},
    {"close confirmation", "退出客户端？", "", ""},
    {"closing", "正在退出并清理", "", ""},
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// One decimal is kept: 1540 µs gives "1.5 ms".
std::string Ms(std::chrono::microseconds d) {
  return Fixed(static_cast<double>(d.count()) / 1000.0) + " ms";
}

// The value at fraction p (0..1) of the list, nearest rank; 0 when empty.
std::chrono::microseconds Percentile(std::vector<std::chrono::microseconds> v, double p) {
  // Also keeps v.size() - 1 below from wrapping around on an empty list.
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // Adding 0.5 before the cut rounds to the nearest index. With 16 values, p 0.50 gives 7.5 + 0.5
  // = 8, and p 0.99 gives 14.85 + 0.5, cut to 15, the last one.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A process of the player's namespaces, by its pid outside them.
struct Proc {
  pid_t pid = -1;
  pid_t ppid = -1;
  std::string comm;
};

// Returns the link's target, or an empty string when it cannot be read, for instance because the
// process has ended. Targets over 255 bytes are cut; the namespace links read here are far
// shorter.
std::string ReadLink(const std::string& path) {
  char buf[256];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The processes in holder's PID namespace, without the holder.
std::vector<Proc> ProcessesIn(pid_t holder) {
  std::vector<Proc> out;
  // Two processes share a PID namespace exactly when these links read the same, a text like
  // pid:[number].
  const std::string ns = ReadLink("/proc/" + std::to_string(holder) + "/ns/pid");
  // Without this return, a holder that has ended would match each process whose link cannot be
  // read, since both read as empty. An empty result therefore means either no other process or no
  // holder.
  if (ns.empty()) return out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Entries that are not processes, such as "self", give 0 and are skipped by the next line.
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0 || pid == holder) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (ReadLink(dir + "/ns/pid") != ns) continue;
    auto stat = base::ReadFileUpTo(dir + "/stat", 4096);
    // A process may end between the directory read and this one; it is then left out.
    if (!stat.ok()) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const size_t open = stat->find('('), close = stat->rfind(')');
    // The name runs from the first "(" to the last ")", so one that itself contains ")" is still
    // taken whole.
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.pid = pid;
    p.comm = stat->substr(open + 1, close - open - 1);
    // Skips ") ", the one-letter state and a space. In "12 (a b) S 7" the last parenthesis is at
    // index 7, so the number is read from index 11, the 7.
    p.ppid = static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
    out.push_back(p);
  }
  closedir(d);
  return out;
}

std::string Names(const std::vector<Proc>& procs) {
  std::string s;
  for (const Proc& p : procs) s += (s.empty() ? "" : ", ") + p.comm;
  return s;
}

// The kernel cuts comm to 15 characters, so a longer program name never appears whole; only its
// first 14 are compared.
bool IsGame(const Proc& p) { return p.comm.rfind("pellmora-fakeg", 0) == 0; }

// The client file's account section as the client keeps it.
struct ClientFile {
  account::Config account;
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("account", &ClientFile::account));
  }
};

// One run, used once. The members carry what one step finds to the later ones, and the destructor
// cleans up after an early return as well as after a full run.
class Scenario {
 public:
  explicit Scenario(const Options& o) : o_(o), start_(Clock::now()) {}
  ~Scenario() { Teardown(); }

  base::Result<Report> Run();

 private:
  // The steps, in the order Run calls them. PlayerSide needs lab_, Phases needs the window and its
  // patches, Friends and RelayRestart need r_.ports, and Close ends the window and then the lab.
  base::Error Fleet();
  base::Error PlayerSide();
  base::Error Phases();
  base::Error Friends();
  base::Error RelayRestart();
  base::Error Close();

  // Polls cond (and the screen) until it holds; fails after limit or on an interruption.
  base::Error Until(const std::string& what, milliseconds limit, const std::function<bool()>& cond);
  // Takes a screenshot, recognises the page on it and keeps a PNG of each page seen first.
  void Observe();
  // Runs fn on a thread inside the player's network namespace: the X tools it starts reach this
  // run's X server by its abstract socket there, never another server with the same number.
  void InPlayerNetwork(const std::function<void()>& fn) { (void)lab_->client().InNetwork(fn); }
  // Gives an entry of kPages, or null when the screen matches none of them, as it may between two
  // pages.
  const PageSpec* Recognise(const wp::Shot& shot);
  // Stays true after the page has gone, unlike a test of current_. Use it for pages the client may
  // already have left, and current_ where the page must be up now.
  bool Seen(const std::string& page) const { return seen_at_.contains(page); }
  void Line(const std::string& name, const std::string& detail, bool since_click = true);
  // Fails while the file is absent or does not parse; the lease wait in Phases takes that as "not
  // yet".
  base::Result<ClientFile> ReadClient();
  // True when each of the ports is bound in that side's namespace, false at the first that is not.
  base::Result<bool> Bound(const netlab::Namespaces& side, const std::vector<uint16_t>& ports);
  // Ends what is still running: the X server by itself, then the lab with everything inside.
  void Teardown();

  Options o_;
  Report r_;
  // click_ has a meaning only once clicked_ is set; until then times count from start_.
  Clock::time_point start_, click_;
  bool clicked_ = false;
  // Null until Fleet succeeds and again once Close or Teardown has ended the lab. The folder, the
  // namespaces' holders and the relay are reached through it.
  std::unique_ptr<netlab::Lab> lab_;
  netlab::Process xvfb_, openbox_, gui_;
  std::string display_, config_, save_path_;
  // Empty until the gui's window is found and again after it closes. Until takes screenshots only
  // while it is not empty.
  wp::Window window_;
  // Recognise uses this unchecked, so it must be set before the first Until that runs with a
  // window.
  std::unique_ptr<wp::Patches> patches_;
  std::optional<wp::Shot> last_;
  std::string current_;  // page on the last screenshot ("" when none recognised)
  // Time each page was first recognised, from the click if that had happened, else from the start
  // of the run.
  std::map<std::string, milliseconds> seen_at_;
};

void Scenario::Line(const std::string& name, const std::string& detail, bool since_click) {
  const milliseconds at = std::chrono::duration_cast<milliseconds>(
      Clock::now() - (since_click && clicked_ ? click_ : start_));
  // The step goes into the report even when no line callback was given.
  r_.steps.push_back({name, at, detail});
  if (!o_.line) return;
  char time[32];
  // A plus sign marks a time counted from the click: "[+3.2 s]" against "[3.2 s]" from the start
  // of the run.
  std::snprintf(time, sizeof time, "[%s%.1f s]", since_click && clicked_ ? "+" : "",
                static_cast<double>(at.count()) / 1000.0);
  std::string label = name + ":";
  // Pads the label to 23 columns so that the details line up. "waiting for the world:" has 22
  // characters and gets one space; a label of 23 or more would run into its detail.
  label.resize(std::max<size_t>(label.size(), 23), ' ');
  o_.line(label + detail + "  " + time);
}

base::Error Scenario::Until(const std::string& what, milliseconds limit,
                            const std::function<bool()>& cond) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (o_.interrupted && o_.interrupted->load()) return ErrInterrupted;
    // Taken before the condition is tested, so that cond sees the page as it is on this poll.
    if (!window_.empty()) Observe();
    // Tested before the limit, so a condition that holds on the last poll still succeeds, and each
    // call tests it at least once. The limit is looked at only between polls; a slow screenshot or
    // condition can overrun it.
    if (cond()) return {};
    if (Clock::now() >= end) {
      if (last_) last_->SavePng(r_.shots_dir + "/last-screen.png");
      return base::Errorf("%v: not within %d s (the window shows %v)", what,
                          static_cast<int64_t>(limit.count() / 1000),
                          current_.empty() ? "no known page" : current_);
    }
    // With a window the pause is shorter, since a page that comes and goes between two screenshots
    // is never recorded.
    std::this_thread::sleep_for(window_.empty() ? 50ms : 20ms);
  }
}

const PageSpec* Scenario::Recognise(const wp::Shot& shot) {
  // Both layouts are computed for the window's fresh size, so the dialogs are found only while the
  // window keeps it.
  const toolkit::CloseLayout close = toolkit::CloseLayoutFor(kWidth, kHeight);
  const toolkit::PromptLayout prompt = toolkit::PromptLayoutFor(kWidth, kHeight);
  for (const PageSpec& p : kPages) {
    const std::string name = p.name;
    double diff;
    if (name == "close prompt") {
      diff = patches_->Diff(shot, p.title, 22, toolkit::kInk, toolkit::kSurface,
                            prompt.dialog.x + 28, prompt.dialog.y + 24);
    } else if (name == "close confirmation") {
      diff = patches_->Diff(shot, p.title, 24, toolkit::kInk, toolkit::kSurface,
                            close.dialog.x + 27, close.dialog.y + 29);
    } else if (name == "closing") {
      diff = patches_->Diff(shot, p.title, 23, toolkit::kInk, toolkit::kSurface,
                            close.dialog.x + 27, close.dialog.y + 31);
    } else {
      const std::string tone = p.tone;
      // The larger of the two differences counts, so both the chip and the title must match. A
      // title alone, or a chip shared with another page, is not enough.
      diff = std::max(
          patches_->Diff(shot, p.chip, 12, wp::ChipText(tone), wp::ChipFill(tone), wp::kChipX + 23,
                         wp::kChipY + 4),
          patches_->Diff(shot, p.title, 26, tone == "danger" ? toolkit::kDanger : toolkit::kInk,
                         toolkit::kSurface, wp::kTitleX, wp::kTitleY));
    }
    // The first entry under the bound wins; the rest of the table is not compared.
    if (diff < wp::kTextBound) return &p;
  }
  return nullptr;
}

void Scenario::Observe() {
  std::pair<int, int> origin;
  // Optional so that the shot can be built inside the lambda, on the thread that reaches the
  // player's X server, and still outlive it.
  std::optional<wp::Shot> taken;
  InPlayerNetwork([&] {
    origin = window_.Origin();
    taken.emplace(origin);
  });
  const wp::Shot& shot = *taken;
  last_ = shot;
  const PageSpec* page = Recognise(shot);
  // Cleared when nothing is recognised, so a condition on current_ cannot pass on a page from an
  // earlier poll.
  current_ = page ? page->name : "";
  if (!page || Seen(page->name)) return;
  const milliseconds at =
      std::chrono::duration_cast<milliseconds>(Clock::now() - (clicked_ ? click_ : start_));
  seen_at_[page->name] = at;
  std::string file = page->name;
  std::replace(file.begin(), file.end(), ' ', '-');
  char number[8];
  // Numbers follow the order in which pages are first seen, not the table's: idle seen first is
  // 01-idle.png, and a later "close prompt" in ninth place is 09-close-prompt.png.
  std::snprintf(number, sizeof number, "%02zu-", r_.pages.size() + 1);
  const std::string png = r_.shots_dir + "/" + number + file + ".png";
  if (!shot.SavePng(png)) return;
  r_.pages.push_back({page->name, page->title, page->tone, png, origin, at});
}

base::Result<ClientFile> Scenario::ReadClient() {
  auto text = base::ReadFileUpTo(config_, 64 * 1024);
  if (!text.ok()) return text.error();
  ClientFile f;
  if (base::Error e = base::DecodeJson(*text, &f)) return e;
  return f;
}

base::Result<bool> Scenario::Bound(const netlab::Namespaces& side,
                                   const std::vector<uint16_t>& ports) {
  for (uint16_t p : ports) {
    auto b = lab_->UdpBound(side, p);
    if (!b.ok()) return b.error();
    if (!*b) return false;
  }
  return true;
}

base::Error Scenario::Fleet() {
  netlab::Options lo;
  lo.pellmora = o_.pellmora;
  auto lab = netlab::Lab::Start(lo);
  if (!lab.ok()) {
    // Only a machine that cannot make namespaces counts as unavailable; other failures to start
    // the lab are reported as errors of the run.
    if (base::Is(lab.error(), netlab::ErrNoNamespaces)) {
      return base::Errorf(
          "%w: fleet: network namespaces cannot be made here (%v); run as root "
          "or where unprivileged user namespaces are allowed",
          ErrUnavailable, lab.error().Message());
    }
    return base::Errorf("fleet: %w", lab.error());
  }
  // Set only on success, so after a failed start Teardown finds no lab to end.
  lab_ = std::move(*lab);
  Line("fleet",
       base::Sprintf("coordinator %v with dev user %v, relay lab-relay %v, in their own network "
                     "namespace (lab folder %v)",
                     lab_->coordinator_address(), netlab::Lab::kDevPublicId, lab_->relay_address(),
                     lab_->dir()),
       false);
  return {};
}

base::Error Scenario::PlayerSide() {
  const std::string& d = lab_->dir();
  if (base::Error e =
          gamefixture::Generate(gamefixture::InstallPlan{}, d + "/" + std::string(kInstallPath))) {
    return base::Errorf("player side: stand-in installation: %w", e);
  }
  auto cfg = lab_->WriteClientConfig(
      {.relay = false, .account_token = std::string(netlab::Lab::kDevToken)});
  if (!cfg.ok()) return base::Errorf("player side: client.json: %w", cfg.error());
  config_ = *cfg;
  // The account service knows the demo account too, so the window's sign-in check passes.
  lab_->account().Set(
      std::string(netlab::Lab::kDevToken), testing::FakeAccount::Mode::kUser,
      base::Sprintf(R"({"public_id":%q,"display_name":"Lab Player"})", netlab::Lab::kDevPublicId));
  save_path_ = d + "/game-saved";

  // The X server's sockets stay inside the player's namespaces: the abstract one in its network
  // namespace, the file one on a private /tmp/.X11-unix; without a lock file nothing of it is
  // left in the machine's /tmp, whatever way the run ends, and no other server's number matters.
  auto mounted = lab_->RunClient(
      {"/bin/sh", "-c",
       "mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777,size=1m tmpfs "
       "/tmp/.X11-unix"},
      "x11-dir", 10s);
  if (!mounted.ok() || mounted->code != 0) {
    return base::Errorf("player side: private /tmp/.X11-unix: %v",
                        mounted.ok() ? mounted->err : mounted.error().Message());
  }
  // With -displayfd 1 the server picks a free display number itself and writes it, followed by a
  // newline, to its standard output, which the lab keeps at OutPath("xvfb").
  auto x = lab_->SpawnClient({"Xvfb", "-nolock", "-displayfd", "1", "-screen", "0",
                              base::Sprintf("%dx%dx24", static_cast<int64_t>(wp::kScreenW),
                                            static_cast<int64_t>(wp::kScreenH)),
                              "-nolisten", "tcp"},
                             "xvfb");
  if (!x.ok()) return base::Errorf("player side: Xvfb: %w", x.error());
  xvfb_ = std::move(*x);
  if (base::Error e = Until("Xvfb reports its display", 15s, [&] {
        auto text = base::ReadFileUpTo(lab_->OutPath("xvfb"), 64);
        // Waits for the newline, since a read in the middle of a write could take the "1" of "12"
        // for the whole number.
        if (!text.ok() || text->find('\n') == std::string::npos) return false;
        display_ = ":" + text->substr(0, text->find('\n'));
        return true;
      })) {
    // An interruption is passed on as it is; only a server that stays silent makes the machine
    // unavailable.
    if (base::Is(e, ErrInterrupted)) return e;
    return base::Errorf("%w: player side: Xvfb did not start: %v", ErrUnavailable, e.Message());
  }
  // The X tools run from threads in the player's network namespace (InPlayerNetwork).
  setenv("DISPLAY", display_.c_str(), 1);
  auto ob = lab_->SpawnClient({"openbox"}, "openbox", {"DISPLAY=" + display_});
  if (!ob.ok()) return base::Errorf("player side: openbox: %w", ob.error());
  openbox_ = std::move(*ob);
  bool managed = false;
  // The window manager must be up before the gui starts: Close asks for the window to be closed
  // with wmctrl, which works through it.
  InPlayerNetwork([&] { managed = wp::WaitWindowManager(); });
  if (!managed) return base::NewError("player side: openbox did not start");

  auto gui = lab_->SpawnClient(
      {lab_->pellmora(), "gui", "--config", config_}, "gui",
      {"DISPLAY=" + display_, "PELLMORA_FAKEGAME=-fake_save=" + save_path_ + ",-fake_save_ms=300"});
  if (!gui.ok()) return base::Errorf("player side: pellmora gui: %w", gui.error());
  gui_ = std::move(*gui);
  InPlayerNetwork([&] { window_ = wp::Window::Find("Pellmora", 0, 60s); });
  if (window_.empty()) {
    // For the kept lab folder: whether the gui ended, and what it waits on if it did not.
    std::string text =
        base::Sprintf("pellmora gui (starter pid %d) %v\npid ppid comm\n",
                      static_cast<int64_t>(gui_.pid()), gui_.Exited() ? "exited" : "still runs");
    for (const Proc& p : ProcessesIn(lab_->client().holder())) {
      text += base::Sprintf("%d %d %v\n", static_cast<int64_t>(p.pid), static_cast<int64_t>(p.ppid),
                            p.comm);
    }
    (void)base::WriteFileAtomic(lab_->dir() + "/logs/no-window.txt", text, 0600);
    return base::NewError(
        "player side: the window of pellmora gui never appeared (see logs/no-window.txt)");
  }
  // Must come before the Until below, whose first poll already compares the screen with these
  // patches.
  patches_ = std::make_unique<wp::Patches>();
  InPlayerNetwork([&] { window_.WaitPainted(); });
  if (base::Error e = Until("the window shows 一键公网开房 (signed in, game found)", 20s,
                            [&] { return current_ == "idle"; })) {
    return base::Errorf("player side: %w", e);
  }
  Line("player side",
       base::Sprintf("HOME %v/home, client.json signed in as %v, stand-in game found by discovery, "
                     "Xvfb %v + openbox, pellmora gui shows 一键公网开房",
                     d, netlab::Lab::kDevPublicId, display_),
       false);
  return {};
}

base::Error Scenario::Phases() {
  InPlayerNetwork([&] { window_.Click(wp::kMainX + 20, wp::kMainY + 20); });
  // Taken when the click has returned, so later times do not include the clicking itself.
  click_ = Clock::now();
  // The pointer leaves, so the screenshots show the buttons as they are, not hovered.
  InPlayerNetwork([&] {
    auto [ox, oy] = window_.Origin();
    // Moves to 4 pixels inside the window's lower left corner: x + 4, y + 640 - 4 = y + 636.
    wp::Sh(base::Sprintf("xdotool mousemove %d %d", static_cast<int64_t>(ox + 4),
                         static_cast<int64_t>(oy + kHeight - 4)));
  });
  clicked_ = true;
  Line("main button clicked", "pointer click on 开始转发");

  // Steam: the window says so, and the stand-in Steam comes up in the player's namespaces.
  if (base::Error e = Until("Steam", 30s, [&] {
        auto procs = ProcessesIn(lab_->client().holder());
        // The page may have given way to the next by the time the process shows up, so having seen
        // it is enough; the process must be running on this poll.
        return Seen("steam") && std::any_of(procs.begin(), procs.end(),
                                            [](const Proc& p) { return p.comm == "steam"; });
      })) {
    return base::Errorf("Steam: %w", e);
  }
  Line("Steam", "正在启动 Steam… on screen, the Steam stand-in running");

  // The lease: the client keeps the room's address for its next run.
  ClientFile file;
  if (base::Error e = Until("lease", 40s, [&] {
        auto f = ReadClient();
        // The room needs two ports, first the Master shard's, then the Caves shard's. A file
        // without both does not yet hold the lease.
        if (!f.ok() || f->account.last_ports.size() != 2) return false;
        file = *f;
        return true;
      })) {
    return base::Errorf("lease: %w", e);
  }
  r_.public_ip = file.account.last_public_ip;
  r_.ports = file.account.last_ports;
  const std::string ports =
      base::Sprintf("%d/%d", static_cast<int64_t>(r_.ports[0]), static_cast<int64_t>(r_.ports[1]));
  // A page can pass too quickly for any screenshot, so this one is mentioned if seen but is not
  // required.
  Line("lease", base::Sprintf("relay %v (%v), public address %v, room ports %v%v",
                              lab_->relay_address(), file.account.last_node, r_.public_ip, ports,
                              Seen("connecting") ? ", 正在连接中转… on screen" : ""));

  // The private copy patched to those ports.
  const std::string cache = lab_->dir() + "/home/.cache/Pellmora/game";
  std::string copy;
  if (base::Error e = Until("private copy", 60s, [&] {
        // The error code keeps a cache folder that does not exist yet from throwing; the loop then
        // runs zero times and the next poll looks again.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(cache, ec)) {
          const std::string name = entry.path().filename();
          // A session folder counts only once it holds its manifest, not as soon as it appears.
          if (name.rfind("session-", 0) == 0 && fs::exists(entry.path() / "manifest.json", ec)) {
            copy = name;
            return true;
          }
        }
        return false;
      })) {
    return base::Errorf("private copy: %w", e);
  }
  Line("private copy", base::Sprintf("%v under ~/.cache/Pellmora/game%v", copy,
                                     Seen("preparing") ? ", 正在准备游戏… on screen" : ""));

  Proc game;
  // Runs before the world exists, so the game process found here is the Master shard, the one
  // signalled below.
  if (base::Error e = Until("game started", 30s, [&] {
        for (const Proc& p : ProcessesIn(lab_->client().holder())) {
          if (IsGame(p)) {
            game = p;
            return true;
          }
        }
        return false;
      })) {
    return base::Errorf("game started: %w", e);
  }
  Line("game started", base::Sprintf("the stand-in game runs from the copy (pid %d outside)",
                                     static_cast<int64_t>(game.pid)));

  if (base::Error e = Until("waiting for the world", 30s, [&] { return Seen("ready"); })) {
    return base::Errorf("waiting for the world: %w", e);
  }
  Line("waiting for the world", "已接管 · 请创建房间 on screen");

  // The player creates the world: the stand-in game starts hosting on the room ports and the
  // lobby lists it, Master with its Caves shard. The game's first process is the Master shard;
  // the Caves shard is its child.
  const std::string ip = r_.public_ip;
  // The listing is set before the game starts hosting, so a lookup made as soon as the room is
  // online can already find the world.
  lab_->ListRooms({base::Sprintf(
      R"({"name":%q,"__addr":%q,"port":%d,"connected":%d,"maxconnections":%d,)"
      R"("secondaries":{"Caves":{"__addr":%q,"port":%d}}})",
      kWorldName, ip, static_cast<int64_t>(r_.ports[0]), static_cast<int64_t>(kWorldPlayers),
      static_cast<int64_t>(kWorldMaxPlayers), ip, static_cast<int64_t>(r_.ports[1]))});
  // The texts the room card must show, built from the same values as the listing. With ports P and
  // Q the address reads "IP:P · 洞穴 Q"; a change to the card's wording in the window must be made
  // here too.
  r_.room = {std::string(kWorldName),
             base::Sprintf("%d/%d 人", static_cast<int64_t>(kWorldPlayers),
                           static_cast<int64_t>(kWorldMaxPlayers)),
             base::Sprintf("%v:%d · 洞穴 %d", ip, static_cast<int64_t>(r_.ports[0]),
                           static_cast<int64_t>(r_.ports[1]))};
  // The processes are listed again so that the signal goes to the game's pid only if a game in the
  // player's namespace still has it, not to another process that took the number over.
  for (const Proc& p : ProcessesIn(lab_->client().holder())) {
    if (IsGame(p) && p.pid == game.pid) kill(p.pid, SIGUSR1);
  }
  if (base::Error e = Until("world created", 20s, [&] {
        auto b = Bound(lab_->client(), r_.ports);
        return b.ok() && *b;
      })) {
    return base::Errorf("world created: %w", e);
  }
  Line("world created", base::Sprintf("the stand-in game listens on %v in the player's "
                                      "namespace, the lobby stand-in lists it in %v",
                                      ports, netlab::kLobbyRegion));

  if (base::Error e = Until("forwarding", 30s, [&] { return current_ == "forwarding"; })) {
    return base::Errorf("forwarding: %w", e);
  }
  Line("forwarding", "流量转发中 · 房间在线 on screen");

  // The window looks the room up in the lobby once the room is online.
  if (base::Error e = Until("room listed", 30s, [&] {
        // Needs the forwarding page to be up on the same screenshot whose room card is compared.
        return current_ == "forwarding" && last_ &&
               wp::RoomCardDiff(*last_, *patches_, r_.room) < wp::kTextBound;
      })) {
    return base::Errorf("room listed: %w", e);
  }
  // The forwarding page's screenshot shows the filled card.
  for (const Page& p : r_.pages) {
    // Overwrites the picture taken when the page was first recognised, which may predate the
    // lobby's answer.
    if (p.name == "forwarding" && !last_->SavePng(p.png)) {
      return base::Errorf("room listed: cannot write %v", p.png);
    }
  }
  Line("room listed",
       base::Sprintf("the room card shows %v, %v, %v and 复制直连, found in the "
                     "lobby at %v (the lab's stand-in)",
                     r_.room.name, r_.room.players, r_.room.address, services::kLobbyHost));
  return {};
}

base::Error Scenario::Friends() {
  auto echo = lab_->FriendsEcho(2, r_.ports, kSizes, 3s);
  if (!echo.ok()) return base::Errorf("friends: %w", echo.error());
  r_.echo = *echo;
  // A single unanswered datagram fails the step; nothing is sent again.
  if (!echo->problem.empty() || echo->answered != echo->sent) {
    return base::Errorf("friends: %d of %d datagrams answered: %v",
                        static_cast<int64_t>(echo->answered), static_cast<int64_t>(echo->sent),
                        echo->problem);
  }
  // Percentile sorts its own copy, so the round trips in the report keep their order.
  r_.p50 = Percentile(echo->round_trips, 0.50);
  r_.p99 = Percentile(echo->round_trips, 0.99);
  Line("friends",
       base::Sprintf("2 friends sent %d datagrams of 1, 1000, 1001 and 65507 B to both "
                     "room ports at %v; all came back, round trip p50 %v, p99 %v",
                     static_cast<int64_t>(echo->sent), netlab::kPublicIP, Ms(r_.p50), Ms(r_.p99)));
  return {};
}

base::Error Scenario::RelayRestart() {
  // Taken before the stop, so both reported times include stopping the relay, and the reconnect
  // time also covers the wait for the loss and the new start.
  const auto stopped = Clock::now();
  if (base::Error e = lab_->StopRelay()) return base::Errorf("relay restart: stop: %w", e);
  if (base::Error e =
          Until("the window shows the loss", 30s, [&] { return current_ == "reconnecting"; })) {
    return base::Errorf("relay restart: %w", e);
  }
  const double shown = Seconds(Clock::now() - stopped);
  // Started only once the window has shown the loss. Otherwise the next wait could pass on the
  // forwarding page left from before the stop.
  if (base::Error e = lab_->StartRelay()) return base::Errorf("relay restart: start: %w", e);
  // Tests current_ because Seen("forwarding") has been true since Phases.
  if (base::Error e = Until("forwarding again", 60s, [&] { return current_ == "forwarding"; })) {
    return base::Errorf("relay restart: %w", e);
  }
  r_.reconnect = std::chrono::duration_cast<milliseconds>(Clock::now() - stopped);
  // The same room: a friend reaches the game on the ports leased before.
  auto echo = lab_->FriendsEcho(1, r_.ports, {1000}, 3s);
  if (!echo.ok()) return base::Errorf("relay restart: %w", echo.error());
  if (!echo->problem.empty() || echo->answered != echo->sent) {
    return base::Errorf("relay restart: the room's ports do not answer: %v", echo->problem);
  }
  Line("relay restart",
       base::Sprintf("relay stopped: 正在自动重连… after %v s; restarted: forwarding again on "
                     "%d/%d after %v s, a friend's datagram answered",
                     Fixed(shown), static_cast<int64_t>(r_.ports[0]),
                     static_cast<int64_t>(r_.ports[1]),
                     Fixed(static_cast<double>(r_.reconnect.count()) / 1000.0)));
  return {};
}

base::Error Scenario::Close() {
  InPlayerNetwork([] { wp::Sh("wmctrl -c Pellmora"); });
  // Either dialog may come first; the prompt needs one more click to reach the confirmation.
  if (base::Error e = Until("the close dialog", 15s, [&] {
        return current_ == "close confirmation" || current_ == "close prompt";
      })) {
    return base::Errorf("close: %w", e);
  }
  if (current_ == "close prompt") {
    const toolkit::PromptLayout p = toolkit::PromptLayoutFor(kWidth, kHeight);
    InPlayerNetwork([&] { window_.Click(p.exit.x + 20, p.exit.y + 20); });
    if (base::Error e = Until("the close confirmation", 15s,
                              [&] { return current_ == "close confirmation"; })) {
      return base::Errorf("close: %w", e);
    }
  }
  const toolkit::CloseLayout c = toolkit::CloseLayoutFor(kWidth, kHeight);
  InPlayerNetwork([&] { window_.Click(c.confirm.x + 20, c.confirm.y + 20); });
  // The window is still held here, so the polls go on taking screenshots while the client shuts
  // down and can catch the "closing" page.
  if (base::Error e = Until("pellmora gui exits", 60s, [&] { return gui_.Exited(); })) {
    return base::Errorf("close: %w", e);
  }
  // Stops the screenshots: the window is gone, and the X server is ended further down.
  window_ = wp::Window();
  // The process has already ended, so this only collects its exit code; the short limit is not a
  // grace period.
  auto code = gui_.Wait(1s);
  if (!code.ok() || *code != 0) {
    return base::Errorf("close: pellmora gui exited with %d",
                        static_cast<int64_t>(code.ok() ? *code : -1));
  }
  auto saved = base::ReadFileUpTo(save_path_, 64);
  if (!saved.ok() || saved->find("saved") == std::string::npos) {
    return base::NewError("close: the game did not save before it ended");
  }
  if (base::Error e = lab_->WaitRelayIdle(20s)) {
    return base::Errorf("close: the room stays in the coordinator's listing: %w", e);
  }
  std::vector<Proc> left;
  if (base::Error e = Until("the client's processes end", 10s, [&] {
        // Rebuilt on each poll, so the error names what was left on the last one.
        left.clear();
        for (const Proc& p : ProcessesIn(lab_->client().holder())) {
          if (p.comm == "pellmora" || IsGame(p)) left.push_back(p);
        }
        return left.empty();
      })) {
    return base::Errorf("close: still running after the window closed: %v", Names(left));
  }
  Line("window closed",
       base::Sprintf("退出并清理 chosen%v, pellmora gui exited 0, the game saved, the room gone "
                     "from the coordinator's listing",
                     Seen("closing") ? " (正在退出并清理 on screen)" : ""));

  // The stand-ins of the player's side, then the lab itself.
  for (const Proc& p : ProcessesIn(lab_->client().holder())) {
    if (p.comm == "steam") kill(p.pid, SIGTERM);
  }
  // Openbox goes before the X server it is connected to, so each is ended by its own signal.
  openbox_.Signal(SIGTERM);
  (void)openbox_.Wait(5s);
  xvfb_.Signal(SIGTERM);
  (void)xvfb_.Wait(5s);
  if (base::Error e = Until("the player's side empties", 10s, [&] {
        left = ProcessesIn(lab_->client().holder());
        return left.empty();
      })) {
    return base::Errorf("close: still running on the player's side: %v", Names(left));
  }
  // Read before the reset, because the holders can no longer be asked for afterwards.
  const pid_t holders[] = {lab_->client().holder(), lab_->fleet().holder()};
  lab_.reset();
  for (pid_t h : holders) {
    // Signal 0 delivers nothing and only tests that the pid exists, so success means a holder is
    // still there.
    if (kill(h, 0) == 0) return base::NewError("close: the lab's namespaces outlived it");
  }
  Line("every process gone",
       "player side empty (Steam stand-in and X server stopped), fleet and namespaces ended");
  return {};
}

void Scenario::Teardown() {
  window_ = wp::Window();
  // Nothing to do when the fleet never started or Close has already ended the lab.
  if (!lab_) return;
  gui_ = netlab::Process();
  openbox_ = netlab::Process();
  lab_.reset();
}

base::Result<Report> Scenario::Run() {
  if (!o_.shots_dir.empty()) {
    r_.shots_dir = o_.shots_dir;
    if (base::Error e = base::MkdirAll(r_.shots_dir, 0755)) return e;
  } else {
    char tmpl[] = "/tmp/pellmora-hostingrun-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl must be a writable array and holds the
    // folder's real path afterwards.
    if (!mkdtemp(tmpl)) return base::Errorf("run folder: %v", base::ErrnoText(errno));
    r_.shots_dir = std::string(tmpl) + "/shots";
    if (base::Error e = base::MkdirAll(r_.shots_dir, 0755)) return e;
  }
  // Checked before the first step, so a machine without the tools is turned away before any
  // namespace or process is made.
  const std::string missing = wp::MissingTools();
  if (!missing.empty()) {
    return base::Errorf(
        "%w: player side: no virtual display, missing %v (scripts/install-deps "
        "installs them)",
        ErrUnavailable, missing);
  }
  const std::function<base::Error()> steps[] = {
      [&] { return Fleet(); },   [&] { return PlayerSide(); },   [&] { return Phases(); },
      [&] { return Friends(); }, [&] { return RelayRestart(); }, [&] { return Close(); },
  };
  for (const auto& step : steps) {
    base::Error e = step();
    if (!e) continue;
    // The lab's folder is kept only for failures worth studying, not for an interruption or an
    // unsuitable machine. A failure after Close has ended the lab has no folder left to name.
    if (lab_ && !base::Is(e, ErrInterrupted) && !base::Is(e, ErrUnavailable)) {
      lab_->Keep();
      return base::Errorf("%w (logs in %v)", e, lab_->dir());
    }
    return e;
  }
  r_.total = std::chrono::duration_cast<milliseconds>(Clock::now() - start_);
  return r_;
}

}  // namespace

base::Result<Report> Run(const Options& options) {
  // The scenario lives on this call's stack, so its teardown has finished before the caller gets
  // the report or the error.
  Scenario s(options);
  return s.Run();
}

}  // namespace pellmora::hostingrun
