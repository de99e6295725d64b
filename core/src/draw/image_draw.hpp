#pragma once
// The core of the drawing context: the drawing mode and blend flag, the inks
// of colour arguments per mode, the coordinate forms of boxes, point lists and
// lines with their messages, the shape builders, and bitmap drawing.
//
// Shapes are never rasterized here: each shape call appends one drawing
// operation (one per segment for lines) to the context's image, which stays
// lazy until its pixels are needed; a run of drawing operations is then
// drawn into one working copy. Bitmaps are composited at once into a working
// copy of the pixels, which is written back as a new record.
//
// Inks are u32 values whose bytes, lowest first, are the first to fourth
// channel (grey or red, green, blue, alpha); for "I" the i32 value, for "F"
// the bits of the f32 value.
#include <cstdint>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/op.hpp"
#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::font::ttfont {
struct TrueTypeFont;
struct TextOptions;
}  // namespace mavrel::font::ttfont

namespace mavrel::draw {

using Ink = std::uint32_t;
using OptionalInk = std::optional<Ink>;
using Point = compute::PointI32;
using PointList = std::vector<Point>;

// The drawing context.
struct ImageDraw {
  std::optional<std::string> image_mode;  // the image's mode when the context was made
  std::optional<std::string> mode;        // the mode asked for, else a copy of image_mode
  image::CoreImage image;                 // the context's own record, replaced by every call
  // Pixels the text calls made and may change in place while `image` is
  // their only other holder.
  std::shared_ptr<raster::DynamicImage> text_pixels;

  // The drawing mode: `mode` when present, else the image's mode name, else
  // "RGBA".
  std::string draw_mode() const;
  // True exactly when the context was made with mode "RGBA" on an "RGB" image.
  bool blend() const;
};

// A colour argument as the binding hands it over.
struct ColorArg {
  enum class Kind : std::uint8_t { Absent, Text, Int, Float, IntSequence, Unsupported };
  Kind kind = Kind::Absent;
  std::string text;
  std::int64_t integer = 0;
  double number = 0.0;
  std::vector<std::int64_t> sequence;

  static ColorArg absent() { return {}; }
  static ColorArg of_text(std::string t) {
    ColorArg c;
    c.kind = Kind::Text;
    c.text = std::move(t);
    return c;
  }
  static ColorArg of_int(std::int64_t v) {
    ColorArg c;
    c.kind = Kind::Int;
    c.integer = v;
    return c;
  }
  static ColorArg of_float(double v) {
    ColorArg c;
    c.kind = Kind::Float;
    c.number = v;
    return c;
  }
  static ColorArg of_sequence(std::vector<std::int64_t> s) {
    ColorArg c;
    c.kind = Kind::IntSequence;
    c.sequence = std::move(s);
    return c;
  }
  static ColorArg unsupported() {
    ColorArg c;
    c.kind = Kind::Unsupported;
    return c;
  }
};

// A coordinate argument as the binding hands it over.
struct CoordArg {
  enum class Kind : std::uint8_t { Flat, Pairs, BadItems, NotSequence };
  Kind kind = Kind::NotSequence;
  std::vector<std::int32_t> flat;
  std::vector<std::vector<std::int32_t>> pairs;
};

struct Box {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// The default ink of the drawing mode: 1.0 for "F", 1 for "I", all bits for
// "LA", "PA", "RGB", "HSV", "RGBA", "RGBX", "CMYK", "I;16", "YCbCr",
// "I;16L", "I;16B", "I;16N"; none for every other mode ("1", "L", "P" ...).
OptionalInk default_ink_for_mode(const ImageDraw& ctx);
// The outline of a shape given neither fill nor outline: all bits on an
// image made in "PA", else the mode's default ink.
OptionalInk default_outline(const ImageDraw& ctx);

// A colour argument as the ink of the drawing mode (TypeErrors "color must
// be int or tuple", "color must be int or single-element tuple", "color must
// be int, or tuple of one or two elements", "color must be int, or tuple of
// one, three or four elements", and the colour parser's errors).
CoreResult<Ink> resolve_ink(const ImageDraw& ctx, const ColorArg& color);
// The ink of text: resolve_ink, except that an absent colour gives the text
// default of the mode.
CoreResult<Ink> resolve_text_ink(const ImageDraw& ctx, const ColorArg& color);
// ValueError "Embedded color supported only in RGB and RGBA modes" when
// embedded colour is asked outside those modes.
std::optional<CoreError> check_embedded_color_mode(const ImageDraw& ctx, bool embedded_color);

// Coordinate forms, with the messages of each wrong form.
CoreResult<Box> parse_box_coordinates(const CoordArg& arg);
CoreResult<PointList> parse_point_list(const CoordArg& arg);
// At least two points, or (allow_short) the empty list for fewer.
CoreResult<PointList> parse_line_coordinates(const CoordArg& arg, bool allow_short);

// --- Shape builders: each appends drawing operations to ctx.image. ---

// Fewer than two points: nothing. Neither ink given: the default outline.
void draw_polygon(ImageDraw& ctx, const PointList& points, OptionalInk fill, OptionalInk outline,
                  std::uint32_t width);
// ValueError "x1 must be greater than or equal to x0", then the y message.
std::optional<CoreError> draw_ellipse(ImageDraw& ctx, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                      std::int32_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width);
void draw_pieslice(ImageDraw& ctx, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start,
                   double end, OptionalInk fill, OptionalInk outline, std::uint32_t width);
// One line operation per consecutive pair of points, each applied to the
// image the previous one returned.
void draw_line_segments(ImageDraw& ctx, const PointList& points, Ink ink, std::uint32_t width);
// A width as the drawing records store it (the u32 bits in their i32 field).
constexpr std::int32_t width_field(std::uint32_t width) { return static_cast<std::int32_t>(width); }
// Appends `op` to the context's image.
void apply_draw_op(ImageDraw& ctx, compute::ImageOp op);

// --- Bitmaps (image_draw_bitmap.cpp) ---

// Paints the ink (all bits when absent) through `bitmap` ("1", "L", "RGBA"
// or "RGBa"; else ValueError "bad transparency mask") used as a mask with
// its top-left corner at (x, y), into a working copy of the image, which
// replaces ctx.image. On failure the context keeps its image.
std::optional<CoreError> draw_bitmap(ImageDraw& ctx, std::int32_t x, std::int32_t y, const image::CoreImage& bitmap,
                                     OptionalInk ink);

// Replaces ctx.image with a native record over the 8-bit RGBA buffer, named
// after the image's mode when that is "CMYK", "F" or "I" (else it reads as
// "RGBA").
void store_rgba_draw_image(ImageDraw& ctx, raster::Rgba8Buffer buffer);
// A copy of an 8-bit buffer.
template <class B>
B clone_bitmap_mask(const B& buffer) {
  return buffer.clone();
}

// --- Text (image_draw_text.cpp) ---

// Renders `text` with `font` into a mask (the options copied; mode "1" for
// the "1", "F", "I" and "P" drawing modes, a stroke filled) and composites it
// at (x, y) plus the mask's offset by drawing mode. The mask's size.
CoreResult<std::pair<std::uint32_t, std::uint32_t>> draw_text(ImageDraw& ctx, std::int32_t x, std::int32_t y,
                                                              std::string_view text,
                                                              const font::ttfont::TrueTypeFont& font, Ink ink,
                                                              const font::ttfont::TextOptions& options);
// An RGBA mask composited into an RGBA working copy, then written back.
std::optional<CoreError> composite_rgba_mask(ImageDraw& ctx, std::int32_t x, std::int32_t y, std::uint32_t w,
                                             std::uint32_t h, const std::vector<std::uint8_t>& mask, Ink ink,
                                             bool blend, bool colour);
// The lines of `text` drawn one below the other from (x, y).
std::optional<CoreError> draw_multiline_text(ImageDraw& ctx, double x, double y, std::string_view text,
                                             const font::ttfont::TrueTypeFont& font, Ink ink, double spacing,
                                             const font::ttfont::TextOptions& options);

}  // namespace mavrel::draw
