#pragma once
// Resampling filters, per-axis coefficient tables and the two process-wide
// coefficient caches.
//
// Every resampler of the system (the CPU 8-bit, 16-bit, float and integer
// resizers, and the SIMD and GPU back ends) computes an output sample as a
// weighted sum of source samples along one axis. The weights come from the
// tables built here, so that every back end filters with identical numbers:
//
// - ResizeCoefficients: double weights, one vector per output position;
// - FixedResizeCoefficients: the same weights times 2^22 (22 fraction bits,
//   1.0 == 4,194,304) in one flat vector, for 64-bit integer accumulation.
//
// The whole-axis builders return tables shared by reference count through a
// small LRU cache each (16 tables, 8 MiB of estimated cost); the window
// builders cover a fractional source window [start, end) and return a table
// owned by the caller.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "compute/op.hpp"
#include "compute/telemetry.hpp"
#include "support/checked.hpp"
#include "support/poisonable_mutex.hpp"

namespace mavrel::compute {

// ---------------------------------------------------------------------------
// Weight functions: a distance along the source axis, already divided by the
// filter scale, to a weight. Callers refer to them by identity (the
// double-precision cache keys on the function's address).

using WeightFn = double (*)(double);

// 1 on (-0.5, 0.5], else 0.
double box_filter(double x);
// 1 - |x| inside (-1, 1), else 0.
double bilinear_filter(double x);
// Cubic convolution with a = -0.5, evaluated with fused multiply-adds.
double bicubic_filter(double x);
// Three-lobe Lanczos: 0 from |x| >= 3, exactly 1 for |x| < 1e-10.
double lanczos_filter(double x);
// Hamming-windowed sinc of support 1 (single-precision window constants).
double hamming_filter(double x);
// Three-lobe Lanczos on the half-open window [-3, 3), exactly 1 only at 0;
// the float and integer resizers use it in place of lanczos_filter.
double lanczos_filter_half_open(double x);

// A weight function with its support radius in source pixels.
struct ResampleKernel {
  WeightFn weight = nullptr;
  double support = 0.0;
};

// The filter table: Nearest and Box box_filter 0.5, Bilinear 1, Bicubic 2,
// Lanczos (lanczos_filter) 3, Hamming 1. Nearest has no kernel of its own;
// a table built for it is the Box table. A code outside 0..5 is a broken
// invariant.
ResampleKernel filter_kernel(ResampleFilter filter);

// ---------------------------------------------------------------------------
// Tables

// Double-precision weights of one axis: output position j reads the source
// samples starts[j] .. starts[j] + counts[j] - 1 with weights[j] in order.
// The weights of a position sum to 1 (up to rounding) unless their raw sum was
// exactly 0; a position without taps yields 0.
struct ResizeCoefficients {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> counts;
  std::vector<std::vector<double>> weights;
};

// Fixed-point weights of one axis (22 fraction bits): the weights of position
// j are weights[offsets[j]] .. weights[offsets[j] + counts[j] - 1], offsets
// being the running sum of the counts. They need not sum to exactly 2^22.
struct FixedResizeCoefficients {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> offsets;
  std::vector<std::int64_t> weights;
};

// 1.0 in the fixed-point tables.
inline constexpr int FIXED_WEIGHT_BITS = 22;
inline constexpr std::int64_t FIXED_WEIGHT_ONE = std::int64_t{1} << FIXED_WEIGHT_BITS;

// Checks that the table covers `positions` outputs and that every tap lies
// inside a source axis of `in_size` samples; a miss is a broken invariant
// (tables come from precompute_coefficients, never from input).
void check_coefficient_table(const ResizeCoefficients& t, std::uint64_t positions, std::uint64_t in_size);

using SharedResizeCoefficients = std::shared_ptr<const ResizeCoefficients>;
using SharedFixedResizeCoefficients = std::shared_ptr<const FixedResizeCoefficients>;

// Whole axis of in_size samples onto out_size positions, through the
// double-precision cache.
SharedResizeCoefficients precompute_coefficients(std::uint32_t out_size, std::uint32_t in_size, WeightFn weight,
                                                 double support);
// Whole axis in fixed point, weight function and support from filter_kernel,
// through the fixed-point cache.
SharedFixedResizeCoefficients precompute_coefficients_fixed(std::uint32_t out_size, std::uint32_t in_size,
                                                            ResampleFilter filter);
// The source window [start, end) onto out_size positions, in fixed point; not
// cached. Callers keep 0 <= start < end <= in_size.
FixedResizeCoefficients precompute_coefficients_box(std::uint32_t out_size, std::uint32_t in_size, double start,
                                                    double end, WeightFn weight, double support);
// The source window [start, end) in double precision, kernel from
// filter_kernel; not cached. A position whose window misses the source gets no
// taps.
ResizeCoefficients precompute_coefficients_per_output(std::uint32_t out_size, std::uint32_t in_size, double start,
                                                      double end, ResampleFilter filter);

// ---------------------------------------------------------------------------
// Caches

inline constexpr std::size_t RESIZE_COEFFICIENT_CACHE_MAX_ENTRIES = 16;
inline constexpr std::uint64_t RESIZE_COEFFICIENT_CACHE_MAX_BYTES = 8'388'608;

// Estimated memory of a table in bytes (saturating): 16 per position plus 8 per
// tap for the double tables, 24 per position plus 8 per weight for the fixed
// ones. The cache budget counts this estimate, not the allocator's usage.
std::uint64_t resize_coefficients_cost(const ResizeCoefficients& table);
std::uint64_t fixed_resize_coefficients_cost(const FixedResizeCoefficients& table);

// An LRU cache of shared tables behind a poisonable mutex: at most
// RESIZE_COEFFICIENT_CACHE_MAX_ENTRIES tables and
// RESIZE_COEFFICIENT_CACHE_MAX_BYTES of total cost; a table costing more than
// that is handed out but never kept. Keys are compared linearly from the most
// recently used entry. A table is built outside the lock, so two threads
// missing on one key both build it and both insert it; lookups then find the
// newer copy and the older one ages out.
//
// A poisoned lock is bypassed, never reported: the table is built and returned
// without the cache being read or changed. Hits and misses are counted in the
// calling thread's pipeline telemetry.
template <class Key, class Table>
class ResizeCoefficientCache {
 public:
  using TablePtr = std::shared_ptr<const Table>;

  ResizeCoefficientCache() = default;
  ResizeCoefficientCache(const ResizeCoefficientCache&) = delete;
  ResizeCoefficientCache& operator=(const ResizeCoefficientCache&) = delete;

  // The table for `key`: the cached one, or build() (returning a TablePtr)
  // offered to the cache with cost(table).
  template <class Build, class Cost>
  TablePtr get(const Key& key, Build&& build, Cost&& cost) {
    bool may_insert = true;
    {
      auto guard = mutex_.lock();
      if (guard.poisoned()) {
        may_insert = false;
      } else {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (!(it->key == key)) continue;
          Entry hit = std::move(*it);
          entries_.erase(it);
          entries_.push_front(std::move(hit));
          TablePtr table = entries_.front().table;
          count_resize_coeff_cache_hit();
          return table;
        }
      }
    }
    count_resize_coeff_cache_miss();
    TablePtr table = build();
    if (!may_insert) return table;
    const std::uint64_t table_cost = cost(*table);
    if (table_cost > RESIZE_COEFFICIENT_CACHE_MAX_BYTES) return table;
    auto guard = mutex_.lock();
    if (guard.poisoned()) return table;
    while (entries_.size() >= RESIZE_COEFFICIENT_CACHE_MAX_ENTRIES ||
           (!entries_.empty() &&
            support::saturating_add(total_cost_, table_cost) > RESIZE_COEFFICIENT_CACHE_MAX_BYTES)) {
      const std::uint64_t old = entries_.back().cost;
      total_cost_ = old > total_cost_ ? 0 : total_cost_ - old;
      entries_.pop_back();
    }
    total_cost_ = support::saturating_add(total_cost_, table_cost);
    entries_.push_front(Entry{key, table, table_cost});
    return table;
  }

  // The lock, so that a test can poison the cache deliberately.
  support::PoisonableMutex& mutex() { return mutex_; }

 private:
  struct Entry {
    Key key;
    TablePtr table;
    std::uint64_t cost = 0;
  };

  support::PoisonableMutex mutex_;
  std::deque<Entry> entries_;  // most recently used first
  std::uint64_t total_cost_ = 0;
};

// Keys of the two process-wide caches. The support is compared bit for bit.
struct ResizeCoefficientKey {
  std::uint32_t in_size = 0;
  std::uint32_t out_size = 0;
  std::uint64_t support_bits = 0;
  WeightFn weight = nullptr;
  friend bool operator==(const ResizeCoefficientKey&, const ResizeCoefficientKey&) = default;
};
struct FixedResizeCoefficientKey {
  std::uint32_t in_size = 0;
  std::uint32_t out_size = 0;
  ResampleFilter filter = ResampleFilter::Nearest;
  friend bool operator==(const FixedResizeCoefficientKey&, const FixedResizeCoefficientKey&) = default;
};

}  // namespace mavrel::compute
