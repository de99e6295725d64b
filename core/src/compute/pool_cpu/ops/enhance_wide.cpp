/*
 * Scales or sharpens images with one wide sample per pixel by computing in double and storing back
 * in the image's own type. Both entry points ask scalar_kind for the sample type and return an
 * empty optional when it is not one they handle, so an error inside a filled optional means the
 * operation itself failed. The loops read the source, write a separate output that starts
 * uninitialised, and split the work by rows, so each output sample has to be written before the
 * image is returned.
 */
#include "compute/pool_cpu/ops/enhance_wide.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "compute/pool_cpu/ops/region_rows.hpp"
#include "compute/pool_cpu/ops/scalar_samples.hpp"
#include "compute/telemetry.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// A double result as a sample of type T (the rules of the header).
template <class T>
T wide_from_double(double x) {
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(x);
  } else {
    // A static_cast of an out-of-range double would be undefined, so the value saturates: a 16-bit
    // 40000 × 2 = 80000 is stored as 65535.
    return support::saturate_cast<T>(x);
  }
}

// out = f(sample) for every sample, rows on the pool from PARALLEL_MIN_PIXELS.
template <class T, class F>
ExecutorResult map_wide_samples(const DynamicImage& image, F f) {
  DynamicImage out = uninit_like(image);
  const std::size_t row = std::size_t{image.width()};
  const std::uint8_t* src = image.as_bytes().data();
  std::uint8_t* dst = out.as_bytes_mut().data();
  record_host_buffer(out.as_bytes().size());
  auto done = run_range(image.height(), pixel_count(image) >= PARALLEL_MIN_PIXELS,
                        [&](std::size_t begin, std::size_t end) {
                          // With one sample per pixel, row bounds scale straight to sample bounds:
                          // rows [2, 4) of width 10 are samples 20 to 39.
                          for (std::size_t i = begin * row; i < end * row; ++i) {
                            store_sample<T>(dst, i, f(load_sample<T>(src, i)));
                          }
                        });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The smoothed value of interior sample x of row y (1 ≤ x ≤ w - 2,
// 1 ≤ y ≤ h - 2) of a plane of w samples a row.
template <class T>
double smoothed_wide(const std::uint8_t* src, std::size_t w, std::size_t x, std::size_t y) {
  const std::size_t up = (y - 1) * w + x;
  const std::size_t mid = y * w + x;
  const std::size_t down = (y + 1) * w + x;
  if constexpr (std::is_same_v<T, float>) {
    const double ring = static_cast<double>(load_sample<float>(src, up - 1)) + load_sample<float>(src, up) +
                        load_sample<float>(src, up + 1) + load_sample<float>(src, mid - 1) +
                        load_sample<float>(src, mid + 1) + load_sample<float>(src, down - 1) +
                        load_sample<float>(src, down) + load_sample<float>(src, down + 1);
    return (ring + 5.0 * static_cast<double>(load_sample<float>(src, mid))) / 13.0;
  } else {
    // The first operand is widened so that the whole chain adds in 64 bits; eight 32-bit samples
    // could overflow 32.
    const std::int64_t ring = std::int64_t{load_sample<T>(src, up - 1)} + load_sample<T>(src, up) +
                              load_sample<T>(src, up + 1) + load_sample<T>(src, mid - 1) +
                              load_sample<T>(src, mid + 1) + load_sample<T>(src, down - 1) +
                              load_sample<T>(src, down) + load_sample<T>(src, down + 1);
    // The weights sum to 13, and adding 6 before the floor rounds to nearest on both sides of
    // zero: a sum of -7 gives ⌊-1 / 13⌋ = -1, where truncation would give 0.
    return static_cast<double>(floor_div(ring + 5 * std::int64_t{load_sample<T>(src, mid)} + 6, 13));
  }
}

template <class T>
ExecutorResult sharpen_wide(const DynamicImage& image, float factor) {
  DynamicImage out = uninit_like(image);
  const std::size_t w = image.width();
  const std::size_t h = image.height();
  const std::uint8_t* src = image.as_bytes().data();
  std::uint8_t* dst = out.as_bytes_mut().data();
  record_host_buffer(out.as_bytes().size());
  const double f = factor;
  auto done = run_range(h, pixel_count(image) >= PARALLEL_MIN_PIXELS, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      // Comparing y + 1 with h avoids an unsigned h - 1; an image under 3 rows has no interior
      // row.
      const bool interior_row = y >= 1 && y + 1 < h;
      for (std::size_t x = 0; x < w; ++x) {
        const double v = static_cast<double>(load_sample<T>(src, y * w + x));
        const double s = interior_row && x >= 1 && x + 1 < w ? smoothed_wide<T>(src, w, x, y) : v;
        // With ring 80 and v = 23, s is 15, and factor 2 gives 2 × 8 + 15 = 31. On the frame s
        // equals v, so finite samples keep their value under a finite factor.
        store_sample<T>(dst, y * w + x, wide_from_double<T>(std::fma(f, v - s, s)));
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

std::optional<ExecutorResult> brightness_wide(const DynamicImage& image, double factor, ModeName mode) {
  const auto kind = scalar_kind(image, mode);
  if (!kind) return std::nullopt;
  return with_scalar_type(*kind, [&]<class T>() {
    return map_wide_samples<T>(image, [factor](T v) { return wide_from_double<T>(static_cast<double>(v) * factor); });
  });
}

std::optional<ExecutorResult> sharpness_wide(const DynamicImage& image, float factor, ModeName mode) {
  const auto kind = scalar_kind(image, mode);
  // An empty kind compares unequal to both enumerators and so reaches the empty result, as 16-bit
  // grey does.
  if (kind == ScalarKind::I32) return sharpen_wide<std::int32_t>(image, factor);
  if (kind == ScalarKind::F32) return sharpen_wide<float>(image, factor);
  return std::nullopt;
}

}  // namespace mavrel::compute::pool_cpu
