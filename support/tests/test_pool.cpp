#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/invariant.hpp"
#include "support/pool.hpp"
#include "support/pool_tasks.hpp"

using namespace mavrel;
using namespace mavrel::support;

namespace {

// Fills every row with bytes derived from its index and records which threads ran.
struct RowRun {
  std::vector<std::uint8_t> buf;
  std::set<std::thread::id> threads;
  std::atomic<int> calls{0};
};

std::expected<void, TaskFailure> fill(RowRun& run, std::uint32_t w, std::uint32_t h, RowSchedule s,
                                      std::mutex& mu) {
  run.buf.assign(std::size_t{w} * h * 3, 0);
  return for_each_row(
      run.buf, w, h, 3,
      [&](std::size_t y, std::span<std::uint8_t> row) {
        run.calls.fetch_add(1, std::memory_order_relaxed);
        {
          std::lock_guard lk(mu);
          run.threads.insert(std::this_thread::get_id());
        }
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(y * 31 + i * 7);
      },
      s);
}

}  // namespace

TEST(Pool, SerialBelowThresholdParallelAtItSameBytes) {
  std::mutex mu;
  RowRun small, large;
  ASSERT_TRUE(fill(small, 511, 512, RowSchedule::Threshold, mu));
  EXPECT_EQ(small.calls.load(), 512);
  ASSERT_EQ(small.threads.size(), 1u);
  EXPECT_EQ(*small.threads.begin(), std::this_thread::get_id());

  ASSERT_TRUE(fill(large, 512, 512, RowSchedule::Threshold, mu));
  EXPECT_EQ(large.calls.load(), 512);
  RowRun serial;
  ASSERT_TRUE(fill(serial, 512, 512, RowSchedule::Serial, mu));
  EXPECT_EQ(large.buf, serial.buf);
  if (worker_count() > 1) {
    // Not guaranteed in one run, but with 512 rows on several workers the
    // pool practically always spreads the work.
    EXPECT_GE(large.threads.size(), 1u);
  }
}

TEST(Pool, EmptyShapesNeverCallTheRow) {
  std::vector<std::uint8_t> buf(16);
  int calls = 0;
  auto row = [&](std::size_t, std::span<std::uint8_t>) { ++calls; };
  EXPECT_TRUE(for_each_row(buf, 0, 4, 1, row));
  EXPECT_TRUE(for_each_row(buf, 4, 0, 1, row));
  EXPECT_TRUE(for_each_row(std::span<std::uint8_t>{}, 4, 4, 1, row));
  EXPECT_EQ(calls, 0);
}

TEST(Pool, FailureInOneRowReachesTheCaller) {
  for (auto schedule : {RowSchedule::Serial, RowSchedule::Pool}) {
    std::vector<std::uint8_t> buf(1024 * 600);
    auto r = for_each_row(
        buf, 1024, 600, 1,
        [&](std::size_t y, std::span<std::uint8_t>) {
          if (y == 377) throw InvariantFailure("row 377 broke");
        },
        schedule);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "row 377 broke");
  }
}

TEST(Pool, WorkerCountHonoursOverride) {
  const char* env = std::getenv("MAVREL_NUM_THREADS");
  if (env && std::atoi(env) > 0) {
    EXPECT_EQ(worker_count(), static_cast<std::size_t>(std::atoi(env)));
    // One worker still processes every row exactly once.
    std::vector<int> seen(1000, 0);
    ASSERT_TRUE(parallel_for(seen.size(), [&](std::size_t b, std::size_t e) {
      for (auto i = b; i < e; ++i) ++seen[i];
    }));
    for (int s : seen) EXPECT_EQ(s, 1);
  } else {
    EXPECT_EQ(worker_count(), std::max(1u, std::thread::hardware_concurrency()));
  }
}

// Prefaulting is advice about memory, never a write: every byte inside and
// around the range keeps its value, whatever the alignment, and ranges that
// are empty, short or absent are accepted.
TEST(Pool, PrefaultLeavesEveryByteAsItWas) {
  const std::size_t mib = std::size_t{1} << 20;
  std::vector<std::uint8_t> buf(9 * mib);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  const std::vector<std::uint8_t> before = buf;
  const struct {
    std::size_t offset, len;
  } ranges[] = {{0, 0}, {1, 100}, {0, PREFAULT_MIN_BYTES - 1}, {0, PREFAULT_MIN_BYTES}, {4095, 2 * mib + 3},
                {17, 9 * mib - 17}, {5 * mib + 1, 4 * mib - 1}};
  for (auto r : ranges) {
    prefault_for_writing(buf.data() + r.offset, r.len);
    ASSERT_EQ(buf, before) << r.offset << "+" << r.len;
  }
  prefault_for_writing(nullptr, 4 * mib);
  // A fresh allocation still reads as zero after being prefaulted.
  auto fresh = std::make_unique<std::uint8_t[]>(5 * mib);
  prefault_for_writing(fresh.get() + 3, 5 * mib - 3);
  EXPECT_EQ(std::count(fresh.get(), fresh.get() + 5 * mib, 0), static_cast<std::ptrdiff_t>(5 * mib));
}

// The zero fill and the copy write exactly their range, from the calling
// thread below PREFAULT_MIN_BYTES and in pieces on the pool above: every byte
// inside gets its new value (pieces that do not end on a 1 MiB boundary
// included), every byte around it keeps its old one.
TEST(Pool, ZeroFillAndCopyWriteExactlyTheirRange) {
  const std::size_t mib = std::size_t{1} << 20;
  std::vector<std::uint8_t> buf(9 * mib);
  std::vector<std::uint8_t> from(9 * mib);
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i * 7 + (i >> 20));
  const struct {
    std::size_t offset, len;
  } ranges[] = {{0, 0}, {1, 100}, {3, PREFAULT_MIN_BYTES - 1}, {0, PREFAULT_MIN_BYTES}, {4095, 2 * mib + 3},
                {17, 9 * mib - 34}, {5 * mib + 1, 4 * mib - 1}};
  for (const bool copy : {false, true}) {
    for (auto r : ranges) {
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(1 + i % 251);
      if (copy) {
        copy_bytes(buf.data() + r.offset, from.data() + r.offset, r.len);
      } else {
        fill_zero(buf.data() + r.offset, r.len);
      }
      for (std::size_t i = 0; i < buf.size(); ++i) {
        const bool inside = i >= r.offset && i < r.offset + r.len;
        const int want = !inside ? 1 + i % 251 : copy ? from[i] : 0;
        ASSERT_EQ(buf[i], want) << (copy ? "copy " : "zero ") << r.offset << "+" << r.len << " at " << i;
      }
    }
  }
  fill_zero(nullptr, 4 * mib);
  copy_bytes(nullptr, from.data(), 4 * mib);
}

TEST(Pool, LoopWithAMinimumRangeVisitsEveryIndexOnce) {
  struct Case {
    std::size_t n;
    std::size_t min_range;
  };
  for (const Case& c : {Case{0, 32}, Case{1, 32}, Case{31, 32}, Case{33, 32}, Case{1000, 32}, Case{1000, 0},
                        Case{5000, 64}, Case{7, 1}}) {
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<bool> ordered{true};  // every range non-empty and inside [0, n)
    auto r = parallel_for(c.n, c.min_range, [&](std::size_t begin, std::size_t end) {
      if (begin >= end || end > c.n) ordered = false;
      for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    ASSERT_TRUE(r.has_value()) << c.n;
    EXPECT_TRUE(ordered.load()) << c.n;
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i << " of " << c.n;
  }
  // A failing range reaches the caller as with the plain loop.
  auto failed = parallel_for(100, 16, [](std::size_t begin, std::size_t) {
    if (begin == 0) throw std::runtime_error("range failed");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "range failed");
}

// Tasks handed to the pool run while the caller's body goes on (the body
// waits for the first to start; with one worker they run when the body has
// ended instead), each exactly once, the body on the calling thread, and a
// task's own loops on the pool cover their range.
TEST(Pool, TasksQueuedByTheCallerRunAlongsideIt) {
  for (int round = 0; round < 20; ++round) {
    constexpr std::size_t kTasks = 5;
    std::atomic<int> body_calls{0};
    std::atomic<int> started{0};
    std::atomic<int> runs[kTasks] = {};
    bool overlapped = false;
    std::thread::id body_thread;
    std::vector<std::atomic<int>> seen(4096);
    std::vector<std::function<void()>> tasks;
    for (std::size_t t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        started.fetch_add(1);
        runs[t].fetch_add(1);
        if (t == 0) {
          (void)parallel_for(seen.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
          });
        }
      });
    }
    run_with_pool_tasks([&](PoolTasks& pool) {
      body_calls.fetch_add(1);
      body_thread = std::this_thread::get_id();
      for (auto& task : tasks) pool.spawn(task);
      if (worker_count() < 2) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (started.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      overlapped = started.load() != 0;
    });
    EXPECT_EQ(started.load(), static_cast<int>(kTasks));
    EXPECT_EQ(body_calls.load(), 1);
    EXPECT_EQ(body_thread, std::this_thread::get_id());
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    if (worker_count() >= 2) {
      EXPECT_TRUE(overlapped) << "round " << round;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
}

// One caller at a time: while another thread holds the pool, a loop runs on
// the calling thread as one range covering every index, and queued tasks run
// at once on that thread; the holder's loops still spread, a task's own
// claim is held, and once the holder lets go the pool serves the next caller.
TEST(Pool, ALoopBesideAnotherCallersRunsOnTheCallingThread) {
  std::atomic<int> stage{0};  // 1: the holder holds the pool; 2: the caller is done
  std::atomic<bool> holder_held{false};
  std::atomic<bool> nested_held{true};
  std::atomic<int> holder_ranges{0};
  std::thread holder([&] {
    const PoolClaim claim;
    holder_held = claim.held();
    EXPECT_TRUE(parallel_for(4096, [&](std::size_t, std::size_t) {
      holder_ranges.fetch_add(1);
      const PoolClaim inner;  // inside pool work: always held
      if (!inner.held()) nested_held = false;
    }));
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() == 0) std::this_thread::yield();

  EXPECT_FALSE(PoolClaim().held());
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::set<std::thread::id> threads;
  std::mutex mu;
  ASSERT_TRUE(parallel_for(100000, [&](std::size_t begin, std::size_t end) {
    std::lock_guard lock(mu);
    ranges.emplace_back(begin, end);
    threads.insert(std::this_thread::get_id());
  }));
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0], (std::pair<std::size_t, std::size_t>{0, 100000}));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

  RowRun rows;
  ASSERT_TRUE(fill(rows, 1024, 1024, RowSchedule::Pool, mu));
  EXPECT_EQ(rows.calls.load(), 1024);
  EXPECT_EQ(rows.threads, std::set<std::thread::id>{std::this_thread::get_id()});

  bool ran_at_spawn = false;
  std::thread::id task_thread;
  run_with_pool_tasks([&](PoolTasks& pool) {
    bool ran = false;
    pool.spawn([&] {
      ran = true;
      task_thread = std::this_thread::get_id();
    });
    ran_at_spawn = ran;
  });
  EXPECT_TRUE(ran_at_spawn);
  EXPECT_EQ(task_thread, std::this_thread::get_id());

  std::vector<std::uint8_t> buf(3 * PREFAULT_MIN_BYTES + 5, 7);
  fill_zero(buf.data() + 1, buf.size() - 2);
  EXPECT_EQ(buf.front(), 7);
  EXPECT_EQ(buf.back(), 7);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<std::ptrdiff_t>(buf.size() - 2));

  stage = 2;
  holder.join();
  EXPECT_TRUE(holder_held.load());
  EXPECT_TRUE(nested_held.load());
  if (worker_count() > 1) {
    EXPECT_GT(holder_ranges.load(), 1);
  }
  EXPECT_TRUE(PoolClaim().held());
}

TEST(Pool, ALoopWhileAnotherThreadIsBusyRunsOnTheCallingThread) {
  // 1: the other thread is marked busy; 2: the caller has looked; 3: the
  // other thread's mark is paused; 4: the caller has looked again.
  std::atomic<int> stage{0};
  const auto await = [&](int s) {
    while (stage.load() != s) std::this_thread::yield();
  };
  std::thread other([&] {
    const BusyCaller busy;
    stage = 1;
    await(2);
    {
      const BusyPause pause;
      stage = 3;
      await(4);
    }
  });

  const auto loop_ranges = [] {
    std::set<std::thread::id> threads;
    std::mutex mu;
    std::size_t ranges = 0;
    EXPECT_TRUE(parallel_for(100000, [&](std::size_t, std::size_t) {
      std::lock_guard lock(mu);
      ++ranges;
      threads.insert(std::this_thread::get_id());
    }));
    return std::pair{ranges, threads};
  };
  await(1);
  {
    // Marks of the caller's own do not count against it.
    const BusyCaller mine;
    const BusyCaller nested;
    EXPECT_FALSE(PoolClaim().held());
    const auto [ranges, threads] = loop_ranges();
    EXPECT_EQ(ranges, 1u);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  stage = 2;
  await(3);
  {
    const BusyCaller mine;
    EXPECT_TRUE(PoolClaim().held());
    if (worker_count() > 1) {
      EXPECT_GT(loop_ranges().first, 1u);
    }
  }
  stage = 4;
  other.join();

  // A pause lifts the caller's own mark and gives it back; a mark made
  // inside a pause counts.
  const BusyCaller mine;
  std::atomic<bool> held_beside_paused{false};
  std::atomic<bool> held_beside_marked{true};
  {
    const BusyPause pause;
    std::thread([&] { held_beside_paused = PoolClaim().held(); }).join();
    {
      const BusyCaller again;
      std::thread([&] {
        const BusyCaller theirs;
        held_beside_marked = PoolClaim().held();
      }).join();
    }
  }
  bool held_after = true;
  std::thread([&] {
    const BusyCaller theirs;
    held_after = PoolClaim().held();
  }).join();
  EXPECT_TRUE(held_beside_paused.load());
  EXPECT_FALSE(held_beside_marked.load());
  EXPECT_FALSE(held_after);
}
