// TaskGroup: tasks that share one context and are ended and awaited together.
#ifndef PELLMORA_INTERNAL_BASE_TASK_GROUP_H_
#define PELLMORA_INTERNAL_BASE_TASK_GROUP_H_

#include <functional>
#include <memory>

#include "internal/base/context.h"

namespace pellmora::base {

// The owner starts tasks in its constructor and ends them with Close. A task that throws is
// caught: its failure becomes an error of Close and the process goes on. Thread-safe.
class TaskGroup {
 public:
  // What a bounded Close found.
  struct Closed {
    bool finished = false;  // every task ended before the deadline
    Error err;              // the failures of the tasks that ended, joined as Close joins them
  };

  // Tasks get a child of parent that Close cancels.
  explicit TaskGroup(const Context& parent = Context::Background());
  // Closes (cancels and waits), unless a bounded Close gave up on some tasks: those are left to
  // end on their own threads.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The tasks' context.
  const Context& context() const { return ctx_; }

  // Runs fn on a new thread. After Close has begun, fn is not run and Go returns false.
  bool Go(std::function<Error(const Context&)> fn);

  // Cancels the tasks' context, waits for every task, and returns their failures joined
  // (ErrCanceled and ErrDeadlineExceeded results are not failures). Every call, from any thread,
  // waits and returns the same result. Must not be called from one of the group's tasks.
  Error Close();
  // Close that waits no later than deadline. A task still running then is given up on: the
  // group's own bookkeeping stays valid for it (it may end after the group is destroyed), but
  // whatever else it uses must outlive it. Calls after it wait again. Must not be called from one
  // of the group's tasks.
  Closed Close(Clock::time_point deadline);
  // Waits for every task without cancelling them; returns their failures joined.
  Error Wait();
  // Cancels the tasks' context without waiting.
  void Cancel();
  // The number of tasks still running.
  int running() const;

  // Low-level accounting for other kinds of tasks (see Spawn in asio_context.h): Add returns false
  // once Close has begun; each successful Add must be matched by one Finish. Such tasks must end
  // before the group is destroyed.
  bool Add();
  void Finish(const Error& err);
  // Runs fn once when no task is left running after Close or Wait began (or at once if already).
  // Used by asynchronous waiters.
  void OnIdle(std::function<void()> fn);

 private:
  // Counts, failures and waiters; shared with the task threads so a task given up on by a
  // bounded Close can still report its end.
  struct Shared;

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Shared> shared_;
};

// Turns the exception in flight into an error ("panic: <what>"). Call only inside a catch block.
Error CurrentExceptionError();

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_TASK_GROUP_H_
