// Fixed-point entropy estimates.
#include "codecs/webp/native/encoder/entropy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "support/pool.hpp"

namespace mavrel::codecs::webp {

namespace {

// Multiplying a natural logarithm by this gives log2 in 23-bit fixed point. The integer twin below
// drops the fraction, a relative error of about 1.3e-8, and lets the mid-range corrections stay in
// integer arithmetic.
constexpr double LOG2_SCALE = 12102203.161561485;  // 2^23 / ln 2
constexpr std::uint64_t LOG2_SCALE_INT = 12102203;

// Entries 0 and 1 stay 0 because the fill starts at 2, so a count of 0 adds nothing to a sum and
// needs no test before a lookup.
struct Log2Tables {
  std::array<std::uint64_t, 256> slog2{};  // round(v log2 v 2^23)
  std::array<std::uint64_t, 256> log2{};   // round(log2 i 2^23)
};

// The table is built on the first call; the language makes that initialisation thread-safe, so
// pool tasks may call this freely. Loops that keep the returned reference skip the repeated
// initialisation check.
const Log2Tables& tables() {
  static const Log2Tables t = [] {
    Log2Tables r;
    for (std::uint32_t v = 2; v < 256; ++v) {
      const double l = std::log2(static_cast<double>(v));
      r.log2[v] = static_cast<std::uint64_t>(std::llround(l * 8388608.0));
      r.slog2[v] = static_cast<std::uint64_t>(std::llround(static_cast<double>(v) * l * 8388608.0));
    }
    return r;
  }();
  return t;
}

// fast_slog2 from 256 on.
[[gnu::noinline]] std::uint64_t slog2_from_256(std::uint32_t v) {
  if (v < 65536) {
    // For 256 <= v < 65536 this shift brings v >> c into 128..255, the top half of the table. For
    // v = 1001, c is 2, the table index is 250 and the remainder is 1.
    const int c = std::bit_width(v) - 1 - 7;
    const std::uint64_t mantissa = tables().log2[v >> c];
    // The remainder r adds about v * r / (v ln 2) to v log2 v. The v cancels, which leaves r times
    // 2^23 / ln 2 with no division.
    const std::uint64_t correction = std::uint64_t{v & ((1u << c) - 1)} * LOG2_SCALE_INT;
    return std::uint64_t{v} * ((std::uint64_t(c) << ENTROPY_FRACTION_BITS) + mantissa) + correction;
  }
  const double d = static_cast<double>(v);
  return static_cast<std::uint64_t>(std::floor(LOG2_SCALE * d * std::log(d) + 0.5));
}

// The small counts of the searches' tiles take the table without a call.
inline std::uint64_t slog2(const Log2Tables& t, std::uint32_t v) { return v < 256 ? t.slog2[v] : slog2_from_256(v); }

// One run of `len` entries of count v starting at `start`.
inline void add_run(EntropyStats& s, std::uint64_t& total, std::uint32_t v, std::uint32_t len, std::uint32_t start) {
  // Zero runs skip this block and count only in the run statistics. A non-zero run costs one
  // logarithm whatever its length.
  if (v != 0) {
    s.sum += v * len;
    s.nonzeros += len;
    total += slog2(tables(), v) * len;
    // When a population has exactly one non-zero count, its run has length 1, so this start is the
    // symbol itself. compute_histogram_costs depends on that.
    s.last_nonzero_start = static_cast<std::uint16_t>(start);
    if (v > s.max_value) s.max_value = v;
  }
  // The index is 2 for non-zero plus 1 for a length of 4 or more. Five zeros add 5 to streaks[1]
  // and 1 to long_runs[0].
  s.streaks[(v != 0 ? 2 : 0) + (len >= 4 ? 1 : 0)] += len;
  if (len > 3) ++s.long_runs[v != 0 ? 1 : 0];
}

// With CHECKED false the checkpoint is compiled out and no path returns an error, which lets
// entropy_with_streaks dereference the result without a test.
template <bool CHECKED>
EncodeResult<EntropyStats> streaks(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y,
                                   LimitsController* controller) {
  EntropyStats s;
  std::uint64_t total = 0;
  const std::size_t n = x.size();
  const bool sum = !y.empty();
  auto at = [&](std::size_t i) { return sum ? x[i] + y[i] : x[i]; };
  // Reads index 0 unconditionally, so x must hold at least one count; population_cost returns
  // before this for an empty population.
  std::uint32_t v = at(0);
  std::uint32_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if constexpr (CHECKED) {
      if (i % 64 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    }
    const std::uint32_t w = at(i);
    // A run is recorded only when the value changes, with the index where it began.
    if (w != v) {
      add_run(s, total, v, static_cast<std::uint32_t>(i) - start, start);
      v = w;
      start = static_cast<std::uint32_t>(i);
    }
  }
  // The last run has no change after it and is recorded here. For a constant population this is
  // the only call.
  add_run(s, total, v, static_cast<std::uint32_t>(n) - start, start);
  const std::uint64_t whole = fast_slog2(s.sum);
  // Entropy is S log2 S minus the sum of v log2 v: counts {1, 1} give 2 - 0 = 2 bits. The
  // logarithms are rounded, so the sum may slightly exceed the whole; the clamp keeps the unsigned
  // difference from wrapping.
  s.entropy = whole > total ? whole - total : 0;
  return s;
}

}  // namespace

std::uint64_t fast_slog2(std::uint32_t v) { return slog2(tables(), v); }

std::uint32_t fast_log2(std::uint32_t v) {
  if (v < 256) return static_cast<std::uint32_t>(tables().log2[v]);
  if (v < 65536) {
    const int s = std::bit_width(v) - 1 - 7;
    std::uint64_t r = tables().log2[v >> s] + (std::uint64_t(s) << ENTROPY_FRACTION_BITS);
    // The remainder adds about r / (v ln 2), rounded by the v / 2 term. Below 4096 it is ignored,
    // so 1001 gets the same result as 1000: both shift down to 250.
    if (v >= 4096) r += (std::uint64_t{LOG2_SCALE_INT} * (v & ((1u << s) - 1)) + v / 2) / v;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(r, 0xFFFFFFFFu));
  }
  const double d = static_cast<double>(v);
  return static_cast<std::uint32_t>(std::floor(LOG2_SCALE * std::log(d) + 0.5));
}

std::uint64_t refine_bit_entropy(const EntropyStats& s) {
  constexpr std::uint64_t ONE = std::uint64_t{1} << ENTROPY_FRACTION_BITS;
  // A single used symbol needs no bits per occurrence.
  if (s.nonzeros <= 1) return 0;
  // Two symbols cost one bit each in a prefix code however skewed they are. Counts {99, 1} have an
  // entropy near 8.1 bits but yield about 99 + 0.08 bits.
  if (s.nonzeros == 2) return (99 * std::uint64_t{s.sum} * ONE + s.entropy + 50) / 100;
  const std::uint64_t mix = s.nonzeros == 3 ? 950 : s.nonzeros == 4 ? 700 : 627;
  // With three or more symbols the commonest takes at least 1 bit and the others at least 2, so 2
  // * sum - max is a floor for a prefix code. Counts {8, 1, 1} give 12; mixed at 950 thousandths
  // with an entropy of about 9.2, the limit is about 11.9 bits.
  const std::uint32_t spread = 2 * s.sum - s.max_value;
  const std::uint64_t limit = (mix * spread * ONE + (1000 - mix) * s.entropy + 500) / 1000;
  return std::max(s.entropy, limit);
}

std::uint64_t population_cost_of(const EntropyStats& s) {
  // Weights are in 1/1024 bit, since 8192 * 1024 = 2^23. Three zeros cost 3 * 1840, about 5.4
  // bits, while five cost 5 * 240 + 1600, about 2.7, so long runs are favoured.
  const std::uint32_t weighted = 1840 * s.streaks[0] + 240 * s.streaks[1] + 3360 * s.streaks[2] +
                                 720 * s.streaks[3] + 1600 * s.long_runs[0] + 2640 * s.long_runs[1];
  return refine_bit_entropy(s) + 401814323u + std::uint64_t{8192} * weighted;
}

std::uint64_t population_cost(std::span<const std::uint32_t> counts, std::span<const std::uint32_t> other) {
  // The same value population_cost_of gives for all-zero statistics, about 47.9 bits, returned
  // early because the run walk needs a first entry.
  if (counts.empty()) return 401814323u;
  return population_cost_of(entropy_with_streaks(counts, other));
}

EncodeResult<std::uint64_t> population_cost(std::span<const std::uint32_t> counts,
                                            std::span<const std::uint32_t> other, LimitsController* controller) {
  if (counts.empty()) return 401814323u;
  auto s = entropy_with_streaks(counts, other, controller);
  if (!s) return std::unexpected(s.error());
  return population_cost_of(*s);
}

EntropyStats entropy_with_streaks(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y) {
  return *streaks<false>(x, y, nullptr);
}

EncodeResult<EntropyStats> entropy_with_streaks(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y,
                                                LimitsController* controller) {
  if (controller == nullptr) return streaks<false>(x, y, nullptr);
  return streaks<true>(x, y, controller);
}

// The result is the entropy of x plus that of x + y, so a smaller value means x fits y better. For
// x = y = {1, 1} and zeros elsewhere it is 2 + 4 = 6 bits.
std::int64_t combined_shannon_entropy(std::span<const std::uint32_t, 256> x, std::span<const std::uint32_t, 256> y) {
  std::uint64_t total = 0;
  std::uint32_t sum_x = 0, sum_xy = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t xy = x[i] + y[i];
    if (x[i] != 0) {
      total += fast_slog2(x[i]) + fast_slog2(xy);
    } else if (y[i] != 0) {
      total += fast_slog2(y[i]);
    }
    sum_x += x[i];
    sum_xy += xy;
  }
  return static_cast<std::int64_t>(fast_slog2(sum_x) + fast_slog2(sum_xy) - total);
}

}  // namespace mavrel::codecs::webp

namespace mavrel::codecs::webp {

EntropyBase entropy_base(std::span<const std::uint32_t, 256> y) {
  EntropyBase b;
  for (std::uint32_t v : y) {
    b.sum += v;
    if (v != 0) b.slog_total += fast_slog2(v);
  }
  return b;
}

std::int64_t combined_shannon_entropy(std::span<const std::uint32_t, 256> x, std::span<const std::uint32_t, 256> y,
                                      const EntropyBase& base) {
  // The entries where x is 0 contribute slog2(y), which base already holds.
  std::uint64_t total = base.slog_total;
  std::uint32_t sum_x = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    if (x[i] == 0) continue;
    sum_x += x[i];
    total += fast_slog2(x[i]) + fast_slog2(x[i] + y[i]);
    // The base counted this entry as slog2(y), which slog2(x + y) now replaces. With y = {2, 4}
    // the base is 2 + 8 bits; x = {1, 0} turns the 2 into slog2(3).
    if (y[i] != 0) total -= fast_slog2(y[i]);
  }
  return static_cast<std::int64_t>(fast_slog2(sum_x) + fast_slog2(sum_x + base.sum) - total);
}

// Matches the dense overloads bit for bit: the terms are integers summed modulo 2^64, so their
// order does not matter, and x.total stands in for the summing loop.
std::int64_t combined_shannon_entropy(const SparsePopulation& x, std::span<const std::uint32_t, 256> y,
                                      const EntropyBase& base) {
  const Log2Tables& t = tables();
  std::uint64_t total = base.slog_total;
  for (std::uint32_t k = 0; k < x.used_count; ++k) {
    const std::uint32_t i = x.used[k];
    const std::uint32_t xv = x.counts[i], yv = y[i];
    total += slog2(t, xv) + slog2(t, xv + yv);
    if (yv != 0) total -= slog2(t, yv);
  }
  return static_cast<std::int64_t>(slog2(t, x.total) + slog2(t, x.total + base.sum) - total);
}

void AccumulatedPopulation::add(const SparsePopulation& x) {
  const Log2Tables& t = tables();
  for (std::uint32_t k = 0; k < x.used_count; ++k) {
    const std::uint32_t i = x.used[k];
    counts[i] += x.counts[i];
    const std::uint64_t s = slog2(t, counts[i]);
    // Only the change of this entry is applied to the running sum. That works while slogs[i]
    // matches counts[i], so counts must not be written without updating slogs and base too.
    base.slog_total += s - slogs[i];
    slogs[i] = s;
  }
  base.sum += x.total;
}

std::int64_t combined_shannon_entropy(const SparsePopulation& x, const AccumulatedPopulation& y) {
  const Log2Tables& t = tables();
  std::uint64_t total = y.base.slog_total;
  for (std::uint32_t k = 0; k < x.used_count; ++k) {
    const std::uint32_t i = x.used[k];
    const std::uint32_t xv = x.counts[i];
    // The stored slogs[i] is 0 where y has no count, so the subtraction needs no branch.
    total += slog2(t, xv) + slog2(t, xv + y.counts[i]) - y.slogs[i];
  }
  return static_cast<std::int64_t>(slog2(t, x.total) + slog2(t, x.total + y.base.sum) - total);
}

void SlogTable::prepare(std::uint32_t max_value, bool pooled) {
  // Capping before adding 1 keeps the sum from overflowing for the largest 32-bit count. A bound
  // of 1000 asks for 1001 entries, 0 to 1000.
  const std::uint32_t want = std::min(max_value, MAX_ENTRIES - 1) + 1;
  if (want <= size_) return;
  // While size_ is 0 lookups go to fast_slog2, so the table stays usable if resize throws. The new
  // size is set only after the entries are filled.
  size_ = 0;
  values_.resize(want);
  constexpr std::size_t BLOCK = 65536;
  const std::size_t blocks = (want + BLOCK - 1) / BLOCK;
  auto fill = [&](std::size_t lo, std::size_t hi) {
    const std::size_t end = std::min<std::size_t>(hi * BLOCK, want);
    for (std::size_t v = lo * BLOCK; v < end; ++v) values_[v] = fast_slog2(static_cast<std::uint32_t>(v));
  };
  // Each entry depends on its index alone, so when the pool run reports failure the serial fill
  // can simply rewrite the whole table.
  if (!pooled || blocks < 2 || support::worker_count() <= 1 || !support::parallel_for(blocks, fill)) fill(0, blocks);
  size_ = want;
}

void add_population(AccumulatedPopulation& y, const SparsePopulation& x, const SlogTable& slogs) {
  add_population_with(y, x, slogs);
}

// Sums beyond the table fall back to fast_slog2 inside the lookup, so the bound given to prepare
// affects speed but not the result.
std::int64_t combined_shannon_entropy(const SparsePopulation& x, const AccumulatedPopulation& y,
                                      const SlogTable& slogs) {
  std::uint64_t total = y.base.slog_total;
  for (std::uint32_t k = 0; k < x.used_count; ++k) {
    const std::uint32_t i = x.used[k];
    const std::uint32_t xv = x.counts[i];
    total += slogs(xv) + slogs(xv + y.counts[i]) - y.slogs[i];
  }
  return static_cast<std::int64_t>(slogs(x.total) + slogs(x.total + y.base.sum) - total);
}

}  // namespace mavrel::codecs::webp
