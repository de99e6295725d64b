/*
 * Resolves colour arguments to packed inks, reads coordinate arguments into boxes and point lists,
 * and records shapes as drawing operations on the context's image. The ink resolvers pick the byte
 * layout from the drawing mode, and both they and the parsers return an error instead of a partial
 * result. The shape builders take inks that are already resolved, supply the default outline when
 * neither ink is given, and pass their records to apply_draw_op. Each operation is applied to the
 * image left by the one before, so the order of calls is the order of painting.
 */
#include "draw/image_draw.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "color/color.hpp"
#include "image/modes/mode.hpp"
#include "support/checked.hpp"

namespace mavrel::draw {

namespace {

using compute::ImageOp;

constexpr Ink ALL_BITS = 0xFFFFFFFFu;
constexpr Ink OPAQUE_BLACK = 0xFF000000u;
// An "F" ink is a bit pattern, so the default 1.0 is stored as its IEEE single-precision bits, not
// as the integer 1.
constexpr Ink FLOAT_ONE = 0x3F800000u;

constexpr const char* TUPLE_134 = "color must be int, or tuple of one, three or four elements";
constexpr const char* TUPLE_1 = "color must be int or single-element tuple";
constexpr const char* TUPLE_12 = "color must be int, or tuple of one or two elements";
constexpr const char* INT_OR_TUPLE = "color must be int or tuple";

// Each argument is masked to its low byte, so callers may pass wider or shifted values:
// pack(0x1234, 0x12, 0, 255) gives 0xFF001234.
constexpr Ink pack(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
  return (b0 & 0xFFu) | ((b1 & 0xFFu) << 8) | ((b2 & 0xFFu) << 16) | ((b3 & 0xFFu) << 24);
}

using image::is_i16_mode;

bool one_of(std::string_view m, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), m) != names.end();
}

using support::clamp_byte;

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::unexpected<CoreError> type_error(const char* text) { return std::unexpected(CoreError::TypeError(text)); }

Ink float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

std::string ImageDraw::draw_mode() const {
  if (mode) return *mode;
  auto name = image::image_mode_name(image);
  // A failed mode lookup is not reported from here; the caller just gets "RGBA".
  if (name) return std::move(*name);
  return "RGBA";
}

bool ImageDraw::blend() const { return mode && *mode == "RGBA" && image_mode && *image_mode == "RGB"; }

OptionalInk default_ink_for_mode(const ImageDraw& ctx) {
  const std::string m = ctx.draw_mode();
  if (m == "F") return FLOAT_ONE;
  if (m == "I") return 1u;
  if (one_of(m, {"LA", "PA", "RGB", "HSV", "RGBA", "RGBX", "CMYK", "YCbCr"}) || is_i16_mode(m)) {
    return ALL_BITS;
  }
  // No default means different things to the callers: resolve_ink falls back to opaque black,
  // while a shape is left without an outline.
  return std::nullopt;
}

OptionalInk default_outline(const ImageDraw& ctx) {
  // The image's own mode is tested before the drawing mode, so an image made in "PA" gets all bits
  // even when it is drawn on in another mode.
  if (ctx.image_mode && *ctx.image_mode == "PA") return ALL_BITS;
  return default_ink_for_mode(ctx);
}

CoreResult<Ink> resolve_ink(const ImageDraw& ctx, const ColorArg& color) {
  using Kind = ColorArg::Kind;
  switch (color.kind) {
    case Kind::Absent:
      return default_ink_for_mode(ctx).value_or(OPAQUE_BLACK);
    case Kind::Text: {
      auto c = color::parse_color_string(color.text);
      if (!c) return std::unexpected(std::move(c.error()));
      // The parsed colour becomes the ink as it stands; the drawing mode is not consulted for text
      // colours.
      return static_cast<Ink>(*c);
    }
    case Kind::Unsupported:
      return type_error(TUPLE_134);
    default:
      break;
  }
  const std::string m = ctx.draw_mode();
  if (color.kind == Kind::Int) {
    const std::int64_t v = color.integer;
    // The integer is converted to a float before its bits are taken. Integers beyond 2^24 may be
    // rounded, since an f32 cannot hold all of them.
    if (m == "F") return float_bits(static_cast<float>(v));
    if (m == "I") {
      if (!fits_i32(v)) return type_error(TUPLE_134);
      return static_cast<Ink>(static_cast<std::int32_t>(v));
    }
    // This comes before the range check, so no integer is refused here and only the low 16 bits
    // count: 70000 is 0x11170, which is stored as bytes 0x70 and 0x11, or 4464.
    if (is_i16_mode(m)) return pack(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 8), 0, 255);
    if (!fits_i32(v)) return type_error(TUPLE_134);
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    if (m == "LA") return pack(bits, bits, bits, v < 0 ? 255 : 0);
    // The lowest byte is the first channel, so 0x010203 gives channels 3, 2, 1. The top byte of
    // the integer is dropped and the fourth channel is 255.
    if (one_of(m, {"RGB", "HSV", "YCbCr"})) return pack(bits, bits >> 8, bits >> 16, 255);
    // All four channels come from the integer, the fourth included: in "RGBA", 255 is red with
    // alpha 0, and -1 sets each channel to 255.
    if (one_of(m, {"RGBA", "CMYK"})) return bits;
    const std::uint32_t c = clamp_byte(v);
    return pack(c, c, c, 255);
  }
  if (color.kind == Kind::Float) {
    if (m == "F") return float_bits(static_cast<float>(color.number));
    // Floats are refused outside "F"; the mode only selects which message the caller sees.
    if (one_of(m, {"1", "I", "L", "P"}) || is_i16_mode(m)) return type_error(TUPLE_1);
    return type_error(INT_OR_TUPLE);
  }
  // A sequence of integers.
  const std::vector<std::int64_t>& s = color.sequence;
  const std::size_t n = s.size();
  if (m == "PA") {
    if (n == 1) return pack(clamp_byte(s[0]), clamp_byte(s[0]), clamp_byte(s[0]), 0);
    if (n == 2) return pack(clamp_byte(s[0]), clamp_byte(s[0]), clamp_byte(s[0]), clamp_byte(s[1]));
    return type_error(TUPLE_12);
  }
  if (m == "LA") {
    // Grey is repeated in the first three bytes and alpha goes in the fourth, which is where
    // bitmap drawing looks for them: (10, 200) becomes bytes 10, 10, 10, 200.
    if (n == 2) return pack(clamp_byte(s[0]), clamp_byte(s[0]), clamp_byte(s[0]), clamp_byte(s[1]));
    return type_error(TUPLE_12);
  }
  if (is_i16_mode(m)) {
    if (n == 1) return pack(static_cast<std::uint32_t>(s[0]), static_cast<std::uint32_t>(s[0] >> 8), 0, 255);
    return type_error(TUPLE_1);
  }
  if (n == 1 && one_of(m, {"1", "L", "P"})) return pack(clamp_byte(s[0]), clamp_byte(s[0]), clamp_byte(s[0]), 255);
  if (n == 3) return pack(clamp_byte(s[0]), clamp_byte(s[1]), clamp_byte(s[2]), 255);
  if (n == 4) return pack(clamp_byte(s[0]), clamp_byte(s[1]), clamp_byte(s[2]), clamp_byte(s[3]));
  // An empty sequence matches none of the lengths above and ends here too.
  return type_error(TUPLE_134);
}

CoreResult<Ink> resolve_text_ink(const ImageDraw& ctx, const ColorArg& color) {
  if (color.kind != ColorArg::Kind::Absent) return resolve_ink(ctx, color);
  const std::string m = ctx.draw_mode();
  if (m == "F") return FLOAT_ONE;
  if (m == "I") return 1u;
  // This list is not the one in default_ink_for_mode: "RGBa" is in it, while "RGBX" and the 16-bit
  // modes are not and so get opaque black for text.
  if (one_of(m, {"LA", "PA", "RGB", "HSV", "RGBA", "RGBa", "CMYK", "YCbCr"})) return ALL_BITS;
  return OPAQUE_BLACK;
}

std::optional<CoreError> check_embedded_color_mode(const ImageDraw& ctx, bool embedded_color) {
  if (!embedded_color) return std::nullopt;
  const std::string m = ctx.draw_mode();
  if (m == "RGB" || m == "RGBA") return std::nullopt;
  return CoreError::ValueError("Embedded color supported only in RGB and RGBA modes");
}

CoreResult<Box> parse_box_coordinates(const CoordArg& arg) {
  constexpr const char* EXACTLY_2 = "coordinate list must contain exactly 2 coordinates";
  switch (arg.kind) {
    case CoordArg::Kind::Flat:
      // The corners are taken in the order given, without checking that x1 >= x0; draw_ellipse
      // makes that check itself.
      if (arg.flat.size() == 4) return Box{arg.flat[0], arg.flat[1], arg.flat[2], arg.flat[3]};
      // Three numbers are a ValueError, while other wrong counts, such as 2 or 5, are a TypeError.
      if (arg.flat.size() == 3) return std::unexpected(CoreError::ValueError("wrong number of coordinates"));
      return type_error(EXACTLY_2);
    case CoordArg::Kind::Pairs:
      if (arg.pairs.size() != 2) return type_error(EXACTLY_2);
      if (arg.pairs[0].size() != 2 || arg.pairs[1].size() != 2) {
        return std::unexpected(CoreError::ValueError("incorrect coordinate type"));
      }
      return Box{arg.pairs[0][0], arg.pairs[0][1], arg.pairs[1][0], arg.pairs[1][1]};
    default:
      return type_error(EXACTLY_2);
  }
}

namespace {

CoreResult<PointList> points_of(const CoordArg& arg) {
  PointList out;
  switch (arg.kind) {
    case CoordArg::Kind::Flat:
      // An empty list passes, as 0 is even, and yields no points. The even size also keeps
      // arg.flat[i + 1] in range below.
      if (arg.flat.size() % 2 != 0) return std::unexpected(CoreError::ValueError("wrong number of coordinates"));
      out.reserve(arg.flat.size() / 2);
      for (std::size_t i = 0; i < arg.flat.size(); i += 2) out.push_back({arg.flat[i], arg.flat[i + 1]});
      return out;
    case CoordArg::Kind::Pairs:
      // Every item is checked before the list is built, so p[0] and p[1] exist in the second loop.
      for (const auto& p : arg.pairs) {
        if (p.size() != 2) return std::unexpected(CoreError::ValueError("incorrect coordinate type"));
      }
      out.reserve(arg.pairs.size());
      for (const auto& p : arg.pairs) out.push_back({p[0], p[1]});
      return out;
    case CoordArg::Kind::BadItems:
      return std::unexpected(CoreError::ValueError("incorrect coordinate type"));
    case CoordArg::Kind::NotSequence:
      break;
  }
  return type_error("argument must be sequence");
}

}  // namespace

CoreResult<PointList> parse_point_list(const CoordArg& arg) { return points_of(arg); }

CoreResult<PointList> parse_line_coordinates(const CoordArg& arg, bool allow_short) {
  auto points = points_of(arg);
  if (!points) return points;
  if (points->size() < 2) {
    // A single point is dropped as well, so the result has either no points or at least two.
    if (allow_short) return PointList{};
    return type_error("coordinate list must contain at least 2 coordinates");
  }
  return points;
}

void apply_draw_op(ImageDraw& ctx, compute::ImageOp op) { ctx.image = ctx.image.apply_op(std::move(op)); }

namespace {

// Neither ink given: no fill and the default outline.
void default_inks(const ImageDraw& ctx, OptionalInk& fill, OptionalInk& outline) {
  // With a fill alone, the outline stays empty. In a mode without a default, such as "L", both
  // inks can still be empty after this.
  if (!fill && !outline) outline = default_outline(ctx);
}

}  // namespace

void draw_polygon(ImageDraw& ctx, const PointList& points, OptionalInk fill, OptionalInk outline,
                  std::uint32_t width) {
  if (points.size() < 2) return;
  default_inks(ctx, fill, outline);
  ImageOp::DrawPolygon op;
  op.fill = fill;
  op.outline = outline;
  op.blend = ctx.blend();
  op.width = width_field(width);
  // The operation may be carried out long after this call returns, so it owns a copy of the points
  // instead of referring to the caller's list.
  op.points = std::make_shared<const PointList>(points);
  apply_draw_op(ctx, ImageOp(std::move(op)));
}

std::optional<CoreError> draw_ellipse(ImageDraw& ctx, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                      std::int32_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width) {
  // Both checks come before the operation is added, so on an error the context is unchanged. Equal
  // corners are allowed.
  if (x1 < x0) return CoreError::ValueError("x1 must be greater than or equal to x0");
  if (y1 < y0) return CoreError::ValueError("y1 must be greater than or equal to y0");
  default_inks(ctx, fill, outline);
  apply_draw_op(ctx, ImageOp(ImageOp::DrawEllipse{fill, outline, ctx.blend(), x0, y0, x1, y1, width_field(width)}));
  return std::nullopt;
}

void draw_pieslice(ImageDraw& ctx, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start,
                   double end, OptionalInk fill, OptionalInk outline, std::uint32_t width) {
  // Unlike draw_ellipse, this does not check the order of the corners; they and the two angles go
  // into the operation as given.
  default_inks(ctx, fill, outline);
  apply_draw_op(ctx,
                ImageOp(ImageOp::DrawPieslice{fill, outline, ctx.blend(), x0, y0, x1, y1, width_field(width), start, end}));
}

void draw_line_segments(ImageDraw& ctx, const PointList& points, Ink ink, std::uint32_t width) {
  // Read once for all segments, because apply_draw_op replaces only the image and not the modes
  // that the flag depends on.
  const bool blend = ctx.blend();
  // Writing i + 1 < size instead of i < size - 1 avoids unsigned wrap-around on an empty list.
  // Four points give three lines, and the last point is not joined to the first.
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    apply_draw_op(ctx, ImageOp(ImageOp::DrawLine{blend, points[i].x, points[i].y, points[i + 1].x, points[i + 1].y,
                                                 ink, width_field(width)}));
  }
}

}  // namespace mavrel::draw
