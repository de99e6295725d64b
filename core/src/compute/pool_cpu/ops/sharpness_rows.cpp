// Scalar reference of the Sharpness row and the twin table of the family.
#include "compute/pool_cpu/ops/sharpness_rows.hpp"

#include <cmath>
#include <cstring>

#include "compute/pool_cpu/ops/frame.hpp"
#include "ops/enhance.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {

// Sharpens interleaved 8-bit images a row at a time. sharpen_rows validates the layout, picks one
// twin for the whole image and hands each output row to it through a shared read-only job. A twin
// reads the source rows above and below but writes just its own output row, so rows can run in any
// order.
void sharpness_row_scalar(const SharpnessRows& c, std::size_t y, std::uint8_t* out) {
  const std::size_t bpp = c.bytes_per_pixel;
  const std::size_t stride = std::size_t{c.width} * bpp;
  const std::uint8_t* s = c.src + y * stride;
  const std::size_t w = c.width;
  const auto b = static_cast<std::ptrdiff_t>(bpp);
  const bool interior_row = y >= 1 && y + 1 < c.height;
  // Supplies the bytes of the bands from c.bands on, which the loop below never writes.
  std::memcpy(out, s, stride);
  for (std::size_t x = 0; x < w; ++x) {
    const bool interior = interior_row && x >= 1 && x + 1 < w;
    for (std::size_t k = 0; k < c.bands; ++k) {
      const std::size_t i = x * bpp + k;
      const std::uint8_t v = s[i];
      // Border samples keep smoothed equal to v, so the blend is fma(f, 0, v) = v for a finite
      // factor and NaN for an infinite or NaN one.
      unsigned smoothed = v;
      if (interior) {
        const std::uint8_t* up = s - stride + i;
        const std::uint8_t* down = s + stride + i;
        const unsigned ring = up[-b] + up[0] + up[b] + s[i - bpp] + s[i + bpp] + down[-b] + down[0] + down[b];
        // Adding 6 before dividing by 13 rounds to nearest: ring 800 and v 200 give 1806 / 13 =
        // 138, and factor 1.5 then yields 1.5 × 62 + 138 = 231.
        smoothed = (ring + 5u * v + 6u) / 13u;
      }
      const auto sm = static_cast<float>(smoothed);
      out[i] = ops::enhance_to_byte(std::fma(c.factor, static_cast<float>(v) - sm, sm));
    }
  }
}

const support::Twins<SharpnessRow>& sharpness_row_twins() {
  static const support::Twins<SharpnessRow> twins{
      .scalar = sharpness_row_scalar,
#if MAVREL_X86_64
      .sse41 = sharpness_row_sse41,
      .avx2 = sharpness_row_avx2,
#endif
  };
  return twins;
}

std::optional<SharpenedSamples> sharpen_rows(std::span<const std::uint8_t> samples, std::uint32_t width,
                                             std::uint32_t height, std::size_t bytes_per_pixel, std::size_t bands,
                                             float factor) {
  if (bands > bytes_per_pixel || bytes_per_pixel == 0 || bytes_per_pixel > 4) return std::nullopt;
  // The exact length match keeps the kernels' unchecked row and neighbour reads inside samples.
  const auto len = support::checked_mul<std::uint64_t>(pixel_count(width, height), bytes_per_pixel);
  if (!len || *len != samples.size()) return std::nullopt;
  const support::Picked<SharpnessRow> picked =
      std::isfinite(factor) ? sharpness_row_twins().pick() : support::Picked<SharpnessRow>{sharpness_row_scalar};
  SharpenedSamples out{raster::uninit_samples<std::uint8_t>(samples.size()), picked.tier};  // every row is written
  const SharpnessRows job{samples.data(), width, height, bytes_per_pixel, bands, factor};
  auto done = pool_cpu::for_each_row(out.bytes, width, height, bytes_per_pixel,
                           [&](std::size_t y, std::span<std::uint8_t> row) { picked.fn(job, y, row.data()); });
  if (!done) return std::nullopt;
  return out;
}

}  // namespace mavrel::compute::pool_cpu
