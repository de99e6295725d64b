#pragma once
// What the image enhancers share beyond their executors: the mean grey of an
// image as a "degenerate" pixel, the per-band blend table built from it (used
// by every back end, so that they blend with the same mean and table), the
// degenerate images that the contrast and colour enhancers blend against, and
// the mode check of the brightness and sharpness enhancers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "support/checked.hpp"
#include "support/error.hpp"

namespace mavrel::ops {

// A value clamped to 0..255 and truncated; not a number gives 0. Every
// enhancer's output sample passes through it.
inline std::uint8_t enhance_to_byte(double x) { return support::saturate_cast<std::uint8_t>(x); }
inline std::uint8_t enhance_to_byte(float x) { return support::saturate_cast<std::uint8_t>(x); }

// The mean grey of an image in its own layout.
struct DegeneratePixel {
  std::optional<std::size_t> alpha_band;  // passed through unchanged: 1 for LA, 3 for RGBA
  std::size_t bytes_per_pixel = 1;         // 1 to 4
  std::array<std::uint8_t, 4> pixel{};     // (m, m, m, 255), or (0, 0, 0, 255 − m) for CMYK
  std::uint8_t mean = 0;
};

// The degenerate pixel of an 8-bit image whose storage and mode are one of
// ImageLuma8 ("L"), ImageLumaA8 ("LA"), ImageRgb8 ("RGB"), ImageRgba8
// ("RGBA", "RGBX", "CMYK"); an absent mode stands for the storage's own.
// The per-pixel grey is the sample, the first sample, or the luma
// (19595 R + 38470 G + 7471 B + 32768) >> 16 of the RGB bytes (of the RGB
// equivalent for CMYK); the mean is to_byte(sum / n + 0.5) over the whole
// pixels, 0 without any. Any other storage or mode: none.
std::optional<DegeneratePixel> contrast_degenerate_pixel(const raster::DynamicImage& image,
                                                         std::optional<std::string_view> mode);

// bytes_per_pixel × 256 entries, band after band: entry b × 256 + v is v for
// the alpha band and to_byte(fma(f, v − p, p)) in single precision for the
// others, with f the factor in single precision and p the band's degenerate
// value.
std::vector<std::uint8_t> enhance_blend_lut(const DegeneratePixel& degenerate, double factor);

// An image of the input's mode and size whose colour bands hold its mean grey
// and whose alpha (or unused fourth) band comes from the input: measured in
// the image's own layout for "L", "LA", "RGB", "RGBA", "RGBX" and "CMYK"
// (CMYK gives (0, 0, 0, 255 − m)); for other modes the mean of the image's
// "L" conversion, as an "L" image converted back to the mode (a band named
// "A" copied from the input, except the a band of "LAB"). Always a concrete record. Errors: ValueError
// "conversion from L to RGBa not supported" for "RGBa", and those of reading
// the pixels and of the conversions.
CoreResult<image::CoreImage> contrast_degenerate_image(const image::CoreImage& image);

// The image converted to grey ("LA" when one of its bands is named "A", else
// "L") and back to its own mode: a copy for "L" and "LA", the saturation-0
// result for "RGBA", (l, l, l, 255) pixels for "RGBX". Errors: ValueError
// "conversion from L to RGBa not supported" for "RGBa", and those of the
// mode lookup and the conversions.
CoreResult<image::CoreImage> color_degenerate_image(const image::CoreImage& image);

// The modes the brightness (filter flag clear) and sharpness (flag set)
// enhancers refuse: ValueError "image has wrong mode" for "1" and "PA", and
// for "P" "cannot filter palette images" with the flag, "image has wrong
// mode" without it. Errors of the mode lookup are returned.
CoreResult<void> check_enhance_mode(const image::CoreImage& image, bool filter);

// Four bytes (v, v, v, 255) per grey byte v.
raster::Samples<std::uint8_t> grey_to_rgbx_bytes(std::span<const std::uint8_t> grey);

}  // namespace mavrel::ops
