// One hosting run driven through the hostdriver program on the client side of a network lab:
// its own home and configuration (the coordinator's dev user), a generated installation, the
// driver's commands through a pipe and its published states read back with the time each was
// seen. For end-to-end tests and benchmarks.
#ifndef PELLMORA_TESTING_HOSTDRIVER_HOSTRUN_H_
#define PELLMORA_TESTING_HOSTDRIVER_HOSTRUN_H_

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "testing/gamefixture/gamefixture.h"
#include "testing/netlab/netlab.h"

namespace pellmora::hostrun {

using Clock = std::chrono::steady_clock;

// What the run is made of.
struct RunPlan {
  std::string name;  // unique within the lab: names the folder and the logs
  gamefixture::InstallPlan install;
  std::string game_options;  // PELLMORA_FAKEGAME, comma-separated (the report and save are added)
  std::string shards;        // the driver's --shards; empty: as configured
};

// One published state and when the reader saw it.
struct Seen {
  Clock::time_point at;
  boost::json::object state;

  std::string phase() const;
  std::string message() const;
  std::string reconnect() const;
  bool hosting() const;
  std::vector<uint16_t> ports() const;
  // The client has confirmed its login with the account service.
  bool verified() const;
};

// Not thread-safe.
class Run {
 public:
  // Generates the installation, writes the configuration and starts the driver (nothing is
  // started yet).
  static base::Result<std::unique_ptr<Run>> Begin(netlab::Lab& lab, const RunPlan& plan);
  // Closes the pipe (the driver then closes the controller and exits) and waits for it.
  ~Run();

  // Sends a command line to the driver.
  base::Error Send(const std::string& command);
  // Waits until a state seen from index `from` on satisfies pred; returns its index.
  base::Result<size_t> Await(const std::string& what, const std::function<bool(const Seen&)>& pred,
                             std::chrono::milliseconds timeout, size_t from = 0);
  // Waits for the result line of command (the n-th one of that name, from 1).
  base::Result<std::string> AwaitResult(const std::string& command,
                                        std::chrono::milliseconds timeout, int n = 1);
  // Reads what the driver printed so far.
  void Poll();
  const std::vector<Seen>& seen() const { return seen_; }
  const Seen& last() const { return seen_.back(); }
  // Distinct phases in the order published, repeats of one phase folded.
  std::vector<std::string> Phases(size_t from = 0) const;

  // The driver's exit code, waiting at most timeout.
  base::Result<int> Exit(std::chrono::milliseconds timeout);

  // The stand-in game's report (written at start and whenever hosting changes).
  base::Result<boost::json::object> GameReport() const;
  // Signals the game (SIGUSR1 hosts a world, SIGUSR2 closes it) inside the client side.
  base::Error SignalGame(int sig);
  // Where the game writes when it saves.
  const std::string& save_path() const { return save_path_; }
  // The run's cache folder for private game copies.
  std::string copies() const { return home_ + "/.cache/Pellmora/game"; }
  const std::string& home() const { return home_; }

 private:
  Run(netlab::Lab& lab) : lab_(lab) {}

  netlab::Lab& lab_;
  std::string name_, home_, report_path_, save_path_;
  int pipe_ = -1;
  netlab::Process driver_;
  size_t read_ = 0;
  std::string partial_;
  std::vector<Seen> seen_;
  std::vector<std::pair<std::string, std::string>> results_;
};

// Lines of the relay's logs (every start) that contain text.
int RelayLogCount(const netlab::Lab& lab, const std::string& text);
// Command lines of the client side's processes.
base::Result<std::vector<std::string>> ClientProcesses(netlab::Lab& lab);
// Ends every Steam stand-in on the client side (by pid) and waits until none is listed.
base::Error EndClientSteam(netlab::Lab& lab);

}  // namespace pellmora::hostrun

#endif  // PELLMORA_TESTING_HOSTDRIVER_HOSTRUN_H_
