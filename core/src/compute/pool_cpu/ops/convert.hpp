#pragma once
// CPU executors of the deferred colour conversions: Convert (to one of the
// per-pixel target modes), ConvertLab (sRGB to LAB) and RemapPalette
// (palette indices through a new index order).
//
// Result storage by Convert target: "L" ImageLuma8; "LA" ImageLumaA8; "RGB",
// "YCbCr", "HSV" ImageRgb8; "RGBA", "CMYK" ImageRgba8; "I" and "F" ImageRgba8
// holding one little-endian i32 / f32 per pixel. The source mode name matters
// only where it says: "RGBX" (its fourth byte is padding), "CMYK" (ink bytes)
// and, for RemapPalette, "P".
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/pool_cpu/ops/frame.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

// Convert, by target code:
//   "L": convert_to_l of the image and the mode;
//   "LA": the rounded integer grey, with the alpha of an ImageRgba8 source
//     whose mode is not "RGBX", else 255;
//   "RGB": cmyk_to_rgb for mode "CMYK", else the RGB8 form;
//   "RGBA": the RGBA8 form, the fourth byte set to 255 for mode "RGBX";
//   "CMYK": (0, 0, 0, 255 − l) for grey sources, else (255 − R, 255 − G,
//     255 − B, 0);
//   "YCbCr": (l, 128, 128) for grey sources, else through ycbcr_tables;
//   "HSV": hue, saturation and value of the RGB8 form;
//   "I": the luma weights with rounding as an i32; "F": (299 R + 587 G +
//     114 B) / 1000 as an f32;
//   "P", "1": ValueError "deferred conversion mode must be materialized first".
// The rows of every path but the grey sources' "YCbCr" run in parallel from
// PARALLEL_MIN_PIXELS pixels on (the bytes do not depend on it).
ExecutorResult op_color_convert(const DynamicImage& image, const ImageOp& op, ModeName mode);

// A converted raster and, when a row family with twins made it, the tier of
// the twin that ran.
struct ConvertedImage {
  DynamicImage image;
  std::optional<support::SimdTier> tier;
};

// The pixels of op_color_convert for `target`: the 8-bit storages (and the
// 16-bit grey, clamped) through the layout rows (ops/convert/layout_rows.hpp)
// when they hold exactly their pixels, rows on the pool; other storages
// through their 8-bit forms.
CoreResult<ConvertedImage> convert_image(const DynamicImage& image, image::ImageMode target, ModeName mode);

// ConvertLab: rgb8_image_to_lab of the image, value or error.
ExecutorResult op_color_convert_lab(const DynamicImage& image, const ImageOp& op, ModeName mode);

// RemapPalette: old index v becomes the last i whose table entry names v (0
// when none does; at most 256 entries are read). Mode "P" or ImageLuma8
// storage: the grey bytes mapped, ImageLuma8. Any other source: every byte of
// its RGB8 form mapped, brought back to the source's storage variant.
ExecutorResult op_color_remap_palette(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The index map of a palette order: entry v is the last i whose order entry
// names v, 0 when none does; at most 256 entries are read, none without an
// order.
std::array<std::uint8_t, 256> remap_palette_map(const SharedBytes& order);

// Hue, saturation and value of one RGB pixel, the rule every back end
// follows: grey (maxc = minc) gives (0, 0, maxc); otherwise, in single
// precision, cr = maxc − minc, gc = (maxc − g) / cr, bc = (maxc − b) / cr;
// h = bc − gc when R is the maximum, else with rc = (maxc − r) / cr, rc + 2 − bc
// when G is, else gc + 4 − rc (these two sums formed in double precision and
// rounded once); hue = fmod(h / 6 + 1, 1) in double precision, rounded to
// single; s = cr / maxc; H and S are trunc(clamp(value × 255, 0, 255)) with the
// products in double precision; V = maxc. The executor reaches the same bytes
// through rgb_to_hsv_row (hsv_rows.hpp).
std::array<std::uint8_t, 3> rgb_to_hsv_reference(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Byte 3 of every complete `stride`-byte chunk, in order. A stride of 0, or
// below 4 when there is at least one chunk, is a broken invariant.
std::vector<std::uint8_t> extract_alpha_bytes(std::span<const std::uint8_t> bytes, std::size_t stride);

}  // namespace mavrel::compute::pool_cpu
