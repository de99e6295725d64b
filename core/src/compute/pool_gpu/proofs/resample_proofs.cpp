/*
 * Replays on the host the CPU's double-precision resampling of "F", "I" and 16-bit images, and
 * gives a result where the exact sum of products, correctly rounded, stores the same value. A
 * sample goes through cheap tests first, an error interval and then an error-free pair sum, and
 * reaches ExactSum when those cannot decide. The pass functions check grids and tables before the
 * unchecked index arithmetic of the sample cores, and spread the resampling lines over the pool.
 * The whole-batch functions at the end chain passes in the CPU's order. An empty optional means
 * "not proven" at every level, and one unproven sample drops its whole pass. Fixed-point tables
 * have their own route, which computes the exact value without a CPU replay.
 */
#include "compute/pool_gpu/proofs/resample_proofs.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/pool_gpu/host/coefficient_tables.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/proofs/exact_sum.hpp"
#include "compute/pool_gpu/proofs/resample_proof_rows.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;
using raster::DynamicImage;
using raster::DynamicTag;

// Caps input grids and pass outputs alike; the products compared with it are taken in 64 bits,
// before anything is allocated.
constexpr std::uint64_t PROOF_MAX_VALUES = GPU_BATCH_MAX_PIXELS;
// The top mantissa bit of a single. Setting it quiets a NaN and keeps its sign and payload:
// 0x7f800001 becomes 0x7fc00001.
constexpr std::uint32_t QUIET_BIT = 0x00400000u;
// The expected word for infinity times zero and for infinities of opposite sign. Comparison is by
// word, so a processor whose invalid operations yield another NaN word leaves the sample unproven.
constexpr std::uint32_t DEFAULT_NAN = 0x7fc00000u;
constexpr std::uint32_t POSITIVE_INFINITY = 0x7f800000u;
constexpr std::uint32_t NEGATIVE_INFINITY = 0xff800000u;
// 2^-52 and 2^-1073: the rounding-error allowances of the fast path.
constexpr double TWO_POW_M52 = 0x1p-52;
// Relative inflation per step of the absolute sum, which was itself rounded while it was
// accumulated.
constexpr double TWO_POW_M51 = 0x1p-51;
// Absolute allowance per step, twice the smallest subnormal double, for results so small that a
// relative bound no longer holds.
constexpr double TWO_POW_M1073 = 0x1p-1073;

float as_float(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t float_bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Zero or a finite normal double: the weights the shaders' exact forms take.
bool usable_weight(double w) { return w == 0.0 || std::isnormal(w); }

// A bound on |computed − exact| of an n-step double accumulation whose terms
// have the absolute sum `abs_sum` (computed in double), each step rounding
// once (twice with `product_rounding`).
[[gnu::always_inline]] inline double accumulation_error(double abs_sum, std::size_t n, bool product_rounding) {
  // One step per tap and one to spare, or two per tap when the product rounds apart from the sum:
  // 4 taps count as 5 or 9 steps.
  const double steps = static_cast<double>(product_rounding ? 2 * n + 1 : n + 1);
  // The computed absolute sum may lie below the true one, so it is enlarged before it scales the
  // error.
  const double bound = abs_sum * (1.0 + steps * TWO_POW_M51);
  // With 4 fused taps and an absolute sum of 1000 the bound is about 5 × 2^-52 × 1000, or 1.1e-12.
  return steps * TWO_POW_M52 * bound + steps * TWO_POW_M1073;
}

// Whether every real within `err` of `t` rounds to the non-zero finite float
// `r`. Rounding is monotone, so both ends rounding to `r` proves it; the ends
// are widened so that their own rounding in double precision cannot narrow
// the interval.
[[gnu::always_inline]] inline bool rounds_to(double t, double err, float r) {
  // Zero is refused because +0 and -0 compare equal, so the test below could not tell which of the
  // two words is right. A NaN or infinite bound proves nothing.
  if (!std::isfinite(r) || r == 0.0f || !std::isfinite(err)) return false;
  // Takes the largest of the given error, one rounding of t and a subnormal floor, then doubles
  // it. For t = 1 + 2^-24, midway between two singles, the ends round to 1 and 1 + 2^-23, so the
  // test fails, as a tie must.
  const double wide = 2.0 * std::max(std::max(err, std::fabs(t) * TWO_POW_M52), TWO_POW_M1073);
  return static_cast<float>(t - wide) == r && static_cast<float>(t + wide) == r;
}

// The products' sum as an unevaluated pair hi + lo, by error-free
// transformations (each product's rounding error from a fused multiply-add,
// each addition's by the two-sum): `exact` stays true while every error is
// zero, and then hi is the exact sum itself.
struct PairSum {
  // Rounded running sum; it equals the exact sum as long as `exact` holds.
  double hi = 0.0;
  // Collected rounding errors, added with ordinary double additions; error_bound covers what those
  // additions lose.
  double lo = 0.0;
  // Cleared by the first non-zero error and not set again, even if later errors cancel.
  bool exact = true;

  // The two-sum recovers what hi + p lost, whichever operand is larger. With hi = 2^53 and p = 1,
  // s stays 2^53, b is 0 and e is 1, which moves to lo. After an overflow e becomes NaN, which
  // also clears `exact`, so callers test hi and lo for finiteness.
  void add_double(double p) {
    const double s = hi + p;
    const double b = s - hi;
    const double e = (hi - (s - b)) + (p - b);
    hi = s;
    if (e != 0.0) {
      lo += e;
      exact = false;
    }
  }
  // The fused multiply-add yields w × x - p with one rounding, which is the part the product p
  // dropped. The rounded product enters the sum first and its error goes straight to lo.
  void add_product(double w, double x) {
    const double p = w * x;
    const double e = std::fma(w, x, -p);
    add_double(p);
    if (e != 0.0) {
      lo += e;
      exact = false;
    }
  }
  // A bound on |exact sum − (hi + lo)| for n terms of absolute sum abs_sum.
  double error_bound(std::size_t n, double abs_sum) const {
    // Nothing was dropped, so hi alone is the sum and no allowance is needed.
    if (exact) return 0.0;
    const double nn = static_cast<double>(n) + 1.0;
    // The errors in lo are already about 2^-53 of the terms, and adding them loses that fraction
    // once more, hence a factor near 2^-104 with a quadratic allowance for the steps. For n = 3 it
    // is 4 × 16 × 2^-104 = 2^-98 of the absolute sum.
    return 4.0 * nn * nn * std::ldexp(abs_sum, -104) + std::ldexp(1.0, -1070);
  }
};

// The single-precision value of a sum known as hi + lo within `err`, when
// every real in that range rounds to one float.
std::optional<float> pair_to_float(const PairSum& sum, double err) {
  // A single conversion of an exact double is correctly rounded, so ties and zero, which rounds_to
  // refuses or cannot settle, are decided here.
  if (sum.exact) return static_cast<float>(sum.hi);
  const double c = sum.hi + sum.lo;
  const float r = static_cast<float>(c);
  // Adding hi and lo rounds once more, so the allowance grows by one rounding of c.
  if (!rounds_to(c, err + std::fabs(c) * TWO_POW_M52, r)) return std::nullopt;
  return r;
}

// --- single-precision samples -------------------------------------------------

template <class W, class S>
std::optional<std::uint32_t> f_expected_slow(const W& weight, const S& sample, std::size_t n, std::size_t plain,
                                             std::size_t max_taps) {
  // Special samples are settled first, by scanning the taps in order; finite ones go to the exact
  // sum. The two flags record the sign of each infinite product, that is, of sample and weight
  // together.
  bool positive_inf = false;
  bool negative_inf = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t b = sample(k);
    const float s = as_float(b);
    // The first NaN in tap order decides the result, whatever finite or infinite samples came
    // before it, unless an infinity under a zero weight has already returned.
    if (std::isnan(s)) return b | QUIET_BIT;
    if (std::isinf(s)) {
      const double w = weight(k);
      // Infinity times zero is invalid, so later taps no longer matter, not even a NaN among them.
      if (w == 0.0) return DEFAULT_NAN;
      ((s > 0.0f) == (w > 0.0) ? positive_inf : negative_inf) = true;
    }
  }
  if (positive_inf && negative_inf) return DEFAULT_NAN;
  if (positive_inf) return POSITIVE_INFINITY;
  if (negative_inf) return NEGATIVE_INFINITY;
  // The limit is tested after the special samples, so a NaN or infinite result can still be proven
  // for a longer row; 0 means no limit.
  if (max_taps != 0 && n > max_taps) return std::nullopt;
  ExactSum sum;
  for (std::size_t k = 0; k < n; ++k) {
    const double w = weight(k);
    const double s = as_float(sample(k));
    // In the plain block the CPU rounds the product before adding it, so the rounded product
    // counts as the exact term. The remaining taps are fused and enter with their full product.
    if (k < plain) {
      if (!sum.add(exact_term(w * s))) return std::nullopt;
    } else if (!sum.add(exact_product(w, s))) {
      return std::nullopt;
    }
  }
  // The sum is rounded here for the first time, directly to single precision, which avoids a
  // double rounding through double.
  return float_bits(sum.to_float());
}

// `weights_usable`: the caller has checked that every weight is zero or a
// finite normal value.
template <class W, class S>
std::optional<std::uint32_t> f_sample_core(const W& weight, const S& sample, std::size_t n, bool split,
                                           std::size_t max_taps, bool weights_usable = false) {
  // A subnormal, infinite or NaN weight leaves the sample unproven whatever the samples are.
  if (!weights_usable) {
    for (std::size_t k = 0; k < n; ++k) {
      if (!usable_weight(weight(k))) return std::nullopt;
    }
  }
  // Rounds the tap count down to a multiple of 16: of 37 taps, 32 use separate products and sums
  // and 5 are fused. Without `split` all taps are fused. This must match the row kernels, or the
  // replayed value would differ from theirs.
  const std::size_t plain = split ? (n & ~std::size_t{15}) : 0;
  // The CPU's accumulation, and beside it the absolute sum of the terms (not
  // finite exactly when a sample is not, or the terms overflow).
  double t = 0.0;
  double abs_sum = 0.0;
  std::size_t k = 0;
  for (; k < plain; ++k) {
    const double p = weight(k) * static_cast<double>(as_float(sample(k)));
    t = t + p;
    abs_sum = abs_sum + std::fabs(p);
  }
  for (; k < n; ++k) {
    const double w = weight(k);
    const double s = static_cast<double>(as_float(sample(k)));
    t = std::fma(w, s, t);
    abs_sum = abs_sum + std::fabs(w * s);
  }
  // The one value this function can return; the steps below only decide whether to return it or
  // nothing.
  const float cpu = static_cast<float>(t);
  // Fast paths for finite samples: the accumulation cannot have crossed a
  // rounding boundary of the result; or the error-free pair sum decides.
  if (std::isfinite(abs_sum)) {
    // Finite rows over the limit are refused before the cheap test, even if that test would have
    // passed.
    if (max_taps != 0 && n > max_taps) return std::nullopt;
    if (rounds_to(t, accumulation_error(abs_sum, n, false), cpu)) return float_bits(cpu);
    PairSum pair;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = weight(i);
      const double x = static_cast<double>(as_float(sample(i)));
      if (i < plain) {
        // The rounded product is the term by definition here, so its own rounding is not counted
        // as an error.
        pair.add_double(w * x);
      } else {
        pair.add_product(w, x);
      }
    }
    if (std::isfinite(pair.hi) && std::isfinite(pair.lo)) {
      if (const auto r = pair_to_float(pair, pair.error_bound(n, abs_sum))) {
        // Both values are known at this point, so a difference is final and the exact sum is not
        // tried.
        if (float_bits(*r) != float_bits(cpu)) return std::nullopt;
        return float_bits(cpu);
      }
    }
  }
  // Reached with a special sample, an overflowing sum, or a pair sum too close to a rounding
  // boundary. The comparison is by word, so NaN payloads and the sign of zero count.
  const auto expected = f_expected_slow(weight, sample, n, plain, max_taps);
  if (!expected || *expected != float_bits(cpu)) return std::nullopt;
  return expected;
}

// --- 32-bit integer samples ---------------------------------------------------

// The CPU's store of an "I" accumulation: half away from zero, saturated.
std::int32_t cpu_round_i32(double acc) { return support::saturate_cast<std::int32_t>(acc >= 0.0 ? acc + 0.5 : acc - 0.5); }

// Replays the CPU's fused accumulation, then asks whether the exact sum rounds half away from zero
// to the same integer. The error interval, the pair sum and ExactSum are tried in that order.
template <class W, class S>
std::optional<std::int32_t> i_sample_core(const W& weight, const S& sample, std::size_t n) {
  bool all_zero = true;
  double acc = 0.0;
  double abs_sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double w = weight(k);
    if (!usable_weight(w)) return std::nullopt;
    const double s = sample(k);
    // Stays true while each product is zero, also for an empty row; the answer is then 0 without
    // any error analysis.
    all_zero = all_zero && (w == 0.0 || s == 0.0);
    acc = std::fma(w, s, acc);
    abs_sum = abs_sum + std::fabs(w) * std::fabs(s);
  }
  if (all_zero) return 0;
  if (!std::isfinite(acc)) return std::nullopt;
  const double rounded = std::round(acc);  // half away from zero
  // A sum that rounds outside the 32-bit range is not proven, although the CPU's store would
  // saturate it.
  if (rounded < -2147483648.0 || rounded > 2147483647.0) return std::nullopt;
  const std::int32_t cpu = cpu_round_i32(acc);
  const double err = accumulation_error(abs_sum, n, false);
  // The whole error interval must lie strictly between the two half points around `rounded`. With
  // acc = 7.3 it has to stay within 6.5 and 7.5; with acc = 2.5 the lower end crosses the half
  // point and the next test decides.
  if (acc - err > rounded - 0.5 && acc + err < rounded + 0.5) {
    // The CPU adds 0.5 before it converts, and that addition can round too, so its integer is
    // compared and not assumed.
    if (cpu != static_cast<std::int32_t>(rounded)) return std::nullopt;
    return cpu;
  }
  PairSum pair;
  for (std::size_t k = 0; k < n; ++k) pair.add_product(weight(k), static_cast<double>(sample(k)));
  // Only a lossless pair is used: close to a half, the smallest remainder chooses the integer. For
  // the double just below 0.5 the sum rounds to 0, while adding 0.5 gives 1.0 and the CPU stores
  // 1, so the sample is refused.
  if (pair.exact && std::isfinite(pair.hi)) {
    const double r = std::round(pair.hi);  // half away from zero, exact
    if (r < -2147483648.0 || r > 2147483647.0 || static_cast<std::int32_t>(r) != cpu) return std::nullopt;
    return cpu;
  }
  ExactSum sum;
  for (std::size_t k = 0; k < n; ++k) {
    // A term too far from the running sum to fit its 125 bits makes the sum unusable and the
    // sample unproven.
    if (!sum.add(exact_product(weight(k), static_cast<double>(sample(k))))) return std::nullopt;
  }
  const auto expected = sum.round_half_away();
  // round_half_away accepts 64-bit results, so the 32-bit range has to be tested here.
  if (!expected || *expected < std::numeric_limits<std::int32_t>::min() ||
      *expected > std::numeric_limits<std::int32_t>::max() || *expected != cpu) {
    return std::nullopt;
  }
  return cpu;
}

// --- 16-bit samples -----------------------------------------------------------

// The CPU's store of a 16-bit accumulation (native order).
std::uint16_t cpu_store_u16(double sum) {
  // The clamp follows the rounding, so 70000.2 stores 65535 and -3.7 stores 0.
  const std::int64_t v = support::saturate_cast<std::int64_t>(sum >= 0.0 ? sum + 0.5 : sum - 0.5);
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535));
}

// The stored word of an expected single-precision value.
std::uint16_t store_expected_u16(float v) {
  // The expected value has already been rounded to single precision, so it is rounded twice in
  // all. An exact 40000.4999 becomes 40000.5 as a single, whose spacing there is 1/256, and then
  // 40001, while the CPU stores 40000; such a sample is refused.
  const double r = std::round(static_cast<double>(v));
  return static_cast<std::uint16_t>(std::clamp(r, 0.0, 65535.0));
}

// Replays an accumulation whose products and sums round separately, then compares the CPU's word
// with the one obtained by rounding the exact sum to single precision and then to an integer.
// Saturated results can be proven, since both sides clamp alike.
template <class W, class S>
std::optional<std::uint16_t> i16_sample_core(const W& weight, const S& sample, std::size_t n) {
  double sum = 0.0;
  double abs_sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double w = weight(k);
    if (!usable_weight(w)) return std::nullopt;
    const double s = sample(k);
    sum = sum + s * w;
    abs_sum = abs_sum + std::fabs(s * w);
  }
  const std::uint16_t cpu = cpu_store_u16(sum);
  const float near = static_cast<float>(sum);
  if (n == 0 || sum == 0.0) {
    // No taps, or an exactly cancelled sum: the exact value decides.
  } else if (rounds_to(sum, accumulation_error(abs_sum, n, true), near)) {
    // The interval fixes the single-precision value, not the stored word, so the two stores still
    // have to agree.
    if (store_expected_u16(near) != cpu) return std::nullopt;
    return cpu;
  }
  // Exact products are the reference for all taps here, unlike the plain block of the "F" core.
  // With no taps the pair is an exact zero and both stores give 0.
  PairSum pair;
  for (std::size_t k = 0; k < n; ++k) pair.add_product(weight(k), static_cast<double>(sample(k)));
  if (std::isfinite(pair.hi) && std::isfinite(pair.lo)) {
    if (const auto r = pair_to_float(pair, pair.error_bound(n, abs_sum))) {
      if (store_expected_u16(*r) != cpu) return std::nullopt;
      return cpu;
    }
  }
  ExactSum exact;
  for (std::size_t k = 0; k < n; ++k) {
    if (!exact.add(exact_product(weight(k), static_cast<double>(sample(k))))) return std::nullopt;
  }
  const float single = exact.to_float();
  // An infinite single is refused before the clamp could turn it into 65535.
  if (!std::isfinite(single) || store_expected_u16(single) != cpu) return std::nullopt;
  return cpu;
}

// --- pass engine --------------------------------------------------------------

// The lines of a pass on the pool (serial for small passes); false when some
// line failed.
template <class Line>
bool run_lines(std::size_t lines, std::uint64_t outputs, Line&& line) {
  // The flag lets other workers stop early. Relaxed order is enough for that, because it guards no
  // data: after a failure the callers drop the whole output.
  std::atomic<bool> failed{false};
  auto body = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
      if (!line(i)) failed.store(true, std::memory_order_relaxed);
    }
  };
  // Small passes and single lines run on the calling thread.
  if (outputs < support::PARALLEL_MIN_PIXELS || lines < 2) {
    body(0, lines);
  } else if (!support::parallel_for(lines, body)) {
    // A failure of the pool itself counts like an unproven line, because some lines may not have
    // run.
    return false;
  }
  return !failed.load();
}

// Shape of a pass: the outputs along the axis and the grid they make.
struct PassShape {
  std::uint32_t outputs = 0;
  std::uint32_t out_w = 0;
  std::uint32_t out_h = 0;
  // Source length along the filtered axis; the taps of a table row must stay below it.
  std::uint32_t axis_in = 0;
};

// The other axis keeps its length: a 200 × 100 grid with 50 outputs becomes 50 × 100 horizontally,
// with axis_in 200, or 200 × 50 vertically, with axis_in 100. Output counts beyond 32 bits are
// refused before they are narrowed.
std::optional<PassShape> pass_shape(std::uint32_t w, std::uint32_t h, std::size_t outputs, PassAxis axis) {
  if (outputs > UINT32_MAX) return std::nullopt;
  PassShape p;
  p.outputs = static_cast<std::uint32_t>(outputs);
  p.out_w = axis == PassAxis::Horizontal ? p.outputs : w;
  p.out_h = axis == PassAxis::Horizontal ? h : p.outputs;
  p.axis_in = axis == PassAxis::Horizontal ? w : h;
  if (std::uint64_t{p.out_w} * p.out_h > PROOF_MAX_VALUES) return std::nullopt;
  return p;
}

// Once the stored size matches width × height, an index built from a column and row inside the
// grid is in bounds; the passes rely on this because they do not check single reads.
template <class Src>
bool grid_consistent(const Src& g) {
  return g.size() == std::uint64_t{g.width} * g.height && g.size() <= PROOF_MAX_VALUES;
}

// The sample words of an "F" or "I" image read in place.
struct ScalarWords {
  // Borrowed from the image, which must outlive this view.
  const std::uint8_t* bytes = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::size_t size() const { return std::size_t{width} * height; }
  std::uint32_t value(std::size_t i) const { return support::load_le32(bytes + i * 4); }
};

// The values start uninitialised, so a pass has to write each of them before it hands the grid on;
// a pass that stops early discards it.
template <class T>
SampleGrid<T> grid_of(std::uint32_t w, std::uint32_t h) {
  return SampleGrid<T>{raster::uninit_samples<T>(std::size_t{w} * h), w, h};
}

// A table whose taps all lie inside the axis (double tables).
bool table_inside(const ResizeCoefficients& t, std::uint32_t axis_in) {
  if (t.counts.size() != t.starts.size() || t.weights.size() != t.starts.size()) return false;
  for (std::size_t i = 0; i < t.starts.size(); ++i) {
    if (t.weights[i].size() != t.counts[i]) return false;
    // Written as a subtraction so that start plus count cannot wrap. On an axis of 10, start 8
    // with count 3 fails because 3 > 2. A row without taps passes with any start, as nothing is
    // read.
    if (t.counts[i] != 0 && (t.starts[i] > axis_in || t.counts[i] > axis_in - t.starts[i])) return false;
  }
  return true;
}

// Runs `sample(weights, taps, count, horizontal) -> optional<T>` for every
// output of a double-table pass over `in` (a SampleGrid or image words).
template <class T, class Src, class Sample>
std::optional<SampleGrid<T>> table_pass(const Src& in, const ResizeCoefficients& t, PassAxis axis, Sample&& sample) {
  // Grid, output shape and table are checked before any line runs; the lambdas below index without
  // bounds checks.
  if (!grid_consistent(in)) return std::nullopt;
  const auto shape = pass_shape(in.width, in.height, t.starts.size(), axis);
  if (!shape || !table_inside(t, shape->axis_in)) return std::nullopt;
  SampleGrid<T> out = grid_of<T>(shape->out_w, shape->out_h);
  const std::size_t w = in.width;
  const bool horizontal = axis == PassAxis::Horizontal;
  // A line is one output row in both directions, so workers write separate parts of `out`.
  const std::size_t lines = horizontal ? in.height : shape->outputs;
  const bool ok = run_lines(lines, out.values.size(), [&](std::size_t line) {
    if (horizontal) {
      const std::size_t row = line * w;
      for (std::uint32_t x = 0; x < shape->outputs; ++x) {
        const std::size_t first = row + t.starts[x];
        const double* wt = t.weights[x].data();
        const auto r = sample([&](std::size_t k) { return wt[k]; }, [&](std::size_t k) { return in.value(first + k); },
                              static_cast<std::size_t>(t.counts[x]), true);
        if (!r) return false;
        out.values[line * shape->outputs + x] = *r;
      }
      return true;
    }
    const std::size_t y = line;
    const double* wt = t.weights[y].data();
    const std::size_t first_row = t.starts[y] * w;
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t base = first_row + x;
      // Vertical taps lie one row, or w samples, apart: with w = 100, start 3 and x = 7 they are
      // samples 307, 407, 507 and so on.
      const auto r = sample([&](std::size_t k) { return wt[k]; }, [&](std::size_t k) { return in.value(base + k * w); },
                            static_cast<std::size_t>(t.counts[y]), false);
      if (!r) return false;
      out.values[y * w + x] = *r;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Whether a pass keeps its axis: then the copy is the prediction, provided
// the CPU's own arithmetic gives the samples back.
template <class T>
bool keeps_axis(const SampleGrid<T>& in, std::size_t outputs, PassAxis axis) {
  return outputs == (axis == PassAxis::Horizontal ? in.width : in.height);
}

// --- the "F" pipeline ---------------------------------------------------------

// The CPU resize's constant shortcut: every word equal to the first, which is
// finite and not -0.
template <class Src>
std::optional<std::uint32_t> cpu_constant_sample(const Src& words) {
  // An empty grid has no constant. Words are compared, not values, so +0 followed by -0 does not
  // count as constant.
  if (words.size() == 0) return std::nullopt;
  const std::uint32_t first = words.value(0);
  if (!std::isfinite(as_float(first)) || first == 0x80000000u) return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words.value(i) != first) return std::nullopt;
  }
  return first;
}

// The table check of the typed resize forms: equal vector lengths, at most
// 128 MiB of words, finite non-subnormal weights.
bool f64_table_usable(const ResizeCoefficients& t) {
  const auto words = check_f64_resize_table(t);
  // Below 2^62 words the multiplication by 4 fits 64 bits.
  if (!words || *words >= (std::uint64_t{1} << 62)) return false;
  const std::uint64_t bytes = std::max<std::uint64_t>(*words * 4, 1);
  // Sizes are rounded up to 256 bytes before the limit applies: 1000 bytes count as 1024, and an
  // empty table as one block of 256.
  return (bytes + 255) / 256 * 256 <= 134'217'728;
}

using WordGrid = SampleGrid<std::uint32_t>;

// Walks the output and computes which source sample each position takes, so each output is written
// once. The four methods that exchange the axes also exchange width and height.
WordGrid transposed(const WordGrid& g, TransposeMethod method) {
  const std::uint32_t w = g.width;
  const std::uint32_t h = g.height;
  const bool swap = method == TransposeMethod::Rotate90 || method == TransposeMethod::Rotate270 ||
                    method == TransposeMethod::Transpose || method == TransposeMethod::Transverse;
  WordGrid out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.values = raster::uninit_samples<std::uint32_t>(g.values.size());
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = x;
      std::uint32_t sy = y;
      switch (method) {
        case TransposeMethod::FlipLeftRight: sx = w - 1 - x; break;
        case TransposeMethod::FlipTopBottom: sy = h - 1 - y; break;
        // Output (0, 0) takes the source's top right sample, which makes this a counter-clockwise
        // turn: a 3 × 2 grid becomes 2 × 3 and its corner comes from (2, 0).
        case TransposeMethod::Rotate90: sx = w - 1 - y; sy = x; break;
        case TransposeMethod::Rotate180: sx = w - 1 - x; sy = h - 1 - y; break;
        case TransposeMethod::Rotate270: sx = y; sy = h - 1 - x; break;
        case TransposeMethod::Transpose: sx = y; sy = x; break;
        case TransposeMethod::Transverse: sx = w - 1 - y; sy = h - 1 - x; break;
      }
      out.values[std::size_t{y} * out.width + x] = g.values[std::size_t{sy} * w + sx];
    }
  }
  return out;
}

// Copies row by row without checking the rectangle; callers must ensure that it lies inside the
// grid.
WordGrid cropped(const WordGrid& g, std::uint32_t left, std::uint32_t top, std::uint32_t w, std::uint32_t h) {
  WordGrid out;
  out.width = w;
  out.height = h;
  out.values = raster::uninit_samples<std::uint32_t>(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::copy_n(g.values.begin() + static_cast<std::ptrdiff_t>((std::size_t{top} + y) * g.width + left), w,
                out.values.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w));
  }
  return out;
}

// The source index of the first output column or row of an Offset by d.
std::uint32_t offset_start(std::int32_t d, std::uint32_t n) {
  // The remainder has the sign of d. For n = 10, d = 3 gives 7, so output 0 reads source 7 and the
  // content moves right by 3; d = -13 leaves -3 and gives 3. n must not be zero. The 64-bit
  // arithmetic keeps the negation of the smallest d in range.
  const std::int64_t r = std::int64_t{d} % std::int64_t{n};
  return static_cast<std::uint32_t>(r > 0 ? std::int64_t{n} - r : -r);
}

template <class Src>
std::optional<WordGrid> nearest_words(const Src& in, const FixedResizeCoefficients& t, PassAxis axis);
template <class Src>
std::optional<WordGrid> f_resample_words(const Src& in, const ResizeCoefficients& table, PassAxis axis,
                                         std::size_t max_taps);

// One F resize of `src` as the CPU's resize_f runs it: `out` receives the
// result (left empty when the size does not change); false when a sample is
// not proven.
template <class Src>
bool f_resize_step(const Src& src, const ImageOp::Resize& r, bool& resampled, std::optional<WordGrid>& out) {
  const std::uint32_t W = src.width;
  const std::uint32_t H = src.height;
  const std::uint32_t w = r.width;
  const std::uint32_t h = r.height;
  if (w == 0 || h == 0 || std::uint64_t{w} * h > PROOF_MAX_VALUES) return false;
  // `out` stays empty and `resampled` untouched, which tells the caller to keep its grid.
  if (w == W && h == H) return true;
  const auto constant = cpu_constant_sample(src);
  if (r.resample == ResampleFilter::Nearest) {
    std::optional<WordGrid> current;
    // An axis that keeps its length is skipped. At least one pass runs, as equal sizes have
    // already returned. Nearest copies words without arithmetic and so leaves `resampled` alone.
    if (w != W) {
      current = nearest_words(src, *gpu_axis_coefficients_fixed(w, W, ResampleFilter::Nearest), PassAxis::Horizontal);
      if (!current) return false;
    }
    if (h != H) {
      const auto table = gpu_axis_coefficients_fixed(h, H, ResampleFilter::Nearest);
      current = current ? nearest_words(*current, *table, PassAxis::Vertical)
                        : nearest_words(src, *table, PassAxis::Vertical);
      if (!current) return false;
    }
    out = std::move(current);
    return true;
  }
  const ResampleKernel kernel = pool_cpu::scalar_resample_kernel(r.resample);
  const auto horizontal = precompute_coefficients(w, W, kernel.weight, kernel.support);
  const auto vertical = precompute_coefficients(h, H, kernel.weight, kernel.support);
  // Both tables must be usable, even when one axis keeps its length and its pass is skipped.
  if (!f64_table_usable(*horizontal) || !f64_table_usable(*vertical)) return false;
  const std::uint64_t tall_limit = std::uint64_t{100} * W;
  // Very tall sources that shrink in height and change width are filtered vertically first. With W
  // = 10 the limit is 1000, so H = 2000 to h = 500 qualifies. The order matters because samples
  // are rounded to single precision between the passes.
  const bool tall = tall_limit <= UINT32_MAX && H > tall_limit && h < H && w != W;
  std::optional<WordGrid> current;
  const auto pass = [&](const ResizeCoefficients& t, PassAxis axis) {
    // The right side is complete before the assignment, so a pass may read the grid it is about to
    // replace. Finite rows of more than 32 taps are not proven.
    current = current ? f_resample_words(*current, t, axis, 32) : f_resample_words(src, t, axis, 32);
    resampled = true;
    return current.has_value();
  };
  if (tall) {
    if (!pass(*vertical, PassAxis::Vertical) || !pass(*horizontal, PassAxis::Horizontal)) return false;
  } else {
    if (w != W && !pass(*horizontal, PassAxis::Horizontal)) return false;
    if (h != H && !pass(*vertical, PassAxis::Vertical)) return false;
  }
  // The CPU writes a constant source's sample everywhere without filtering.
  if (constant) {
    // Filtering may miss the constant by a rounding, for instance when the weights do not sum to
    // exactly 1; the result would then differ from the CPU's, so the step fails.
    for (std::uint32_t v : current->values) {
      if (v != *constant) return false;
    }
  }
  out = std::move(current);
  return true;
}

// Copies the samples, as they may need their bytes exchanged: with `swap`, 0x1234 becomes 0x3412.
// The buffer must hold exactly width × height samples.
std::optional<SampleGrid<std::uint16_t>> luma16_grid(const DynamicImage& image, bool swap) {
  const auto* b = image.get_if<raster::L16Buffer>();
  if (b == nullptr || !dims_valid(image.width(), image.height())) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  if (pixels > PROOF_MAX_VALUES || b->sample_count() != pixels) return std::nullopt;
  SampleGrid<std::uint16_t> g;
  g.width = image.width();
  g.height = image.height();
  g.values.assign(b->samples().begin(), b->samples().end());
  if (swap) {
    for (std::uint16_t& v : g.values) v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
  }
  return g;
}

// The single non-nearest Resize of a typed batch, with a non-zero target of
// at most 2^24 pixels.
const ImageOp::Resize* single_resampling_resize(std::span<const ImageOp> ops) {
  // The pointer refers into `ops` and is valid as long as the batch is.
  if (ops.size() != 1) return nullptr;
  const auto* r = ops[0].get_if<ImageOp::Resize>();
  if (r == nullptr || r->resample == ResampleFilter::Nearest || r->width == 0 || r->height == 0) return nullptr;
  if (std::uint64_t{r->width} * r->height > PROOF_MAX_VALUES) return nullptr;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Single samples

std::optional<std::uint32_t> f_resample_sample(std::span<const double> weights, std::span<const std::uint32_t> samples,
                                               bool split_block, std::size_t max_taps) {
  // The caller's weights have not been checked here, so f_sample_core tests them itself.
  if (weights.size() != samples.size()) return std::nullopt;
  return f_sample_core([&](std::size_t k) { return weights[k]; }, [&](std::size_t k) { return samples[k]; },
                       weights.size(), split_block, max_taps);
}

// ---------------------------------------------------------------------------
// Passes

namespace {

// The row kernels take raw bytes, so both kinds of source are presented as bytes starting at
// sample 0.
const std::uint8_t* sample_bytes(const WordGrid& g) { return reinterpret_cast<const std::uint8_t*>(g.values.data()); }
const std::uint8_t* sample_bytes(const ScalarWords& w) { return w.bytes; }

// An "F" pass: the row kernels settle most outputs; the others, and outputs
// beyond `max_taps` taps (0: no limit), go through the exact rules.
template <class Src>
std::optional<WordGrid> f_resample_words(const Src& in, const ResizeCoefficients& t, PassAxis axis,
                                         std::size_t max_taps) {
  // Checking the weights once per table lets the calls to f_sample_core below skip that test for
  // each output.
  if (coefficients_not_finite_normal(t) || !grid_consistent(in)) return std::nullopt;
  const auto shape = pass_shape(in.width, in.height, t.starts.size(), axis);
  if (!shape || !table_inside(t, shape->axis_in)) return std::nullopt;
  WordGrid out = grid_of<std::uint32_t>(shape->out_w, shape->out_h);
  const ProofRowKernels& kernels = proof_row_kernels();
  const std::uint8_t* bytes = sample_bytes(in);
  const std::size_t w = in.width;
  const bool horizontal = axis == PassAxis::Horizontal;
  // The kernels know nothing of the tap limit, so outputs they settled are looked at again when
  // their row is too long.
  const auto over_limit = [&](std::size_t n) { return max_taps != 0 && n > max_taps; };
  const bool ok = run_lines(horizontal ? in.height : shape->outputs, out.values.size(), [&](std::size_t line) {
    // One buffer per thread, grown when needed and not shrunk. Leftover flags do no harm because
    // the kernels write the flag of every output before it is read.
    thread_local std::vector<std::uint8_t> open;
    if (horizontal) {
      const std::size_t outputs = shape->outputs;
      if (open.size() < outputs) open.resize(outputs);
      std::uint32_t* dst = out.values.data() + line * outputs;
      const std::size_t row = line * w;
      const std::size_t count = kernels.horizontal(bytes + row * 4, outputs, t.starts.data(), t.counts.data(),
                                                   t.weights.data(), dst, open.data());
      // The scan is skipped when the kernel settled all outputs and there is no limit to enforce.
      for (std::size_t x = 0; x < outputs && (count != 0 || max_taps != 0); ++x) {
        const std::size_t n = t.counts[x];
        if (!open[x] && !over_limit(n)) continue;
        const std::size_t first = row + t.starts[x];
        const double* wt = t.weights[x].data();
        // The split is on, matching the kernel's plain block of 16-tap groups. For an output over
        // the limit this fails on finite samples but can still prove a NaN or infinity.
        const auto r = f_sample_core([&](std::size_t k) { return wt[k]; },
                                     [&](std::size_t k) { return in.value(first + k); }, n, true, max_taps, true);
        if (!r) return false;
        dst[x] = *r;
      }
      return true;
    }
    thread_local std::vector<double> acc;
    thread_local std::vector<double> abs_sum;
    if (open.size() < w) open.resize(w);
    // Both scratch vectors grow together, so testing the size of one is enough.
    if (acc.size() < w) {
      acc.resize(w);
      abs_sum.resize(w);
    }
    const std::size_t y = line;
    const std::size_t n = t.counts[y];
    const double* wt = t.weights[y].data();
    std::uint32_t* dst = out.values.data() + y * w;
    const std::size_t first_row = t.starts[y] * w;
    const std::size_t count =
        kernels.vertical(bytes + first_row * 4, w, wt, n, dst, acc.data(), abs_sum.data(), open.data());
    // All outputs of a vertical line share one tap count, so the limit is decided once for the
    // row.
    if (count == 0 && !over_limit(n)) return true;
    for (std::size_t x = 0; x < w; ++x) {
      if (!open[x] && !over_limit(n)) continue;
      const std::size_t base = first_row + x;
      const auto r = f_sample_core([&](std::size_t k) { return wt[k]; },
                                   [&](std::size_t k) { return in.value(base + k * w); }, n, false, max_taps, true);
      if (!r) return false;
      dst[x] = *r;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<WordGrid> f_resample_pass(const WordGrid& in, const ResizeCoefficients& table, PassAxis axis) {
  return f_resample_words(in, table, axis, 32);
}

// Runs without the 32-tap limit and bounds the table's total size and each count instead, so long
// reductions can be proven.
std::optional<WordGrid> f_resample_pass_checked(const WordGrid& in, const ResizeCoefficients& table, PassAxis axis) {
  if (table.counts.size() != table.starts.size() || table.weights.size() != table.starts.size()) return std::nullopt;
  if (!f64_table_usable(table)) return std::nullopt;
  for (std::uint64_t c : table.counts) {
    if (c > 8'388'607) return std::nullopt;
  }
  return f_resample_words(in, table, axis, 0);
}

// Averages groups of `factor` samples with one constant weight. The reference is the exact sum
// with the rounded weight, so for factor 3 it uses the double nearest 1/3 and not the true mean.
std::optional<WordGrid> box_average_pass(const WordGrid& in, std::uint32_t factor, PassAxis axis) {
  if (!grid_consistent(in) || factor == 0) return std::nullopt;
  const double weight = 1.0 / static_cast<double>(factor);
  if (!std::isnormal(weight)) return std::nullopt;
  const bool horizontal = axis == PassAxis::Horizontal;
  const std::uint32_t axis_in = horizontal ? in.width : in.height;
  // The groups must fill the axis: 12 samples with factor 4 give 3 outputs, while 13 are refused.
  if (axis_in % factor != 0) return std::nullopt;
  const auto shape = pass_shape(in.width, in.height, axis_in / factor, axis);
  if (!shape) return std::nullopt;
  WordGrid out;
  out.width = shape->out_w;
  out.height = shape->out_h;
  out.values = raster::uninit_samples<std::uint32_t>(std::size_t{out.width} * out.height);
  const std::uint32_t w = in.width;
  const auto weight_at = [weight](std::size_t) { return weight; };
  const std::size_t lines = horizontal ? in.height : shape->outputs;
  // The work is measured in input samples, each of which is read, since the output count would
  // understate a large factor.
  const bool ok = run_lines(lines, std::uint64_t{in.width} * in.height, [&](std::size_t line) {
    if (horizontal) {
      for (std::uint32_t x = 0; x < shape->outputs; ++x) {
        // Groups do not overlap: with factor 4, output 2 averages samples 8 to 11 of the row.
        const std::uint32_t* taps = in.values.data() + line * w + std::size_t{x} * factor;
        // Horizontal groups use the split accumulation and vertical ones do not, the same
        // distinction as in f_resample_words. There is no tap limit, and the weight was tested
        // above.
        const auto r = f_sample_core(weight_at, [&](std::size_t k) { return taps[k]; }, factor, true, 0, true);
        if (!r) return false;
        out.values[line * shape->outputs + x] = *r;
      }
      return true;
    }
    for (std::uint32_t x = 0; x < w; ++x) {
      // Output row 2 with factor 4 starts at source row 8; its taps follow w samples apart.
      const std::uint32_t* base = in.values.data() + line * factor * w + x;
      const auto r = f_sample_core(weight_at, [&](std::size_t k) { return base[k * w]; }, factor, false, 0, true);
      if (!r) return false;
      out.values[line * w + x] = *r;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

namespace {
// Moves words without arithmetic, so NaN payloads and -0 survive unchanged.
template <class Src>
std::optional<WordGrid> nearest_words(const Src& in, const FixedResizeCoefficients& t, PassAxis axis) {
  if (!grid_consistent(in)) return std::nullopt;
  const auto shape = pass_shape(in.width, in.height, t.starts.size(), axis);
  if (!shape || t.counts.size() != t.starts.size() || t.offsets.size() != t.starts.size()) return std::nullopt;
  for (std::size_t i = 0; i < t.starts.size(); ++i) {
    // The table must be a pure selection: one tap per output, full weight, and a start inside the
    // axis. Anything else would need filtering, and the copy would be wrong.
    if (t.counts[i] != 1 || t.offsets[i] >= t.weights.size() || t.weights[t.offsets[i]] != FIXED_WEIGHT_ONE ||
        t.starts[i] >= shape->axis_in) {
      return std::nullopt;
    }
  }
  WordGrid out;
  out.width = shape->out_w;
  out.height = shape->out_h;
  out.values = raster::uninit_samples<std::uint32_t>(std::size_t{out.width} * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint64_t sx = axis == PassAxis::Horizontal ? t.starts[x] : x;
      const std::uint64_t sy = axis == PassAxis::Horizontal ? y : t.starts[y];
      out.values[std::size_t{y} * out.width + x] = in.value(sy * in.width + sx);
    }
  }
  return out;
}

// An I or I;16 pass; a kept axis copies, so the CPU's pass must have given
// every sample back.
template <typename T, typename Core>
std::optional<SampleGrid<T>> integer_table_pass(const SampleGrid<T>& in, const ResizeCoefficients& table,
                                                PassAxis axis, Core core) {
  auto out = table_pass<T>(in, table, axis, core);
  // Lengths alone decide whether the axis is kept; the filtered samples must then equal the input
  // one for one.
  if (out && keeps_axis(in, table.starts.size(), axis) && out->values != in.values) return std::nullopt;
  return out;
}

}  // namespace

std::optional<WordGrid> nearest_pass_words(const WordGrid& in, const FixedResizeCoefficients& t, PassAxis axis) {
  return nearest_words(in, t, axis);
}

// Taps are fused in both directions, so the direction argument of table_pass is ignored.
std::optional<SampleGrid<std::int32_t>> i_resample_pass_proof(const SampleGrid<std::int32_t>& in,
                                                              const ResizeCoefficients& table, PassAxis axis) {
  return integer_table_pass<std::int32_t>(in, table, axis, [](const auto& w, const auto& s, std::size_t n, bool) {
    return i_sample_core(w, s, n);
  });
}

// Samples must be in native byte order; exchanging bytes is left to the caller.
std::optional<SampleGrid<std::uint16_t>> i16_resample_pass(const SampleGrid<std::uint16_t>& in,
                                                           const ResizeCoefficients& table, PassAxis axis) {
  return integer_table_pass<std::uint16_t>(in, table, axis, [](const auto& w, const auto& s, std::size_t n, bool) {
    return i16_sample_core(w, s, n);
  });
}

// Sums integer weight × sample exactly, divides by 2^FIXED_WEIGHT_BITS and rounds once to single
// precision. It refuses inputs and sums outside the ranges tested below instead of approximating
// them.
std::optional<std::uint32_t> exact_fixed_weight_sample(std::span<const std::int64_t> weights,
                                                       std::span<const std::uint32_t> samples) {
  if (weights.size() != samples.size()) return std::nullopt;
  ExactSum sum;
  int min_exponent = std::numeric_limits<int>::max();
  bool any = false;
  for (std::size_t k = 0; k < weights.size(); ++k) {
    const std::int64_t w = weights[k];
    // Taps of zero weight are skipped before their sample is examined, so a NaN there does not
    // matter.
    if (w == 0) continue;
    const std::uint32_t bits = samples[k];
    const float s = as_float(bits);
    if (!std::isfinite(s) || std::fpclassify(s) == FP_SUBNORMAL || bits == 0x80000000u) return std::nullopt;
    // Below 2^53 in magnitude the weight converts to double exactly, which exact_product needs.
    if (w <= -(std::int64_t{1} << 53) || w >= (std::int64_t{1} << 53)) return std::nullopt;
    any = true;
    if (s == 0.0f) continue;
    const auto biased = static_cast<int>((bits >> 23) & 0xFF);
    // The exponent of the sample's last mantissa bit: 1.0 has a biased exponent of 127 and so
    // gives -23.
    min_exponent = std::min(min_exponent, biased - 150);
    if (!sum.add(exact_product(static_cast<double>(w), static_cast<double>(s)))) return std::nullopt;
  }
  // No weighted tap, or terms that cancel, gives +0. It also leaves before min_exponent is used,
  // which is still unset when the samples were all zero.
  if (!any || sum.is_zero()) return 0u;
  // The width of the sum counted in units of the finest sample bit must not exceed 53 bits. For
  // sample 1.0, weight 3 needs 2 + 23 = 25 bits and passes; weight 2^30 needs 1 + 53 = 54 and is
  // refused.
  if (bit_length(sum.mantissa()) + (sum.exponent() - min_exponent) > 53) return std::nullopt;
  // Lowering the exponent divides by the fixed-point scale without touching the mantissa, so
  // nothing is rounded yet.
  ExactTerm scaled{sum.mantissa(), sum.exponent() - FIXED_WEIGHT_BITS};
  ExactSum result;
  if (!result.add(scaled)) return std::nullopt;
  const float v = result.to_float();
  // Accepts zero or a normal value below 2^127; subnormal and larger results are not proven.
  if (v != 0.0f && (!std::isnormal(v) || std::fabs(v) >= std::ldexp(1.0f, 127))) return std::nullopt;
  return float_bits(v);
}

// Row i of the flat table owns the weights from offsets[i] up to offsets[i] + counts[i]. All rows
// are checked against the weights and the axis before the first sample is read.
std::optional<WordGrid> exact_fixed_weight_pass(const WordGrid& in, const FixedResizeCoefficients& t, PassAxis axis) {
  if (!grid_consistent(in)) return std::nullopt;
  const auto shape = pass_shape(in.width, in.height, t.starts.size(), axis);
  if (!shape || t.counts.size() != t.starts.size() || t.offsets.size() != t.starts.size()) return std::nullopt;
  for (std::size_t i = 0; i < t.starts.size(); ++i) {
    const auto end = support::checked_add(t.offsets[i], t.counts[i]);
    if (!end || *end > t.weights.size()) return std::nullopt;
    if (t.counts[i] != 0 && (t.starts[i] > shape->axis_in || t.counts[i] > shape->axis_in - t.starts[i])) {
      return std::nullopt;
    }
  }
  WordGrid out;
  out.width = shape->out_w;
  out.height = shape->out_h;
  out.values = raster::uninit_samples<std::uint32_t>(std::size_t{out.width} * out.height);
  std::vector<std::uint32_t> taps;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // Selects the table row: the column in a horizontal pass, the row in a vertical one.
      const std::size_t o = axis == PassAxis::Horizontal ? x : y;
      taps.resize(static_cast<std::size_t>(t.counts[o]));
      for (std::size_t k = 0; k < taps.size(); ++k) {
        const std::uint64_t sx = axis == PassAxis::Horizontal ? t.starts[o] + k : x;
        const std::uint64_t sy = axis == PassAxis::Horizontal ? y : t.starts[o] + k;
        taps[k] = in.values[sy * in.width + sx];
      }
      const auto r = exact_fixed_weight_sample(
          std::span<const std::int64_t>(t.weights).subspan(static_cast<std::size_t>(t.offsets[o]), taps.size()), taps);
      if (!r) return std::nullopt;
      out.values[std::size_t{y} * out.width + x] = *r;
    }
  }
  return out;
}

bool exact_fixed_weight_rows(const WordGrid& in, const FixedResizeCoefficients& table) {
  return exact_fixed_weight_pass(in, table, PassAxis::Horizontal).has_value();
}

bool exact_fixed_weight_columns(const WordGrid& in, const FixedResizeCoefficients& table) {
  return exact_fixed_weight_pass(in, table, PassAxis::Vertical).has_value();
}

// ---------------------------------------------------------------------------
// Table predicates

bool float_table_equals_fixed(const ResizeCoefficients& f, const FixedResizeCoefficients& x) {
  // Both tables must name the same taps before their weights are compared one by one.
  if (f.starts != x.starts || f.counts != x.counts || f.weights.size() != f.starts.size() ||
      x.offsets.size() != x.starts.size()) {
    return false;
  }
  for (std::size_t i = 0; i < f.starts.size(); ++i) {
    const auto end = support::checked_add(x.offsets[i], x.counts[i]);
    if (!end || *end > x.weights.size() || f.weights[i].size() != f.counts[i]) return false;
    for (std::size_t k = 0; k < f.counts[i]; ++k) {
      // Scaling by a power of two is exact at this size, so the comparison sees the integer
      // weight's true value once it has been converted to double.
      const double fixed = static_cast<double>(x.weights[x.offsets[i] + k]) * std::ldexp(1.0, -FIXED_WEIGHT_BITS);
      // Written as a negated equality so that a NaN weight counts as different.
      if (!(f.weights[i][k] == fixed)) return false;
    }
  }
  return true;
}

// Accepts rows of one or two taps whose weights lie between 0 and FIXED_WEIGHT_ONE. The sum of a
// row is not tested, and an empty table passes.
bool fixed_table_two_tap(const FixedResizeCoefficients& t) {
  if (t.counts.size() != t.starts.size() || t.offsets.size() != t.starts.size()) return false;
  for (std::size_t i = 0; i < t.starts.size(); ++i) {
    if (t.counts[i] < 1 || t.counts[i] > 2) return false;
    const auto end = support::checked_add(t.offsets[i], t.counts[i]);
    if (!end || *end > t.weights.size()) return false;
    for (std::uint64_t k = 0; k < t.counts[i]; ++k) {
      const std::int64_t w = t.weights[t.offsets[i] + k];
      if (w < 0 || w > FIXED_WEIGHT_ONE) return false;
    }
  }
  return true;
}

// Gives the largest base-two logarithm of the tap counts if each row is a plain average of 1 to 64
// taps, a power of two. Rows of 4 and 8 taps give 2 and 3, so the result is 3; an empty table
// gives 0.
std::optional<std::uint32_t> fixed_table_box_power_of_two(const FixedResizeCoefficients& t) {
  if (t.counts.size() != t.starts.size() || t.offsets.size() != t.starts.size()) return std::nullopt;
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < t.starts.size(); ++i) {
    const std::uint64_t n = t.counts[i];
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 12 & 11 is 8 and is
    // refused.
    if (n < 1 || n > 64 || (n & (n - 1)) != 0) return std::nullopt;
    const auto end = support::checked_add(t.offsets[i], n);
    if (!end || *end > t.weights.size()) return std::nullopt;
    const std::int64_t each = FIXED_WEIGHT_ONE / static_cast<std::int64_t>(n);
    for (std::uint64_t k = 0; k < n; ++k) {
      if (t.weights[t.offsets[i] + k] != each) return std::nullopt;
    }
    largest = std::max<std::uint32_t>(largest, static_cast<std::uint32_t>(std::countr_zero(n)));
  }
  return largest;
}

// True as soon as one weight is NaN, infinite or subnormal; zero weights are allowed.
bool coefficients_not_finite_normal(const ResizeCoefficients& t) {
  for (const auto& row : t.weights) {
    for (double w : row) {
      if (!usable_weight(w)) return true;
    }
  }
  return false;
}

// Also true when a table's vectors differ in length, so a false result lets the caller index them
// together. Whether the taps lie inside the axis is tested later, in table_inside.
bool coefficient_tables_oversized(const ResizeCoefficients& x, const ResizeCoefficients& y) {
  for (const ResizeCoefficients* t : {&x, &y}) {
    if (t->counts.size() != t->starts.size() || t->weights.size() != t->starts.size()) return true;
    for (std::uint64_t c : t->counts) {
      if (c > 16'777'216) return true;
    }
  }
  return false;
}

// Reads the image's bytes as single-precision words whatever its mode, so the caller must know
// that it holds "F" samples.
bool f_samples_not_finite(const DynamicImage& image) {
  const auto bytes = image.as_bytes();
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    if (!std::isfinite(as_float(support::load_le32(bytes.data() + i)))) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Whole proofs

namespace {

// Scalar samples travel in a four-byte pixel buffer, one word per pixel. The tag does not tell "F"
// from "I", so callers test the mode themselves.
std::optional<ScalarWords> scalar_words(const DynamicImage& image) {
  if (image.tag() != DynamicTag::ImageRgba8 || !dims_valid(image.width(), image.height())) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  const auto bytes = image.as_bytes();
  if (pixels > PROOF_MAX_VALUES || bytes.size() != pixels * 4) return std::nullopt;
  return ScalarWords{bytes.data(), image.width(), image.height()};
}

WordGrid copy_of(const ScalarWords& words) {
  WordGrid g = grid_of<std::uint32_t>(words.width, words.height);
  for (std::size_t i = 0; i < g.values.size(); ++i) g.values[i] = words.value(i);
  return g;
}

}  // namespace

// The grid owns its words and may outlive the image.
std::optional<WordGrid> scalar_sample_grid(const DynamicImage& image) {
  const auto words = scalar_words(image);
  if (!words) return std::nullopt;
  return copy_of(*words);
}

std::optional<FPipelineResult> f_pipeline_host_run(std::span<const ImageOp> ops, const DynamicImage& image,
                                                   ModeName mode) {
  if (!mode_is(mode, "F") || ops.empty()) return std::nullopt;
  const auto source = scalar_words(image);
  if (!source) return std::nullopt;
  // The image's own words serve until an operation needs a copy of them.
  std::optional<WordGrid> owned;
  // Set by filtering resizes only; f_pipeline_host_proof requires it.
  bool resampled = false;
  // Copies the image at most once: from then on `owned` stays filled and holds the current state
  // of the batch.
  const auto grid = [&]() -> WordGrid& {
    if (!owned) owned = copy_of(*source);
    return *owned;
  };
  for (const ImageOp& op : ops) {
    switch (op.kind()) {
      case K::Resize: {
        std::optional<WordGrid> next;
        const auto& r = *op.get_if<ImageOp::Resize>();
        const bool ok = owned ? f_resize_step(*owned, r, resampled, next) : f_resize_step(*source, r, resampled, next);
        if (!ok) return std::nullopt;
        // An empty `next` means the size did not change, so the current words stay as they are.
        if (next) owned = std::move(next);
        break;
      }
      case K::PutData: {
        WordGrid& g = grid();
        const auto& p = *op.get_if<ImageOp::PutData>();
        const auto bytes = p.data.bytes();
        // The new data must be "F" and cover the whole grid; a partial replacement is not
        // modelled.
        if (p.data_mode != image::PixelMode::F || bytes.size() != g.values.size() * 4) return std::nullopt;
        for (std::size_t i = 0; i < g.values.size(); ++i) g.values[i] = support::load_le32(bytes.data() + i * 4);
        break;
      }
      case K::Crop: {
        WordGrid& g = grid();
        const auto& c = *op.get_if<ImageOp::Crop>();
        // Right and lower are exclusive. Empty rectangles and ones that leave the grid are
        // refused, which cropped relies on.
        if (!(c.left < c.right && c.right <= g.width && c.upper < c.lower && c.lower <= g.height)) return std::nullopt;
        g = cropped(g, c.left, c.upper, c.right - c.left, c.lower - c.upper);
        break;
      }
      case K::Transpose:
        grid() = transposed(grid(), op.get_if<ImageOp::Transpose>()->method);
        break;
      case K::Flip:
        grid() = transposed(grid(), TransposeMethod::FlipTopBottom);
        break;
      case K::Mirror:
        grid() = transposed(grid(), TransposeMethod::FlipLeftRight);
        break;
      case K::CropBorder: {
        WordGrid& g = grid();
        const std::uint32_t b = op.get_if<ImageOp::CropBorder>()->border;
        // At least one sample must remain on each axis: on a width of 10, border 5 is refused and
        // 4 leaves 2. The first test keeps 2 * b within 32 bits for the subtraction below.
        if (b > 0x7FFFFFFFu || std::uint64_t{b} * 2 >= g.width || std::uint64_t{b} * 2 >= g.height) return std::nullopt;
        g = cropped(g, b, b, g.width - 2 * b, g.height - 2 * b);
        break;
      }
      case K::Offset: {
        WordGrid& g = grid();
        const auto& o = *op.get_if<ImageOp::Offset>();
        const std::uint32_t bx = offset_start(o.xoffset, g.width);
        const std::uint32_t by = offset_start(o.yoffset, g.height);
        // A second grid is needed, since wrapping in place would overwrite samples still to be
        // read.
        WordGrid out{raster::uninit_samples<std::uint32_t>(g.values.size()), g.width, g.height};
        for (std::uint32_t y = 0; y < g.height; ++y) {
          for (std::uint32_t x = 0; x < g.width; ++x) {
            out.values[std::size_t{y} * g.width + x] =
                g.values[((std::size_t{y} + by) % g.height) * g.width + (std::size_t{x} + bx) % g.width];
          }
        }
        g = std::move(out);
        break;
      }
      case K::Duplicate:
        break;
      // One operation outside this list makes the whole batch unproven.
      default:
        return std::nullopt;
    }
  }
  // If no operation needed a copy, as with a lone Duplicate, grid() makes it now.
  return FPipelineResult{std::move(grid()), resampled};
}

// A batch that only moves or copies samples is not accepted, even if its run succeeds.
bool f_pipeline_host_proof(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  const auto r = f_pipeline_host_run(ops, image, mode);
  return r && r->resampled;
}

std::optional<SampleGrid<std::uint16_t>> i16_resize_result(std::span<const ImageOp> ops, const DynamicImage& image,
                                                           ModeName mode) {
  // An absent mode is accepted here; a present one must be a 16-bit mode.
  if (mode && !is_i16_mode(mode)) return std::nullopt;
  const ImageOp::Resize* r = single_resampling_resize(ops);
  if (r == nullptr) return std::nullopt;
  const bool swap = i16_samples_big_endian(mode);
  // Weights act on values, so big-endian samples are exchanged to native order before filtering.
  auto g = luma16_grid(image, swap);
  if (!g) return std::nullopt;
  const ResampleKernel kernel = filter_kernel(r->resample);
  const auto horizontal = precompute_coefficients(r->width, g->width, kernel.weight, kernel.support);
  const auto vertical = precompute_coefficients(r->height, g->height, kernel.weight, kernel.support);
  if (coefficient_tables_oversized(*horizontal, *vertical) || coefficients_not_finite_normal(*horizontal) ||
      coefficients_not_finite_normal(*vertical)) {
    return std::nullopt;
  }
  if (r->width == g->width && r->height == g->height) return g;  // the CPU copies the image
  // Both passes run, horizontal first, even if one axis keeps its length; integer_table_pass then
  // demands the samples back unchanged.
  auto h = i16_resample_pass(*g, *horizontal, PassAxis::Horizontal);
  if (!h) return std::nullopt;
  auto v = i16_resample_pass(*h, *vertical, PassAxis::Vertical);
  if (!v) return std::nullopt;
  if (swap) {
    for (std::uint16_t& x : v->values) x = static_cast<std::uint16_t>((x >> 8) | (x << 8));
  }
  return v;
}

bool i16_resize_proof(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  return i16_resize_result(ops, image, mode).has_value();
}

std::optional<SampleGrid<std::int32_t>> i_resize_result(std::span<const ImageOp> ops, const DynamicImage& image,
                                                        ModeName mode) {
  if (!mode_is(mode, "I")) return std::nullopt;
  const ImageOp::Resize* r = single_resampling_resize(ops);
  if (r == nullptr) return std::nullopt;
  auto words = scalar_sample_grid(image);
  if (!words) return std::nullopt;
  SampleGrid<std::int32_t> g{raster::uninit_samples<std::int32_t>(words->values.size()), words->width, words->height};
  // Keeps the bits and reads the word as a signed integer.
  for (std::size_t i = 0; i < g.values.size(); ++i) g.values[i] = std::bit_cast<std::int32_t>(words->values[i]);
  // An unchanged size returns the copied samples before any table is built.
  if (r->width == g.width && r->height == g.height) return g;
  const ResampleKernel kernel = pool_cpu::scalar_resample_kernel(r->resample);
  const auto horizontal = precompute_coefficients(r->width, g.width, kernel.weight, kernel.support);
  const auto vertical = precompute_coefficients(r->height, g.height, kernel.weight, kernel.support);
  if (coefficients_not_finite_normal(*horizontal) || coefficients_not_finite_normal(*vertical)) return std::nullopt;
  auto h = i_resample_pass_proof(g, *horizontal, PassAxis::Horizontal);
  if (!h) return std::nullopt;
  return i_resample_pass_proof(*h, *vertical, PassAxis::Vertical);
}

// Predicts a Box resize in which one axis is reduced by plain averaging. The other axis either
// keeps its length or, after a horizontal average, goes through the ordinary vertical table.
std::optional<WordGrid> f_box_resize_result(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  if (!mode_is(mode, "F") || ops.size() != 1) return std::nullopt;
  const auto* r = ops[0].get_if<ImageOp::Resize>();
  if (r == nullptr || r->resample != ResampleFilter::Box || r->width == 0 || r->height == 0) return std::nullopt;
  auto g = scalar_sample_grid(image);
  if (!g) return std::nullopt;
  const std::uint32_t W = g->width, H = g->height, w = r->width, h = r->height;
  const bool compact_w = compact_box_axis(W, w);
  const bool compact_h = compact_box_axis(H, h);
  const auto constant = cpu_constant_sample(*g);
  std::optional<WordGrid> out;
  // Three combinations are handled. When both axes are compact and both lengths change, none of
  // them matches and the result is empty.
  if (compact_w && h == H) {
    out = box_average_pass(*g, W / w, PassAxis::Horizontal);
  } else if (compact_w && !compact_h) {
    // The mixed route takes finite samples only, although the sample core has rules for special
    // ones.
    if (f_samples_not_finite(image)) return std::nullopt;
    auto first = box_average_pass(*g, W / w, PassAxis::Horizontal);
    if (!first) return std::nullopt;
    const ResampleKernel kernel = pool_cpu::scalar_resample_kernel(ResampleFilter::Box);
    out = f_resample_pass_checked(*first, *precompute_coefficients(h, H, kernel.weight, kernel.support),
                                  PassAxis::Vertical);
  } else if (compact_h && w == W) {
    out = box_average_pass(*g, H / h, PassAxis::Vertical);
  } else {
    return std::nullopt;
  }
  // The factor comes from an integer division, so the size is confirmed: 10 samples to 4 would
  // give factor 2 and 5 outputs, which does not match.
  if (!out || out->width != w || out->height != h) return std::nullopt;
  // As in f_resize_step, a constant source must come back as exactly that word.
  if (constant) {
    for (std::uint32_t v : out->values) {
      if (v != *constant) return std::nullopt;
    }
  }
  return out;
}

bool f_box_resize_proof(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  return f_box_resize_result(ops, image, mode).has_value();
}

}  // namespace mavrel::compute::pool_gpu
