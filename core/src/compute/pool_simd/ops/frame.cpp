/*
 * Supplies the refusals, size arithmetic, copies and block counts that the SIMD executors build
 * on. Sizes that decide whether a kernel may run use checked multiplication and come back empty on
 * overflow, whereas telemetry figures saturate, because a count may be clipped but a buffer length
 * may not.
 */
#include "compute/pool_simd/ops/frame.hpp"

#include <string>

#include "compute/kernel_telemetry.hpp"
#include "compute/native_layout.hpp"
#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

CoreError unsupported(ImageOpKind kind) {
  return CoreError::NotImplementedError("SIMD " + std::string(op_kind_name(kind)) +
                                        " is unsupported for the validated image layout/parameters");
}

CoreError chops_mismatch() {
  return CoreError::NotImplementedError("SIMD Chops requires matching native byte layouts");
}

std::optional<std::uint64_t> frame_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t channels) {
  // Two 32-bit sides always fit a 64-bit product, so only the multiplication by the channels needs
  // the check.
  return support::checked_mul<std::uint64_t>(std::uint64_t{width} * height, channels);
}

bool byte_count_guard(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
  if (width == 0 || height == 0) return false;
  // Each step is checked by itself: 65,536 × 65,536 already fails here, before the channels are
  // considered.
  const auto pixels = support::checked_mul<std::uint32_t>(width, height);
  return pixels && support::checked_mul<std::uint32_t>(*pixels, channels).has_value();
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) { return support::saturating_mul(a, b); }

void count_byte_blocks(std::uint64_t n) { add_vector_blocks(ceil_div(n, 16)); }

ExecutorResult counted_byte_pass(ExecutorResult out, std::uint64_t n) {
  // An error passes through before any telemetry is touched.
  if (!out) return out;
  count_byte_blocks(n);
  set_operation_path("vector");
  return out;
}

void report_band_tables(support::SimdTier tier, std::uint32_t width, std::uint32_t height, std::uint32_t bands) {
  std::uint64_t per_row = 0;
  // One and three bands round up per band, the others per whole row: 20 pixels take 3 × 2 = 6
  // blocks with 3 bands, but 80 / 16 = 5 with 4.
  if (bands == 1 || bands == 3) {
    per_row = std::uint64_t{bands} * ceil_div(width, 16);
  } else {
    per_row = ceil_div(std::uint64_t{width} * bands, 16);
  }
  report_kernel(tier, {.vector_blocks = saturating_product(height, per_row),
                       .scalar_elements = saturating_product(std::uint64_t{width} * height, bands)});
}

DynamicImage labelled_copy(const DynamicImage& image) {
  set_operation_path("native-copy");
  return image.clone();
}

// An empty optional means the copy does not apply; a filled one can still hold an error from
// building the raster, so callers have two levels to test.
std::optional<ExecutorResult> simd_native_copy(const DynamicImage& image, ModeName mode) {
  const auto c = layout_channels(LayoutSet::Geometry, image.tag(), mode);
  if (!c) return std::nullopt;
  const auto n = frame_bytes(image.width(), image.height(), *c);
  if (!n || *n != byte_length(image)) return std::nullopt;
  set_operation_path("native-copy");
  add_vector_blocks(ceil_div(*n, 16));
  // The tail bytes are also part of the rounded-up block count: 40 bytes report 3 blocks and a
  // tail of 8.
  add_scalar_tail(*n % 16);
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  return raster::raw_bytes_to_image(image.width(), image.height(), raster::copy_samples(bytes), *c, false);
}

}  // namespace mavrel::compute::pool_simd
