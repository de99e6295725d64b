#pragma once
// The process-wide work-stealing pool (oneTBB underneath).
//
// Workers: one per logical processor, or MAVREL_NUM_THREADS when that is set
// to a positive integer (read once, when the pool starts). The pool starts on
// the first parallel loop. A failure inside any task (an exception, an
// invariant failure included) cancels the loop and comes back to the caller as
// a TaskFailure value; the output of a failed loop must be discarded.
//
// One caller at a time, and only a caller alone: a thread that starts a loop
// while another thread's loop (or PoolClaim) holds the pool, or while
// another thread is marked busy with work of its own (BusyCaller), runs its
// loop on itself, as one range, instead of sharing the workers. Many callers
// at once then each keep one processor busy with their own work, rather than
// waking every worker for slices of small images that the other callers'
// processors would have to make room for; one caller alone still has every
// worker. Loops and tasks started from inside pool work (a task's own loop)
// always run on the pool. Every loop gives the same result either way.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "support/buffers.hpp"  // prefault_for_writing, PREFAULT_MIN_BYTES
#include "support/function_ref.hpp"

namespace mavrel::support {

// Images of fewer pixels than this run their row loops on the calling thread.
inline constexpr std::uint64_t PARALLEL_MIN_PIXELS = 262'144;

struct TaskFailure {
  std::string message;
};

// Number of worker threads the pool runs with (starts nothing).
std::size_t worker_count();

// Marks the calling thread busy with work of its own while the object lives:
// the binding layer marks every call it makes with the interpreter lock
// released, so that the pool knows how many of the process's callers are at
// work at once. Nests.
class BusyCaller {
 public:
  BusyCaller() noexcept;
  ~BusyCaller();
  BusyCaller(const BusyCaller&) = delete;
  BusyCaller& operator=(const BusyCaller&) = delete;
};

// Lifts the calling thread's busy mark while the object lives, for a wait on
// another thread that does the work meanwhile (so that its loops may still
// have the pool); marks made inside the scope count again.
class BusyPause {
 public:
  BusyPause() noexcept;
  ~BusyPause();
  BusyPause(const BusyPause&) = delete;
  BusyPause& operator=(const BusyPause&) = delete;

 private:
  unsigned depth_ = 0;
};

// The pool taken for the calling thread while the object lives: held when no
// other thread holds it and no other thread is marked busy, or when this
// thread runs pool work already (a task, or the scope of a claim of its own).
// For work that is worth spreading only with the workers to itself, such as a
// pipeline whose stages run as tasks beside the caller; while held, the
// thread's loops run on the pool.
class PoolClaim {
 public:
  PoolClaim() noexcept;
  ~PoolClaim();
  PoolClaim(const PoolClaim&) = delete;
  PoolClaim& operator=(const PoolClaim&) = delete;
  bool held() const noexcept { return held_; }

 private:
  bool held_ = false;
  bool owner_ = false;
};

// Runs piece(i) for every i of [0, pieces) on the pool; the waiting caller
// runs only these pieces (isolated), so it is safe to call while holding a
// lock. `piece` must not throw. Returns false when the pool could not run
// them (some or none ran then).
bool run_pieces_isolated(std::size_t pieces, FunctionRef<void(std::size_t)> piece) noexcept;

// Sets [data, data + bytes) to zero. Ranges of PREFAULT_MIN_BYTES or more are
// written in 1 MiB pieces on the pool, so that the pages of a fresh range are
// faulted in by several workers instead of one; smaller ranges, and a pool
// that cannot run the pieces, are zeroed on the calling thread. The waiting
// caller runs only pieces of this range (isolated).
void fill_zero(void* data, std::size_t bytes);

// Copies [from, from + bytes) to [to, to + bytes) (the ranges must not
// overlap), with the same division into pieces as fill_zero.
void copy_bytes(void* to, const void* from, std::size_t bytes);

// Runs body(begin, end) over disjoint ranges covering [0, n), on the pool,
// splitting on demand down to single indices. The calling thread helps.
std::expected<void, TaskFailure> parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body);

// The same loop, with ranges divided no further once they hold at most
// `min_range` indices (0 and 1 mean single indices). For loops whose
// neighbouring indices share their input: a range of several indices then
// reads that input once instead of once per index on different workers.
std::expected<void, TaskFailure> parallel_for(std::size_t n, std::size_t min_range,
                                              FunctionRef<void(std::size_t, std::size_t)> body);

// Runs body(index) for every index of [0, n) on the calling thread, in order,
// with the same failure reporting as the parallel loop.
std::expected<void, TaskFailure> serial_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body);

enum class RowSchedule : std::uint8_t {
  Threshold,  // serial below PARALLEL_MIN_PIXELS, one task per row at or above it
  Pool,       // always through the pool
  Serial,     // always on the calling thread
};

// The generic row loop: `buffer` holds `height` rows of width * bytes_per_pixel
// bytes; row(index, row_bytes) is called exactly once per row. Nothing is done
// when the width, the height or the buffer length is zero.
std::expected<void, TaskFailure> for_each_row(std::span<std::uint8_t> buffer, std::uint32_t width,
                                              std::uint32_t height, std::size_t bytes_per_pixel,
                                              FunctionRef<void(std::size_t, std::span<std::uint8_t>)> row,
                                              RowSchedule schedule = RowSchedule::Threshold);

}  // namespace mavrel::support
