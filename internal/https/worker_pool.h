// An elastic pool of threads for handlers that may block (for example on a call to another
// service): a thread is started when every existing one is busy, up to a maximum, and ends after
// some idle time.
#ifndef PELLMORA_INTERNAL_HTTPS_WORKER_POOL_H_
#define PELLMORA_INTERNAL_HTTPS_WORKER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pellmora::https {

class WorkerPool {
 public:
  explicit WorkerPool(int max_threads,
                      std::chrono::steady_clock::duration idle = std::chrono::seconds(30));
  // Runs every queued job, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; thread-safe. Jobs queued after the destructor began are dropped.
  void Post(std::function<void()> fn);

 private:
  void Loop();

  const int max_threads_;
  const std::chrono::steady_clock::duration idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_threads_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> started_;
  std::vector<std::thread::id> finished_;
};

}  // namespace pellmora::https

#endif  // PELLMORA_INTERNAL_HTTPS_WORKER_POOL_H_
