#pragma once
// Sample preparation of the general encoding road: colour conversion under a
// limits controller, chroma reduction to the sampling's plane size, and the
// block transform (edge replication, level shift, forward DCT, quantisation)
// of one sample plane.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg/encode/kernels.hpp"
#include "codecs/jpeg/encode/quant.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::jpeg {

// Three full-size planes Y, Cb, Cr. With a controller: one checkpoint before
// each row and one after every 1,024th converted pixel (counted over the
// whole image); without one, the vector conversion `rgb_to_ycbcr_planes`.
CodecResult<YCbCrPlanes> rgb_to_ycbcr_planes_checked(std::span<const std::uint8_t> rgb, std::uint64_t width,
                                                     std::uint64_t height, LimitsController* controller);

// One plane reduced by (h, v) = (1, 1), (2, 1) or (2, 2) to output_width x
// output_height, columns and rows past the source repeating its last ones:
//   (1, 1): s(x, y)
//   (2, 1): (s(2x, y) + s(2x + 1, y) + (x mod 2)) >> 1
//   (2, 2): (s(2x, 2y) + s(2x + 1, 2y) + s(2x, 2y + 1) + s(2x + 1, 2y + 1) + 1 + (x mod 2)) >> 2
// With a controller: one checkpoint before each output row and one after
// every 1,024 output samples.
CodecResult<std::vector<std::uint8_t>> downsample_plane(std::span<const std::uint8_t> plane,
                                                        std::uint64_t source_width, std::uint64_t source_height,
                                                        std::uint64_t output_width, std::uint64_t output_height,
                                                        std::uint8_t h, std::uint8_t v,
                                                        LimitsController* controller);

struct TransformedPlane {
  std::vector<CoefficientBlock> blocks;  // row by row, natural order within a block
  std::uint64_t blocks_across = 0;       // ceil(width / 8)
  std::uint64_t blocks_down = 0;         // ceil(height / 8)
};

// Every 8 x 8 block of a plane, quantised. With a controller the blocks are
// made one by one: a checkpoint before each block row and after each block.
// Without one they are made four at a time in vector lanes.
CodecResult<TransformedPlane> transform_jpeg_plane(std::span<const std::uint8_t> plane, std::uint64_t width,
                                                   std::uint64_t height, const QuantizerTable& quantizer,
                                                   LimitsController* controller);

}  // namespace mavrel::codecs::jpeg
