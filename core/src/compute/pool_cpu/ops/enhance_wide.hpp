#pragma once
// Brightness and Sharpness of the one-band images wider than a byte (16-bit
// grey, "I" and "F"; compute/pool_cpu/ops/scalar_samples.hpp), in their own
// samples and storage. The byte rules of enhance.hpp would clip 16-bit
// samples in an 8-bit working copy, or take the four bytes of an "I" or "F"
// sample for three colour bytes and an alpha.
#include <optional>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// Every sample v becomes v × factor in double precision: truncated and
// clamped to 0..65535 for 16-bit grey, truncated and saturated to the
// signed 32-bit range for "I" (not a number gives 0 for both), rounded to
// single precision for "F". None for any other image.
std::optional<ExecutorResult> brightness_wide(const DynamicImage& image, double factor, ModeName mode);

// "I" and "F" sharpened in their own samples by the 3 × 3 rule of the byte
// rows, the outermost rows and columns blended with themselves. The smoothed
// value s of an interior "I" sample is ⌊(ring + 5 v + 6) / 13⌋ in 64-bit
// integers, of an "F" sample (ring + 5 v) / 13 in double precision; the
// blend is fma(f, v - s, s) in double precision with f the factor rounded to
// single precision, then saturated to the signed 32-bit range for "I" (not a
// number gives 0) or rounded to single precision for "F". None for any other
// image (16-bit grey has its own rows in enhance.cpp).
std::optional<ExecutorResult> sharpness_wide(const DynamicImage& image, float factor, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
