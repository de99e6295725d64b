#pragma once
// SIMD executors of the four enhancers. Brightness and Contrast scale every
// sample through per-band tables, Sharpness blends the interior with the
// 3 × 3 smoothing of the CPU back end; ColorSaturation has no SIMD form and
// always refuses. The bytes are the CPU's (its tables and rows); the
// executors decide what SIMD takes and report their block counts.
#include <cstdint>
#include <optional>

#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

// Bytes per pixel and the leading bands Sharpness blends (the others pass
// through): "L" (1, 1), "LA" (2, 1), "RGB" (3, 3), "RGBA" or no mode on
// RGBA storage (4, 3), "RGBX" and "CMYK" (4, 4); none otherwise.
struct SharpnessLayout {
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t bands = 0;
};
std::optional<SharpnessLayout> sharpness_layout_channels(DynamicTag tag, ModeName mode);

// Brightness: the layouts of the Enhance set within the byte-count guard; a
// factor of exactly 1 is a copy ("native-copy").
ExecutorResult simd_brightness(const DynamicImage& image, const ImageOp& op, ModeName mode);
// Contrast: the layouts with a degenerate pixel ("L", "LA", "RGB", "RGBA",
// "RGBX", "CMYK"), a factor finite in single precision and at least 8 sample
// bytes.
ExecutorResult simd_contrast(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_color_saturation(const DynamicImage& image, const ImageOp& op, ModeName mode);
// Sharpness: the Sharpness set on rasters of at least 3 × 3 with a factor
// finite in single precision; a factor of exactly 1 is a copy of the layouts
// of the Strict set.
ExecutorResult simd_sharpness(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
