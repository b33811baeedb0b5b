/*
 * Runs the hostdriver program inside a lab and turns what it prints into states and results a test
 * can wait for. Begin lays out a folder with a home, an installation and a configuration, then
 * starts the driver with a FIFO as its standard input and a log file as its standard output.
 * Commands go into the FIFO through Send; Poll picks up new log lines and sorts them into seen_
 * and results_, which the waiting methods search by index or count. The free functions look at the
 * lab from outside the run: the relay's logs and the client side's processes.
 */
#include "testing/hostdriver/hostrun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace pellmora::hostrun {
namespace {

using namespace std::chrono_literals;

std::string BinaryDir() {
  const char* bin = std::getenv("PELLMORA_BINARY_DIR");
  return bin ? bin : "build";
}

// A missing key and a value that is not a string both give "", so a command's result line without
// an error reads as success.
std::string Text(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// env with the variables named in overrides replaced (getenv takes the first of duplicates).
std::vector<std::string> Override(const std::vector<std::string>& env,
                                  const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    bool replaced = false;
    for (const std::string& o : overrides) {
      // Names are compared with their '=' included, so "HOME=/a" is replaced by "HOME=/b" (both
      // start with "HOME=") while "HOMEDIR=/a" stays.
      if (e.substr(0, e.find('=') + 1) == o.substr(0, o.find('=') + 1)) replaced = true;
    }
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

}  // namespace

std::string Seen::phase() const { return Text(state, "phase"); }
std::string Seen::message() const { return Text(state, "message"); }
std::string Seen::reconnect() const { return Text(state, "reconnect"); }
bool Seen::hosting() const {
  const boost::json::value* v = state.if_contains("hosting");
  return v && v->is_bool() && v->as_bool();
}
// False until an account object with a true "verified" is published, so waiting on it simply
// passes over the earlier states.
bool Seen::verified() const {
  const boost::json::value* a = state.if_contains("account");
  const boost::json::value* v =
      a && a->is_object() ? a->as_object().if_contains("verified") : nullptr;
  return v && v->is_bool() && v->as_bool();
}
std::vector<uint16_t> Seen::ports() const {
  std::vector<uint16_t> out;
  if (const boost::json::value* v = state.if_contains("ports"); v && v->is_array()) {
    for (const auto& p : v->as_array()) {
      if (p.is_int64()) out.push_back(static_cast<uint16_t>(p.as_int64()));
    }
  }
  return out;
}

base::Result<std::unique_ptr<Run>> Run::Begin(netlab::Lab& lab, const RunPlan& plan) {
  // The Run exists before the first step that can fail, so an early return goes through the
  // destructor, which closes the pipe if it was opened.
  std::unique_ptr<Run> run(new Run(lab));
  run->name_ = plan.name;
  const std::string dir = lab.dir() + "/runs/" + plan.name;
  run->home_ = dir + "/home";
  for (const char* sub : {"/home/.config", "/home/.cache", "/home/.local", "/game-state"}) {
    if (base::Error e = base::MkdirAll(dir + sub, 0700)) return e;
  }
  if (base::Error e = gamefixture::Generate(plan.install, dir + "/game")) return e;

  // The dev user's configuration, with this run's installation. The account service knows the
  // dev user too: the client confirms its login when it starts and drops a refused one.
  lab.account().Set(
      std::string(netlab::Lab::kDevToken), testing::FakeAccount::Mode::kUser,
      base::Sprintf(R"({"public_id":%q,"display_name":"Lab Player"})", netlab::Lab::kDevPublicId));
  auto written =
      lab.WriteClientConfig({.relay = false, .account_token = std::string(netlab::Lab::kDevToken)},
                            "runs/" + plan.name + "/client.json");
  if (!written.ok()) return written.error();
  auto text = base::ReadFileUpTo(*written, 1 << 20);
  if (!text.ok()) return text.error();
  auto doc = base::ParseJson(*text);
  if (!doc.ok()) return doc.error();
  // Needs a "game" object in the configuration just written: as_object() throws on anything else.
  // The file is rewritten before the driver starts, so the driver reads this run's folder.
  doc->as_object()["game"].as_object()["game_dir"] = dir + "/game";
  if (base::Error e = base::WriteFileAtomic(*written, base::JsonTextIndent(*doc), 0600)) return e;

  run->report_path_ = dir + "/game-state/report.json";
  run->save_path_ = dir + "/game-state/saved";
  std::string options = "-fake_report=" + run->report_path_ + ",-fake_save=" + run->save_path_;
  if (!plan.game_options.empty()) options += "," + plan.game_options;

  const std::string fifo = dir + "/commands";
  // The FIFO must exist before Spawn, which is given it as standard input. mkfifo fails on an
  // existing path, so a name cannot be used twice in one lab.
  if (mkfifo(fifo.c_str(), 0600) != 0) return base::PathErrorOf("mkfifo", fifo, errno);
  // Read-write, so neither side's open waits for the other.
  run->pipe_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (run->pipe_ < 0) return base::PathErrorOf("open", fifo, errno);

  std::vector<std::string> argv = {BinaryDir() + "/testing/hostdriver/hostdriver", "--config",
                                   *written, "--guardian", lab.pellmora()};
  if (!plan.shards.empty()) {
    argv.push_back("--shards");
    argv.push_back(plan.shards);
  }
  const std::string& h = run->home_;
  netlab::SpawnPlan spawn;
  spawn.argv = argv;
  // The XDG variables are set along with HOME because an inherited one would take precedence over
  // it and lead outside the run's folder; copies() relies on the cache lying under home_.
  spawn.env =
      Override(lab.client_env(),
               {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_CACHE_HOME=" + h + "/.cache",
                "XDG_DATA_HOME=" + h + "/.local", "PELLMORA_FAKEGAME=" + options});
  spawn.dir = dir;
  spawn.stdout_path = lab.OutPath(plan.name);
  spawn.stderr_path = lab.ErrPath(plan.name);
  spawn.stdin_path = fifo;
  auto p = netlab::Spawn(lab.client().holder(), netlab::kAll, spawn);
  if (!p.ok()) return p.error();
  run->driver_ = std::move(*p);
  return run;
}

Run::~Run() {
  // Closing comes before waiting: the driver takes the end of its input as the order to exit. The
  // wait is bounded, so a stuck driver holds up the destructor for 60 s at most.
  if (pipe_ >= 0) close(pipe_);
  (void)driver_.Wait(60s);
}

// Success means the line is in the FIFO, not that the driver acted on it; AwaitResult tells that.
// As pipe_ is also open for reading, a write after the driver's exit raises no SIGPIPE.
base::Error Run::Send(const std::string& command) {
  std::string line = command + "\n";
  if (write(pipe_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return base::Errorf("send %v: %v", command, base::ErrnoText(errno));
  }
  return {};
}

// Reads the whole log again and takes what lies beyond read_. An unfinished last line waits in
// partial_: after `{"com` the next read may add `mand":"stop"}` and its newline, and only then is
// it parsed. States found in one read share one time, so Seen::at is as fine as the polling, about
// 10 ms inside Await.
void Run::Poll() {
  auto text = base::ReadFileUpTo(lab_.OutPath(name_), 256 << 20);
  if (!text.ok() || text->size() <= read_) return;
  const auto now = Clock::now();
  partial_ += text->substr(read_);
  read_ = text->size();
  size_t at = 0;
  for (size_t nl; (nl = partial_.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto v = base::ParseJson(partial_.substr(at, nl - at));
    // Other output, such as plain text or blank lines, is skipped.
    if (!v.ok() || !v->is_object()) continue;
    const auto& o = v->as_object();
    if (const auto* s = o.if_contains("state"); s && s->is_object()) {
      seen_.push_back({now, s->as_object()});
    } else if (o.contains("command")) {
      results_.emplace_back(Text(o, "command"), Text(o, "error"));
    }
  }
  partial_.erase(0, at);
}

// Each round tests again every state from `from` on, that one included, so pred must not depend on
// being called once per state. With phases ready, forwarding, ready, a wait for "ready" returns 0
// from index 0 but 2 from index 1: pass the last index found to wait for something newer.
base::Result<size_t> Run::Await(const std::string& what,
                                const std::function<bool(const Seen&)>& pred,
                                std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Poll();
    for (size_t i = from; i < seen_.size(); ++i) {
      if (pred(seen_[i])) return i;
    }
    // Comes after the scan, so a matching state already read wins over the exit, and even a zero
    // timeout gets one look.
    if (driver_.Exited()) return base::Errorf("driver exited before %v", what);
    if (Clock::now() >= deadline) {
      return base::Errorf(
          "no %v within %d ms; last state: %v %v", what, static_cast<int64_t>(timeout.count()),
          seen_.empty() ? "" : last().phase(), seen_.empty() ? "" : last().message());
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The Result tells whether the line came; the string in it is the driver's own error, "" on
// success. n counts from the start of the run: after start, stop, start, the second "start" is n =
// 2. An exited driver is noticed only by the timeout.
base::Result<std::string> Run::AwaitResult(const std::string& command,
                                           std::chrono::milliseconds timeout, int n) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Poll();
    int count = 0;
    for (const auto& [c, err] : results_) {
      if (c == command && ++count == n) return err;
    }
    if (Clock::now() >= deadline) return base::Errorf("no result of %v", command);
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> Run::Phases(size_t from) const {
  std::vector<std::string> out;
  for (size_t i = from; i < seen_.size(); ++i) {
    std::string p = seen_[i].phase();
    // Only neighbours fold: ready, ready, forwarding, ready gives ready, forwarding, ready.
    if (out.empty() || out.back() != p) out.push_back(p);
  }
  return out;
}

base::Result<int> Run::Exit(std::chrono::milliseconds timeout) {
  auto code = driver_.Wait(timeout);
  // Collects the driver's last lines, so seen() is complete once it has exited.
  Poll();
  return code;
}

base::Result<boost::json::object> Run::GameReport() const {
  auto text = base::ReadFileUpTo(report_path_, 1 << 20);
  if (!text.ok()) return text.error();
  auto v = base::ParseJson(*text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::NewError("game report is not an object");
  return v->as_object();
}

// Fails before sending anything while the game has no report. The pid is the one the game
// reported, so kill runs on the client side; success means the signal was sent, and its effect has
// to be awaited as a state.
base::Error Run::SignalGame(int sig) {
  auto report = GameReport();
  if (!report.ok()) return report.error();
  const auto* pid = report->if_contains("pid");
  if (!pid || !pid->is_int64()) return base::NewError("game report has no pid");
  auto o = lab_.RunClient({"/bin/kill", "-" + std::to_string(sig), std::to_string(pid->as_int64())},
                          name_ + "-kill", 10s);
  if (!o.ok()) return o.error();
  if (o->code != 0) return base::Errorf("kill exited with %d: %v", o->code, o->err);
  return {};
}

// Counts lines over the logs of all relay starts, so callers note the number beforehand and wait
// for it to grow. A log that cannot be read adds nothing.
int RelayLogCount(const netlab::Lab& lab, const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(lab.dir() + "/logs", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("relay-") || !name.ends_with(".out")) continue;
    auto log = base::ReadFileUpTo(e.path().string(), 64 << 20);
    if (!log.ok()) continue;
    std::istringstream lines(*log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) ++n;
    }
  }
  return n;
}

base::Result<std::vector<std::string>> ClientProcesses(netlab::Lab& lab) {
  // Removes an earlier listing's output, so none of its lines can turn up in this one.
  std::remove(lab.OutPath("ps").c_str());
  auto o = lab.RunClient({"/bin/sh", "-c",
                          "for p in /proc/[0-9]*; do tr '\\0' ' ' < $p/cmdline 2>/dev/null; "
                          "echo; done"},
                         "ps", 10s);
  if (!o.ok()) return o.error();
  std::vector<std::string> out;
  std::istringstream lines(o->out);
  for (std::string line; std::getline(lines, line);) {
    // Processes without a command line, such as zombies, give empty lines. In the others each NUL
    // became a space, so arguments are separated by spaces and the last is followed by one.
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

base::Error EndClientSteam(netlab::Lab& lab) {
  // Matches the exact process name and strips "/proc/" to get the pid. The closing `true` keeps
  // the script's exit code 0 when nothing matched.
  const std::string script =
      "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = steam ] && "
      "kill ${p#/proc/}; done; true";
  auto o = lab.RunClient({"/bin/sh", "-c", script}, "end-steam", 10s);
  if (!o.ok()) return o.error();
  // kill only asks a process to end, so the listing is repeated until the program's path is gone
  // from it.
  return netlab::Lab::WaitFor(10s, "Steam stand-in ended", [&]() -> base::Result<bool> {
    auto ps = ClientProcesses(lab);
    if (!ps.ok()) return ps.error();
    for (const auto& p : *ps) {
      if (p.find("testing/fakesteam/steam") != std::string::npos) return false;
    }
    return true;
  });
}

}  // namespace pellmora::hostrun
