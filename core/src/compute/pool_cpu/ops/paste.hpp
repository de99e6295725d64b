#pragma once
// CPU executor of Paste: a source image copied into the destination at an
// offset, plainly or through a mask, clipped to the destination.
//
// Three paths work on the stored bytes and decline (without an error) on
// any mismatch, in this order: the masked path for "L", "LA", "PA", "RGB",
// "HSV", "RGBA", "CMYK" destinations whose source has the same mode; the
// unmasked same-mode copy; and an "RGB" source into an "RGBA" destination.
// Otherwise a general path works in 8-bit RGBA, brought back to the
// destination's variant when that is 8-bit, or, for a 16-bit grey
// destination and a masked "I" or "F" one (source of the same mode), on
// whole samples by the same rules in their own width. Per byte, with source s, destination
// d and mask weight m: straight masks give (s m + d (255 - m) + 127) / 255;
// "RGBa" masks (premultiplied) give (s + round(d (255 - m) / 255)) mod 256;
// without a mask the source pixel replaces the destination's. The mask is
// addressed in source coordinates.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/materialized.hpp"
#include "compute/pool_cpu/ops/frame.hpp"
#include "image/image.hpp"

namespace mavrel::compute::pool_cpu {

ExecutorResult op_effects_paste(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The channel count of an 8-bit storage variant when `mode` rides on it:
// ImageLuma8 "1", "L", "P" → 1; ImageLumaA8 "LA", "La", "PA" → 2; ImageRgb8
// "RGB", "HSV", "LAB", "YCbCr" → 3; ImageRgba8 "F", "I", "RGBA", "RGBa",
// "RGBX", "CMYK" → 4; none otherwise.
std::optional<std::size_t> paste_layout_channels(std::string_view mode, DynamicTag tag);

// How mask weights are read straight from a mask's stored pixels.
struct PasteMaskPlan {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SharedPixels pixels;
  std::size_t bytes_per_pixel = 1;  // 1, 2 or 4
  std::size_t weight_index = 0;     // the byte of a pixel that holds the weight
  bool premultiplied = false;       // an "RGBa" mask
};

// Modes "1" and "L" without the alpha flag read byte 0 of 1; with it "LA"
// byte 1 of 2, "RGBA" byte 3 of 4, "RGBa" byte 3 of 4 premultiplied. None
// for any other combination, or when the stored pixels are not exactly that
// layout. Errors of reading the mask's mode and pixels are returned.
CoreResult<std::optional<PasteMaskPlan>> paste_mask_plan(const image::CoreImage& mask, bool mask_alpha);

}  // namespace mavrel::compute::pool_cpu
