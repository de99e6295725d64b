#pragma once
// CPU executors of the two random effects, EffectNoise (an 8-bit grey image
// of gaussian noise around 128) and EffectSpread (every pixel trades places
// with a random neighbour), and their kernels. Both draw from the process's
// one effect generator (compute/effect_rng.hpp) and hold its lock for all the
// draws of one operation, so that the pixels are a function of the arguments
// and of the generator's state alone; the order and number of draws is fixed
// (two per pixel for spread, two per attempt for noise). Neither uses the
// pool: the generator is sequential.
#include <cstdint>
#include <vector>

#include "compute/pool_cpu/ops/frame.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {

// width × height noise bytes in row-major order. Each byte draws pairs
// (x1, x2) until u² + v² < 1 with u = x1 × U − 1, v = x2 × U − 1 and U the
// double nearest 2 / (2^31 − 1); the byte is u × sqrt(−2 ln r / r) × sigma
// + 128 with sigma rounded to single precision, clamped to 0..255 and
// truncated (not a number gives 0). The lock is taken even for an empty
// image. Errors: InternalError "effect RNG lock poisoned" (nothing drawn).
CoreResult<raster::Samples<std::uint8_t>> effect_noise(std::uint32_t width, std::uint32_t height, double sigma);

// The spread map: entry i is the input pixel that output pixel i shows. For
// each pixel (x, y) in row-major order a pair is drawn and the pixel trades
// with (x + x1 mod d − d/2, y + x2 mod d − d/2) when that lies inside (the
// later trade wins). Distance 0 or an empty image: the identity, nothing
// drawn; distance 1: the identity, the generator jumped 2 × width × height
// draws ahead. Errors (ValueError, in this order, for non-empty images and
// distance ≥ 1): "effect_spread distance is too large", "effect_spread width
// is too large", "effect_spread height is too large" for values of 2^31 or
// more; InternalError "effect RNG lock poisoned".
CoreResult<std::vector<std::uint32_t>> effect_spread(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t distance);

// EffectNoise: an ImageLuma8 of the input's size; no sample of the input is
// read.
ExecutorResult op_effects_effect_noise(const DynamicImage& image, const ImageOp& op, ModeName mode);

// EffectSpread: the input's pixels moved by the spread map. The 8-bit
// variants and 16-bit grey keep their storage, ImageLumaA16 becomes
// ImageLumaA8 and every other variant ImageRgba8 (their 8-bit forms);
// distance 0 returns a copy in the input's own storage, distance 1 on an
// 8-bit image a copy after the generator's jump.
ExecutorResult op_effects_effect_spread(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
