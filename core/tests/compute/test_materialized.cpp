/*
 * Exercises a cell that is filled at most once and then shares its stored result, which is either
 * pixels or an error. A reader passes a fill function to read; the first one runs it, and later or
 * concurrent readers get the stored outcome. A fill that throws stores nothing, so the next
 * reader, even one already waiting, runs its own fill. The last cache test takes the value out of
 * the cell, where the number of holders decides between a handover and a copy.
 */
#include "compute/materialized.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/invariant.hpp"

namespace mavrel::compute {
namespace {

SharedPixels grey_pixels(std::uint8_t v) {
  return std::make_shared<const raster::DynamicImage>(raster::from_pixel_l8(3, 2, v));
}

TEST(MaterializedCache, StartsEmptyAndReportsFillingWithoutFilling) {
  auto cache = new_materialized_cache();
  EXPECT_FALSE(cache->is_filled());
  EXPECT_EQ(cache->peek(), nullptr);
  // Asking whether the cell is filled, and peeking into it, leaves no extra holder behind.
  EXPECT_EQ(cache.use_count(), 1);
  auto px = cache->read([] { return MaterializedCache::Result(grey_pixels(7)); });
  ASSERT_TRUE(px.has_value());
  EXPECT_TRUE(cache->is_filled());
  ASSERT_NE(cache->peek(), nullptr);
  // The pointers are compared, not the bytes: the reader and the cell share one image.
  EXPECT_EQ(cache->peek()->value().get(), px->get());
}

TEST(MaterializedCache, EightConcurrentReadersRunTheFillOnceAndShareItsPixels) {
  auto cache = new_materialized_cache();
  std::atomic<int> runs{0};
  std::atomic<int> ready{0};
  constexpr int THREADS = 8;
  std::vector<const raster::DynamicImage*> seen(THREADS, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts itself in and spins until all eight have arrived, so the reads start
      // close together instead of one after another.
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      auto px = cache->read([&] {
        runs.fetch_add(1);
        // Long enough for the other readers to arrive while the fill runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return MaterializedCache::Result(grey_pixels(1));
      });
      // Each thread writes only its own slot, and the slots are read after the joins, so the
      // vector needs no lock.
      seen[t] = px ? px->get() : nullptr;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs.load(), 1);
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_NE(seen[t], nullptr);
    EXPECT_EQ(seen[t], seen[0]);
  }
}

TEST(MaterializedCache, AStoredErrorIsReturnedAgainWithoutASecondRun) {
  auto cache = new_materialized_cache();
  int runs = 0;
  auto failing = [&] {
    ++runs;
    // An error returned by the fill is a result like any other and fills the cell, unlike an
    // exception.
    return MaterializedCache::Result(std::unexpected(CoreError::ValueError("pipeline failed")));
  };
  const auto first = cache->read(failing);
  const auto second = cache->read(failing);
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error().kind(), CoreError::Kind::ValueError);
  EXPECT_EQ(second.error().message(), "pipeline failed");
  EXPECT_TRUE(cache->is_filled());
}

TEST(MaterializedCache, AFillThatThrowsLeavesTheCellEmptyForTheNextReader) {
  auto cache = new_materialized_cache();
  // The exception reaches the caller of read, and the cell goes back to empty instead of storing a
  // failure.
  EXPECT_THROW(cache->read([]() -> MaterializedCache::Result { throw std::runtime_error("interrupted"); }),
               std::runtime_error);
  EXPECT_FALSE(cache->is_filled());
  int runs = 0;
  auto px = cache->read([&] {
    ++runs;
    return MaterializedCache::Result(grey_pixels(5));
  });
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(px.has_value());
  EXPECT_EQ((*px)->as_bytes()[0], 5);
}

TEST(MaterializedCache, AReaderWaitingOnAnInterruptedFillFillsTheCellItself) {
  auto cache = new_materialized_cache();
  std::atomic<bool> first_started{false};
  std::atomic<bool> waiter_started{false};
  std::thread first([&] {
    try {
      cache->read([&]() -> MaterializedCache::Result {
        first_started = true;
        while (!waiter_started) std::this_thread::yield();
        // The flag is set just before the waiter calls read, so this pause gives it time to block
        // on the running fill before the throw.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        throw std::runtime_error("interrupted");
      });
    } catch (const std::runtime_error&) {
    }
  });
  while (!first_started) std::this_thread::yield();
  // A plain int is enough: only the waiter changes it, and it is read after the join.
  int waiter_runs = 0;
  std::thread waiter([&] {
    waiter_started = true;
    auto px = cache->read([&] {
      ++waiter_runs;
      return MaterializedCache::Result(grey_pixels(2));
    });
    EXPECT_TRUE(px.has_value());
  });
  first.join();
  waiter.join();
  EXPECT_EQ(waiter_runs, 1);
  EXPECT_TRUE(cache->is_filled());
}

TEST(MaterializedCache, AFillThatReadsItsOwnCellIsAnInvariantFailure) {
  auto cache = new_materialized_cache();
  // The inner read comes from the thread that is already filling the cell, so waiting for the fill
  // would never end; it throws instead. That exception also ends the outer fill, which leaves the
  // cell empty.
  EXPECT_THROW(cache->read([&] { return cache->read([] { return MaterializedCache::Result(grey_pixels(0)); }); }),
               InvariantFailure);
  EXPECT_FALSE(cache->is_filled());
}

TEST(MaterializedCache, TakingTheValue) {
  // Empty cell.
  auto empty = take_materialized(new_materialized_cache());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::InternalError);
  EXPECT_EQ(empty.error().message(), "materialized image cache was unexpectedly empty");

  // Sole holder: the value is handed over.
  auto only = new_materialized_cache();
  const auto pixels = grey_pixels(4);
  (void)only->read([&] { return MaterializedCache::Result(pixels); });
  // One reference is the local variable, the other is the cell's.
  EXPECT_EQ(pixels.use_count(), 2);
  // Moving the pointer in leaves the function as the cell's sole holder.
  auto taken = take_materialized(std::move(only));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->get(), pixels.get());

  // Shared cell: a copy, the cell keeps its value.
  auto shared = new_materialized_cache();
  (void)shared->read([&] { return MaterializedCache::Result(std::unexpected(CoreError::OsError("x"))); });
  // Passing a copy keeps a second holder here, so the cell must still have its error afterwards.
  auto copy = take_materialized(shared);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().message(), "x");
  ASSERT_NE(shared->peek(), nullptr);
  EXPECT_EQ(shared->peek()->error().message(), "x");
}

TEST(RunOnceCell, HoldsAnyValue) {
  RunOnceCell<int> cell;
  EXPECT_EQ(cell.peek(), nullptr);
  EXPECT_EQ(cell.get_or_fill([] { return 41; }), 41);
  // The second fill is ignored; had it run, the result would be 0.
  EXPECT_EQ(cell.get_or_fill([] { return 0; }), 41);
  ASSERT_NE(cell.peek(), nullptr);
  EXPECT_EQ(*cell.peek(), 41);
}

}  // namespace
}  // namespace mavrel::compute
