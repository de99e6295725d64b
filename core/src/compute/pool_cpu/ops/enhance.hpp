#pragma once
// CPU executors of the four enhancers. Brightness scales samples by the
// factor; ColorSaturation moves every colour sample towards or away from the
// grey of its pixel; Contrast blends every sample with the image's mean grey;
// Sharpness blends every sample with a 3 × 3 smoothed copy (weights 1 1 1 /
// 1 5 1 / 1 1 1, rounded integer mean), the outermost rows and columns never
// smoothed. Output samples are clamped to 0..255 and truncated, not a number
// giving 0. Rows follow the row-loop rule unless noted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_cpu/ops/sharpness_rows.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {

// Brightness: every scaled sample x becomes to_byte(x × factor) in double
// precision. A copy at factor 1 for the 8-bit storages with their own or a
// colour mode; otherwise: "CMYK" all four bytes of the RGBA form; ImageLuma8
// ("L" or no mode) every byte; ImageLumaA8 and ImageRgba8 their colour bytes
// with alpha kept; 16-bit grey, "I" and "F" their own samples
// (enhance_wide.hpp); everything else its RGB form, brought back to the
// input's variant (ImageRgb8 for the other 16-bit and the float inputs).
ExecutorResult op_enhance_brightness(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The brightness of every byte value: entry v is to_byte(v × factor) in
// double precision (the table every back end scales with).
std::array<std::uint8_t, 256> brightness_table(double factor);

// The tables of `bands` bands: band b scaled when bit b of `scaled_bands` is
// set, the identity otherwise.
LutTables brightness_lut(double factor, std::size_t bands, unsigned scaled_bands);

// The bands Brightness scales on an 8-bit raster that keeps its storage
// (ImageLuma8 with "L" or no mode, ImageLumaA8 and ImageRgba8 their colour
// bands, ImageRgb8 all three, "CMYK" all four); none for every other pairing.
std::optional<unsigned> brightness_native_bands(DynamicTag tag, ModeName mode);

// Brightness of an 8-bit raster in its own storage with those bands scaled,
// and the tier of the table kernel that ran.
CoreResult<MappedImage> brightness_native(const DynamicImage& image, double factor, unsigned scaled_bands);

// ColorSaturation: each byte v becomes to_byte(fma(f, v − d, d)) in single
// precision, d the pixel's degenerate value: the sample itself for one- and
// two-band storage, its luma for RGB (and "HSV", "YCbCr", "LAB"), (L, L, L, A)
// for RGBA (alpha kept), (L, L, L, 255) for "RGBX", and (0, 0, 0, 255 − L')
// for "CMYK" with L' the luma of its RGB equivalent. Storage of 16-bit or
// float samples: ValueError "image has wrong mode".
ExecutorResult op_enhance_color_saturation(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Contrast: for the layouts with a degenerate pixel (ops/enhance.hpp) and a
// factor finite in single precision, the blend table through eval_lut; every
// other case blends the degenerate image with the input through a
// BlendModule pipeline pinned to the CPU, whose errors it returns ("RGBa":
// "conversion from L to RGBa not supported").
ExecutorResult op_enhance_contrast(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Sharpness: a copy at factor 1. The native layouts (ImageLuma8 "L",
// ImageLumaA8 "LA" and ImageRgba8 "RGBA" with alpha kept, ImageRgb8 "RGB",
// ImageRgba8 "RGBX"/"CMYK" all four bytes) keep their storage, and so does
// 16-bit grey, sharpened in its own samples (clamped to 0..65535), and so
// do "I" and "F" (enhance_wide.hpp); every other input works serially on
// its RGB form ("CMYK" elsewhere on its RGBA form): 8-bit inputs with alpha
// get back their alpha, the rest come back through the input's variant
// (ImageRgb8 for the other 16-bit and the float inputs).
ExecutorResult op_enhance_sharpness(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The native Sharpness of ImageLuma8 "L", ImageLumaA8 "LA", ImageRgb8 "RGB",
// ImageRgba8 "RGBA" (alpha kept), "RGBX" and "CMYK" (all four bytes), and
// none-mode forms of those storages: the sharpened samples and the twin's
// tier; none for another layout or a buffer of another length.
std::optional<SharpenedSamples> sharpness_native(const DynamicImage& image, ModeName mode, float factor);

}  // namespace mavrel::compute::pool_cpu
