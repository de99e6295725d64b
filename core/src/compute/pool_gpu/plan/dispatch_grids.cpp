/*
 * Turns image sizes into workgroup counts for packed and native compute programs, and decides
 * whether a Pad, an RGB Merge or an RGB Crop can take its native route. Sizes are rounded up from
 * pixels to words or four-pixel units, then to workgroups, and are narrowed to 32 bits once they
 * have passed or been clamped to the limits. The grid functions return an error text on failure;
 * the Pad tests call them and keep just the yes or no. No state is kept between calls.
 */
#include "compute/pool_gpu/plan/dispatch_grids.hpp"

#include <algorithm>

#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/native_admission.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

constexpr std::uint64_t U32_MAX = 0xFFFFFFFFull;

// Adds the remainder test to the quotient instead of computing n + d - 1, which could wrap near
// 2^64. The divisor d must not be zero.
std::uint64_t div_up(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

CoreError limit_error(const char* text) { return CoreError::ValueError(text); }
// Callers test for a zero maximum before they build a grid, because a grid width capped at 0 would
// then be used as a divisor.
CoreError no_workgroups() { return limit_error("GPU adapter reports no compute workgroups per dimension"); }

// The smallest s with s × s ≥ n.
std::uint64_t ceil_sqrt(std::uint64_t n) {
  std::uint64_t s = 0;
  // Binary search with the answer kept between s and hi. As mid stays below 2^32, its square fits
  // in 64 bits. For n = 10 the result is 4.
  std::uint64_t hi = 1ull << 32;
  while (s < hi) {
    const std::uint64_t mid = (s + hi) / 2;
    if (mid * mid >= n) {
      hi = mid;
    } else {
      s = mid + 1;
    }
  }
  return s;
}

WorkgroupGrid grid_of(std::uint64_t x, std::uint64_t y) {
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

}  // namespace

CoreResult<WorkgroupGrid> packed_luma_dispatch(std::uint32_t width, std::uint32_t height, std::uint32_t max) {
  const std::uint64_t p = std::uint64_t{width} * height;
  const std::uint64_t words = div_up(p, 4);
  if (p == 0 || words > U32_MAX) return std::unexpected(limit_error("GPU packed-luma dimensions exceed shader indexing limits"));
  if (max == 0) return std::unexpected(no_workgroups());
  // The grid has one dimension, so surplus groups cannot fold into rows. 1000 × 1000 samples are
  // 250,000 words and need 977 groups, which fails if the maximum is 976.
  const std::uint64_t groups = div_up(words, 256);
  if (groups > max) return std::unexpected(limit_error("GPU packed-luma dispatch exceeds adapter workgroup limits"));
  return grid_of(std::max<std::uint64_t>(groups, 1), 1);
}

CoreResult<WorkgroupGrid> packed_la_dispatch(std::uint32_t width, std::uint32_t height, std::uint32_t max) {
  const std::uint64_t p = std::uint64_t{width} * height;
  if (p == 0 || p > U32_MAX) return std::unexpected(limit_error("GPU packed-LA dimensions exceed shader indexing limits"));
  if (max == 0) return std::unexpected(no_workgroups());
  const std::uint64_t groups = div_up(div_up(p, 2), 256);
  if (groups > max) return std::unexpected(limit_error("GPU packed-LA dispatch exceeds adapter workgroup limits"));
  return grid_of(std::max<std::uint64_t>(groups, 1), 1);
}

CoreResult<WorkgroupGrid> packed_l_resize_dispatch(std::uint32_t width, std::uint32_t height, std::uint32_t max) {
  // Each row starts on its own word, so a width of 5 takes 2 words and leaves 3 bytes unused.
  // Rounding the total pixel count instead would undercount such rows.
  const std::uint64_t row_words = div_up(width, 4);
  if (width == 0 || height == 0 || std::uint64_t{width} * height > U32_MAX || row_words * height > U32_MAX) {
    return std::unexpected(limit_error("GPU packed-L resize dimensions exceed shader indexing limits"));
  }
  if (max == 0) return std::unexpected(no_workgroups());
  const std::uint64_t x = div_up(row_words, 16);
  const std::uint64_t y = div_up(height, 16);
  if (x > max || y > max) return std::unexpected(limit_error("GPU packed-L resize exceeds adapter workgroup limits"));
  return grid_of(x, y);
}

CoreResult<WorkgroupGrid> check_channel_extraction_limits(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t max) {
  const std::uint64_t p = std::uint64_t{width} * height;
  if (p == 0 || p > U32_MAX) {
    return std::unexpected(limit_error("GPU channel extraction dimensions exceed shader indexing limits"));
  }
  if (max == 0) return std::unexpected(no_workgroups());
  // 1000 × 1000 pixels make 250,000 four-pixel units and 3907 groups. The square root rounds up to
  // 63, and 63 rows of 63 give 3969 groups, enough to cover them. With a maximum of 50, x is
  // capped at 50, y becomes 79 and the call fails.
  const std::uint64_t groups = std::max<std::uint64_t>(div_up(div_up(p, 4), 64), 1);
  const std::uint64_t x = std::min<std::uint64_t>(max, ceil_sqrt(groups));
  const std::uint64_t y = div_up(groups, x);
  if (y > max) return std::unexpected(limit_error("GPU channel extraction exceeds adapter workgroup limits"));
  const std::uint64_t invocations = x * y * 64;
  if (invocations < 1 || invocations > (std::uint64_t{1} << 32)) {
    return std::unexpected(limit_error("GPU channel extraction dispatch exceeds shader indexing limits"));
  }
  return grid_of(x, y);
}

CoreResult<SharpnessGrid> sharpness_dispatch(std::uint32_t width, std::uint32_t height, std::uint32_t max) {
  const std::uint64_t p = std::uint64_t{width} * height;
  if (p == 0 || p > U32_MAX) return std::unexpected(limit_error("GPU Sharpness dimensions exceed shader indexing limits"));
  if (max == 0) return std::unexpected(no_workgroups());
  // A width divisible by 4 fills whole four-pixel units in each row, so a group can cover 64
  // pixels by 16 rows. If this grid exceeds the maximum, control falls through to the near-square
  // grid rather than failing.
  if (width % 4 == 0) {
    const std::uint64_t x = div_up(width, 64);
    const std::uint64_t y = div_up(height, 16);
    if (x <= max && y <= max) return SharpnessGrid{grid_of(x, y), true};
  }
  const std::uint64_t groups = std::max<std::uint64_t>(div_up(div_up(p, 4), 256), 1);
  const std::uint64_t x = std::min<std::uint64_t>(max, ceil_sqrt(groups));
  const std::uint64_t y = div_up(groups, x);
  if (y > max) return std::unexpected(limit_error("GPU Sharpness dispatch exceeds adapter workgroup limits"));
  // 16,777,216 groups of 256 four-pixel units make 2^32 units. The product includes the surplus
  // groups that rounding y up adds.
  if (x * y > 16'777'216) return std::unexpected(limit_error("GPU Sharpness dispatch exceeds shader indexing limits"));
  return SharpnessGrid{grid_of(x, y), false};
}

CoreResult<WorkgroupGrid> grid16_dispatch(std::uint32_t width, std::uint32_t height, std::uint32_t max) {
  if (max == 0) return std::unexpected(no_workgroups());
  // Width 5000 needs 313 groups, but a maximum of 256 yields 256, so the caller must not assume
  // that the grid covers the image.
  const std::uint64_t x = std::min<std::uint64_t>(std::max<std::uint64_t>(div_up(width, 16), 1), max);
  const std::uint64_t y = std::min<std::uint64_t>(std::max<std::uint64_t>(div_up(height, 16), 1), max);
  return grid_of(x, y);
}

bool gpu_pad_fits_limits(const ImageOp& op, std::uint32_t width, std::uint32_t height, std::uint32_t max) {
  const auto* pad = op.get_if<ImageOp::Pad>();
  if (pad == nullptr) return false;
  const auto g = pad_contain_geometry(op, width, height);
  if (!g) return false;
  // Resizing runs horizontally first, so the intermediate has the contained width and the input
  // height. Going from 100 × 50 to 200 × 100 checks 200 × 50, then 200 × 100. An unchanged size
  // needs neither pass.
  if (g->width != width || g->height != height) {
    if (!packed_l_resize_dispatch(g->width, height, max) || !packed_l_resize_dispatch(g->width, g->height, max)) {
      return false;
    }
  }
  return packed_luma_dispatch(pad->width, pad->height, max).has_value();
}

bool gpu_pad_la_fits_limits(const ImageOp& op, std::uint32_t width, std::uint32_t height, std::uint32_t max) {
  const auto* pad = op.get_if<ImageOp::Pad>();
  if (pad == nullptr) return false;
  const std::uint64_t p = std::uint64_t{width} * height;
  if (p == 0 || p > U32_MAX) return false;
  return packed_la_dispatch(pad->width, pad->height, max).has_value();
}

std::optional<std::vector<image::CoreImage>> admit_native_rgb_merge(std::span<const ImageOp> ops,
                                                                    const raster::DynamicImage& source, ModeName mode) {
  if (ops.size() != 1 || (mode && *mode != "L") || source.tag() != raster::DynamicTag::ImageLuma8) return std::nullopt;
  const auto* m = ops[0].get_if<ImageOp::Merge>();
  if (m == nullptr || m->mode != "RGB" || !m->bands || m->bands->size() != 3) return std::nullopt;
  // The band count is checked earlier because this test accepts an empty list.
  if (!images_all_l_of_size(*m->bands, source.width(), source.height())) return std::nullopt;
  return *m->bands;
}

std::optional<NativeCropPlan> plan_native_crop_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t left,
                                                   std::uint32_t top, std::uint32_t right, std::uint32_t bottom,
                                                   std::uint32_t max, std::uint64_t limit_a, std::uint64_t limit_b) {
  // Requiring left < right and top < bottom first keeps the unsigned subtractions below from
  // wrapping.
  if (!(right <= w && bottom <= h && w != 0 && h != 0 && left < right && top < bottom)) return std::nullopt;
  const std::uint32_t cw = right - left;
  const std::uint32_t ch = bottom - top;
  const std::uint64_t in_pixels = std::uint64_t{w} * h;
  const std::uint64_t out_pixels = std::uint64_t{cw} * ch;
  if (in_pixels > GPU_BATCH_MAX_PIXELS || out_pixels > GPU_BATCH_MAX_PIXELS || w >= 1'431'655'766u) return std::nullopt;
  NativeCropPlan plan;
  plan.in_bytes = 3 * in_pixels;
  plan.out_bytes = 3 * out_pixels;
  // Three-byte pixels need not end on a word boundary: a 5 × 3 crop has 45 bytes, hence 12 words
  // and 48 rounded bytes. The limits apply to the rounded sizes.
  const std::uint64_t in_words = div_up(plan.in_bytes, 4);
  const std::uint64_t out_words = div_up(plan.out_bytes, 4);
  const std::uint64_t words = std::max(in_words, out_words);
  if (words < 1 || words > GPU_BATCH_MAX_PIXELS) return std::nullopt;
  plan.in_bytes_rounded = in_words * 4;
  plan.out_bytes_rounded = out_words * 4;
  const std::uint64_t limit = std::min(limit_a, limit_b);
  if (plan.in_bytes_rounded > limit || plan.out_bytes_rounded > limit) return std::nullopt;
  // Four RGB pixels occupy exactly three words, so every four-pixel unit starts on a word
  // boundary.
  const std::uint64_t groups = div_up(div_up(out_pixels, 4), 64);
  if (groups > max) return std::nullopt;
  plan.crop_width = cw;
  plan.crop_height = ch;
  plan.out_words = static_cast<std::uint32_t>(out_words);
  plan.pixel_groups = static_cast<std::uint32_t>(div_up(out_pixels, 4));
  plan.words = static_cast<std::uint32_t>(words);
  plan.workgroups = static_cast<std::uint32_t>(groups);
  return plan;
}

}  // namespace mavrel::compute::pool_gpu
