// hostdriver: a headless front end that drives the client's controller the way the window does
// (account login required, the client configuration named by flag), for end-to-end tests and
// scripts.
//
//   hostdriver --config PATH [--guardian PATH] [--shards A,B]
//
// Standard output, one JSON object a line:
//   {"state":{...}}                    the published state after each change, in order
//   {"command":"start","error":""}     the result of a command read from standard input
// Commands on standard input, one a line: start, stop, close (the window's own calls).
// After close (also on end of input, SIGINT or SIGTERM) the last state and the close's result
// are printed and the program exits with status 0, or 1 when the close reported an error.
// With --guardian the game's guardian is that program (the pellmora executable); otherwise this
// one, which serves as a guardian like the pellmora executable does. --shards replaces the
// configuration's shards after loading (the file itself refuses any but "Master,Caves"), so a run
// can meet them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/client/app/config.h"
#include "internal/client/app/controller.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/launcher/tree.h"

namespace pellmora {
namespace {

// The window gives its close this long before it leaves anyway.
constexpr auto kCloseLimit = std::chrono::seconds(45);

std::mutex g_out_mu;

void PrintLine(const boost::json::value& v) {
  std::string line = base::JsonText(v);
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintResult(const std::string& command, const base::Error& err) {
  boost::json::object o;
  o["command"] = command;
  o["error"] = err ? err.Message() : "";
  PrintLine(o);
}

class Driver {
 public:
  explicit Driver(std::unique_ptr<app::Controller> c) : c_(std::move(c)) {
    // Told of every change, so that a phase shorter than any poll is printed too.
    c_->Observe([this](uint64_t n, const app::State& s) { Changed(n, s); });
    // The first call has returned by now, and the changes that overlapped it have higher numbers.
    std::lock_guard lock(changes_mu_);
    next_ = changes_.begin()->first;
  }

  // Prints, in the order of their changes, the states that differ from the last one printed;
  // waits up to wait for the next change first. With all, also prints past a change whose call
  // has not come (the controller has closed).
  void PrintChanges(std::chrono::milliseconds wait, bool all = false) {
    std::lock_guard print(print_mu_);
    std::vector<app::State> ready;
    {
      std::unique_lock lock(changes_mu_);
      changed_.wait_for(lock, wait, [&] { return Ready(all); });
      while (Ready(all)) {
        auto first = changes_.begin();
        next_ = first->first + 1;
        ready.push_back(std::move(first->second));
        changes_.erase(first);
      }
    }
    for (const app::State& s : ready) {
      boost::json::object o;
      o["state"] = app::StateJson(s);
      std::string text = base::JsonText(o);
      if (text == last_) continue;
      last_ = text;
      std::lock_guard out(g_out_mu);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
  }

  // Runs one command line; true once the controller is closed.
  bool Command(const std::string& line) {
    if (line == "start") {
      PrintResult(line, c_->Start());
    } else if (line == "stop") {
      c_->Stop();
      PrintResult(line, {});
    } else if (line == "close") {
      Close(line);
      return true;
    } else if (!line.empty()) {
      PrintResult(line, base::Errorf("unknown command \"%v\"", line));
    }
    return false;
  }

  // Closes the controller once, prints the states up to the last and the result.
  void Close(const std::string& command) {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCloseLimit);
    result_ = c_->Close(ctx);
    cancel();
    PrintChanges(std::chrono::milliseconds(0), /*all=*/true);
    PrintResult(command, result_);
    closed_ = true;
  }

  bool closed() const { return closed_; }
  base::Error result() {
    std::lock_guard lock(close_mu_);
    return result_;
  }

 private:
  // Called on the thread that made the change: only queues it.
  void Changed(uint64_t n, const app::State& s) {
    {
      std::lock_guard lock(changes_mu_);
      changes_.emplace(n, s);
    }
    changed_.notify_one();
  }

  bool Ready(bool all) const {
    return !changes_.empty() && (all || changes_.begin()->first == *next_);
  }

  std::mutex changes_mu_;
  std::condition_variable changed_;
  std::map<uint64_t, app::State> changes_;  // guarded by changes_mu_: arrived, not yet printed
  std::optional<uint64_t> next_;            // guarded by changes_mu_: the change printed next
  std::mutex print_mu_;                     // keeps the printed states in order
  std::string last_;                        // guarded by print_mu_
  std::mutex close_mu_;
  std::atomic<bool> closed_{false};  // set under close_mu_
  base::Error result_;               // guarded by close_mu_
  // Last: closed before the members its calls touch go.
  std::unique_ptr<app::Controller> c_;
};

int Main(int argc, char** argv) {
  std::string config, guardian, shards;
  base::FlagSet flags{"hostdriver"};
  flags.String(&config, "config", "", "client configuration file");
  flags.String(&guardian, "guardian", "", "program started as the game's guardian");
  flags.String(&shards, "shards", "", "comma-separated shards replacing the configured ones");
  if (base::Error err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fprintf(stderr, "hostdriver: %s\n", err.Message().c_str());
    return 2;
  }
  if (config.empty()) {
    std::fprintf(stderr, "hostdriver: --config is required\n");
    return 2;
  }
  if (!guardian.empty()) launcher::SetGuardianExecutableForTesting(guardian);

  // Signals end the driver through the close, as they end the window.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  base::Result<app::Config> cfg = app::LoadOrCreateConfig(config);
  if (!cfg.ok()) {
    std::fprintf(stderr, "hostdriver: 读取客户端配置失败：%s\n", cfg.error().Message().c_str());
    return 1;
  }
  cfg->require_account = true;
  if (!shards.empty()) {
    cfg->network.shards.clear();
    for (size_t at = 0; at <= shards.size();) {
      size_t comma = std::min(shards.find(',', at), shards.size());
      cfg->network.shards.push_back(shards.substr(at, comma - at));
      at = comma + 1;
    }
  }
  Driver driver(app::Controller::New(base::Context::Background(), std::move(*cfg)));

  std::thread signals([&] {
    int sig = 0;
    sigwait(&stops, &sig);
    driver.Close("close");
  });
  signals.detach();
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (driver.Command(line)) return;
    }
    driver.Close("close");
  });
  input.detach();

  while (!driver.closed()) driver.PrintChanges(std::chrono::milliseconds(100));
  std::fflush(stdout);
  // The reader and signal threads may still wait; they end with the process.
  std::_Exit(driver.result() ? 1 : 0);
}

}  // namespace
}  // namespace pellmora

int main(int argc, char** argv) {
  // Started as a game guardian, this program is only that.
  const pellmora::launcher::GuardianOutcome guardian =
      pellmora::launcher::RunGuardianIfRequested(argc, argv);
  if (guardian.handled) std::_Exit(guardian.err ? 1 : 0);
  return pellmora::Main(argc, argv);
}
