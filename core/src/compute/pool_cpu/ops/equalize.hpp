#pragma once
// Equalize: each band remapped so that its cumulative histogram (of all
// pixels, or of those under a mask) becomes roughly linear.
//
// The table builder is shared by every back end.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::image {
class CoreImage;
}

namespace mavrel::compute::pool_cpu {

// The equalizing table of an 8-bit image read as `bytes_per_pixel` (1 or 3)
// bytes per pixel: bytes_per_pixel × 256 entries, or nothing when the
// storage is not exactly that many bytes per pixel, or the mask is not an
// ImageLuma8 of the image's size. A pixel counts when the mask is absent or
// its mask sample is non-zero.
std::optional<std::vector<std::uint8_t>> equalize_lut(const DynamicImage& image, std::size_t bytes_per_pixel,
                                                      const DynamicImage* mask);

// The equalized image: ImageLuma8 and ImageRgb8 as they are, every other
// variant through its RGB form, the result brought back to the input's
// 8-bit variant (alpha 255; 16-bit and float inputs give ImageRgb8).
// Errors: ValueError "images do not match" for a mask of another size or
// storage; the mask's pixel errors.
CoreResult<DynamicImage> equalize_image(const DynamicImage& image, const image::CoreImage* mask);

// The executor of Equalize and EqualizeMasked. Mode "LA" or "RGBA": OsError
// "not supported for mode <mode>" (before the record check).
ExecutorResult op_imageops_equalize(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
