#pragma once
// SIMD executors of the rank filters (MedianFilter, MaxFilter, MinFilter,
// RankFilter). The bytes are the CPU executors' (pool_cpu/ops/rank.hpp: the
// same clamped window, the same selection of NaN and signed zeros in mode
// "F"); what is the SIMD back end's own is which images it takes, the path
// label and the block counts.
//
// - Mode "F" (ImageRgba8 storage, exactly 4 × width × height bytes, at most
//   1,073,741,823 pixels): sizes 1, 3, 5, 7 and 9 with a rank inside the
//   window; rows in blocks of eight pixels, height × ceil(width / 8); an
//   image whose 32-bit words are all alike is its own result for sizes above
//   1, path "native-identity".
// - MaxFilter and MinFilter on the Filter set: every odd size (MaxFilter up
//   to 65,535, so that the window's last rank fits 32 bits); two passes of
//   16-pixel blocks per band, 2 × height × bands × ceil(width / 16).
// - MedianFilter and RankFilter on the Filter set: odd sizes up to 15 with a
//   rank inside the window; height × bands × ceil(width / 16) blocks.
// - Uniform 8-bit images of at most 4,096 pixels (and, for the extremes, all
//   zero images of at most 65,536 pixels) come back as a "native-copy".
// Everything else is refused: "SIMD MaxFilter …" and "SIMD MinFilter …" for
// the 8-bit extremes, "SIMD MedianFilter/RankFilter …" otherwise.
#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

ExecutorResult simd_median_filter(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_max_filter(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_min_filter(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_rank_filter(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Whether the executor of `kind` (one of the four) runs a window of `size`
// and `rank` on an image of this layout, size and byte length without
// refusing.
bool simd_supports_rank(ImageOpKind kind, DynamicTag tag, ModeName mode, std::uint32_t width, std::uint32_t height,
                        std::uint64_t bytes, std::uint32_t size, std::uint32_t rank);

}  // namespace mavrel::compute::pool_simd
