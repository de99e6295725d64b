#pragma once
// SIMD executors of the geometry operations that move whole pixels without
// arithmetic: Transpose (the seven methods), Flip, Mirror, Crop, CropBorder,
// Expand and Offset. They take the 8-bit layouts of the geometry set and,
// except Expand and CropBorder, 16-bit grey images ("I;16" in any spelling);
// the pixels are the CPU back end's own kernels' (the same copies and
// permutations, over the pool), and each executor reports the block counts
// of its 16-byte passes by formula, with the path "native-copy".
#include <cstdint>
#include <optional>

#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

// Vector blocks and tail units of a pass.
struct PassCounts {
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
  friend bool operator==(const PassCounts&, const PassCounts&) = default;
};

// A 16-bit grey image the moving kernels take: ImageLuma16 with no mode or
// an "I;16" spelling, width × height equal to the sample count.
bool simd_supports_flip(const DynamicImage& image, ModeName mode);

// The row mirror's counts for `count` pixels of `bpp` bytes (1 to 4): groups
// of 16 / bpp pixels (16 pixels in three blocks for 3 bytes), one block per
// group and one for a partial group (three for 3 bytes), the tail being the
// pixels of the partial group.
PassCounts mirror_row_counts(std::uint64_t count, std::uint32_t bpp);

// The counts of a transposition of a w × h image of `bpp`-byte pixels by
// `method`; none when w × h exceeds MAX_PIXELS or the byte count overflows.
std::optional<PassCounts> transpose_counts(std::uint32_t w, std::uint32_t h, std::uint32_t bpp,
                                           TransposeMethod method);

// The bytes per pixel Transpose moves: the geometry set's channel count, 2
// for 16-bit grey; none for another layout.
std::optional<std::uint32_t> transpose_pixel_bytes(raster::DynamicTag tag, ModeName mode);

// Expand's layout and size test: the channel count and the output size, or
// none (a border of 2^31 or more, a side past 32 bits, an empty output, a
// byte length other than width × height × channels).
struct ExpandPlan {
  std::uint32_t channels = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<ExpandPlan> simd_supports_expand(raster::DynamicTag tag, std::uint32_t width, std::uint32_t height,
                                               std::uint64_t bytes, std::int64_t border, ModeName mode);

// Offset's two layout tests: 16-bit grey with a consistent sample count (an
// empty image without samples), and the geometry set with a frame of 16 to
// 2^32 − 1 bytes (an empty image without bytes).
bool simd_supports_offset_i16(raster::DynamicTag tag, std::uint32_t width, std::uint32_t height,
                              std::uint64_t samples, ModeName mode);
bool simd_supports_offset_bytes(raster::DynamicTag tag, std::uint32_t width, std::uint32_t height,
                                std::uint64_t bytes, ModeName mode);

ExecutorResult simd_transpose(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_flip(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_mirror(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_crop(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_crop_border(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_expand(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_offset(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
