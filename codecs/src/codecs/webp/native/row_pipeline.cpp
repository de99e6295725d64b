// The row pipeline: ordered task claiming over pool workers, progress
// counters with futex-backed waits.
#include "codecs/webp/native/row_pipeline.hpp"

#include <algorithm>
#include <mutex>

#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp {

RowPipeline::RowPipeline(std::size_t counters)
    : counters_(new Counter[counters == 0 ? 1 : counters]), count_(counters) {}

void RowPipeline::publish(std::size_t i, std::uint32_t value) {
  // The release store pairs with the acquire loads in wait(), so a waiter that sees the new value
  // also sees the rows written before it.
  counters_[i].value.store(value, std::memory_order_release);
  counters_[i].value.notify_all();
}

bool RowPipeline::wait(std::size_t i, std::uint32_t value) {
  std::atomic<std::uint32_t>& c = counters_[i].value;
  for (int spin = 0; spin < 256; ++spin) {
    // stop() raises the counters to their maximum, so reaching `value` alone doesn't prove
    // progress.
    if (c.load(std::memory_order_acquire) >= value) return !stopped();
    if (stopped()) return false;
  }
  for (;;) {
    const std::uint32_t seen = c.load(std::memory_order_acquire);
    if (seen >= value || stopped()) return !stopped();
    // Sleeps only while the counter still equals `seen`; a publish since that load makes this
    // return at once, so no wake-up is lost.
    c.wait(seen, std::memory_order_acquire);
  }
}

void RowPipeline::stop() {
  stopped_.store(true, std::memory_order_release);
  // Waking every waiter: each sees the stop once woken.
  for (std::size_t i = 0; i < count_; ++i) {
    // The value has to change, since an atomic wait may go back to sleep when woken with the old
    // one.
    counters_[i].value.store(~std::uint32_t{0}, std::memory_order_release);
    counters_[i].value.notify_all();
  }
}

void RowPipeline::run(std::size_t count, bool parallel, support::FunctionRef<void(std::size_t)> task) {
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto worker = [&] {
    for (;;) {
      if (stopped()) return;
      // Each index goes to one worker, in rising order. Nothing resets next_, so a pipeline object
      // serves a single run.
      const std::size_t t = next_.fetch_add(1, std::memory_order_relaxed);
      if (t >= count) return;
      try {
        task(t);
      } catch (...) {
        {
          std::lock_guard<std::mutex> hold(failure_lock);
          if (!failure) failure = std::current_exception();
        }
        stop();
        return;
      }
    }
  };
  if (!parallel) {
    worker();
  } else {
    const std::size_t workers = std::min<std::size_t>(support::worker_count(), count);
    auto done = support::parallel_for(workers, 1, [&](std::size_t begin, std::size_t end) {
      // Each index stands for a whole claiming loop, not one task.
      for (std::size_t i = begin; i < end; ++i) worker();
    });
    invariant(done.has_value(), "WebP row pipeline task failed");
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mavrel::codecs::webp
