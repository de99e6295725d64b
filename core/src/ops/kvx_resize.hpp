#pragma once
// The 8-bit, 16-bit and box-window resamplers.
//
// resize_u8 brings any raster image to a new size with one of the six
// resampling filters: a separable horizontal pass and then a vertical pass
// over 8-bit samples, each a weighted sum with the fixed-point tables of
// compute/resample_coeffs (22 fraction bits) accumulated in 64-bit integers.
// Straight alpha is premultiplied while the horizontal pass reads the source
// and divided out again when the vertical pass writes the result; Nearest
// maps pixel centres instead of filtering. 16-bit grey images go to
// resize_u16, which filters in double precision without losing bits; the other
// 16-bit and float storages are reduced to 8 bits first.
//
// resize_u8_box resamples a fractional window (the box) of the source, with
// tables built for the call.
//
// The passes and their row and pixel kernels are shared by the resize
// executor and the other geometry operations; they check every index against
// their buffers, and a failed check is an InvariantFailure (a bug). A failure
// inside a pool task comes back as CoreError::InternalError.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/op.hpp"
#include "compute/resample_coeffs.hpp"
#include "support/error.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::ops::kvx_resize {

using compute::FixedResizeCoefficients;
using compute::ResampleFilter;

// A source window in fractional pixel coordinates: columns [x0, x1), rows
// [y0, y1).
struct ResizeBox {
  double x0 = 0.0;
  double y0 = 0.0;
  double x1 = 0.0;
  double y1 = 0.0;
};

// Whether the 8-bit resamplers treat the image as straight alpha: a filter
// other than Nearest, an ImageLumaA8 or ImageRgba8 storage, and a mode that is
// absent or none of "La", "PA", "RGBa", "RGBX", "CMYK", "F", "I" (those hold
// premultiplied, padding or non-alpha data in their last channel).
bool straight_alpha(raster::DynamicTag tag, ResampleFilter filter, std::optional<std::string_view> mode);

// ---------------------------------------------------------------------------
// Whole-image resize

// `source` at out_w × out_h. Same size: a copy. A zero side (source or
// output): an all-zero ImageRgba8 of the output size. ImageLuma16 goes to
// resize_u16; the other 16-bit and float storages are resized through their
// 8-bit form and come back in it. Fails only with the pixel-limit
// DimensionError for an output beyond MAX_PIXELS, MemoryError, or
// InternalError for a failed pool task.
CoreResult<raster::DynamicImage> resize_u8(const raster::DynamicImage& source, std::uint32_t out_w,
                                           std::uint32_t out_h, ResampleFilter filter,
                                           std::optional<std::string_view> mode);

// ---------------------------------------------------------------------------
// Horizontal pass: one intermediate row (out_w pixels of c bytes) from the
// source row of the same index. Each output byte is the tap sum rounded
// half up at 22 fraction bits and clamped to [0, 255]; positions without
// taps keep their bytes. c is 1 to 4.

void resample_row_horizontal_u8(std::span<const std::uint8_t> src_row, std::size_t c,
                                const FixedResizeCoefficients& table, std::uint32_t out_w,
                                std::span<std::uint8_t> out_row);
// The same with the last channel as alpha: every colour tap contributes
// (alpha * sample + 127) / 255, so the row holds premultiplied colour and
// filtered alpha.
void resample_row_horizontal_u8_premultiplied(std::span<const std::uint8_t> src_row, std::size_t c,
                                              const FixedResizeCoefficients& table, std::uint32_t out_w,
                                              std::span<std::uint8_t> out_row);

// All min(in_h, rows of `inter`) intermediate rows, one task per row on the
// thread pool whatever the size.
CoreResult<void> resample_horizontal_u8(std::span<const std::uint8_t> src, std::uint32_t in_w, std::uint32_t in_h,
                                        std::size_t c, const FixedResizeCoefficients& table, std::uint32_t out_w,
                                        std::span<std::uint8_t> inter);
CoreResult<void> resample_horizontal_u8_premultiplied(std::span<const std::uint8_t> src, std::uint32_t in_w,
                                                      std::uint32_t in_h, std::size_t c,
                                                      const FixedResizeCoefficients& table, std::uint32_t out_w,
                                                      std::span<std::uint8_t> inter);

// Intermediate rows k = 0 .. rows - 1 from source rows first + k (rows of
// src_w pixels), on the pool, one task per intermediate row.
CoreResult<void> box_horizontal_rows_parallel(std::span<const std::uint8_t> src, std::uint32_t src_w,
                                              std::uint64_t first, std::uint32_t rows, std::size_t c,
                                              const FixedResizeCoefficients& table, std::uint32_t out_w,
                                              std::span<std::uint8_t> inter, bool premultiply);
// The same rows on the calling thread, in order.
CoreResult<void> box_horizontal_rows_serial(std::span<const std::uint8_t> src, std::uint32_t src_w,
                                            std::uint64_t first, std::uint32_t rows, std::size_t c,
                                            const FixedResizeCoefficients& table, std::uint32_t out_w,
                                            std::span<std::uint8_t> inter, bool premultiply);

// ---------------------------------------------------------------------------
// Vertical pass: out_w × out_h pixels from an intermediate of `rows` rows of
// out_w pixels. Below `serial_limit` output pixels it runs on the calling
// thread; otherwise rows go to the pool, through a column-major copy of the
// intermediate when it holds at least PARALLEL_MIN_PIXELS pixels (and at
// least 2 rows and 2 columns) so that the taps are contiguous. The three
// strategies give identical bytes.

CoreResult<void> resample_vertical_u8(std::span<const std::uint8_t> inter, std::uint32_t rows, std::uint32_t out_w,
                                      std::uint32_t out_h, std::size_t c, const FixedResizeCoefficients& table,
                                      std::span<std::uint8_t> out, std::uint64_t serial_limit);
// The same, dividing premultiplied colour back out of every written pixel:
// with alpha a != 0 each colour byte v becomes min(v * 255 / a, 255).
CoreResult<void> resample_vertical_u8_unpremultiplied(std::span<const std::uint8_t> inter, std::uint32_t rows,
                                                      std::uint32_t out_w, std::uint32_t out_h, std::size_t c,
                                                      const FixedResizeCoefficients& table,
                                                      std::span<std::uint8_t> out, std::uint64_t serial_limit);

// Output pixel (x, y) packed (channel k in bits 8k..8k+7) from the row-major
// intermediate; 0 for a row without taps.
std::uint32_t resample_pixel_vertical_u8(std::span<const std::uint8_t> inter, std::uint32_t x, std::uint32_t out_w,
                                         std::size_t c, const FixedResizeCoefficients& table, std::uint32_t y);
// The same from the column-major copy made by transpose_pixels_u8, where the
// taps of (x, y) are the pixels x * rows + starts[y] + k.
std::uint32_t resample_pixel_vertical_u8_transposed(std::span<const std::uint8_t> transposed, std::uint32_t rows,
                                                    std::uint32_t x, std::size_t c,
                                                    const FixedResizeCoefficients& table, std::uint32_t y);
// The intermediate column by column (pixel (r, x) at x * rows + r), one pool
// task per column.
CoreResult<std::vector<std::uint8_t>> transpose_pixels_u8(std::span<const std::uint8_t> inter, std::uint32_t rows,
                                                          std::uint32_t out_w, std::size_t c);

// ---------------------------------------------------------------------------
// 16-bit grey

// An ImageLuma16 source at out_w × out_h (optionally from a box), filtered in
// double precision on the calling thread. For the modes "I;16B" and "I;16N"
// the two bytes of every word are exchanged when read and when written.
// Results outside [0, 65535] are clamped. Fails only with the pixel-limit
// DimensionError for an output beyond MAX_PIXELS, or MemoryError.
CoreResult<raster::DynamicImage> resize_u16(const raster::L16Buffer& source, std::uint32_t out_w,
                                            std::uint32_t out_h, ResampleFilter filter,
                                            std::optional<std::string_view> mode, std::optional<ResizeBox> box);

// ---------------------------------------------------------------------------
// Box window

// The window (x0, y0)-(x1, y1) of `source` (callers keep 0 <= x0 < x1 <= W and
// 0 <= y0 < y1 <= H) resampled onto w × h. The box ends are taken in single
// precision. A whole-image box at the same size is a copy and an exact
// integral box of the output size a crop (for straight alpha only when no
// alpha treatment applies); ImageLuma16 goes to resize_u16, an ImageRgba8 in
// mode "F" is filtered as 32-bit floats, the other 16-bit and float storages
// through their 8-bit form. `threshold` is the pixel count below which the
// passes stay on the calling thread (0: always the pool). Fails only with the
// pixel-limit DimensionError for an output beyond MAX_PIXELS, MemoryError, or
// InternalError for a failed pool task.
CoreResult<raster::DynamicImage> resize_u8_box(const raster::DynamicImage& source, std::uint32_t w, std::uint32_t h,
                                               double x0, double y0, double x1, double y1, ResampleFilter filter,
                                               std::optional<std::string_view> mode, std::uint64_t threshold);

}  // namespace mavrel::ops::kvx_resize
