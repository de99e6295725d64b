#pragma once
// CPU executors of the resampling geometry: Resize (plain and boxed), Reduce
// (integer block averages) and Thumbnail (block pre-reduction followed by a
// resample), with the mode dispatch and block averages they share with other
// executors.
//
// Mode decides the sample arithmetic: "F" and "I" images keep one 32-bit
// float or integer per pixel in the four bytes of an ImageRgba8 pixel and go
// to their own resamplers and block averages; "1" images are resampled as
// grey and thresholded back to 0 and 255; everything else goes through the
// 8-bit resamplers, which treat straight alpha themselves.
#include <cstdint>
#include <span>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// A source counts as tall and narrow when its height exceeds this many times
// its width; a boxed shrink of such a source resamples the height first.
inline constexpr std::uint64_t TALL_SOURCE_RATIO = 100;

// Resize and ResizeBoxed ("expected Resize op" for any other kind).
ExecutorResult op_geometry_resize(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The whole image at width × height by mode and storage: "F" and "I" on
// ImageRgba8 through the 32-bit resamplers, "1" thresholded at 128, every
// other case through the 8-bit resampler and back to the source's storage
// when that is one of the 8-bit ones (16-bit and float sources come back in
// 8-bit storage).
ExecutorResult resize_by_mode(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                              ResampleFilter filter, ModeName mode);

// Resamples an ImageRgba8 source straight into `dest` (width × height × 4
// bytes) with plain fixed-point passes and no alpha treatment. False, with
// nothing written, for another storage, an empty side, a size beyond
// MAX_PIXELS, a destination or source of the wrong length, or an
// intermediate whose byte count does not fit 64 bits.
bool resize_rgba8_into(const DynamicImage& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                       std::span<std::uint8_t> dest);

// Reduce ("expected Reduce op").
ExecutorResult op_geometry_reduce(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Each output pixel the average of one factor_x × factor_y block (smaller
// blocks along the right and bottom edges); factors 0 and 1 mean no
// reduction along that axis, and both axes unreduced give a copy.
ExecutorResult reduce_image(const DynamicImage& image, std::uint32_t factor_x, std::uint32_t factor_y, ModeName mode);

// Block averages of "F" and "I" images held in ImageRgba8 storage, to ow × oh
// (the caller passes ow = ceil(w / fx), oh = ceil(h / fy), factors >= 1).
ExecutorResult reduce_f(const DynamicImage& image, std::uint32_t ow, std::uint32_t oh, std::uint32_t fx,
                        std::uint32_t fy);
ExecutorResult reduce_i(const DynamicImage& image, std::uint32_t ow, std::uint32_t oh, std::uint32_t fx,
                        std::uint32_t fy);

// Thumbnail ("expected Thumbnail op").
ExecutorResult op_geometry_thumbnail(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
