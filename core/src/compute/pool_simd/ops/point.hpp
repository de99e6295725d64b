#pragma once
// SIMD executors of the byte-wise point operations: Invert and InvertChops
// (every byte complemented, alpha included, as on the CPU), Solarize,
// Posterize and Eval (a table of 256 entries per band), with the two kernels
// the batch executor also calls directly.
#include <optional>
#include <span>
#include <string_view>

#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

// The inverted raster, or none when the Invert layout set refuses the
// storage and mode or the byte length is not width × height × channels
// (the CPU back end then reports the mismatch). A raster without pixels and
// bytes is copied with path "native-copy"; otherwise every byte v becomes
// 255 − v (the alpha of "LA", "PA" and "RGBA" too, as the CPU inverts it),
// counted as floor(n / 16) vector blocks and n mod 16 tail bytes.
std::optional<DynamicImage> simd_invert_image(const DynamicImage& image, ModeName mode);

// The raster through the per-band tables (`table` holding 256 entries per
// band), or none when the Lut layout set refuses the pairing, the table has
// another length or the byte length is not width × height × channels.
// Identity tables give a copy with path "native-copy"; otherwise a vector
// twin counts the bytes as channels × height × ceil(width / 16) vector
// blocks (path "vector"), the scalar twin as its samples (path "scalar").
// The path it reported comes back beside the raster.
struct PointLutResult {
  DynamicImage image;
  std::string_view path;
};
std::optional<PointLutResult> simd_apply_point_lut(const DynamicImage& image, ModeName mode,
                                                   std::span<const std::uint8_t> table);

ExecutorResult simd_invert(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_invert_chops(const DynamicImage& image, const ImageOp& op, ModeName mode);
// Solarize: "L", "LA", "RGB" and "RGBA" (alpha 255 on the last two, as on the
// CPU), within the byte-count guard.
ExecutorResult simd_solarize(const DynamicImage& image, const ImageOp& op, ModeName mode);
// Posterize: "L" and "RGB" within the byte-count guard; more than 8 bits is
// left to the CPU back end.
ExecutorResult simd_posterize(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_eval(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
