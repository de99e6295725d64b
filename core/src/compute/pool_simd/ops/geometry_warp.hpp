#pragma once
// SIMD executors of the mapped geometry: Rotate (fill-only, identity,
// right-angle and general roads) and Transform (affine nearest in 16.16
// fixed point or double precision, affine bilinear, 16-bit grey, projective,
// quadrilateral and mesh). The pixels are the CPU back end's kernels' (its
// rotation and warp rows, over the pool); each executor reports the road's
// counts: 16-byte groups of pixels for the nearest copies, groups of eight
// output pixels for the bilinear and projective kernels.
#include <array>
#include <cstdint>

#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

// The bytes per pixel the rotation kernels move: the colour set with "P",
// "1", "PA", "CMYK", "F" and "I", and 16-bit grey (2); none otherwise.
std::optional<std::uint32_t> rotate_layout_channels(raster::DynamicTag tag, ModeName mode);

// The 16.16 fixed-point form of an affine map over a w × h output, or none
// (no rotation or shear, or a corner beyond ±32768).
struct FixedAffine {
  std::int64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
};
std::optional<FixedAffine> affine_to_fixed_16_16(const std::array<double, 6>& m, std::uint32_t w, std::uint32_t h);

ExecutorResult simd_rotate(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_transform(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
