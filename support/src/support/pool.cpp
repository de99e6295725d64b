/*
 * Spreads loops, tasks and large memory writes over a single TBB arena, or runs them on the
 * calling thread when the pool is not free to it. Each entry point that may use the pool first
 * makes a PoolClaim, which weighs the thread's pool depth, the count of busy threads and the flag
 * g_held. Code run by the arena sits under a PoolWork mark, so claims made inside it succeed at
 * once. Exceptions from loop bodies come back as TaskFailure values, while the noexcept runners
 * rely on callables that do not throw.
 */
#include "support/pool.hpp"

#include "support/pool_tasks.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

namespace mavrel::support {
namespace {

// The whole string must parse as a positive number: "8" gives 8 and "10000" is cut to 4096, while
// "8x", "0" or a value too large for long long falls through to TBB's default.
std::size_t configured_workers() {
  if (const char* env = std::getenv("MAVREL_NUM_THREADS")) {
    long long n = 0;
    const char* end = env + std::strlen(env);
    auto [ptr, ec] = std::from_chars(env, end, n);
    if (ec == std::errc() && ptr == end && n > 0) return static_cast<std::size_t>(std::min<long long>(n, 4096));
  }
  const int n = oneapi::tbb::info::default_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t cached_worker_count() {
  static const std::size_t n = configured_workers();
  return n;
}

// Built on first use under the static's thread-safe initialization and never deleted, so no static
// destructor tears it down while other threads may still use it at exit.
oneapi::tbb::task_arena& arena() {
  static oneapi::tbb::task_arena* a = [] {
    auto* created = new oneapi::tbb::task_arena(static_cast<int>(cached_worker_count()));
    created->initialize();
    return created;
  }();
  return *a;
}

// Whether a thread outside the pool holds it (one at a time), and how deep
// the calling thread is in pool work: inside a claim of its own or a task.
std::atomic<bool> g_held{false};
thread_local unsigned t_pool_depth = 0;
// Threads marked busy, and how deep the calling thread's own marks go.
std::atomic<unsigned> g_busy{0};
thread_local unsigned t_busy_depth = 0;

// Marks the scope of one piece of pool work on whichever thread runs it, so
// that the loops it starts go to the pool too.
class PoolWork {
 public:
  PoolWork() noexcept { ++t_pool_depth; }
  ~PoolWork() { --t_pool_depth; }
  PoolWork(const PoolWork&) = delete;
  PoolWork& operator=(const PoolWork&) = delete;
};

// Call this only from inside a catch block: the bare rethrow ends the process when no exception is
// being handled.
TaskFailure failure_from_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return TaskFailure{e.what()};
  } catch (...) {
    return TaskFailure{"unknown failure in a pool task"};
  }
}

}  // namespace

std::size_t worker_count() { return cached_worker_count(); }

BusyCaller::BusyCaller() noexcept {
  // Only the outermost mark changes the shared count, so g_busy counts threads and not nested
  // objects.
  if (t_busy_depth++ == 0) g_busy.fetch_add(1, std::memory_order_relaxed);
}

BusyCaller::~BusyCaller() {
  if (--t_busy_depth == 0) g_busy.fetch_sub(1, std::memory_order_relaxed);
}

// Zeroing the depth makes a BusyCaller created during the pause an outermost one again, which adds
// the thread back to g_busy for its own lifetime.
BusyPause::BusyPause() noexcept : depth_(std::exchange(t_busy_depth, 0u)) {
  if (depth_ != 0) g_busy.fetch_sub(1, std::memory_order_relaxed);
}

BusyPause::~BusyPause() {
  if (depth_ != 0) g_busy.fetch_add(1, std::memory_order_relaxed);
  t_busy_depth = depth_;
}

PoolClaim::PoolClaim() noexcept {
  // A nested claim is held without being the owner, so its destructor leaves g_held to the outer
  // claim.
  if (t_pool_depth > 0) {
    held_ = true;
    return;
  }
  // The thread's own mark is taken off first: with g_busy at 1 and this thread marked, others is 0
  // and the claim may go on; at 2 another thread is at work and the claim is refused.
  const unsigned others = g_busy.load(std::memory_order_relaxed) - (t_busy_depth > 0 ? 1u : 0u);
  if (others != 0) return;
  bool expected = false;
  // A single attempt, with no waiting: a caller that loses the race does its work serially.
  if (g_held.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
    held_ = true;
    owner_ = true;
    ++t_pool_depth;
  }
}

PoolClaim::~PoolClaim() {
  if (!owner_) return;
  --t_pool_depth;
  g_held.store(false, std::memory_order_release);
}

bool run_pieces_isolated(std::size_t pieces, FunctionRef<void(std::size_t)> piece) noexcept {
  if (pieces == 0) return true;
  const PoolClaim claim;
  if (!claim.held()) {
    for (std::size_t i = 0; i < pieces; ++i) piece(i);
    return true;
  }
  try {
    arena().execute([&] {
      // Without isolation a thread waiting here could pick up an unrelated task, which might want
      // a lock the caller already holds.
      oneapi::tbb::this_task_arena::isolate([&] {
        oneapi::tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t i) {
          const PoolWork work;
          piece(i);
        });
      });
    });
  } catch (...) {
    return false;
  }
  return true;
}

namespace {

// Tasks of a task group in the pool's arena; a task the group cannot take
// runs at once.
class GroupTasks final : public PoolTasks {
 public:
  explicit GroupTasks(oneapi::tbb::task_group& group) : group_(group) {}
  void spawn(FunctionRef<void()> task) override {
    try {
      // The task is captured by value because the parameter is gone once spawn returns, possibly
      // before a worker starts the lambda.
      group_.run([task] {
        const PoolWork work;
        task();
      });
    } catch (...) {
      task();
    }
  }

 private:
  oneapi::tbb::task_group& group_;
};

class InlineTasks final : public PoolTasks {
 public:
  void spawn(FunctionRef<void()> task) override { task(); }
};

}  // namespace

void run_with_pool_tasks(FunctionRef<void(PoolTasks&)> body) noexcept {
  const PoolClaim claim;
  if (!claim.held()) {
    InlineTasks tasks;
    body(tasks);
    return;
  }
  // Tells a failed start from a later failure, so that the body is never run a second time.
  bool body_ran = false;
  try {
    arena().execute([&] {
      oneapi::tbb::task_group group;
      GroupTasks tasks(group);
      body_ran = true;
      body(tasks);
      // Waits while the group and tasks are still in scope, since queued work must end before the
      // group is destroyed.
      group.wait();
    });
  } catch (...) {
    // Only starting the arena can fail before the body has run (neither the
    // body nor the tasks throw).
    if (!body_ran) {
      InlineTasks tasks;
      body(tasks);
    }
  }
}

namespace {

// write(offset, length) over [0, bytes): in 1 MiB pieces on the pool from
// PREFAULT_MIN_BYTES on (with more than one worker), else in one call on the
// calling thread. `write` must not throw; only the pool can fail to start the
// pieces, and the calling thread then writes the whole range itself.
template <class Write>
void write_in_pieces(std::size_t bytes, Write write) {
  if (bytes < PREFAULT_MIN_BYTES || cached_worker_count() < 2) {
    write(std::size_t{0}, bytes);
    return;
  }
  constexpr std::size_t piece = std::size_t{1} << 20;
  // Rounds up, so 4 MiB + 1 byte makes five pieces, the last of them one byte long.
  const std::size_t pieces = (bytes + piece - 1) / piece;
  const PoolClaim claim;
  if (!claim.held()) {
    write(std::size_t{0}, bytes);
    return;
  }
  auto one = [&](std::size_t i) {
    const PoolWork work;
    const std::size_t lo = i * piece;
    write(lo, std::min(piece, bytes - lo));
  };
  try {
    arena().execute([&] {
      oneapi::tbb::this_task_arena::isolate([&] { oneapi::tbb::parallel_for(std::size_t{0}, pieces, one); });
    });
  } catch (...) {
    // Some pieces may already be written; writing them again is harmless because each write stores
    // the same bytes.
    write(std::size_t{0}, bytes);
  }
}

}  // namespace

void fill_zero(void* data, std::size_t bytes) {
  if (data == nullptr || bytes == 0) return;
  auto* base = static_cast<unsigned char*>(data);
  write_in_pieces(bytes, [base](std::size_t at, std::size_t n) { std::memset(base + at, 0, n); });
}

void copy_bytes(void* to, const void* from, std::size_t bytes) {
  if (to == nullptr || from == nullptr || bytes == 0) return;
  auto* dst = static_cast<unsigned char*>(to);
  const auto* src = static_cast<const unsigned char*>(from);
  write_in_pieces(bytes, [dst, src](std::size_t at, std::size_t n) { std::memcpy(dst + at, src + at, n); });
}

std::expected<void, TaskFailure> parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) {
  return parallel_for(n, 1, body);
}

std::expected<void, TaskFailure> parallel_for(std::size_t n, std::size_t min_range,
                                              FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return {};
  const PoolClaim claim;
  // Without the pool, the body gets the whole of [0, n) in one call, whatever min_range says.
  if (!claim.held()) return serial_for(n, body);
  try {
    arena().execute([&] {
      // A blocked_range needs a grain size above zero, hence the floor of 1.
      oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(min_range, 1)),
                                [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                  const PoolWork work;
                                  body(r.begin(), r.end());
                                });
    });
  } catch (...) {
    return std::unexpected(failure_from_current_exception());
  }
  return {};
}

std::expected<void, TaskFailure> serial_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return {};
  try {
    body(0, n);
  } catch (...) {
    return std::unexpected(failure_from_current_exception());
  }
  return {};
}

std::expected<void, TaskFailure> for_each_row(std::span<std::uint8_t> buffer, std::uint32_t width,
                                              std::uint32_t height, std::size_t bytes_per_pixel,
                                              FunctionRef<void(std::size_t, std::span<std::uint8_t>)> row,
                                              RowSchedule schedule) {
  if (width == 0 || height == 0 || buffer.empty() || bytes_per_pixel == 0) return {};
  const std::size_t row_len = static_cast<std::size_t>(width) * bytes_per_pixel;
  // A short buffer limits the row count: with rows of 10 bytes, a height of 4 and 25 bytes, three
  // rows run and the last gets 5 bytes. This also keeps start below the buffer size in the loop.
  const std::size_t rows = std::min<std::size_t>(height, (buffer.size() + row_len - 1) / row_len);
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t start = i * row_len;
      const std::size_t len = std::min(row_len, buffer.size() - start);
      row(i, buffer.subspan(start, len));
    }
  };
  // The product is taken in 64 bits because 65536 x 65536 would wrap to 0 in 32. An image of 512 x
  // 512 just reaches the threshold and goes to the pool.
  const bool serial =
      schedule == RowSchedule::Serial ||
      (schedule == RowSchedule::Threshold &&
       static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) < PARALLEL_MIN_PIXELS);
  return serial ? serial_for(rows, run) : parallel_for(rows, run);
}

}  // namespace mavrel::support
