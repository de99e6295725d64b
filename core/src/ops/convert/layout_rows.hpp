#pragma once
// Row kernels of the layout conversions between the 8-bit storages (and the
// clamped 16-bit grey): grey to colour and back, adding, keeping or dropping
// an alpha byte, the inverted CMYK bytes, CMYK ink to RGB, and the 32-bit
// integer and float grey of the "I" and "F" modes.
//
// A pixel is read as a grey value with an alpha (the grey sources) or as a
// colour with a fourth byte (the colour sources), and written in the
// target's layout:
//
//   target  grey (v, a) source          colour (r, g, b, x) source
//   L       v                           luma
//   LA      (v, 255)                    (luma, x)
//   RGB     (v, v, v)                   (r, g, b)
//   RGBA    (v, v, v, a)                (r, g, b, x)
//   CMYK    (0, 0, 0, 255 - v)          (255 - r, 255 - g, 255 - b, 0)
//   I       v as a little-endian i32    luma (rounded) as a little-endian i32
//   F       v as a little-endian f32    (299 r + 587 g + 114 b) / 1000 as f32
//
// with luma = (c + 19595 r + 38470 g + 7471 b) >> 16, c the job's rounding
// term (the "I" grey always rounds with 32768). The sources: L (a = 255), LA
// (grey, alpha), L16 (16-bit grey clamped to 255, a = 255), RGB (x = 255),
// RGBA (x its fourth byte), RGBX (x = 255 whatever the fourth byte holds) and
// CMYK (ink bytes C, M, Y, K; r = (255 - K) - (C (255 - K) / 255 rounded),
// g and b the same from M and Y; x = 255).
//
// One family of twins with the same bytes: the scalar reference and the
// 128-bit (SSE4.1 with SSSE3's byte shuffle) and AVX2 twins. (Dealing the
// bytes out across four lanes costs an AVX-512 twin more than its width
// gains: it ran slower than the AVX2 twin.)
// The vector twins take 16 pixels per 128-bit lane: the loads deal the
// source bytes out so that every lane holds its 16 pixels (a colour
// source's four-pixel chunks each loaded into its lane, overlapping for
// 3-byte pixels, so that no shuffle is spent on dealing them), byte shuffles
// inside the lane move channels into the target's places, the luma is two
// 16-bit multiply-adds per four pixels (exact in 32-bit lanes), CMYK ink is
// undone in 16-bit lanes, and the pixels after the last whole group of a
// row go to the scalar reference.
#include <cstddef>
#include <cstdint>
#include <span>

#include "raster/dynamic.hpp"
#include "support/error.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::ops::convert {

enum class PixelSource : std::uint8_t { L, La, L16, Rgb, Rgba, Rgbx, Cmyk };
enum class PixelTarget : std::uint8_t { L, La, Rgb, Rgba, Cmyk, I, F };

struct LayoutJob {
  PixelSource source = PixelSource::Rgb;
  PixelTarget target = PixelTarget::Rgba;
  std::uint32_t round = 32768;  // the luma's rounding term for L and LA
};

// Bytes of one pixel of a source or target layout.
std::size_t layout_bytes(PixelSource s);
std::size_t layout_bytes(PixelTarget t);

// n pixels from `in` to `out`; the two do not overlap.
using LayoutRow = void (*)(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
void layout_row_scalar(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
void layout_row_sse41(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
void layout_row_avx2(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n);

const support::Twins<LayoutRow>& layout_row_twins();

// `height` rows of `width` pixels from `src` (rows packed) into `dst`, on
// the pool from the parallel threshold on, with the twin picked once for
// all rows. Its tier, or the pool's failure as InternalError.
CoreResult<support::SimdTier> convert_layout_rows(const std::uint8_t* src, std::span<std::uint8_t> dst,
                                                  std::uint32_t width, std::uint32_t height, const LayoutJob& job);

// A converted raster and the tier of the kernel that made it.
struct LaidOut {
  raster::DynamicImage image;
  support::SimdTier tier = support::SimdTier::Scalar;
};

// The storage the target's bytes fill: ImageLuma8, ImageLumaA8, ImageRgb8,
// or ImageRgba8 (RGBA, CMYK, and the 4-byte I and F values).
raster::DynamicTag layout_storage(PixelTarget t);

// Whether `image` holds exactly width × height pixels of the source's
// layout (its samples, as bytes).
bool holds_layout(const raster::DynamicImage& image, PixelSource s);

// A new raster of the target's storage with every pixel of `image`
// converted; `image` must hold the source's layout (holds_layout).
CoreResult<LaidOut> convert_layout(const raster::DynamicImage& image, const LayoutJob& job);

// The alpha rows of PutAlpha and PutAlphaData, the second family of these
// files: every pixel of a grey source (L, LA) becomes (v, alpha) and every
// pixel of a colour source (RGB, RGBA, RGBX, CMYK read as above) becomes
// (r, g, b, alpha), the alpha the job's constant or, given a band, the
// band's byte of the pixel; an alpha a source carries is dropped.
struct AlphaJob {
  PixelSource source = PixelSource::Rgb;  // not L16
  std::uint8_t alpha = 255;               // without a band
};

// Bytes of one output pixel: 2 for the grey sources, 4 for the colour ones.
std::size_t alpha_output_bytes(PixelSource s);

// n pixels from `in` (and `band`, one byte a pixel, or null for the
// constant) to `out`; `out` overlaps neither.
using AlphaRow = void (*)(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                          std::size_t n);
void alpha_row_scalar(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                      std::size_t n);
void alpha_row_sse41(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                     std::size_t n);
void alpha_row_avx2(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                    std::size_t n);

const support::Twins<AlphaRow>& alpha_row_twins();

// A new ImageLumaA8 or ImageRgba8 raster of `image` (which holds the job's
// source layout, holds_layout) with its alpha set, rows on the pool; `band`
// (width × height bytes) or null for the job's constant.
CoreResult<LaidOut> put_alpha_layout(const raster::DynamicImage& image, const AlphaJob& job,
                                     const std::uint8_t* band);

}  // namespace mavrel::ops::convert
