#pragma once
// Cropping at the image level: the box checks of Image.crop, the lazy Crop
// of a box inside the image, and the zero-filled canvas of the box's size,
// with the part inside pasted into it, for a box that reaches outside it. Image.reduce and Image.resize crop
// through the same entry.
#include <array>
#include <cstdint>
#include <optional>

#include "image/image.hpp"

namespace mavrel::image {

// The pixel limit of a crop's canvas (each side counted as at least 1).
inline constexpr std::uint64_t CROP_PIXEL_LIMIT = 178'956'970;

// The nearest integer, halves to even. NaN: ValueError "cannot convert float
// NaN to integer"; an infinity: OverflowError "cannot convert float infinity
// to integer"; outside [-2^63, 2^63): OverflowError "Python int too large to
// convert to C long".
CoreResult<std::int64_t> float_to_int_checked(double v);

// A region of width × height pixels (each side counted as at least 1) must
// stay within CROP_PIXEL_LIMIT: DecompressionBombError "Image size (<n>
// pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS
// attack." otherwise. Negative sides count as 1.
CoreResult<void> check_region_pixels(std::int64_t width, std::int64_t height);

// No box: a copy with no source format. Otherwise ValueError "Coordinate
// 'right' is less than 'left'" or "Coordinate 'lower' is less than 'upper'"
// (in that order), then crop_image.
CoreResult<CoreImage> parse_crop_box(const CoreImage& image, const std::optional<std::array<std::int32_t, 4>>& box);

// The region (left, upper, right, lower) of the image. In order: the width
// and height must not overflow ("crop width overflow", "crop height
// overflow"); the canvas (each side at least 1) must stay within
// CROP_PIXEL_LIMIT (DecompressionBombError "Image size (<n> pixels) exceeds
// limit of 178956970 pixels, could be decompression bomb DOS attack."); each
// value must fit signed 32 bits ("signed integer is greater than maximum" /
// "… less than minimum"); width and height must fit unsigned 32 bits ("crop
// width exceeds u32", "crop height exceeds u32"). An empty box or one wholly
// outside gives a blank image of the box's size; a box inside the image a
// lazy Crop of its concrete copy (a lazy or opened image is computed
// first); any other box a blank canvas of the box's size with the Crop of
// the part inside pasted at its offset (both lazy).
CoreResult<CoreImage> crop_image(const CoreImage& image, const std::array<std::int64_t, 4>& box);

// A width × height image of the image's mode filled with 0; for "P" index 0
// with the image's palette and alpha table.
CoreResult<CoreImage> blank_image_like(const CoreImage& image, std::uint32_t width, std::uint32_t height);

// The image's concrete copy (Native or Indexed; a lazy or opened image is
// computed) with a Crop of the clipped box pending.
CoreResult<CoreImage> append_crop_op(const CoreImage& image, std::uint32_t left, std::uint32_t upper,
                                     std::uint32_t right, std::uint32_t lower);

}  // namespace mavrel::image
