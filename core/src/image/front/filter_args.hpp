#pragma once
// The image-level side of the filter methods: the mode check every filter
// runs first, the built-in kernels by name, the kernel, blur and rank filter
// records built from checked arguments, and the two filters the image layer
// computes itself (unsharp mask and mode filter).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.hpp"

namespace mavrel::image {

// Whether the filter `name` may run on the image's mode: "UnsharpMask" only
// on "L", "LA", "La", "RGB", "RGBA", "RGBX", "RGBa" and "CMYK"; "F" images
// only the four rank filters; "P" images only "Mode" ("cannot filter palette
// images"); "PA" images no "GaussianBlur". Failures are ValueError "image has
// wrong mode" unless stated; an error reading the mode passes through.
CoreResult<void> validate_filter_for_mode(const CoreImage& image, std::string_view name);

// The operation of a built-in kernel ("BLUR", "CONTOUR", ..., "SMOOTH_MORE"),
// or nothing for any other name (names match exactly).
std::optional<compute::ImageOp> builtin_filter_op(std::string_view name);

// The mode check with `name`, then the built-in kernel appended; a name
// outside the table is NotImplementedError "Filter '{name}' not yet
// implemented".
CoreResult<CoreImage> filter_named(const CoreImage& image, std::string_view name);

// A caller's kernel: sizes 3 × 3 or 5 × 5 ("bad kernel size"), all ones
// when absent, exactly size² values ("not enough coefficients in kernel"),
// the scale their double-precision sum when absent; then narrowed to single
// precision and appended as Filter3x3 or Filter5x5. The mode check ("Kernel")
// comes first.
CoreResult<CoreImage> kernel_filter(const CoreImage& image, const std::optional<std::vector<double>>& kernel,
                                    std::optional<double> scale, double offset, std::uint32_t width,
                                    std::uint32_t height);

// A Gaussian blur of radii (x, y): GaussianBlur when they agree in single
// precision, else BoxBlurXY of their box radii with three passes.
CoreResult<CoreImage> gaussian_blur(const CoreImage& image, double radius_x, double radius_y);

// A box blur of radii (x, y), each finite and not negative ("radius must be
// >= 0"): BoxBlur of one whole radius, else BoxBlurXY with one pass.
CoreResult<CoreImage> box_blur(const CoreImage& image, double radius_x, double radius_y);

enum class RankKind : std::uint8_t { Rank, Median, Min, Max };

// The rank filter family after the binding's sign and range tests: the mode
// check under the kind's name, the size odd and below 65,536 ("bad filter
// size"), for Rank the rank below size² ("bad rank value"), then the record.
CoreResult<CoreImage> rank_filter(const CoreImage& image, RankKind kind, std::uint32_t size, std::uint32_t rank);

// The unsharp value of a source byte s and a blurred byte b: s when |s - b|
// is not above the threshold, else s + (s - b) · percent / 100 (32-bit
// wrapping product, truncating division) clamped to 0..255.
std::uint8_t unsharp_value(std::uint8_t s, std::uint8_t b, std::int32_t percent, std::int32_t threshold);

// Replaces every blurred byte by its unsharp value with percent 150; false
// (nothing written) when the lengths differ.
bool unsharp_combine_150(std::span<const std::uint8_t> input, std::span<std::uint8_t> blurred,
                         std::int32_t threshold);

// The unsharp mask computed now: the source pixels, their Gaussian blur of
// `radius`, and the two combined byte by byte; a Native image with the
// source's mode name.
CoreResult<CoreImage> unsharp_mask(const CoreImage& image, float radius, std::int32_t percent,
                                   std::int32_t threshold);

// The mode filter computed now with window radius `radius`: every byte
// replaced by the most frequent value of its window (the window cut to the
// image; ties to the lower value) when that value occurs at least three
// times. "P" images keep their palette; 16-bit grey and "I" count whole
// samples (ties to the lower value, signed for "I") and keep their storage.
CoreResult<CoreImage> mode_filter(const CoreImage& image, std::uint32_t radius);

}  // namespace mavrel::image
