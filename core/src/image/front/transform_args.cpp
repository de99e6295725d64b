/*
 * Translates the arguments of rotate, transform, transpose and palette fills into packed colours
 * and pending image operations. Fill colours are read against the image's mode by
 * parse_fill_color, which yields a packed 32-bit value and, for palette images, an index. The
 * affine, perspective, quad and mesh builders check their coefficients and meet in
 * append_transform, which copies the request into one Transform operation. Mesh items must first
 * be flattened by unpack_mesh_items or collect_mesh_records. Failures travel as CoreError results,
 * and the source image is taken by const reference throughout.
 */
#include "image/front/transform_args.hpp"

#include <bit>
#include <cmath>
#include <memory>
#include <utility>

#include "compute/materialized.hpp"
#include "image/raw.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::image {
namespace {

using compute::ImageOp;
using compute::pack_color;
using compute::PackedColor;
using compute::TransformMethod;

// Names the three filters that normalize_rotate_args lets through; the unknown-filter and the
// cannot-be-used messages both end with it.
constexpr const char* FILTER_CHOICES =
    "Use Image.Resampling.NEAREST (0), Image.Resampling.BILINEAR (2) or Image.Resampling.BICUBIC (3)";

// Shares its name with a helper in resample_args.cpp that lists six filters; the anonymous
// namespaces keep the two apart.
CoreError unknown_filter(std::string_view shown) {
  return CoreError::ValueError("Unknown resampling filter (" + std::string(shown) + "). " + FILTER_CHOICES);
}

// Out-of-range components saturate instead of failing, so 300 becomes 255 and -5 becomes 0.
std::uint8_t clamp_byte(std::int64_t v) { return support::saturate_cast<std::uint8_t>(v); }


// The low 32 bits of an integer.
PackedColor raw_bytes(std::int64_t v) { return static_cast<PackedColor>(static_cast<std::uint64_t>(v)); }
// Narrows to float first and then keeps the bit pattern, so 1.0 is stored as 0x3F800000 and not as
// the integer 1.
PackedColor float_bits(double v) { return std::bit_cast<PackedColor>(static_cast<float>(v)); }
// Wraps instead of clamping: 65537 becomes 1 and -1 becomes 65535.
PackedColor word16(std::int64_t v) { return raw_bytes(v) & 0xFFFFu; }

// F also holds one value per pixel but is left out, because fill_shape_error has a separate
// message for it.
bool is_single_int_mode(std::string_view m) { return m == "1" || m == "I" || m == "L" || m == "P" || is_i16_mode(m); }
bool is_grey_alpha_mode(std::string_view m) { return m == "LA" || m == "La" || m == "PA"; }

// Each branch accepts only the tuple lengths its mode allows; any other length, an empty tuple
// included, drops to the shape error at the end. The return statements use the comma operator:
// they assign out.value, then return out.
CoreResult<ParsedFill> fill_of_int_tuple(std::string_view mode, bool palette, const std::vector<std::int64_t>& t) {
  const std::size_t n = t.size();
  ParsedFill out;
  out.is_index = palette;
  if (mode == "1" || mode == "L") {
    if (n == 1) return out.value = pack_color(clamp_byte(t[0]), 0, 0, 0), out;
  } else if (mode == "F") {
    if (n == 1) return out.value = float_bits(static_cast<double>(t[0])), out;
  } else if (mode == "I") {
    if (n == 1) return out.value = raw_bytes(t[0]), out;
  } else if (mode == "P") {
    // A single element is an index and is clamped, whereas three or four elements are colour
    // components and are range-checked below.
    if (n == 1) return ParsedFill{pack_color(clamp_byte(t[0]), 0, 0, 255), true, clamp_byte(t[0])};
    if (n == 3 || n == 4) {
      for (std::int64_t v : t) {
        if (auto b = check_byte_component(static_cast<std::uint64_t>(v)); !b) return std::unexpected(b.error());
      }
      // A fourth component is tolerated only when it is fully opaque, that is exactly 255.
      if (n == 4 && t[3] != 255) {
        return std::unexpected(CoreError::ValueError("cannot add non-opaque RGBA color to RGB palette"));
      }
      return out.value = pack_color(0, 0, 0, 255), out;
    }
  } else if (is_grey_alpha_mode(mode)) {
    if (n == 1) return out.value = pack_color(clamp_byte(t[0]), 0, 0, 0), out;
    if (n == 2) return out.value = pack_color(clamp_byte(t[0]), clamp_byte(t[1]), 0, 0), out;
  } else if (mode == "RGB" || mode == "HSV" || mode == "YCbCr") {
    if (n == 1) return out.value = raw_bytes(t[0]), out;
    // A fourth element is accepted but dropped; the fourth byte is 0 for these modes.
    if (n == 3 || n == 4) return out.value = pack_color(clamp_byte(t[0]), clamp_byte(t[1]), clamp_byte(t[2]), 0), out;
  } else if (is_i16_mode(mode)) {
    if (n == 1) return out.value = word16(t[0]), out;
  } else {
    if (n == 1) return out.value = raw_bytes(t[0]), out;
    // Modes that reach this branch, RGBA and CMYK among them, get 255 as the fourth byte when the
    // tuple leaves it out. pack_mode_color fills in the same value for them.
    if (n == 3) return out.value = pack_color(clamp_byte(t[0]), clamp_byte(t[1]), clamp_byte(t[2]), 255), out;
    if (n == 4) {
      return out.value = pack_color(clamp_byte(t[0]), clamp_byte(t[1]), clamp_byte(t[2]), clamp_byte(t[3])), out;
    }
  }
  return std::unexpected(fill_shape_error(mode));
}

// Common end of the four transform builders. Coefficient counts are not checked here, so each
// builder has to do that or rely on its caller. The level flag says whether a palette index may be
// recorded as the fill level; the mesh builder passes false.
CoreImage append_transform(const CoreImage& image, const TransformRequest& r, TransformMethod method,
                           std::vector<double> data, bool level) {
  ImageOp::Transform t;
  t.resample = r.resample;
  t.method = method;
  t.fillcolor = r.fill_value;
  t.fill = r.fill_absent ? 1 : 0;
  // Left unset for fills that are not palette indices, so the operation can tell an index from a
  // packed colour.
  if (level && r.is_index) t.fill_level = r.index;
  t.width = r.width;
  t.height = r.height;
  // The coefficients are held as shared constant data, so copies of the operation refer to one
  // vector.
  t.data = std::make_shared<const std::vector<double>>(std::move(data));
  return image.apply_op(ImageOp(std::move(t)));
}

// Must run before append_item, which copies whatever lengths it is given.
CoreResult<void> check_mesh_lengths(const MeshItem& item) {
  if (item.box.size() != 4 || item.quad.size() != 8) {
    return std::unexpected(CoreError::IndexError("tuple index out of range"));
  }
  return {};
}

// Writes one record of 12 numbers, the 4 of the box before the 8 of the quad. Records carry no
// separator, so record k starts at 12 * k, and a wrong length would shift all the records after
// it.
void append_item(std::vector<double>& out, const MeshItem& item) {
  out.insert(out.end(), item.box.begin(), item.box.end());
  out.insert(out.end(), item.quad.begin(), item.quad.end());
}

}  // namespace

// The filter is judged only when the angle is not a whole number of turns: for 0, 360 or -720 the
// remainder is zero and even an unknown filter passes. A NaN or infinite angle leaves a NaN
// remainder, which compares unequal to zero, so the filter is checked. The value returned is the
// expand argument reduced to a bool.
CoreResult<bool> normalize_rotate_args(double angle, const ResampleArg& filter, ExpandArgument expand) {
  if (std::fmod(angle, 360.0) != 0.0) {
    // Absent is an error here, unlike in parse_resample, where it means Bicubic.
    if (std::holds_alternative<ResampleAbsent>(filter)) return std::unexpected(unknown_filter("None"));
    if (const auto* n = std::get_if<std::int64_t>(&filter)) {
      // These numbers name real filters, so the message says they cannot be used instead of
      // calling them unknown.
      if (*n == 1 || *n == 4 || *n == 5) {
        const char* name = *n == 1 ? "LANCZOS" : (*n == 4 ? "BOX" : "HAMMING");
        return std::unexpected(CoreError::ValueError("Image.Resampling." + std::string(name) + " (" +
                                                     std::to_string(*n) + ") cannot be used. " + FILTER_CHOICES));
      }
      if (*n != 0 && *n != 2 && *n != 3) return std::unexpected(unknown_filter(std::to_string(*n)));
    } else {
      const std::string& text = std::get<std::string>(filter);
      // Only the capital spellings are accepted, although parse_resample also takes lower case.
      // The text LANCZOS gets the unknown-filter message, while the number 1 gets the
      // cannot-be-used one.
      if (text != "NEAREST" && text != "BILINEAR" && text != "BICUBIC") return std::unexpected(unknown_filter(text));
    }
  }
  // An integer counts as true unless it is 0, so 2 and -1 both expand.
  return expand.is_integer ? expand.value != 0 : expand.flag;
}

// Checks only that two elements can be read: longer sequences pass and the element values are not
// examined. Alternatives other than Sequence and Other pass untouched.
CoreResult<void> check_optional_pair(const PairArgument& pair) {
  if (const auto* s = std::get_if<PairArgument::Sequence>(&pair.value)) {
    if (s->length < 2) return std::unexpected(CoreError::IndexError("tuple index out of range"));
  } else if (const auto* o = std::get_if<PairArgument::Other>(&pair.value)) {
    return std::unexpected(CoreError::TypeError("'" + o->type_name + "' object is not subscriptable"));
  }
  return {};
}

// Narrower than is_palette_or_bilevel: mode 1 does not count, since only palette images take an
// index as fill.
bool is_palette_image(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return true;
  if (const auto* e = image.get_if<CoreImage::Encoded>()) return e->info && e->info->layout == PixelLayout::P8;
  if (const auto* n = image.get_if<CoreImage::Native>()) return n->mode == "P";
  if (const auto* p = image.get_if<CoreImage::Pipeline>()) return p->mode == "P";
  return false;
}

// The mode is resolved first, so an image whose mode cannot be determined fails whatever the fill
// is. The visitor then picks the conversion at compile time from the type the fill holds.
CoreResult<ParsedFill> parse_fill_color(const CoreImage& image, const FillArgument& fill) {
  auto mode_name = image_mode_name(image);
  if (!mode_name) return std::unexpected(std::move(mode_name.error()));
  const std::string_view mode = *mode_name;
  const bool palette = is_palette_image(image);

  return std::visit(
      [&](const auto& v) -> CoreResult<ParsedFill> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FillArgument::Absent>) {
          // An absent fill packs to 0 but still reports whether the image is a palette image.
          return ParsedFill{0, palette, 0};
        } else if constexpr (std::is_same_v<T, FillArgument::Unsupported>) {
          return std::unexpected(CoreError::TypeError("color must be int or tuple"));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Tested before the mode names. The clamped number is stored twice, in the packed value
          // and as the index: 300 gives 255 in both.
          if (palette) return ParsedFill{pack_color(clamp_byte(v), 0, 0, 255), true, clamp_byte(v)};
          if (mode == "1" || mode == "L") return ParsedFill{pack_color(clamp_byte(v), 0, 0, 0)};
          if (mode == "F") return ParsedFill{float_bits(static_cast<double>(v))};
          if (is_i16_mode(mode)) return ParsedFill{word16(v)};
          return ParsedFill{raw_bytes(v)};
        } else if constexpr (std::is_same_v<T, std::string>) {
          auto rgba = color::resolve_color(v);
          if (!rgba) return std::unexpected(std::move(rgba.error()));
          const auto [r, g, b, a] = *rgba;
          // Runs before the palette test, so a colour that cannot be expressed in the mode is an
          // error for palette images too.
          auto mc = color::color_for_mode(r, g, b, a, mode);
          if (!mc) return std::unexpected(std::move(mc.error()));
          if (palette) return ParsedFill{pack_color(0, 0, 0, 255), true, 0};
          return ParsedFill{pack_mode_color(mode, *mc)};
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          // The mode is checked before the length, so a float tuple on an RGB image reports the
          // type error whatever its size.
          if (mode != "F") return std::unexpected(CoreError::TypeError("'float' object cannot be interpreted as an integer"));
          if (v.size() != 1) return std::unexpected(fill_shape_error(mode));
          return ParsedFill{float_bits(v[0]), palette, 0};
        } else if constexpr (std::is_same_v<T, double>) {
          if (mode == "F") return ParsedFill{float_bits(v), palette, 0};
          // Both outcomes are type errors; the mode only decides whether the message speaks of a
          // single-element tuple or of a tuple in general.
          if (is_single_int_mode(mode)) {
            return std::unexpected(CoreError::TypeError("color must be int or single-element tuple"));
          }
          return std::unexpected(CoreError::TypeError("color must be int or tuple"));
        } else {
          // The remaining alternative is the integer tuple, whose meaning depends on mode and
          // length together.
          return fill_of_int_tuple(mode, palette, v);
        }
      },
      fill.value);
}

// The mode alone selects the text, so integer and float tuples of a wrong length report the same
// message for a given mode.
CoreError fill_shape_error(std::string_view mode) {
  if (is_single_int_mode(mode)) return CoreError::TypeError("color must be int or single-element tuple");
  if (mode == "F") return CoreError::TypeError("must be real number, not tuple");
  if (is_grey_alpha_mode(mode)) return CoreError::TypeError("color must be int, or tuple of one or two elements");
  return CoreError::TypeError("color must be int, or tuple of one, three or four elements");
}

// The parameter is unsigned so that one comparison covers both ends: a caller's -1 arrives as
// 18446744073709551615 and fails like 256 does.
CoreResult<std::uint8_t> check_byte_component(std::uint64_t value) {
  if (value >= 256) return std::unexpected(CoreError::ValueError("bytes must be in range(0, 256)"));
  return static_cast<std::uint8_t>(value);
}

// The kind tells how many values are filled in, and the mode settles what the kind leaves open:
// how wide a single value is, and what the fourth byte of a three-part colour holds.
PackedColor pack_mode_color(std::string_view mode, const color::ModeColor& c) {
  using K = color::ModeColor::Kind;
  const auto& v = c.values;
  switch (c.kind) {
    case K::Single:
      if (mode == "I") return raw_bytes(v[0]);
      if (mode == "F") return float_bits(static_cast<double>(v[0]));
      if (is_i16_mode(mode)) return word16(v[0]);
      return pack_color(clamp_byte(v[0]), 0, 0, 0);
    case K::GreyAlpha: return pack_color(clamp_byte(v[0]), clamp_byte(v[1]), 0, 0);
    case K::Rgb:
      // RGBA and CMYK use the fourth byte, so it is set to 255; for other modes it stays 0, as in
      // fill_of_int_tuple.
      return pack_color(clamp_byte(v[0]), clamp_byte(v[1]), clamp_byte(v[2]), (mode == "RGBA" || mode == "CMYK") ? 255 : 0);
    case K::Rgba: return pack_color(clamp_byte(v[0]), clamp_byte(v[1]), clamp_byte(v[2]), clamp_byte(v[3]));
    case K::Hsv: return pack_color(clamp_byte(v[0]), clamp_byte(v[1]), clamp_byte(v[2]), 0);
  }
  return 0;
}

// Takes the request by value, so the index fill is written to a copy and the caller's request
// stays as it was. Index 7 is packed as (7, 0, 0, 255), the form parse_fill_color gives an integer
// on a palette image. The fill_absent flag is not touched and still reaches the operation as the
// caller set it.
CoreResult<CoreImage> check_transform_fill(const CoreImage& image, TransformRequest request,
                                           const std::vector<double>& coefficients) {
  if (!is_palette_image(image)) return std::unexpected(CoreError::ValueError("palette fill index requires mode P"));
  request.fill_value = pack_color(request.index, 0, 0, 255);
  request.is_index = true;
  return parse_transform_matrix(image, request, coefficients);
}

// Requires exactly six numbers, unlike the perspective and quad builders, which accept longer
// lists.
CoreResult<CoreImage> parse_transform_matrix(const CoreImage& image, const TransformRequest& request,
                                             const std::vector<double>& coefficients) {
  if (coefficients.size() != 6) return std::unexpected(CoreError::ValueError("wrong number of matrix entries"));
  return append_transform(image, request, TransformMethod::Affine, coefficients, true);
}

// Uses the first eight numbers and ignores the rest: a list of ten loses its last two, a list of
// seven fails.
CoreResult<CoreImage> build_perspective_transform(const CoreImage& image, const TransformRequest& request,
                                                  const std::vector<double>& coefficients) {
  if (coefficients.size() < 8) return std::unexpected(CoreError::ValueError("wrong number of matrix entries"));
  return append_transform(image, request, TransformMethod::Perspective, {coefficients.begin(), coefficients.begin() + 8},
                          true);
}

// Same eight-number rule as the perspective builder, but a short list is an IndexError here, not a
// ValueError.
CoreResult<CoreImage> build_quad_transform(const CoreImage& image, const TransformRequest& request,
                                           const std::vector<double>& coefficients) {
  if (coefficients.size() < 8) return std::unexpected(CoreError::IndexError("tuple index out of range"));
  return append_transform(image, request, TransformMethod::Quad, {coefficients.begin(), coefficients.begin() + 8},
                          true);
}

// Does not check the length, so the vector must already consist of whole 12-number records. The
// palette index is not recorded as a fill level; only the packed fill value is passed on.
CoreResult<CoreImage> build_mesh_transform(const CoreImage& image, const TransformRequest& request,
                                           std::vector<double> mesh) {
  return append_transform(image, request, TransformMethod::Mesh, std::move(mesh), false);
}

// The member count is checked before the lengths, so an item with three members reports the
// unpacking error even if its box is too short. The first bad item discards everything gathered so
// far; an empty list gives an empty vector.
CoreResult<std::vector<double>> unpack_mesh_items(const std::vector<MeshItem>& items) {
  std::vector<double> out;
  for (const MeshItem& item : items) {
    if (item.members > 2) return std::unexpected(CoreError::ValueError("too many values to unpack (expected 2)"));
    if (item.members < 2) {
      return std::unexpected(CoreError::ValueError("not enough values to unpack (expected 2, got " +
                                                   std::to_string(item.members) + ")"));
    }
    if (auto ok = check_mesh_lengths(item); !ok) return std::unexpected(ok.error());
    append_item(out, item);
  }
  return out;
}

// For callers whose items are pairs by construction: the member count is ignored and only the box
// and quad lengths are checked.
CoreResult<std::vector<double>> collect_mesh_records(const std::vector<MeshItem>& items) {
  std::vector<double> out;
  for (const MeshItem& item : items) {
    if (auto ok = check_mesh_lengths(item); !ok) return std::unexpected(ok.error());
    append_item(out, item);
  }
  return out;
}

// A number is turned into its name, 2 into ROTATE_90 for example, while text is returned as given
// without checking that it names a method.
CoreResult<std::string> parse_transpose_method(const TransposeArgument& method) {
  static constexpr const char* NAMES[] = {"FLIP_LEFT_RIGHT", "FLIP_TOP_BOTTOM", "ROTATE_90", "ROTATE_180",
                                          "ROTATE_270",      "TRANSPOSE",       "TRANSVERSE"};
  if (const auto* n = std::get_if<std::int64_t>(&method.value)) {
    // Also keeps the index within the seven entries of NAMES.
    if (*n < 0 || *n > 6) return std::unexpected(CoreError::ValueError("No such transpose operation"));
    return std::string(NAMES[*n]);
  }
  if (const auto* name = std::get_if<std::string>(&method.value)) return *name;
  return std::unexpected(CoreError::TypeError("'" + std::get<TransposeArgument::Other>(method.value).type_name +
                                              "' object cannot be interpreted as an integer"));
}

// Numbers are cast straight to the enum, so the enumerators must keep the order of NAMES in
// parse_transpose_method. Names are left to transpose_by_method_name, which decides about unknown
// ones.
CoreResult<CoreImage> apply_transpose(const CoreImage& image, const TransposeArgument& method) {
  if (const auto* n = std::get_if<std::int64_t>(&method.value)) {
    if (*n < 0 || *n > 6) return std::unexpected(CoreError::ValueError("No such transpose operation"));
    return image.apply_op(ImageOp::Transpose{static_cast<compute::TransposeMethod>(*n)});
  }
  if (const auto* name = std::get_if<std::string>(&method.value)) return transpose_by_method_name(image, *name);
  // std::get throws if the variant holds anything but Other, so a new alternative needs its own
  // branch above.
  return std::unexpected(CoreError::TypeError("'" + std::get<TransposeArgument::Other>(method.value).type_name +
                                              "' object cannot be interpreted as an integer"));
}

CoreResult<CoreImage> blank_palette_image(std::uint32_t width, std::uint32_t height, std::uint8_t index) {
  // The product is formed in 64 bits, because 65536 by 65536 would wrap to 0 in 32 bits and slip
  // under the limit. The test comes before the buffer is created, and exactly MAX_PIXELS is still
  // allowed.
  if (std::uint64_t{width} * height > raster::MAX_PIXELS) {
    return std::unexpected(raster::pixel_limit_error(std::uint64_t{width} * height));
  }
  CoreImage::Indexed out;
  out.indices = raster::from_pixel_l8(width, height, index);
  out.cache = compute::new_materialized_cache();
  return CoreImage(std::move(out));
}

}  // namespace mavrel::image
