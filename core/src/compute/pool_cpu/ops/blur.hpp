#pragma once
// CPU executors of the box and Gaussian blurs (GaussianBlur, BoxBlur,
// BoxBlurXY) and the separable fixed-point box blur they share.
//
// A box of radius r has 2 ri + 1 samples of weight w and, just outside it,
// two samples of weight e (Q24 fixed point; see blur_lines.hpp). A Gaussian
// blur is three passes of the extended box of ops::gaussian_box_radius. All
// horizontal passes run before the vertical ones; every channel, alpha
// included, is blurred alike. Work per sample does not depend on the radius.
// Bytes are blurred in bands of rows, each band running every pass over the
// rows it needs in cache (box_band_kernel), where the column windows are
// short enough; longer ones take the row passes and then column strips.
//
// Radii are clamped to [0, MAX_BOX_RADIUS] (NaN counts as 0) before the
// weights are derived: above that bound the weights of one pass no longer
// sum to 2^24. An infinite Gaussian radius blurs with the largest box.
//
// Images held in 16-bit or float storage, and mode "I" images (one signed
// 32-bit sample per four-byte pixel), are blurred in their own sample type
// with the same weights and window (64-bit integer sums for the integer
// samples, double sums for floats).
#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/blur_lines.hpp"

namespace mavrel::compute::pool_cpu {

inline constexpr float MAX_BOX_RADIUS = 8'388'607.0f;

ExecutorResult op_filter_gaussian_blur(const DynamicImage& image, const ImageOp& op, ModeName mode);
// Serves BoxBlur (one pass of a whole radius) and BoxBlurXY.
ExecutorResult op_filter_box_blur(const DynamicImage& image, const ImageOp& op, ModeName mode);

// (ri, w, e) of a radius after the clamp above.
BoxAxis box_axis(float radius);

// Blurs every row `passes` times with the x radius, then every column
// `passes` times with the y radius. `mode` selects the 32-bit integer form
// for "I" images.
CoreResult<DynamicImage> box_blur_xy(const DynamicImage& image, float radius_x, float radius_y,
                                     std::uint32_t passes, ModeName mode = std::nullopt);

}  // namespace mavrel::compute::pool_cpu
