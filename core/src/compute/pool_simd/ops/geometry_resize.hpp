#pragma once
// SIMD executors of the resize family: Resize (plain and boxed), Scale,
// Contain and Cover, with the resize support tests, and the block counts of
// the resampling kernels that Thumbnail, Fit and Pad share.
//
// The pixels are the CPU back end's resamplers' (the fixed-point 8-bit
// passes, the 16-bit grey, "I" and "F" resamplers and the box windows, over
// the pool): one kernel per fact. Each executor decides the road the
// operation takes (identity copy, crop, zero fill, empty source, nearest
// blocks, separable passes, window passes) and reports that road's path
// label and counts: groups of eight output pixels for the resampling passes,
// 16-byte blocks for the copies and fills.
#include <array>
#include <cstdint>
#include <optional>

#include "compute/pool_simd/ops/frame.hpp"
#include "compute/pool_simd/ops/kernel_report.hpp"

namespace mavrel::compute::pool_simd {

// What a support test reads of a raster.
struct ResizeSource {
  DynamicTag tag = DynamicTag::ImageLuma8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t samples = 0;
  std::uint64_t bytes = 0;
};
ResizeSource resize_source(const DynamicImage& image);

// Whether the SIMD kernels resize the raster to width × height with the
// filter: "F" and "I" on four-byte storage, 16-bit grey in an "I;16"
// spelling, the geometry set otherwise, the byte length matching, and the
// size within the kernels' limits (a same-size resize of fewer than 16
// bytes is left to the CPU).
bool simd_supports_resize(const ResizeSource& s, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                          ModeName mode);
// The same for a resize from a source box.
bool simd_supports_resize_box(const ResizeSource& s, std::uint32_t width, std::uint32_t height,
                              ResampleFilter filter, const std::array<double, 4>& box, ModeName mode);
// Contain's test: the pad set, an empty source with no bytes to a non-empty
// target, or the contained size within the resize limits.
bool simd_supports_contain(const ResizeSource& s, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                           ModeName mode);
// Cover's test: the pad set, the covering size within the resize limits.
bool simd_supports_cover(const ResizeSource& s, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                         ModeName mode);

// The size rules of Contain and Cover (none for a zero side, an infinite
// or too large side).
struct Size2 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<Size2> contain_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th);
std::optional<Size2> cover_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th);
// Scale's size: each side times the factor, rounded half to even; none for
// a factor that is not finite and positive, or a side of 0 or past 32 bits.
std::optional<Size2> scaled_size(std::uint32_t w, std::uint32_t h, double factor);

// Counts of the kernels (vector blocks, scalar tail).
struct ResizeCounts {
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
};
// The 8-bit separable driver: B = 1, T = 0 for w < 8; else B = ceil(w / 8),
// T = 0 with padded tail blocks, B = floor(w / 8), T = w mod 8 without;
// B × (h + H) and T × (h + H).
ResizeCounts driver_counts(std::uint32_t w, std::uint32_t h, std::uint32_t source_height, bool tail_blocks);
// The nearest blocks of q = 16 / p pixels: h × floor(w / q) blocks and
// h × (w mod q) tail pixels, or h blocks for w < q.
ResizeCounts nearest_counts(std::uint32_t w, std::uint32_t h, std::uint32_t p);
// The separable "I" and "F" resizes and the 16-bit grey road.
ResizeCounts f32_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h, ResampleFilter filter);
ResizeCounts i32_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h, ResampleFilter filter);
ResizeCounts i16_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h, ResampleFilter filter);
// The window passes of a box [x0, x1) × [y0, y1) (single-precision edges).
ResizeCounts window_u8_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h,
                              const std::array<double, 4>& box, ResampleFilter filter);
ResizeCounts window_nearest_counts(std::uint32_t w, std::uint32_t h, std::uint32_t c);
ResizeCounts window_f32_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h,
                               const std::array<double, 4>& box, ResampleFilter filter);

// pixels() with path `path` and the counts when it ran vector code, "scalar"
// when a scalar twin did the work (kernel_report.hpp).
template <class Pixels>
ExecutorResult counted(Pixels&& pixels, std::string_view path, ResizeCounts counts) {
  return reported_run(std::forward<Pixels>(pixels), path, counts.blocks, counts.tail);
}

// The plain resize road of an image to width × height: the CPU resampler's
// pixels with the road's telemetry, or the "SIMD Resize" refusal.
// `tail_blocks` selects the padded counting of the driver (Contain, Cover).
ExecutorResult simd_resize_plain(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                                 ResampleFilter filter, ModeName mode, bool tail_blocks);

ExecutorResult simd_resize(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_scale(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_contain(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_cover(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
