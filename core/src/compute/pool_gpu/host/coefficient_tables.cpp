/*
 * Checks resize weight tables against the shaders' 32-bit limits and flattens them into words:
 * three header words per output, then the weights. Fixed-point tables are validated and encoded by
 * separate functions, and only validation covers tap ranges and the accumulator bound; the double
 * encoder runs its own check first. The window builders turn a box or a fit crop into an x and a y
 * table, with one shared helper choosing between the nearest map and a filter kernel.
 */
#include "compute/pool_gpu/host/coefficient_tables.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "compute/pool_cpu/ops/imageops_fit.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

constexpr std::uint64_t U32_LIMIT = 0xFFFFFFFFull;

CoreError value_error(const char* text) { return CoreError::ValueError(text); }

// Zero, or a finite normal double.
bool finite_normal_or_zero(double w) { return w == 0.0 || std::isnormal(w); }

// The four words of a finite normal (or zero) double: mantissa low, high,
// exponent, sign.
std::array<std::uint32_t, 4> f64_words(double w) {
  // Zero needs its own case because the implicit bit set below would give it a mantissa of 2^52.
  // Negative zero compares equal to 0.0 too, so its sign is dropped.
  if (w == 0.0) return {0, 0, 0, 0};
  const auto bits = std::bit_cast<std::uint64_t>(w);
  // A normal double leaves out its leading mantissa bit, so it is put back. The exponent then
  // drops by 1023 for the bias and by 52 because the mantissa is read as an integer: 1.0 gives m =
  // 2^52 and e = 1023 - 1075 = -52.
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const auto e = static_cast<std::int32_t>((bits >> 52) & 0x7FF) - 1075;
  return {static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(m >> 32), static_cast<std::uint32_t>(e),
          (bits >> 63) != 0 ? 1u : 0u};
}

ResampleKernel window_kernel(ResampleFilter filter) { return filter_kernel(filter); }

FixedResizeCoefficients window_table(std::uint32_t input, std::uint32_t outputs, double start, double end,
                                     ResampleFilter filter) {
  // The two builders order their sizes differently: input first here, outputs first below.
  if (filter == ResampleFilter::Nearest) return nearest_window_coefficients(input, outputs, start, end);
  const ResampleKernel k = window_kernel(filter);
  return precompute_coefficients_box(outputs, input, start, end, k.weight, k.support);
}

}  // namespace

CoreResult<std::uint64_t> validate_fixed_coefficient_table(const FixedResizeCoefficients& t) {
  const std::size_t n = t.starts.size();
  if (t.counts.size() != n || t.offsets.size() != n) {
    return std::unexpected(CoreError::InternalError("GPU resize coefficient table shape is invalid"));
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The addition is checked because a wrapped sum could land back inside the array. A range may
    // end exactly at the last weight.
    const auto end = support::checked_add(t.offsets[i], t.counts[i]);
    if (!end || *end > t.weights.size()) {
      return std::unexpected(CoreError::InternalError("GPU resize coefficient table shape is invalid"));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (t.starts[i] > U32_LIMIT || t.counts[i] > U32_LIMIT || t.offsets[i] > U32_LIMIT) {
      return std::unexpected(value_error("GPU resize coefficient metadata exceeds shader limits"));
    }
  }
  for (std::int64_t w : t.weights) {
    if (w < std::numeric_limits<std::int32_t>::min() || w > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(value_error("GPU resize coefficient exceeds signed shader limits"));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t first = t.offsets[i];
    const std::uint64_t count = t.counts[i];
    if (first > t.weights.size() || count > t.weights.size() - first) {
      return std::unexpected(value_error("GPU resize coefficient slice is invalid"));
    }
    // Absolute values are summed because positive and negative weights can cancel in the total
    // while a partial sum is much larger.
    std::int64_t sum = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::int64_t w = t.weights[first + k];
      if (w == std::numeric_limits<std::int64_t>::min()) {
        return std::unexpected(value_error("GPU resize coefficient magnitude overflow"));
      }
      if (__builtin_add_overflow(sum, w < 0 ? -w : w, &sum)) {
        return std::unexpected(value_error("GPU resize coefficient sum overflow"));
      }
    }
    std::int64_t scaled = 0;
    if (__builtin_mul_overflow(sum, std::int64_t{255}, &scaled)) {
      return std::unexpected(value_error("GPU resize accumulator overflow"));
    }
    // The bound is 2147483648 - 2097152 = 2145386496. A magnitude sum of 8413280 scales to
    // 2145386400 and passes; 8413281 scales to 2145386655 and is refused.
    if (scaled >= std::int64_t{2147483648} - 2097152) {
      return std::unexpected(value_error("GPU resize accumulator exceeds signed shader limits"));
    }
  }
  return std::uint64_t{3} * n + t.weights.size();
}

CoreResult<std::vector<std::uint32_t>> fixed_coefficient_words(const FixedResizeCoefficients& t) {
  const std::size_t n = t.starts.size();
  if (t.counts.size() != n || t.offsets.size() != n) {
    return std::unexpected(CoreError::InternalError("GPU resize coefficient table shape is invalid"));
  }
  std::vector<std::uint32_t> words;
  words.reserve(3 * n + t.weights.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (t.starts[i] > U32_LIMIT) return std::unexpected(value_error("GPU resize coefficient xmin exceeds shader limits"));
    if (t.counts[i] > U32_LIMIT) return std::unexpected(value_error("GPU resize coefficient count exceeds shader limits"));
    if (t.offsets[i] > U32_LIMIT) {
      return std::unexpected(value_error("GPU resize coefficient offset exceeds shader limits"));
    }
    // The offset is copied as it stands and counts from the first weight, not from the start of
    // the words: weight k sits at word 3n + k.
    words.insert(words.end(), {static_cast<std::uint32_t>(t.starts[i]), static_cast<std::uint32_t>(t.counts[i]),
                               static_cast<std::uint32_t>(t.offsets[i])});
  }
  for (std::int64_t w : t.weights) {
    if (w < std::numeric_limits<std::int32_t>::min() || w > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(value_error("GPU resize coefficient exceeds signed shader limits"));
    }
    words.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(w)));
  }
  return words;
}

CoreResult<std::uint64_t> check_f64_resize_table(const ResizeCoefficients& t) {
  const std::size_t n = t.starts.size();
  if (t.counts.size() != n || t.weights.size() != n) {
    return std::unexpected(CoreError::InternalError("GPU f64 resize coefficient table shape is invalid"));
  }
  // The encoder takes offsets from the counts but weights from the rows, so a mismatch would make
  // offsets point at the wrong taps.
  for (std::size_t i = 0; i < n; ++i) {
    if (t.counts[i] != t.weights[i].size()) {
      return std::unexpected(CoreError::InternalError("GPU f64 resize coefficient table shape is invalid"));
    }
  }
  for (std::uint64_t s : t.starts) {
    if (s > U32_LIMIT) return std::unexpected(value_error("GPU resize coefficient xmin exceeds shader limits"));
  }
  std::uint64_t taps = 0;
  for (const auto& row : t.weights) {
    for (double w : row) {
      // Subnormals are refused along with infinities and NaN, since the word form assumes an
      // implicit leading bit that subnormals lack.
      if (!finite_normal_or_zero(w)) {
        return std::unexpected(value_error("GPU resize f64 coefficient is not a finite normal value"));
      }
    }
    if (__builtin_add_overflow(taps, row.size(), &taps)) {
      return std::unexpected(value_error("GPU resize coefficient arena size overflow"));
    }
  }
  std::uint64_t head = 0;
  std::uint64_t body = 0;
  std::uint64_t total = 0;
  // Two outputs with 2 and 3 taps need 3 × 2 + 4 × 5 = 26 words.
  if (__builtin_mul_overflow(std::uint64_t{3}, std::uint64_t{n}, &head) ||
      __builtin_mul_overflow(std::uint64_t{4}, taps, &body) || __builtin_add_overflow(head, body, &total)) {
    return std::unexpected(value_error("GPU resize coefficient arena size overflow"));
  }
  return total;
}

CoreResult<std::vector<std::uint32_t>> f64_coefficient_words(const ResizeCoefficients& t) {
  auto count = check_f64_resize_table(t);
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<std::uint32_t> words;
  words.reserve(static_cast<std::size_t>(*count));
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < t.starts.size(); ++i) {
    if (t.counts[i] > U32_LIMIT) return std::unexpected(value_error("GPU resize coefficient count exceeds shader limits"));
    // Offsets count words from the start of the weight section, four to a weight. With counts 2
    // and 3 the rows get offsets 0 and 8.
    const std::uint64_t offset = 4 * before;
    if (offset > U32_LIMIT) return std::unexpected(value_error("GPU resize coefficient offset exceeds shader limits"));
    words.insert(words.end(), {static_cast<std::uint32_t>(t.starts[i]), static_cast<std::uint32_t>(t.counts[i]),
                               static_cast<std::uint32_t>(offset)});
    before += t.counts[i];
  }
  for (const auto& row : t.weights) {
    for (double w : row) {
      const auto f = f64_words(w);
      words.insert(words.end(), f.begin(), f.end());
    }
  }
  return words;
}

bool compact_box_axis(std::uint32_t input, std::uint32_t outputs) {
  // Testing outputs first keeps the division off zero. 16777216 samples onto 2 outputs qualify
  // with a factor of 8388608; onto 4 the factor is 4194304 and they do not.
  return outputs != 0 && input % outputs == 0 && input / outputs >= 8'388'608;
}

CoreResult<std::vector<std::uint32_t>> compact_box_coefficient_words(std::uint32_t input, std::uint32_t outputs) {
  if (!compact_box_axis(input, outputs)) {
    return std::unexpected(CoreError::InternalError("GPU compact Box coefficient geometry is invalid"));
  }
  const std::uint32_t b = input / outputs;
  const double weight = 1.0 / static_cast<double>(b);
  if (!std::isnormal(weight)) return std::unexpected(value_error("GPU compact Box coefficient is not a finite normal value"));
  std::vector<std::uint32_t> words;
  words.reserve(std::size_t{3} * outputs + 4);
  for (std::uint32_t f = 0; f < outputs; ++f) {
    const std::uint64_t start = std::uint64_t{b} * f;
    if (start > U32_LIMIT) return std::unexpected(value_error("GPU compact Box offset exceeds shader limits"));
    // Every row has offset 0 because all taps share the single weight at the end. For 16777216
    // onto 2 the rows are (0, 8388608, 0) and (8388608, 8388608, 0), then 2^-23 in four words.
    words.insert(words.end(), {static_cast<std::uint32_t>(start), b, 0u});
  }
  const auto w = f64_words(weight);
  words.insert(words.end(), w.begin(), w.end());
  return words;
}

CoreResult<std::uint64_t> f64_table_word_count(WeightFn weight, double support, std::uint32_t input,
                                               std::uint32_t outputs) {
  // The compact form is recognised by the function's address and an exact support of 0.5. Counting
  // it directly avoids building a table with millions of weights per output.
  if (weight == &box_filter && support == 0.5 && compact_box_axis(input, outputs)) {
    return std::uint64_t{3} * outputs + 4;
  }
  const SharedResizeCoefficients table = precompute_coefficients(outputs, input, weight, support);
  return check_f64_resize_table(*table);
}

FixedResizeCoefficients nearest_window_coefficients(std::uint32_t input, std::uint32_t outputs, double x0, double x1) {
  FixedResizeCoefficients t;
  if (input == 0 || outputs == 0) return t;
  // Both ends are narrowed and subtracted in single precision; working in double could move a
  // centre across a pixel edge and pick another sample. For 8 samples onto 4 over [0, 8) the step
  // is 2 and the centres are 1, 3, 5 and 7.
  const float f0 = static_cast<float>(x0);
  const float f1 = static_cast<float>(x1);
  const double step = static_cast<double>(f1 - f0) / static_cast<double>(outputs);
  double centre = 0.5 * step + static_cast<double>(f0);
  t.starts.reserve(outputs);
  for (std::uint32_t i = 0; i < outputs; ++i) {
    const double f = std::floor(centre);
    std::uint64_t index = 0;
    // The range is limited before the cast, since converting an out-of-range double to an integer
    // is undefined. NaN fails the first comparison and gives index 0.
    if (f > 0.0) index = f >= static_cast<double>(input - 1) ? input - 1 : static_cast<std::uint64_t>(f);
    t.starts.push_back(index);
    t.counts.push_back(1);
    t.offsets.push_back(i);
    t.weights.push_back(FIXED_WEIGHT_ONE);
    // The centre is accumulated by addition, so rounding error builds up over the outputs;
    // computing it from i instead could select different samples.
    centre = centre + step;
  }
  return t;
}

FixedTablePair box_resize_coefficient_pair(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                           std::uint32_t out_h, const std::array<double, 4>& box,
                                           ResampleFilter filter) {
  // The round trip through float rounds the ends for kernel filters as well, not just for Nearest.
  const auto single = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  return {window_table(in_w, out_w, single(box[0]), single(box[2]), filter),
          window_table(in_h, out_h, single(box[1]), single(box[3]), filter)};
}

std::optional<FixedTablePair> fit_coefficient_tables(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                                     std::uint32_t out_h, double bleed, double center_x,
                                                     double center_y, ResampleFilter filter) {
  if (in_w == 0 || in_h == 0 || out_w == 0 || out_h == 0) return std::nullopt;
  // One factor is widened first so the area cannot wrap in 32 bits, where 65536 × 65536 would
  // become 0.
  if (std::uint64_t{in_w} * in_h > GPU_BATCH_MAX_PIXELS || std::uint64_t{out_w} * out_h > GPU_BATCH_MAX_PIXELS) {
    return std::nullopt;
  }
  // The negated form also sends a NaN bleed to 0, since NaN fails both comparisons.
  if (!(bleed >= 0.0 && bleed < 0.5)) bleed = 0.0;
  const auto clamp01 = [](double c) { return std::isnan(c) ? c : std::min(std::max(c, 0.0), 1.0); };
  center_x = clamp01(center_x);
  center_y = clamp01(center_y);
  // The CPU's window of the normalised record.
  const auto [left, top, right, bottom] =
      pool_cpu::fit_source_box(in_w, in_h, out_w, out_h, bleed, center_x, center_y);
  // Single precision is tested too because the nearest builder narrows the ends, and a large
  // finite double can become infinite there.
  for (double v : {left, top, right, bottom}) {
    if (!std::isfinite(v) || !std::isfinite(static_cast<float>(v))) return std::nullopt;
  }
  return FixedTablePair{window_table(in_w, out_w, left, right, filter), window_table(in_h, out_h, top, bottom, filter)};
}

bool gpu_resize_tables_fit(ResampleFilter filter, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                           std::uint32_t out_h) {
  if (out_w == 0 || out_h == 0) return false;
  // Nothing beyond the batch limits is built: such a resize never runs on
  // the GPU, and its tables could be arbitrarily large.
  if (std::uint64_t{in_w} * in_h > GPU_BATCH_MAX_PIXELS || std::uint64_t{out_w} * out_h > GPU_BATCH_MAX_PIXELS) {
    return false;
  }
  const auto x = gpu_axis_coefficients_fixed(out_w, in_w, filter);
  // A failed x table ends the test before the y table is built, and the error text is dropped.
  if (!validate_fixed_coefficient_table(*x)) return false;
  const auto y = gpu_axis_coefficients_fixed(out_h, in_h, filter);
  return validate_fixed_coefficient_table(*y).has_value();
}

}  // namespace mavrel::compute::pool_gpu
