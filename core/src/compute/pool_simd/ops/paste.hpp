#pragma once
// SIMD executor of Paste, with the paste plan and the masked-blend counts
// that CompositeModule shares.
//
// Three roads, in this order:
// 1. an "RGBA" source into an "RGB" image (mode absent or "RGB") without a
//    mask: the source's colours, its alpha dropped; one block per group of
//    up to four pixels of each region row, path "vector";
// 2. an "RGB" source into an image of mode "RGBA" without a mask: the
//    source's colours with alpha 255; per region row floor(w / 4) blocks and
//    w mod 4 tail pixels, path "vector-rgb-to-rgba-copy";
// 3. the planned paste: source (and mask) in the plan's layouts, the region
//    clipped to the image. A 16-bit grey image counts height × ceil(width /
//    8) blocks with a graded mask or none (path "vector"; "native-copy"
//    without a mask; a "1" mask counts nothing); an 8-bit layout counts the
//    masked blend's blocks and tail bytes (masked_blend_counts).
// Anything else (negative sizes, sources of another mode or size, masks of
// another size or of a layout the plan does not read) is refused and runs on
// the CPU back end, which also reports a mask smaller than the region as
// ValueError "images do not match". The bytes are the CPU executor's: a
// masked paste into a 16-bit grey image blends whole samples.
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/pool_simd/ops/frame.hpp"
#include "ops/operand_plan.hpp"

namespace mavrel::compute::pool_simd {

// The counts and label of the masked blend of a plan's region into a target
// of its layout. Per region row of B = width × c bytes:
// - no mask: floor(B / 16) + (1 when B mod 16 ≠ 0) blocks, B mod 16 tail
//   bytes, "native-copy";
// - an "L" mask on "L", "LA", "PA", "RGB", "HSV": floor(B / 16) + (1 when bit
//   3 of B is set) + (1 when B mod 8 ≠ 0) blocks, no tail, "vector"; on
//   "CMYK" the same with B mod 8 tail bytes, on "RGBA" with B mod 8 tail
//   bytes and "rgba-l-mask-vector";
// - any other mask: the blocks of the "L"-mask rows, B mod 8 tail bytes,
//   "vector".
struct BlendCounts {
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
  std::string_view label;
};
BlendCounts masked_blend_counts(const ops::PastePlan& plan);

// Whether the buffers fit the masked blend of `plan`: the target of
// target_width × target_height pixels, the source and the mask of the
// plan's region size, in the plan's layouts, and the clipped region inside
// both.
bool masked_blend_fits(std::uint64_t target_bytes, std::uint64_t source_bytes, std::optional<std::uint64_t> mask_bytes,
                       std::uint32_t target_width, std::uint32_t target_height, const ops::PastePlan& plan);

// Reports the counts: blocks and tail when not 0, then the label.
void report_blend(const BlendCounts& counts);

// The plan of a paste into `image` (mode `mode`): an ImageLuma16 image
// without a mode or with an "I;16" spelling takes the "I;16" layout, every
// other image its band-write layout.
ops::PastePlan paste_plan_for_image(DynamicTag tag, std::uint32_t width, std::uint32_t height,
                                    const ImageOp::Paste& op, ModeName mode);

// The two direct roads' tests.
bool simd_supports_paste(DynamicTag target, const ImageOp::Paste& op, ModeName mode);
bool simd_supports_paste_rgb_into_rgba(DynamicTag target, const ImageOp::Paste& op, ModeName mode);

ExecutorResult simd_paste(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
