#pragma once
// Overlapping the stages of a decoder whose later stages follow the first
// one row by row: entropy decoding runs as one task, and tasks for the later
// stages (filtering, colour conversion) start as soon as the rows they need
// are ready, on other pool workers.
//
// Tasks are numbered in an order where every task depends only on tasks
// before it. Each pool worker taking part claims the next unclaimed task and
// runs it; a task waits for the progress of earlier tasks through the
// pipeline's counters. A task only waits for tasks that a running worker has
// already claimed, so the pipeline always moves on, with any number of
// workers (one worker runs the tasks in order). Tasks must not use the pool
// themselves.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "support/function_ref.hpp"

namespace mavrel::codecs::webp {

class RowPipeline {
 public:
  // `counters` progress counters, all starting at 0.
  explicit RowPipeline(std::size_t counters);

  // Sets counter `i` to `value` (values only grow) and wakes its waiters.
  void publish(std::size_t i, std::uint32_t value);
  // Waits until counter `i` reaches `value`. False when the pipeline has
  // been stopped: the caller abandons its task.
  bool wait(std::size_t i, std::uint32_t value);
  // Stops the pipeline: every waiter returns false, unclaimed tasks are not run.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Runs tasks 0 .. count - 1 as described above, on the pool when `parallel`,
  // else in order on the calling thread. A task that throws stops the
  // pipeline; the exception is thrown again here once every task has ended.
  void run(std::size_t count, bool parallel, support::FunctionRef<void(std::size_t)> task);

 private:
  struct alignas(64) Counter {
    std::atomic<std::uint32_t> value{0};
  };
  std::unique_ptr<Counter[]> counters_;
  std::size_t count_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> next_{0};
};

}  // namespace mavrel::codecs::webp
