#pragma once
// The image-level arguments of the resampling methods (resize, reduce,
// thumbnail): the translation of the callers' filter numbering and names
// into ResampleFilter, the source-box check in the single precision the
// resamplers use, the nearest-neighbour identity test, the pre-reduction
// factor of a reducing gap, and the narrowing of integer lists.
//
// Callers number the filters 0 NEAREST, 1 LANCZOS, 2 BILINEAR, 3 BICUBIC,
// 4 BOX, 5 HAMMING; the records carry the internal order (Nearest,
// Bilinear, Bicubic, Lanczos, Box, Hamming).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "compute/op.hpp"
#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::image {

// The resample argument as a binding read it: absent, an integer or a text.
struct ResampleAbsent {};
using ResampleArg = std::variant<ResampleAbsent, std::int64_t, std::string>;

// Absent: Bicubic. Integers 0 to 5 and the names in all capitals or all
// lower case map to their filter; anything else is the ValueError "Unknown
// resampling filter (…). Use Image.Resampling.NEAREST (0), …" naming the
// value as given.
CoreResult<compute::ResampleFilter> parse_resample(const ResampleArg& arg);

// parse_resample for the callers that take the filter by number only: every
// text, the filter names included, is the same unknown-filter ValueError.
CoreResult<compute::ResampleFilter> parse_numeric_resample(const ResampleArg& arg);

// True for an image whose pixels are palette indices or bilevel: Indexed, an
// Encoded image whose header reports the P8 layout, a Native or Pipeline
// image of mode "P" or "1".
bool is_palette_or_bilevel(const CoreImage& image);

// `image` with a Resize of width × height appended; Nearest replaces the
// filter for palette and bilevel images.
CoreImage resample_for_palette(const CoreImage& image, std::uint32_t width, std::uint32_t height,
                               compute::ResampleFilter filter);

// A source box (x0, y0, x1, y1) checked against a width × height source in
// single precision ("box offset can't be negative", "box can't exceed
// original image size", "box can't be empty"); the result is the box rounded
// to single precision. A box with a coordinate that is not a number is
// refused as empty.
using ResizeBox = std::array<double, 4>;
CoreResult<ResizeBox> validate_resize_box(const ResizeBox& box, std::uint32_t width, std::uint32_t height);

// Whether nearest-neighbour sampling of [start, end) onto `target` positions
// picks source positions 0, 1, …, source - 1 (so the resize is a copy).
bool nearest_box_is_identity(std::uint32_t source, std::uint32_t target, double start, double end);

// The pre-reduction factor of a reducing gap along one axis:
// trunc(extent / size / gap), at least 1. NaN: ValueError "cannot convert
// float NaN to integer"; infinity: OverflowError "cannot convert float
// infinity to integer".
CoreResult<std::uint32_t> reducing_gap_factor(double gap, double extent, std::uint32_t size);

// The values narrowed to signed 32 bits; the first one out of range fails
// with OverflowError "signed integer is less than minimum" or "signed
// integer is greater than maximum".
CoreResult<std::vector<std::int32_t>> collect_i32_list(std::span<const std::int64_t> values);

}  // namespace mavrel::image
