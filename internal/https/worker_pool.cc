/*
 * Post queues a job and starts a thread or wakes a waiting one, while each thread drains the queue
 * in Loop, running jobs with mu_ released, and ends after idle_ without work.
 */
#include "internal/https/worker_pool.h"

#include <algorithm>

namespace pellmora::https {

WorkerPool::WorkerPool(int max_threads, std::chrono::steady_clock::duration idle)
    : max_threads_(std::max(1, max_threads)), idle_(idle) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Threads never start more threads once stopping_ is set, so started_ is final here.
  {
    std::lock_guard lock(mu_);
    threads.swap(started_);
  }
  for (auto& t : threads) t.join();
}

void WorkerPool::Post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(fn));
  // Compares idle threads with all queued jobs, so one idle thread and two waiting jobs (1 < 2)
  // still start another.
  if (idle_threads_ < static_cast<int>(jobs_.size()) && threads_ < max_threads_) {
    // Reap threads that ended on their own so the list stays short.
    for (auto it = started_.begin(); it != started_.end();) {
      if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
        finished_.erase(std::find(finished_.begin(), finished_.end(), it->get_id()));
        // Joining under mu_ is brief: the thread listed its id as its last step with mu_ held, and
        // needs the lock no more.
        it->join();
        it = started_.erase(it);
      } else {
        ++it;
      }
    }
    ++threads_;
    started_.emplace_back([this] { Loop(); });
    return;
  }
  lock.unlock();
  cv_.notify_one();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures before relocking, since their destructors may call Post.
      job = nullptr;
      lock.lock();
    }
    if (stopping_) break;
    ++idle_threads_;
    bool woke = cv_.wait_for(lock, idle_, [&] { return stopping_ || !jobs_.empty(); });
    --idle_threads_;
    if (!woke) break;
  }
  --threads_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace pellmora::https
