#pragma once
// SIMD executors of the colour operations: Grayscale, Colorize, Convert
// (mode conversion without a matrix or palette) and ConvertLab, and the
// Convert support test the SIMD support test shares. The pixels are the CPU
// executors' (one kernel per fact); this layer decides what SIMD runs and
// reports each kernel's block counts.
#include <cstdint>
#include <optional>

#include "compute/pool_simd/ops/frame.hpp"
#include "image/modes/mode.hpp"

namespace mavrel::compute::pool_simd {

// The conversion plan of the 8-bit kernels: the source's bytes per pixel
// (the Strict layout set) and the target's.
struct ConvertPlan {
  std::uint64_t source_channels = 0;
  std::uint64_t target_channels = 0;
  bool source_is_grey = false;  // fewer than 3 source channels
  bool source_is_rgbx = false;  // mode "RGBX"
  image::ImageMode target = image::ImageMode::L;
};

// None for targets "P" and "1", for "RGBa" to "L" and for sources outside
// the Strict layout set.
std::optional<ConvertPlan> plan_conversion(DynamicTag tag, image::ImageMode target, ModeName mode);

// Whether SIMD converts a raster of this storage, size and byte length
// natively: never with a matrix or palette; "CMYK" to "RGB" on RGBA storage;
// the "I;16" spellings on 16-bit grey storage to "L", "LA", "RGB", "RGBA" and
// "CMYK"; otherwise when a plan exists and width × height × source channels
// equals the byte length.
bool simd_supports_convert(DynamicTag tag, std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                           image::ImageMode target, bool has_payload, ModeName mode);

ExecutorResult simd_grayscale(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_colorize(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_convert(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_convert_lab(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
