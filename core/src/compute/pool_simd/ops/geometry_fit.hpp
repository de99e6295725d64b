#pragma once
// SIMD executors of the reducing and fitting geometry: Reduce (integer
// block averages), Thumbnail (a block pre-reduction and a resize of the
// window of whole source pixels), Fit (the centred window of the target's
// aspect ratio resized to the target) and Pad (the contained image placed
// on a filled canvas). The pixels are the CPU back end's kernels'; each
// executor reports the counts of the road it takes (groups of eight output
// pixels for the averages and resampling passes, 16-byte blocks for the
// canvas fills and copies).
#include <cstdint>

#include "compute/pool_simd/ops/frame.hpp"
#include "compute/pool_simd/ops/geometry_resize.hpp"

namespace mavrel::compute::pool_simd {

bool simd_supports_reduce(const ResizeSource& s, std::uint32_t x_factor, std::uint32_t y_factor, ModeName mode);
bool simd_supports_thumbnail(const ResizeSource& s, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                             ModeName mode);
bool simd_supports_fit(const ResizeSource& s, const ImageOp::Fit& op, ModeName mode);
bool simd_supports_pad(const ResizeSource& s, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                       ModeName mode);

// The counts of an 8-bit reduction to out_w × out_h: out_h × floor(max(out_w,
// 8) / 8) groups and out_h × (out_w mod 8) tail pixels from out_w = 8 on.
ResizeCounts reduce_counts(std::uint32_t out_w, std::uint32_t out_h);

ExecutorResult simd_reduce(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_thumbnail(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_fit(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_pad(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
