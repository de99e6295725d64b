/*
 * Computes, for each output position of a resized axis, which source samples contribute and with
 * what weight. The public builders describe the axis as a scale and an optional origin, and
 * for_each_position walks it, evaluates the weight function and normalises. Its results go to
 * build_double, which keeps one weight vector per position, or to build_fixed, which rounds them
 * into one flat integer array. Tables for whole axes are shared through two process-wide caches,
 * while tables for a window are built at each call. check_coefficient_table tests a finished table
 * against the axis it is about to be used on.
 */
#include "compute/resample_coeffs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute {
namespace {

constexpr double PI = 3.141592653589793;

// Which side of the tap centre the 0.5 of the pixel-centre offset is added
// on. The double-precision builders evaluate ((i - centre) + 0.5), the
// fixed-point ones ((i + 0.5) - centre); the two differ in the last bits and
// both orders are part of the tables' identity across back ends.
enum class TapArgument { SubtractCentreFirst, AddHalfFirst };

// The placement of one axis: output position j is centred on
// (j + 0.5) * scale, plus the window start for the window builders.
struct AxisPlacement {
  // Source samples per output position, above 1 when the image shrinks.
  double scale = 0.0;
  double origin = 0.0;
  bool has_origin = false;
};

// An 8-sample axis resized to 4 has scale 2. An out_size of 0 gives no finite scale, which does no
// harm because the walk then visits no position.
AxisPlacement whole_axis(std::uint32_t out_size, std::uint32_t in_size) {
  return {static_cast<double>(in_size) / static_cast<double>(out_size), 0.0, false};
}

// The window ends are taken in single precision, and so is the span.
AxisPlacement window_axis(std::uint32_t out_size, double start, double end) {
  // The origin returned is this rounded value widened again, not the caller's double, so start and
  // span carry the same rounding.
  const float start_f = static_cast<float>(start);
  const float end_f = static_cast<float>(end);
  const float span = end_f - start_f;
  return {static_cast<double>(span) / static_cast<double>(out_size), static_cast<double>(start_f), true};
}

// Walks the output positions of one axis and hands each one's first source
// index, its (normalised) weights and its position to `emit`. `weights` is
// scratch reused across positions.
template <class Emit>
void for_each_position(std::uint32_t out_size, std::uint32_t in_size, AxisPlacement placement, WeightFn weight,
                       double support, TapArgument argument, bool clamp_negative_count, Emit&& emit) {
  // Shrinking widens the filter by the scale so that every source sample is covered; enlarging
  // keeps it at its natural width. With the bilinear support of 1, going from 9 to 3 samples gives
  // a reach of 3, and going from 3 to 9 gives a reach of 1.
  const double fs = std::max(placement.scale, 1.0);
  const double inverse = 1.0 / fs;
  const double reach = support * fs;
  const auto in_limit = static_cast<std::int64_t>(in_size);
  std::vector<double> weights;
  for (std::uint32_t j = 0; j < out_size; ++j) {
    double centre = (static_cast<double>(j) + 0.5) * placement.scale;
    if (placement.has_origin) centre = centre + placement.origin;
    // The taps are first up to but not including last. For 9 to 3 samples, bilinear, j = 1: the
    // centre is 4.5, first is 4.5 − 3 + 0.5 = 2 and last is 8, so taps 2 to 7 are weighed.
    std::int64_t first = support::saturate_cast<std::int64_t>((centre - reach) + 0.5);
    std::int64_t last = support::saturate_cast<std::int64_t>((reach + centre) + 0.5);
    // Taps beyond either edge are dropped, not mirrored or repeated; the normalisation below makes
    // up for their missing weight.
    if (first < 0) first = 0;
    if (last > in_limit) last = in_limit;
    std::int64_t count = last - first;
    if (count < 0) {
      // Only a window outside the source gets here; the window builders'
      // callers keep windows inside it.
      invariant(clamp_negative_count, "resampling window lies outside the source axis");
      // first is left as it is and can lie past the end of the source. With 4 samples, first = 10
      // and last = 4, the position gets no taps and start 10, so readers must look at the count
      // before the start.
      count = 0;
    }
    weights.resize(static_cast<std::size_t>(count));
    double sum = 0.0;
    for (std::int64_t k = 0; k < count; ++k) {
      const double tap = static_cast<double>(first + k);
      // In the example above the arguments are about -2/3, -1/3, 0, 1/3, 2/3 and 1, and the raw
      // bilinear weights 1/3, 2/3, 1, 2/3, 1/3 and 0, with sum 3.
      const double arg = argument == TapArgument::SubtractCentreFirst ? ((tap - centre) + 0.5) * inverse
                                                                      : ((tap + 0.5) - centre) * inverse;
      const double w = weight(arg);
      weights[static_cast<std::size_t>(k)] = w;
      sum = sum + w;
    }
    // A zero sum, as from an empty window, leaves the weights alone, since dividing by it would
    // turn zeros into NaN.
    if (!(sum == 0.0)) {  // a NaN sum normalises too
      for (double& w : weights) w = w / sum;
    }
    // The cast to unsigned is sound because first was raised to at least 0. The weights are the
    // shared scratch vector, so emit must copy what it wants to keep.
    emit(static_cast<std::uint64_t>(first), weights);
  }
}

std::int64_t to_fixed(double w) {
  // The half is added away from zero, so a negative lobe is shifted as the mirror of a positive
  // one. Zero takes the positive half.
  const double r = w < 0.0 ? -0.5 : 0.5;
  return support::saturate_cast<std::int64_t>(w * static_cast<double>(FIXED_WEIGHT_ONE) + r);
}

ResizeCoefficients build_double(std::uint32_t out_size, std::uint32_t in_size, AxisPlacement placement,
                                WeightFn weight, double support, bool clamp_negative_count) {
  ResizeCoefficients t;
  t.starts.reserve(out_size);
  t.counts.reserve(out_size);
  t.weights.reserve(out_size);
  for_each_position(out_size, in_size, placement, weight, support, TapArgument::SubtractCentreFirst,
                    clamp_negative_count, [&](std::uint64_t first, const std::vector<double>& w) {
                      t.starts.push_back(first);
                      t.counts.push_back(w.size());
                      // Copies the scratch vector, which the next position overwrites.
                      t.weights.emplace_back(w.begin(), w.end());
                    });
  return t;
}

// Stores all weights back to back, with an offset per position to find them again. A window wholly
// outside the source fails the invariant here, as the clamp flag is false.
FixedResizeCoefficients build_fixed(std::uint32_t out_size, std::uint32_t in_size, AxisPlacement placement,
                                    WeightFn weight, double support) {
  FixedResizeCoefficients t;
  t.starts.reserve(out_size);
  t.counts.reserve(out_size);
  t.offsets.reserve(out_size);
  for_each_position(out_size, in_size, placement, weight, support, TapArgument::AddHalfFirst, false,
                    [&](std::uint64_t first, const std::vector<double>& w) {
                      t.starts.push_back(first);
                      t.counts.push_back(w.size());
                      // Must be taken before the weights are appended, while the size still marks
                      // the start of this run: counts 2 and 3 give offsets 0 and 2.
                      t.offsets.push_back(t.weights.size());
                      // Each weight is rounded by itself, so the integers of one position need not
                      // add up to exactly FIXED_WEIGHT_ONE.
                      for (double v : w) t.weights.push_back(to_fixed(v));
                    });
  return t;
}

ResizeCoefficientCache<ResizeCoefficientKey, ResizeCoefficients>& double_cache() {
  // Lives until the process ends (never destroyed, so that no late caller can
  // see it torn down).
  static auto* cache = new ResizeCoefficientCache<ResizeCoefficientKey, ResizeCoefficients>();
  return *cache;
}

// Kept apart from the double cache because key and table types differ; it also lives until the
// process ends.
ResizeCoefficientCache<FixedResizeCoefficientKey, FixedResizeCoefficients>& fixed_cache() {
  static auto* cache = new ResizeCoefficientCache<FixedResizeCoefficientKey, FixedResizeCoefficients>();
  return *cache;
}

}  // namespace

// ---------------------------------------------------------------------------
// Weight functions

double box_filter(double x) { return (-0.5 < x && x <= 0.5) ? 1.0 : 0.0; }

double bilinear_filter(double x) {
  const double a = std::fabs(x);
  return a < 1.0 ? 1.0 - a : 0.0;
}

// Two cubic pieces that meet at 0 for a = 1. Samples are 0.5625 at 0.5 and -0.0625 at 1.5, so
// weights can be negative. The fused steps round once each, and writing them as plain products and
// sums can change the last bits of the tables.
double bicubic_filter(double x) {
  const double a = std::fabs(x);
  if (a < 1.0) return std::fma(a, std::fma(a, 1.5, -2.5) * a, 1.0);
  if (a < 2.0) return -0.5 * std::fma(a, std::fma(a - 5.0, a, 8.0), -4.0);
  return 0.0;
}

double lanczos_filter(double x) {
  const double a = std::fabs(x);
  if (a >= 3.0) return 0.0;
  // Avoids 0/0 at the centre, where sin(u)/u tends to 1.
  if (a < 1e-10) return 1.0;
  const double u = x * PI;
  const double v = (x / 3.0) * PI;
  return (std::sin(u) / u) * (std::sin(v) / v);
}

double hamming_filter(double x) {
  // The quotient below would be 0/0 at exactly zero, and its limit there is 1.
  if (x == 0.0) return 1.0;
  const double a = std::fabs(x);
  if (a >= 1.0) return 0.0;
  const double t = a * PI;
  // 0.46f and 0.54f widened, not the double constants.
  return std::fma(std::cos(t), 0.46000000834465027, 0.5400000214576721) * (std::sin(t) / t);
}

// Unlike lanczos_filter it accepts x = -3 itself, multiplies by PI in another order and guards
// only an exact zero, so the two are not interchangeable bit for bit. filter_kernel hands out the
// other one.
double lanczos_filter_half_open(double x) {
  if (x < -3.0 || x >= 3.0) return 0.0;
  auto sinc = [](double y) { return y == 0.0 ? 1.0 : std::sin(PI * y) / (PI * y); };
  return sinc(x) * sinc(x / 3.0);
}

// Pairs each filter with its support, the half-width in source samples before any widening for
// shrinking. The two must agree: a support too small cuts off taps that still have weight. A code
// outside the enumeration throws.
ResampleKernel filter_kernel(ResampleFilter filter) {
  switch (filter) {
    case ResampleFilter::Nearest:
    case ResampleFilter::Box:
      return {box_filter, 0.5};
    case ResampleFilter::Bilinear:
      return {bilinear_filter, 1.0};
    case ResampleFilter::Bicubic:
      return {bicubic_filter, 2.0};
    case ResampleFilter::Lanczos:
      return {lanczos_filter, 3.0};
    case ResampleFilter::Hamming:
      return {hamming_filter, 1.0};
  }
  throw InvariantFailure("unknown resampling filter code");
}

// ---------------------------------------------------------------------------
// Builders

SharedResizeCoefficients precompute_coefficients(std::uint32_t out_size, std::uint32_t in_size, WeightFn weight,
                                                 double support) {
  // The support enters the key by its bit pattern and the weight function by its address, so a
  // table is shared only when both are identical. Note that the key lists in_size before out_size,
  // the reverse of the parameters.
  const ResizeCoefficientKey key{in_size, out_size, std::bit_cast<std::uint64_t>(support), weight};
  return double_cache().get(
      key,
      [&] {
        return std::make_shared<const ResizeCoefficients>(
            build_double(out_size, in_size, whole_axis(out_size, in_size), weight, support, false));
      },
      [](const ResizeCoefficients& t) { return resize_coefficients_cost(t); });
}

SharedFixedResizeCoefficients precompute_coefficients_fixed(std::uint32_t out_size, std::uint32_t in_size,
                                                            ResampleFilter filter) {
  const ResampleKernel kernel = filter_kernel(filter);
  // The filter alone identifies the weights, as filter_kernel derives function and support from
  // it. Nearest and Box have equal tables but separate keys.
  const FixedResizeCoefficientKey key{in_size, out_size, filter};
  return fixed_cache().get(
      key,
      [&] {
        return std::make_shared<const FixedResizeCoefficients>(
            build_fixed(out_size, in_size, whole_axis(out_size, in_size), kernel.weight, kernel.support));
      },
      [](const FixedResizeCoefficients& t) { return fixed_resize_coefficients_cost(t); });
}

// Not cached. The window must overlap the source around each position, as a position left with a
// negative tap count breaks the invariant.
FixedResizeCoefficients precompute_coefficients_box(std::uint32_t out_size, std::uint32_t in_size, double start,
                                                    double end, WeightFn weight, double support) {
  return build_fixed(out_size, in_size, window_axis(out_size, start, end), weight, support);
}

// Allows windows that reach outside the source: such positions get a count of 0 instead of
// failing.
ResizeCoefficients precompute_coefficients_per_output(std::uint32_t out_size, std::uint32_t in_size, double start,
                                                      double end, ResampleFilter filter) {
  const ResampleKernel kernel = filter_kernel(filter);
  return build_double(out_size, in_size, window_axis(out_size, start, end), kernel.weight, kernel.support, true);
}

// Counts 16 bytes per position for start and count and 8 per weight, so 4 positions with 2 taps
// each cost 64 + 64 = 128. Sums saturate, so a huge table cannot wrap round to a small cost.
std::uint64_t resize_coefficients_cost(const ResizeCoefficients& table) {
  std::uint64_t cost = support::saturating_mul<std::uint64_t>(16, table.starts.size());
  for (std::uint64_t n : table.counts) cost = support::saturating_add(cost, support::saturating_mul<std::uint64_t>(8, n));
  return cost;
}

// The fixed layout has a third number per position, the offset, hence 24: the same 4 positions and
// 8 weights cost 64 + 96 = 160.
std::uint64_t fixed_resize_coefficients_cost(const FixedResizeCoefficients& table) {
  return support::saturating_add(support::saturating_mul<std::uint64_t>(8, table.weights.size()),
                                 support::saturating_mul<std::uint64_t>(24, table.starts.size()));
}

// Guards a loop that reads the table without bounds checks of its own per tap. The table may be
// longer than the axis but not shorter.
void check_coefficient_table(const ResizeCoefficients& t, std::uint64_t positions, std::uint64_t in_size) {
  invariant(t.starts.size() >= positions && t.counts.size() >= positions && t.weights.size() >= positions,
            "resize coefficient table is shorter than the axis it is applied to");
  for (std::uint64_t j = 0; j < positions; ++j) {
    const std::uint64_t n = t.counts[j];
    // A start without taps is not read and may lie outside the source, as clamped windows leave
    // it.
    if (n == 0) continue;
    // The checked sum keeps a start near the 64-bit limit from wrapping to a small end that would
    // pass the test.
    const auto end = support::checked_add(t.starts[j], n);
    invariant(end && *end <= in_size && t.weights[j].size() >= n, "resize coefficient tap lies outside the source");
  }
}

}  // namespace mavrel::compute
