#pragma once
// Two stages of one job side by side on the pool: a producer that never
// waits, and a consumer that follows the producer's progress through a
// Handover count. The zlib decoder hands inflated bytes to the PNG row
// reader this way, and the compressor's match search hands finished tokens
// to its block writer.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/pool.hpp"

namespace mavrel::codecs::compression {

// A count that one thread raises and one other thread waits for.
class Handover {
 public:
  // Raises the count to `value` (a lower value leaves it) and wakes the reader
  // if it waits. Only the producer calls this.
  void publish(std::uint64_t value) {
    if (value <= count_.load(std::memory_order_relaxed)) return;
    count_.store(value, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_release);
    epoch_.notify_one();
  }

  // No more raises: a waiting reader returns with the count as it is.
  void finish() {
    finished_.store(true, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_release);
    epoch_.notify_one();
  }

  // The count once it has reached `value` or the handover is finished,
  // whichever comes first (the count may then be below `value`). Whatever the
  // producer wrote before publishing the returned count is visible.
  std::uint64_t wait_for(std::uint64_t value) {
    for (;;) {
      const std::uint32_t seen = epoch_.load(std::memory_order_acquire);
      const std::uint64_t now = count_.load(std::memory_order_acquire);
      if (now >= value || finished_.load(std::memory_order_acquire)) return count_.load(std::memory_order_acquire);
      epoch_.wait(seen, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<bool> finished_{false};
};

// Runs produce() and consume() once each, as two pool tasks that may run at
// the same time. Whichever task starts first runs produce(), so consume(),
// which may wait for the producer's progress, never waits for a producer that
// has not started; the producer must never wait for the consumer. When the
// pool runs both tasks one after the other, or cannot start them, they run
// in that order too (the calling thread runs what the pool did not). Neither
// function may throw.
template <class Produce, class Consume>
void run_side_by_side(Produce&& produce, Consume&& consume) {
  std::atomic<int> next{0};
  auto take = [&] {
    const int role = next.fetch_add(1, std::memory_order_acq_rel);
    if (role == 0) {
      produce();
    } else if (role == 1) {
      consume();
    }
  };
  (void)support::parallel_for(2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) take();
  });
  while (next.load(std::memory_order_acquire) < 2) take();
}

}  // namespace mavrel::codecs::compression
