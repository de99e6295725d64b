#pragma once
// Entropy estimates shared by the lossless encoder's searches: v log2 v in
// fixed point with 23 fraction bits (1.0 = 2^23), the entropy of a
// population with its run statistics, and the entropy of a population beside
// its sum with another. Every choice made from these numbers is exact
// integer arithmetic, so every build chooses alike.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/limits.hpp"
#include "codecs/webp/native/encoder/encode_interrupt.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::webp {

inline constexpr std::uint32_t ENTROPY_FRACTION_BITS = 23;

// v log2 v, fixed point: exact rounding below 256, a table of log2 with a
// linear correction below 65536, double-precision logarithms above.
std::uint64_t fast_slog2(std::uint32_t v);

// log2 v, fixed point (0 for v = 0).
std::uint32_t fast_log2(std::uint32_t v);

struct EntropyStats {
  std::uint64_t entropy = 0;  // fixed point
  std::uint32_t sum = 0;
  std::uint32_t nonzeros = 0;
  std::uint32_t max_value = 0;
  // Where the last run of one non-zero count begins; 0xFFFF: all counts zero.
  std::uint16_t last_nonzero_start = 0xFFFF;
  // Run lengths summed: zero runs under 4, zero runs of 4 or more, non-zero
  // runs under 4, non-zero runs of 4 or more.
  std::uint32_t streaks[4] = {};
  // Runs longer than 3: of zeros, of non-zero counts.
  std::uint32_t long_runs[2] = {};
  friend bool operator==(const EntropyStats&, const EntropyStats&) = default;
};

// The statistics of `x` (at least one count), or of x + y entry by entry
// when `y` is given (at least as many counts as x).
EntropyStats entropy_with_streaks(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y = {});
// The same with a checkpoint at every index that is a multiple of 64 from 64 on.
EncodeResult<EntropyStats> entropy_with_streaks(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y,
                                                LimitsController* controller);

// For two populations of 256 counts: slog2(sum x) + slog2(sum x + y) minus
// the sum over entries of slog2(x) + slog2(x + y) (slog2(y) where x is 0),
// in wrapping 64-bit arithmetic read as signed.
std::int64_t combined_shannon_entropy(std::span<const std::uint32_t, 256> x, std::span<const std::uint32_t, 256> y);

// What combined_shannon_entropy needs of y alone, for a y shared by many x:
// its sum and the sum of slog2 over its entries.
struct EntropyBase {
  std::uint32_t sum = 0;
  std::uint64_t slog_total = 0;
};
EntropyBase entropy_base(std::span<const std::uint32_t, 256> y);
// The same value as combined_shannon_entropy(x, y), with y's part precomputed
// (the work is over the entries where x is not 0).
std::int64_t combined_shannon_entropy(std::span<const std::uint32_t, 256> x, std::span<const std::uint32_t, 256> y,
                                      const EntropyBase& base);

// A population of 256 counts that lists its non-zero entries, for the
// populations of one tile (a few hundred samples at most): clearing it and
// the entropy sums touch only the listed entries.
struct SparsePopulation {
  std::array<std::uint32_t, 256> counts{};
  std::array<std::uint8_t, 256> used{};
  std::uint32_t used_count = 0;
  std::uint32_t total = 0;

  void add(std::uint32_t bin) {
    if (counts[bin]++ == 0) used[used_count++] = static_cast<std::uint8_t>(bin);
    ++total;
  }
  void clear() {
    for (std::uint32_t k = 0; k < used_count; ++k) counts[used[k]] = 0;
    used_count = 0;
    total = 0;
  }
};

// combined_shannon_entropy(x.counts, y, base), summed over x's listed entries.
std::int64_t combined_shannon_entropy(const SparsePopulation& x, std::span<const std::uint32_t, 256> y,
                                      const EntropyBase& base);

// The running population of a search (the tiles chosen so far), with the
// slog2 of every entry and its EntropyBase kept up to date as tiles are added.
struct AccumulatedPopulation {
  std::array<std::uint32_t, 256> counts{};
  std::array<std::uint64_t, 256> slogs{};
  EntropyBase base;

  void add(const SparsePopulation& x);
};

// combined_shannon_entropy(x.counts, y.counts), over x's listed entries.
std::int64_t combined_shannon_entropy(const SparsePopulation& x, const AccumulatedPopulation& y);

// fast_slog2 of every count up to a bound, for the searches that price many
// small populations against the running populations of a large image: their
// counts pass 65536, where fast_slog2 takes a double-precision logarithm.
// Every entry is fast_slog2's own value, so the table changes no result.
class SlogTable {
 public:
  // At most this many entries (32 MiB); larger counts go to fast_slog2.
  static constexpr std::uint32_t MAX_ENTRIES = std::uint32_t{1} << 22;

  // Makes the table hold every count up to max_value (up to MAX_ENTRIES - 1),
  // filled on the pool when `pooled`; a table already that large is kept.
  void prepare(std::uint32_t max_value, bool pooled);
  std::uint64_t operator()(std::uint32_t v) const { return v < size_ ? values_[v] : fast_slog2(v); }
  std::uint32_t size() const { return size_; }
  // The entries [0, size()).
  const std::uint64_t* data() const { return values_.data(); }

 private:
  std::vector<std::uint64_t, support::BufferAllocator<std::uint64_t>> values_;
  std::uint32_t size_ = 0;
};

// AccumulatedPopulation::add with every slog2 taken from `slog` (a SlogTable
// or fast_slog2 itself: the same values).
template <class Slog>
void add_population_with(AccumulatedPopulation& y, const SparsePopulation& x, const Slog& slog) {
  for (std::uint32_t k = 0; k < x.used_count; ++k) {
    const std::uint32_t i = x.used[k];
    y.counts[i] += x.counts[i];
    const std::uint64_t v = slog(y.counts[i]);
    y.base.slog_total += v - y.slogs[i];
    y.slogs[i] = v;
  }
  y.base.sum += x.total;
}

// AccumulatedPopulation::add and combined_shannon_entropy(x, y) with every
// slog2 taken from `slogs` (the same values).
void add_population(AccumulatedPopulation& y, const SparsePopulation& x, const SlogTable& slogs);
std::int64_t combined_shannon_entropy(const SparsePopulation& x, const AccumulatedPopulation& y,
                                      const SlogTable& slogs);

// The entropy corrected for few used symbols: 0 for at most one; 99 % of
// the sum in bits (plus 1 % of the entropy) for two; otherwise at least a
// mix of the entropy and the bits of all but the largest count.
std::uint64_t refine_bit_entropy(const EntropyStats& stats);

// The bits one prefix-coded population is expected to cost: its refined
// entropy plus an estimate of its code lengths from its runs. Of counts + other
// (entry by entry) when `other` is given.
std::uint64_t population_cost_of(const EntropyStats& stats);
std::uint64_t population_cost(std::span<const std::uint32_t> counts, std::span<const std::uint32_t> other = {});
EncodeResult<std::uint64_t> population_cost(std::span<const std::uint32_t> counts,
                                            std::span<const std::uint32_t> other, LimitsController* controller);

}  // namespace mavrel::codecs::webp
