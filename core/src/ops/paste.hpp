#pragma once
// Image.paste and Image.alpha_composite at the image level: the checks of
// the box, the source and the mask, the source brought to the destination's
// mode (a colour becomes a filled source image of the region's size), and
// the one Paste or AlphaComposite operation appended to the destination,
// whose record is replaced by the resulting lazy image. Nothing is computed
// here; on any error the destination keeps its record.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::ops::paste {

// Where to paste: the upper-left corner (the size comes from the source, or
// for a colour from the mask), or a whole rectangle.
struct PasteCorner {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct PasteRect {
  std::int32_t left = 0;
  std::int32_t upper = 0;
  std::int32_t right = 0;
  std::int32_t lower = 0;
};
using PasteBox = std::variant<PasteCorner, PasteRect>;

// A colour as the binding reads it: 1 to 4 bytes, one wide integer, one
// float, or 2 to 4 wide integers.
struct PasteColor {
  enum class Kind : std::uint8_t {
    Byte = 1,
    BytePair = 2,
    ByteTriple = 3,
    ByteQuad = 4,
    Wide = 5,
    Float = 6,
    IntPair = 7,
    IntTriple = 8,
    IntQuad = 9,
  };
  Kind kind = Kind::Byte;
  std::array<std::int64_t, 4> values{};  // the bytes or integers, in order
  double real = 0.0;                     // Float

  static PasteColor bytes(std::span<const std::uint8_t> b);  // 1 to 4 bytes
  static PasteColor wide(std::int64_t v);
  static PasteColor ints(std::span<const std::int64_t> v);  // 2 to 4 integers
  static PasteColor of_float(double v);
};

using PasteSource = std::variant<image::CoreImage, PasteColor>;

// A colour resolved for a destination mode.
struct PasteValue {
  enum class Kind : std::uint8_t { Packed, Int32, Float32, Word16 };
  Kind kind = Kind::Packed;
  std::uint32_t packed = 0;  // first band in the lowest byte
  std::int32_t int32 = 0;
  float float32 = 0.0f;
  std::uint16_t word16 = 0;
};

// The colour in a destination of `mode`, by the groups "1"/"L"/"P",
// "LA"/"PA", "RGB"/"HSV", "RGBA"/"RGBa"/"RGBX"/"CMYK", "YCbCr", "I", "F" and
// the "I;16" family (see paste.cpp for the table). Shape errors are
// TypeErrors ("color must be int or single-element tuple", "color must be
// int, or tuple of one or two elements", "color must be int, or tuple of
// one, three or four elements", "im must be Image or color", "must be real
// number, not tuple"); any other mode is ValueError "unsupported paste
// destination mode {mode}".
CoreResult<PasteValue> resolve_paste_color(const PasteColor& color, std::string_view mode);

// Appends the paste of `source` at `box` through the optional mask to
// `image`. Errors, in the order checked: those of reading the modes and
// sizes; ValueError "images do not match" (an image source of a rectangle
// smaller than 1 pixel, a source or mask of another size than the region, a
// region wider or higher than 2^31 - 1); "cannot determine region size; use
// 4-item box" (a colour at a corner without a mask); "bad transparency mask"
// (a mask not of mode "1", "L", "LA", "RGBA" or "RGBa"); the colour's errors
// and those of converting the source. A colour over a rectangle of no pixels
// succeeds without a change.
CoreResult<void> paste(image::CoreImage& image, PasteSource source, const PasteBox& box,
                       const image::CoreImage* mask);

// Appends the alpha composite of `source` over the whole of `image`.
// ValueError "image has wrong mode" unless the image is "LA" or "RGBA";
// "images do not match" unless the source has the same mode and size.
CoreResult<void> check_alpha_composite_inputs(image::CoreImage& image, const image::CoreImage& source);

}  // namespace mavrel::ops::paste
