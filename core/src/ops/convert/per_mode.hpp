#pragma once
// Pixel-level converters of the mode conversion: the integer grey of any
// storage, grey with opaque alpha, the expansion of special storages (palette
// indices, "YCbCr", "HSV", "CMYK", "F", "I") to 8-bit RGB, RGB to CMYK, the
// first-band extractor, and the alpha-by-index table of palette images.
// Each takes pixels and returns a new buffer; none keeps state.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.hpp"
#include "image/image.hpp"
#include "raster/dynamic.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::ops::convert {

// The integer grey of any storage, width × height bytes:
//   ImageLuma8 → a copy; ImageLumaA8 → the grey byte of each pixel (for these
//   two, fewer samples than pixels give InternalError "kvx_grayscale buffer
//   mismatch");
//   ImageRgb8 / ImageRgba8 → (c + 19595 R + 38470 G + 7471 B) >> 16 with c =
//   32768 when `rounding` is on and 0 when off (alpha ignored);
//   any other storage → its RGB8 form, then the RGB rule.
// The three colour cases count their output as one host buffer and run their
// rows in parallel from PARALLEL_MIN_PIXELS pixels on. More than MAX_PIXELS
// pixels give the pixel-limit DimensionError.
CoreResult<raster::L8Buffer> kvx_grayscale(const raster::DynamicImage& image, bool rounding);

// kvx_grayscale with the tier of the layout rows that made the grey (none for
// the copy of an ImageLuma8 source).
struct GreyRows {
  raster::L8Buffer grey;
  std::optional<support::SimdTier> tier;
};
CoreResult<GreyRows> kvx_grayscale_rows(const raster::DynamicImage& image, bool rounding);

// (grey, 255) per pixel, the grey of kvx_grayscale with rounding on; its
// errors are passed on.
CoreResult<raster::La8Buffer> grayscale_opaque_la8(const raster::DynamicImage& image);

// The stored bytes of a special mode as ImageRgb8 of the same size, or none
// when `mode` is not one of these:
//   "P", "PA": the palette colour of each index (the grey band of the
//     storage); an index whose entry lies beyond the palette, or an absent
//     palette, gives black;
//   "YCbCr": R = Y + (TRCr[Cr] >> 6), G = Y + ((TGCb[Cb] + TGCr[Cr]) >> 6),
//     B = Y + (TBCb[Cb] >> 6), flooring shifts, each clamped to 0..255;
//   "HSV", "CMYK", "F", "I": hsv_to_rgb_image, cmyk_to_rgb, float_to_rgb,
//     int_to_rgb.
std::optional<raster::DynamicImage> expand_to_rgb8(std::string_view mode, const raster::DynamicImage& image,
                                                   const std::optional<image::Bytes>& palette);

// The chroma tables of YCbCr to RGB, indexed by a chroma byte c: entry =
// trunc(k × 64 × (c − 128) + 0.5) for k = 1.402 (R from Cr), −0.34414 (G from
// Cb), −0.71414 (G from Cr) and 1.772 (B from Cb). Constant data, 6 fraction
// bits.
struct YcbcrToRgbTables {
  std::array<std::int32_t, 256> r_cr{};
  std::array<std::int32_t, 256> g_cb{};
  std::array<std::int32_t, 256> g_cr{};
  std::array<std::int32_t, 256> b_cb{};
};
const YcbcrToRgbTables& ycbcr_to_rgb_tables();

// (255 − R, 255 − G, 255 − B, 0) per pixel in 4-byte storage (K always 0).
raster::Rgba8Buffer rgb_to_cmyk(const raster::Rgb8Buffer& rgb);

// The first byte of every pixel of the image's RGB8 form.
raster::L8Buffer first_band_to_l8(const raster::DynamicImage& image);

// The alpha of each palette index of a palette image: 256 bytes of 255 with
// a 0 at the one fully transparent index its metadata names; or the full
// transparency table of its metadata; or, without either, the record's palette
// alpha table when it is not empty; else none.
std::optional<image::Bytes> palette_alpha_table(const image::CoreImage& image);

}  // namespace mavrel::ops::convert
