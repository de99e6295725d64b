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

// The native Sharpness rows: a copy of `samples` in which bytes 0 to
// channels − 1 of every pixel are blended with their smoothed value; none
// when channels exceed bytes_per_pixel or the length is not exactly
// width × height × bytes_per_pixel.
std::optional<raster::Samples<std::uint8_t>> sharpness_rows_parallel(std::span<const std::uint8_t> samples,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      std::size_t bytes_per_pixel,
                                                                      std::size_t channels, float factor);

}  // namespace mavrel::compute::pool_cpu
