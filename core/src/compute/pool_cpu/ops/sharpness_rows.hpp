#pragma once
// Row kernel of Sharpness: every interior sample of the processed bands
// blended with its smoothed value, to_byte(fma(f, v − s, s)) in single
// precision, s = (the eight neighbours + 5 × v + 6) / 13 in integers; border
// pixels and unprocessed bands (alpha) keep their bytes.
//
// One family of twins with the same bits: the scalar reference; the 128-bit
// twin (SSE4.1), which sums the neighbourhood of 16 bytes in 16-bit lanes,
// divides by 13 as a multiply-high by 20,165 and a shift by 2, and blends in
// double lanes with the product exact and the sum rounded to odd, so that
// the one rounding to single precision is the fused one; and the AVX2 twin,
// the same sums with the hardware's fused multiply-add. Bytes of a row are
// taken in the image's own layout (a neighbour is `bytes_per_pixel` bytes
// away), so no band is gathered apart.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "raster/buffer.hpp"
#include "support/error.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

struct SharpnessRows {
  const std::uint8_t* src = nullptr;  // width × height × bytes_per_pixel bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_pixel = 1;  // 1 to 4
  std::size_t bands = 1;            // the leading bands processed, at most bytes_per_pixel
  float factor = 0.0f;
};

// Writes the whole output row y (width × bytes_per_pixel bytes).
using SharpnessRow = void (*)(const SharpnessRows& job, std::size_t y, std::uint8_t* out);
void sharpness_row_scalar(const SharpnessRows& job, std::size_t y, std::uint8_t* out);
void sharpness_row_sse41(const SharpnessRows& job, std::size_t y, std::uint8_t* out);
void sharpness_row_avx2(const SharpnessRows& job, std::size_t y, std::uint8_t* out);

// The vector twins take finite factors only (an infinite or NaN factor
// makes every border byte 0, which only the reference computes).
const support::Twins<SharpnessRow>& sharpness_row_twins();

// The sharpened copy of the samples, rows on the pool from the parallel
// threshold on, with the tier of the twin that ran; none when bands exceed
// bytes_per_pixel or the length is not exactly width × height ×
// bytes_per_pixel, or the pool fails.
struct SharpenedSamples {
  raster::Samples<std::uint8_t> bytes;
  support::SimdTier tier = support::SimdTier::Scalar;
};
std::optional<SharpenedSamples> sharpen_rows(std::span<const std::uint8_t> samples, std::uint32_t width,
                                             std::uint32_t height, std::size_t bytes_per_pixel, std::size_t bands,
                                             float factor);

}  // namespace mavrel::compute::pool_cpu
