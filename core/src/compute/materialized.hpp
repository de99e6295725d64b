#pragma once
// Run-once result cells.
//
// A lazy image (an opened file, a palette image, a pipeline) computes its
// pixels the first time somebody needs them and keeps the outcome, pixels or
// error, for every later reader and for every copy of the record, since the
// copies share the cell. The same kind of cell holds a pipeline's planned
// size and mode, its checkpoint and an opened file's decoding result.
//
// Guard states: empty, running, filled. The first reader of an empty cell
// runs the fill; readers arriving while it runs wait for it; once filled, the
// value never changes and is read without taking the lock. A fill that leaves
// by an exception stores nothing: the cell goes back to empty, the waiting
// readers wake up and the next of them runs the fill again (the behaviour of
// std::call_once). A fill that re-enters its own cell on the same thread is a
// broken invariant, reported instead of deadlocking.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "support/error.hpp"
#include "raster/dynamic.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::compute {

template <class T>
class RunOnceCell {
 public:
  RunOnceCell() = default;
  RunOnceCell(const RunOnceCell&) = delete;
  RunOnceCell& operator=(const RunOnceCell&) = delete;

  // Whether the value is stored; never fills the cell.
  bool is_filled() const noexcept { return state_.load(std::memory_order_acquire) == State::Filled; }

  // The stored value, or nullptr while the cell is empty (or being filled).
  const T* peek() const noexcept { return is_filled() ? &*value_ : nullptr; }

  // The stored value; the first reader runs `fill` (a callable returning T)
  // and stores what it returns.
  template <class F>
  const T& get_or_fill(F&& fill) {
    if (is_filled()) return *value_;
    std::unique_lock lock(mutex_);
    for (;;) {
      const State s = state_.load(std::memory_order_acquire);
      if (s == State::Filled) return *value_;
      if (s == State::Empty) break;
      invariant(filler_ != std::this_thread::get_id(), "run-once cell re-entered by its own fill");
      const support::BusyPause pause;  // the filler works meanwhile
      ready_.wait(lock);
    }
    state_.store(State::Running, std::memory_order_relaxed);
    filler_ = std::this_thread::get_id();
    lock.unlock();

    // The fill runs without the lock, so that it may read other cells (a
    // pipeline reads its parent's) and waiting readers only block here.
    std::optional<T> result;
    try {
      result.emplace(std::forward<F>(fill)());
    } catch (...) {
      lock.lock();
      filler_ = {};
      state_.store(State::Empty, std::memory_order_release);
      lock.unlock();
      ready_.notify_all();
      throw;
    }

    lock.lock();
    value_ = std::move(result);
    filler_ = {};
    state_.store(State::Filled, std::memory_order_release);
    lock.unlock();
    ready_.notify_all();
    return *value_;
  }

  // Moves the stored value out of a filled cell. Only for a holder that owns
  // the cell alone (nobody can read it afterwards); nullopt when empty.
  std::optional<T> take_filled() {
    if (!is_filled()) return std::nullopt;
    return std::move(value_);
  }

 private:
  enum class State : std::uint8_t { Empty, Running, Filled };

  std::atomic<State> state_{State::Empty};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::thread::id filler_{};
  // Written once, under the lock, before the state becomes Filled.
  std::optional<T> value_;
};

// Pixels shared by reference count; nobody writes them in place.
using SharedPixels = std::shared_ptr<const raster::DynamicImage>;

// The cell of an image record's computed pixels: the pixels or the error of
// computing them. Shared by reference count between copies of the record.
class MaterializedCache {
 public:
  using Result = CoreResult<SharedPixels>;

  MaterializedCache() = default;

  bool is_filled() const noexcept { return cell_.is_filled(); }
  const Result* peek() const noexcept { return cell_.peek(); }

  // The pixels (one more reference, the same buffer for every reader) or a
  // copy of the stored error; the first reader runs `fill` (returning
  // Result), later readers never do.
  template <class F>
  Result read(F&& fill) {
    return cell_.get_or_fill(std::forward<F>(fill));
  }

  RunOnceCell<Result>& cell() { return cell_; }

 private:
  RunOnceCell<Result> cell_;
};

// A new empty cell with one holder.
std::shared_ptr<MaterializedCache> new_materialized_cache();

// The stored outcome of a cell for a consumer that needs the value itself: it
// is moved out when `cell` is the only reference, and copied otherwise. A
// cell that was never filled gives InternalError "materialized image cache
// was unexpectedly empty".
CoreResult<SharedPixels> take_materialized(std::shared_ptr<MaterializedCache> cell);

}  // namespace mavrel::compute
