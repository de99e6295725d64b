/*
 * Turns a paste or alpha composite request into one operation on a lazy image. paste works out the
 * region from the box, holds source and mask to that size, and then brings both kinds of source to
 * a single form: an image goes through source_in_mode, while a colour goes through
 * resolve_paste_color and fill_source. The operation takes shared ownership of the prepared source
 * and of a clone of the mask. The destination is assigned last, so an earlier return or a failed
 * allocation leaves it as it was.
 */
#include "ops/paste.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "compute/op.hpp"
#include "compute/telemetry.hpp"
#include "image/bands.hpp"
#include "ops/array.hpp"
#include "ops/convert/dispatch.hpp"
#include "ops/convert/helpers.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::ops::paste {
namespace {

using image::CoreImage;
using Kind = PasteColor::Kind;

// Destination modes that share one set of colour rules. YCbCr takes the same branches as Rgb in
// resolve_paste_color, while Rgba differs in how it fills the fourth byte.
enum class Group : std::uint8_t { Grey, GreyAlpha, Rgb, Rgba, YCbCr, Int, Float, Word16, Other };

Group group_of(std::string_view mode) {
  if (mode == "1" || mode == "L" || mode == "P") return Group::Grey;
  if (mode == "LA" || mode == "PA") return Group::GreyAlpha;
  if (mode == "RGB" || mode == "HSV") return Group::Rgb;
  if (mode == "RGBA" || mode == "RGBa" || mode == "RGBX" || mode == "CMYK") return Group::Rgba;
  if (mode == "YCbCr") return Group::YCbCr;
  if (mode == "I") return Group::Int;
  if (mode == "F") return Group::Float;
  if (image::is_i16_mode(mode)) return Group::Word16;
  return Group::Other;
}

CoreError type_error(const char* text) { return CoreError::TypeError(text); }
constexpr const char* ONE_VALUE = "color must be int or single-element tuple";
constexpr const char* ONE_OR_TWO = "color must be int, or tuple of one or two elements";
constexpr const char* ONE_THREE_FOUR = "color must be int, or tuple of one, three or four elements";

using support::clamp_byte;
// The shift is done on the unsigned value, so negative integers give their two's complement bytes:
// -1 yields 255 for each i from 0 to 7.
std::uint8_t byte_of(std::int64_t v, unsigned i) { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)); }

// Each byte is widened to 32 bits before its shift, because a plain byte would be promoted to
// signed int and could overflow at 24. As an example, (255, 128, 0, 255) becomes 0xFF0080FF.
PasteValue packed(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  PasteValue v;
  v.packed = std::uint32_t{r} | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16) | (std::uint32_t{a} << 24);
  return v;
}

std::size_t value_count(Kind k) {
  switch (k) {
    case Kind::BytePair:
    case Kind::IntPair: return 2;
    case Kind::ByteTriple:
    case Kind::IntTriple: return 3;
    case Kind::ByteQuad:
    case Kind::IntQuad: return 4;
    default: return 1;
  }
}

// Bytes as they are; wide integers clamped to 0..255.
std::uint8_t component(const PasteColor& c, std::size_t i) {
  // Relies on the order of Kind: the integer tuples must stay the last enumerators. An IntTriple
  // of (300, -5, 20) gives 255, 0, 20.
  return c.kind >= Kind::IntPair ? clamp_byte(c.values[i]) : static_cast<std::uint8_t>(c.values[i]);
}

// The source image in the destination's mode (the mixed pairs that the
// executors read as they are pass unconverted).
CoreResult<CoreImage> source_in_mode(CoreImage source, std::string_view mode, bool masked) {
  auto src_mode = image::image_mode_name(source);
  if (!src_mode) return std::unexpected(std::move(src_mode.error()));
  const std::string& s = *src_mode;
  // An "RGB" source for an "RGBA" destination passes only without a mask; with one it is
  // converted. For these mixed pairs check_second_image answers Unsupported, because it wants
  // equal names.
  if (s == mode || (mode == "RGB" && (s == "RGBA" || s == "RGBa" || s == "LA")) ||
      (mode == "RGBA" && s == "RGB" && !masked)) {
    return source;
  }
  // The alpha band is added in place to the by-value source, fully opaque, and the general
  // conversion is not used.
  if (mode == "PA" && s == "P") {
    auto done = image::putalpha_value(source, 255);
    if (!done) return std::unexpected(std::move(done.error()));
    return source;
  }
  return convert::convert_image(source, mode, std::nullopt, std::nullopt);
}

// A source image of the region's size filled with the colour.
CoreResult<CoreImage> fill_source(const PasteValue& v, std::string_view mode, std::uint32_t w, std::uint32_t h) {
  // CoreImage::create takes the fill as 32 raw bits, so signed and float values are passed by bit
  // pattern. 1.0f must arrive as 0x3F800000; an ordinary conversion would pass 1.
  switch (v.kind) {
    case PasteValue::Kind::Int32: return CoreImage::create("I", w, h, std::bit_cast<std::uint32_t>(v.int32));
    case PasteValue::Kind::Float32: return CoreImage::create("F", w, h, std::bit_cast<std::uint32_t>(v.float32));
    case PasteValue::Kind::Word16: {
      // Counted in 64 bits and checked before the buffer is made: 65536 × 65536 would wrap to 0 in
      // 32 bits and slip under the limit.
      const std::uint64_t n = std::uint64_t{w} * h;
      if (n > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(n));
      return convert::image_from_buffer(raster::from_pixel_l16(w, h, v.word16), std::string(mode));
    }
    case PasteValue::Kind::Packed: break;
  }
  // A palette fill is built from raw index bytes, using only the lowest packed byte as the index.
  // CheckedDims refuses bad dimensions before anything is allocated.
  if (mode == "P") {
    auto dims = raster::CheckedDims::create(w, h, 1);
    if (!dims) return std::unexpected(std::move(dims.error()));
    raster::Samples<std::uint8_t> indices = compute::alloc_zeroed_counted(static_cast<std::size_t>(dims->bytes));
    std::fill(indices.begin(), indices.end(), static_cast<std::uint8_t>(v.packed & 0xFF));
    return array::from_raw_bytes("P", w, h, std::move(indices));
  }
  return CoreImage::create(mode == "PA" ? std::string_view("LA") : mode, w, h, v.packed);
}

}  // namespace

PasteColor PasteColor::bytes(std::span<const std::uint8_t> b) {
  PasteColor c;
  // The enumerators 1 to 4 equal the byte counts, so the size is the kind. Renumbering Kind would
  // break this, and the caller must keep to 1 to 4 bytes.
  c.kind = static_cast<Kind>(b.size());
  for (std::size_t i = 0; i < b.size() && i < 4; ++i) c.values[i] = b[i];
  return c;
}

PasteColor PasteColor::wide(std::int64_t v) {
  PasteColor c;
  c.kind = Kind::Wide;
  c.values[0] = v;
  return c;
}

PasteColor PasteColor::ints(std::span<const std::int64_t> v) {
  PasteColor c;
  // Needs IntPair, IntTriple and IntQuad to be consecutive: three values give 7 + 3 - 2 = 8, which
  // is IntTriple.
  c.kind = static_cast<Kind>(static_cast<std::uint8_t>(Kind::IntPair) + v.size() - 2);
  for (std::size_t i = 0; i < v.size() && i < 4; ++i) c.values[i] = v[i];
  return c;
}

PasteColor PasteColor::of_float(double v) {
  PasteColor c;
  c.kind = Kind::Float;
  c.real = v;
  return c;
}

// The kinds are handled in turn, single byte, wide integer, float, and whatever is left is a
// tuple. The same number can resolve differently as a byte and as a wide integer, so the branches
// cannot simply be merged: 200 on "RGB" gets fourth byte 0 as a byte but 255 as a wide integer.
CoreResult<PasteValue> resolve_paste_color(const PasteColor& c, std::string_view mode) {
  const Group g = group_of(mode);
  if (g == Group::Other) {
    return std::unexpected(CoreError::ValueError("unsupported paste destination mode " + std::string(mode)));
  }
  const std::int64_t v0 = c.values[0];
  if (c.kind == Kind::Byte) {
    const auto v = static_cast<std::uint8_t>(v0);
    switch (g) {
      case Group::Grey: return packed(v, v, v, 255);
      // The alpha is 0, which agrees with the wide branch, where a value below 256 also has a zero
      // byte 3.
      case Group::GreyAlpha: return packed(v, v, v, 0);
      case Group::Int: {
        PasteValue r;
        r.kind = PasteValue::Kind::Int32;
        r.int32 = v;
        return r;
      }
      case Group::Float: {
        PasteValue r;
        r.kind = PasteValue::Kind::Float32;
        r.float32 = v;
        return r;
      }
      case Group::Word16: {
        PasteValue r;
        r.kind = PasteValue::Kind::Word16;
        // Multiplying by 257 repeats the byte in both halves of the word, stretching 0..255 over
        // 0..65535: 128 becomes 0x8080 and 255 becomes 0xFFFF. Equal halves also make the result
        // independent of byte order.
        r.word16 = static_cast<std::uint16_t>(v * 257u);
        return r;
      }
      // The colour groups put a lone byte in the first band and leave the others zero.
      default: return packed(v, 0, 0, 0);
    }
  }
  if (c.kind == Kind::Wide) {
    switch (g) {
      case Group::Grey: {
        // Grey clamps the whole number, so 300 becomes 255 and -5 becomes 0, whereas the branches
        // for several bands cut bytes out of it.
        const std::uint8_t k = clamp_byte(v0);
        return packed(k, k, k, 255);
      }
      // The grey level is the lowest byte and the alpha is bits 24 to 31, as in a packed RGBA
      // integer: 0x80000040 gives level 0x40 and alpha 0x80.
      case Group::GreyAlpha: return packed(byte_of(v0, 0), byte_of(v0, 0), byte_of(v0, 0), byte_of(v0, 3));
      case Group::Rgba: return packed(byte_of(v0, 0), byte_of(v0, 1), byte_of(v0, 2), byte_of(v0, 3));
      case Group::Int: {
        // Tested before narrowing, so 2147483648 is an error and not a wrapped negative number.
        if (v0 < std::numeric_limits<std::int32_t>::min() || v0 > std::numeric_limits<std::int32_t>::max()) {
          return std::unexpected(type_error("im must be Image or color"));
        }
        PasteValue r;
        r.kind = PasteValue::Kind::Int32;
        r.int32 = static_cast<std::int32_t>(v0);
        return r;
      }
      case Group::Float: {
        PasteValue r;
        r.kind = PasteValue::Kind::Float32;
        // Large integers are rounded to the nearest float; 16777217 is stored as 16777216.
        r.float32 = static_cast<float>(v0);
        return r;
      }
      // The 16-bit modes take a colour only as a single byte; wide integers, floats and tuples all
      // end in this same error.
      case Group::Word16: return std::unexpected(type_error(ONE_VALUE));
      default: return packed(byte_of(v0, 0), byte_of(v0, 1), byte_of(v0, 2), 255);
    }
  }
  if (c.kind == Kind::Float) {
    switch (g) {
      case Group::Float: {
        PasteValue r;
        r.kind = PasteValue::Kind::Float32;
        r.float32 = static_cast<float>(c.real);
        return r;
      }
      case Group::GreyAlpha: return std::unexpected(type_error(ONE_OR_TWO));
      case Group::Rgb:
      case Group::Rgba:
      case Group::YCbCr: return std::unexpected(type_error(ONE_THREE_FOUR));
      default: return std::unexpected(type_error(ONE_VALUE));
    }
  }
  // Two to four values.
  const std::size_t n = value_count(c.kind);
  switch (g) {
    case Group::Float: return std::unexpected(type_error("must be real number, not tuple"));
    case Group::GreyAlpha:
      if (n != 2) return std::unexpected(type_error(ONE_OR_TWO));
      return packed(component(c, 0), component(c, 0), component(c, 0), component(c, 1));
    case Group::Rgb:
    case Group::Rgba:
    case Group::YCbCr:
      if (n == 2) return std::unexpected(type_error(ONE_THREE_FOUR));
      // A fourth value counts only for the Rgba group: (10, 20, 30, 40) keeps 40 on "CMYK", while
      // on "RGB" it is dropped and replaced by 255.
      return packed(component(c, 0), component(c, 1), component(c, 2),
                    g == Group::Rgba && n == 4 ? component(c, 3) : 255);
    default: return std::unexpected(type_error(ONE_VALUE));
  }
}

CoreResult<void> paste(CoreImage& image, PasteSource source, const PasteBox& box, const CoreImage* mask) {
  try {
    auto mode = image::image_mode_name(image);
    if (!mode) return std::unexpected(std::move(mode.error()));
    // Null when the source is a colour. It points into the by-value `source`, which is moved from
    // further down, so the size is copied out first.
    CoreImage* source_image = std::get_if<CoreImage>(&source);
    std::optional<image::ImageSize> source_size, mask_size;
    if (source_image) {
      auto s = source_image->size();
      if (!s) return std::unexpected(std::move(s.error()));
      source_size = *s;
    }
    if (mask) {
      auto s = mask->size();
      if (!s) return std::unexpected(std::move(s.error()));
      mask_size = *s;
    }
    const CoreError mismatch = CoreError::ValueError("images do not match");

    // The region, in 64 bits.
    std::int64_t x = 0, y = 0, w = 0, h = 0;
    if (const auto* r = std::get_if<PasteRect>(&box)) {
      x = r->left;
      y = r->upper;
      // Widened before subtracting, since a rectangle from -2^31 to 2^31 - 1 is 2^32 - 1 wide and
      // does not fit 32 bits.
      w = std::int64_t{r->right} - r->left;
      h = std::int64_t{r->lower} - r->upper;
      // For a colour this returns before the mask's size and mode are compared and before the
      // colour is resolved, so an empty rectangle hides errors in either.
      if (w < 1 || h < 1) {
        if (source_image) return std::unexpected(mismatch);
        return {};
      }
    } else {
      const auto& c = std::get<PasteCorner>(box);
      if (!source_image && !mask) {
        return std::unexpected(CoreError::ValueError("cannot determine region size; use 4-item box"));
      }
      x = c.x;
      y = c.y;
      // The source's size wins over the mask's; a mask of another size is then caught by the
      // comparison below.
      const image::ImageSize s = source_image ? *source_size : *mask_size;
      w = s.width;
      h = s.height;
    }
    if (source_image && (source_size->width != w || source_size->height != h)) return std::unexpected(mismatch);

    bool mask_alpha = false;
    if (mask) {
      if (mask_size->width != w || mask_size->height != h) return std::unexpected(mismatch);
      auto mask_mode = image::image_mode_name(*mask);
      if (!mask_mode) return std::unexpected(std::move(mask_mode.error()));
      // These three modes match the ones simd_layout_for_mode accepts with mask_alpha set, so the
      // two lists must change together.
      if (*mask_mode == "LA" || *mask_mode == "RGBA" || *mask_mode == "RGBa") {
        mask_alpha = true;
      } else if (*mask_mode != "1" && *mask_mode != "L") {
        return std::unexpected(CoreError::ValueError("bad transparency mask"));
      }
    }

    // The source in the destination's mode.
    std::optional<CoreImage> prepared;
    if (source_image) {
      auto s = source_in_mode(std::move(*source_image), *mode, mask != nullptr);
      if (!s) return std::unexpected(std::move(s.error()));
      prepared.emplace(std::move(*s));
    } else {
      auto value = resolve_paste_color(std::get<PasteColor>(source), *mode);
      if (!value) return std::unexpected(std::move(value.error()));
      // The region is at least 1 × 1 here; a side beyond 32 bits cannot be
      // filled (the pixel limit refuses it first).
      if (w > std::numeric_limits<std::uint32_t>::max() || h > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(mismatch);
      }
      auto s = fill_source(*value, *mode, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
      if (!s) return std::unexpected(std::move(s.error()));
      prepared.emplace(std::move(*s));
    }
    // The operation stores its sides as signed 32-bit numbers. This test runs after the source is
    // prepared, so a conversion or fill error is reported ahead of it.
    if (w > std::numeric_limits<std::int32_t>::max() || h > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(mismatch);
    }

    compute::ImageOp::Paste op;
    op.mask_alpha = mask_alpha;
    // x and y came from 32-bit box fields, so narrowing them back loses nothing.
    op.x = static_cast<std::int32_t>(x);
    op.y = static_cast<std::int32_t>(y);
    op.width = static_cast<std::int32_t>(w);
    op.height = static_cast<std::int32_t>(h);
    // The operation owns this clone, so it does not hold on to the caller's mask pointer.
    if (mask) op.mask = std::make_shared<const CoreImage>(mask->clone());
    op.image = std::make_shared<const CoreImage>(std::move(*prepared));
    image = image.apply_op(compute::ImageOp(std::move(op)));
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// Does more than check: on success it also replaces `image` with the composited lazy image.
CoreResult<void> check_alpha_composite_inputs(CoreImage& image, const CoreImage& source) {
  try {
    auto mode = image::image_mode_name(image);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (*mode != "LA" && *mode != "RGBA") return std::unexpected(CoreError::ValueError("image has wrong mode"));
    auto source_mode = image::image_mode_name(source);
    if (!source_mode) return std::unexpected(std::move(source_mode.error()));
    // Unlike paste, no conversion is tried; an "RGBA" source on an "LA" image is an error.
    if (*source_mode != *mode) return std::unexpected(CoreError::ValueError("images do not match"));
    auto size = image.size();
    if (!size) return std::unexpected(std::move(size.error()));
    auto source_size = source.size();
    if (!source_size) return std::unexpected(std::move(source_size.error()));
    if (*size != *source_size) return std::unexpected(CoreError::ValueError("images do not match"));
    compute::ImageOp::AlphaComposite op;
    op.image = std::make_shared<const CoreImage>(source.clone());
    image = image.apply_op(compute::ImageOp(std::move(op)));
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::ops::paste
