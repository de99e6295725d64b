#pragma once
// SIMD executors of the 3×3 and 5×5 convolutions (Filter3x3, Filter5x5) and
// the predicates the filter executors and the support test share.
//
// The bytes are the CPU executors' (one single-precision order, fmaf row
// sums, the same uniform and integer shortcuts); what is the SIMD back end's
// own is which images it takes, the path label and the block counts:
// - a kernel that does not fit (width or height at most 2 for 3×3, 4 for
//   5×5) returns a copy, path "native-copy";
// - mode "I" needs ImageRgba8 storage of exactly 4 × width × height bytes;
//   other layouts are those of the Filter set (compute/native_layout.hpp);
//   anything else is refused and runs on the CPU back end;
// - a uniform image of at most 4,096 pixels (65,536 for 5×5) whose pixel the
//   kernel maps to itself returns a copy, path "native-copy";
// - counts are the row steps of eight lanes of each layout (see the .cpp).
#include <array>
#include <cstdint>
#include <optional>

#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

ExecutorResult simd_filter_3x3(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_filter_5x5(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The channel count of the convolution and rank filters' native layouts
// (the Filter set), none for every other pairing ("P", "I", "F", 16-bit and
// float storages among them).
std::optional<std::uint32_t> filter_layout_channels(DynamicTag tag, ModeName mode);

// Whether a kernel of `radius` (1 for 3×3, 2 for 5×5) does not fit an image
// of that layout and size: the Filter set or "I" on ImageRgba8, 2 × radius at
// least the width or the height, and width × height × channels (64 bits, not
// zero) equal to the byte length.
bool simd_supports_filter(DynamicTag tag, ModeName mode, std::uint32_t width, std::uint32_t height,
                          std::uint64_t bytes, std::uint32_t radius);

// The 3×3 binomial kernel (1 2 1 / 2 4 2 / 1 2 1, scale 16, offset 0) by float
// equality (−0 matches 0, NaN never matches).
bool filter_3x3_is_binomial(const std::array<float, 9>& kernel, float scale, float offset);

// The 5×5 binomial kernel (outer product of 1 4 6 4 1, scale 256, offset 0),
// by float equality.
bool filter_5x5_is_binomial(const std::array<float, 25>& kernel, float scale, float offset);

}  // namespace mavrel::compute::pool_simd
