/*
 * Decides whether a batch is one filtered resize that the typed passes can take, and for which
 * sample type. Cheap refusals come first (batch length, filter, sides, pixel counts), then the
 * storage and mode pick a candidate route, and the two axis tables are built last to confirm it. A
 * refusal at any stage gives None, and nothing is kept between calls.
 */
#include "compute/pool_gpu/plan/typed_resize.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/pool_gpu/host/coefficient_tables.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/resample_coeffs.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using raster::DynamicImage;
using raster::DynamicTag;

constexpr std::uint64_t TYPED_TABLE_BYTES = 134'217'728;  // 128 MiB
constexpr std::uint64_t TALL_ASPECT = 100;
// The general path's working set holds at most this many pixels.
constexpr std::uint64_t TYPED_MAX_PIXELS = 16'777'216;

// The bound of 2^62 words keeps the product by four, the bytes of a word, inside 64 bits. The byte
// count is rounded up to a multiple of 256 before the comparison: 1,000 words are 4,000 bytes and
// count as 4,096. One output with too many taps refuses the whole table.
bool table_fits(const ResizeCoefficients& table) {
  auto words = check_f64_resize_table(table);
  if (!words || *words >= (std::uint64_t{1} << 62)) return false;
  const std::uint64_t bytes = std::max<std::uint64_t>(4 * *words, 1);
  if ((bytes + 255) / 256 * 256 > TYPED_TABLE_BYTES) return false;
  return std::ranges::all_of(table.counts, [](std::uint64_t n) { return n <= TYPED_RESIZE_MAX_TAPS; });
}

// Every word is the first, a finite float other than -0.
bool one_finite_sample(std::span<const std::uint8_t> bytes) {
  // Needs at least four bytes, which the caller ensures by refusing empty images first.
  std::uint32_t first = 0;
  std::memcpy(&first, bytes.data(), 4);
  const float f = std::bit_cast<float>(first);
  if (!std::isfinite(f) || first == 0x8000'0000u) return false;
  for (std::size_t i = 4; i < bytes.size(); i += 4) {
    if (std::memcmp(bytes.data(), bytes.data() + i, 4) != 0) return false;
  }
  return true;
}

}  // namespace

TypedResizeRoute typed_resize_route(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  if (ops.size() != 1) return TypedResizeRoute::None;
  const auto* r = ops[0].get_if<ImageOp::Resize>();
  if (r == nullptr || r->resample == ResampleFilter::Nearest || r->width == 0 || r->height == 0) {
    return TypedResizeRoute::None;
  }
  const std::uint32_t W = image.width();
  const std::uint32_t H = image.height();
  if (W == 0 || H == 0) return TypedResizeRoute::None;
  const std::uint64_t pixels = std::uint64_t{W} * H;
  if (pixels > TYPED_MAX_PIXELS || std::uint64_t{r->width} * r->height > TYPED_MAX_PIXELS) {
    return TypedResizeRoute::None;
  }
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  const bool same = r->width == W && r->height == H;
  TypedResizeRoute route = TypedResizeRoute::None;
  if (image.tag() == DynamicTag::ImageRgba8 && bytes.size() == 4 * pixels) {
    if (mode_is(mode, "F")) {
      // An image 10 wide and 1,001 high is tall when resized to 5 by 500, but not when its width
      // stays 10. Being tall also skips the scan of the samples.
      const bool tall = TALL_ASPECT * W <= UINT32_MAX && H > TALL_ASPECT * W && r->height < H && r->width != W;
      if (!tall && !one_finite_sample(bytes)) route = TypedResizeRoute::F;
    } else if (mode_is(mode, "I") && !same) {
      route = TypedResizeRoute::I;
    }
  } else if (image.tag() == DynamicTag::ImageLuma16 && bytes.size() == 2 * pixels && (!mode || is_i16_mode(mode)) &&
             !same) {
    route = TypedResizeRoute::I16;
  }
  if (route == TypedResizeRoute::None) return route;
  // The tables measured here must use the kernel of the chosen route, so the route is settled
  // before them.
  const ResampleKernel k =
      route == TypedResizeRoute::I16 ? filter_kernel(r->resample) : pool_cpu::scalar_resample_kernel(r->resample);
  if (!table_fits(*precompute_coefficients(r->width, W, k.weight, k.support))) return TypedResizeRoute::None;
  if (!table_fits(*precompute_coefficients(r->height, H, k.weight, k.support))) return TypedResizeRoute::None;
  return route;
}

}  // namespace mavrel::compute::pool_gpu
