#pragma once
// Work handed to the pool while the calling thread goes on with its own: for
// pipelines whose serial stage stays on the caller (it may talk to the
// caller's controller) while the pool runs the stages after it.
#include "support/function_ref.hpp"

namespace mavrel::support {

class PoolTasks {
 public:
  // Queues task() to run once on a worker of the pool, or on the calling
  // thread when it waits at the end of run_with_pool_tasks (or at once, if
  // the pool cannot take it or another thread holds it: see PoolClaim). The
  // callable must stay alive until
  // run_with_pool_tasks returns, and must not throw; it may run loops of its
  // own on the pool (support::parallel_for).
  virtual void spawn(FunctionRef<void()> task) = 0;

 protected:
  ~PoolTasks() = default;
};

// Runs body(tasks) on the calling thread as one of the pool's threads and
// returns once the body and every task it queued have ended. The body must
// not throw: it catches its own failures. Where another thread holds the
// pool, the tasks run at once on the calling thread; a caller whose tasks
// wait for the body's later work takes a PoolClaim first and runs them here
// only when it is held.
void run_with_pool_tasks(FunctionRef<void(PoolTasks&)> body) noexcept;

}  // namespace mavrel::support
