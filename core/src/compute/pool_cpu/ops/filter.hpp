#pragma once
// CPU executors of the 3×3 and 5×5 convolutions (Filter3x3, Filter5x5).
//
// Weights are kernel[i] / scale and the rounding bias is offset + 0.5, both in
// single precision; weight k[N r + c] multiplies the sample at column
// x + c - N/2 and row y + N/2 - r (the first kernel row weights the rows
// below the pixel). A frame of N/2 pixels keeps the source samples; every
// interior sample is the single-precision evaluation of filter_rows.hpp,
// clamped. Mode "I" images (one signed 32-bit sample in each four-byte
// pixel) take the integer path; every other image is convolved per channel,
// alpha included. Rows run on the pool at every size.
//
// Images held in 16-bit or float storage are convolved in their own sample
// type with the same evaluation: 16-bit results are clamped to 0..65535 like
// the byte path, float results get the offset without the rounding half and
// are not clamped.
#include <cstdint>
#include <optional>
#include <span>

#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/filter_rows.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

ExecutorResult op_filter_filter_3x3(const DynamicImage& image, const ImageOp& op, ModeName mode);

// 5×5, with shortcuts that give the general formula's samples: a uniform
// "I" image the kernel maps to itself comes back as a copy; the binomial
// kernel (1 4 6 4 1 outer product over 256) on "I" samples within ±65,535
// runs in exact integers; the 5×5 box mean (all ones, scale 25, offset 0) on
// "L" images and the binomial weights with no offset on "L" and "LA" images
// run on the exact integer twins of filter_exact.hpp.
ExecutorResult op_filter_filter_5x5(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The 5×5 executor's filter. When `tier` is given and the image ran on the
// exact integer twins, the tier of the twin that ran is written there.
CoreResult<DynamicImage> filter_5x5_impl(const DynamicImage& image, const ImageOp::Filter5x5& f, ModeName mode,
                                         std::optional<support::SimdTier>* tier = nullptr);

// Whether a uniform "I" image is its own 5×5 result: width and height at
// least 5, at most 1,048,576 pixels, exactly width × height × 4 bytes, every
// little-endian 32-bit sample equal to the first, and that sample put through
// the formula and the integer clamp gives itself back.
bool filter_5x5_constant_result(std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
                                const ConvWeights<5>& weights);

// True when any little-endian 32-bit sample's magnitude exceeds 65,535 (the
// 32-bit minimum counts as exceeding).
bool samples_exceed_16_bits(std::span<const std::uint8_t> samples);

// h[x] = v[x-2] + 4 v[x-1] + 6 v[x] + 4 v[x+1] + v[x+2] for 2 <= x <= width-3
// over the 32-bit samples of `row`; other entries are left as they are.
void binomial_row_sums(std::span<const std::uint8_t> row, std::span<std::int32_t> dest, std::uint32_t width);

}  // namespace mavrel::compute::pool_cpu
