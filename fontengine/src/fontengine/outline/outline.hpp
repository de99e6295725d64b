#pragma once
// The outline records every outline producer fills (glyf and CFF record
// conversions, the Type 1 path, the hinters, the stroker) and the rasterizers
// read: a glyph outline in 26.6 fixed point (font units when unscaled), and
// its render form, translated so that its pixel box starts at (0, 0).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mavrel::fontengine {

// One outline point. `kind` is the source's per-point byte: 1 on-curve, 0 conic
// control, 2 cubic control (glyf and CFF sources store 1/0; the Type 1 path its
// own byte). A consumer uses it as the point's tag when `FontOutline::tags` is
// empty.
struct OutlinePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t kind = 0;

  friend bool operator==(const OutlinePoint&, const OutlinePoint&) = default;
};

// Point tag bits (`FontOutline::tags`): bit 0 on-curve; with bit 0 clear,
// bit 1 set is a cubic control point, clear a conic one.
namespace point_tag {
inline constexpr std::uint8_t OnCurve = 0x1;
inline constexpr std::uint8_t Cubic = 0x2;
}  // namespace point_tag

// Outline flag bits (`FontOutline::flags`).
namespace outline_flag {
inline constexpr std::int32_t EvenOdd = 0x2;
inline constexpr std::int32_t ReverseFill = 0x4;
inline constexpr std::int32_t IgnoreDropouts = 0x8;
inline constexpr std::int32_t SmartDropouts = 0x10;
inline constexpr std::int32_t IncludeStubs = 0x20;
inline constexpr std::int32_t Overlap = 0x40;
inline constexpr std::int32_t HighPrecision = 0x100;
inline constexpr std::int32_t SinglePass = 0x200;
}  // namespace outline_flag

// Contour ends are i16: an outline may hold at most 32,768 points. Every
// producer refuses a larger outline with InvalidGlyphOutline before it builds
// the record, so an end index never wraps to a negative value.
inline constexpr std::size_t kMaxOutlinePoints = 32768;

// True when an outline of `point_count` points can carry its contour ends.
constexpr bool outline_points_fit(std::size_t point_count) { return point_count <= kMaxOutlinePoints; }

struct FontOutline {
  std::vector<std::int16_t> contours;  // last point of each contour, ascending
  std::vector<OutlinePoint> points;
  std::vector<std::uint8_t> tags;      // one per point, or empty (then each point's kind)
  std::vector<std::uint8_t> dropouts;  // per-contour drop-out bytes of the TrueType hinter
  std::int32_t n_contours = 0;         // contours.size(), clamped to 0x7FFFFFFF
  std::int32_t flags = 0;              // outline_flag bits
  // Absolute outlines: the control box in 26.6. Render form: (0, 0, width,
  // height) in whole pixels.
  std::array<std::int32_t, 4> box{};   // x_min, y_min, x_max, y_max

  friend bool operator==(const FontOutline&, const FontOutline&) = default;
};

// The form `render_glyph` consumes: the outline translated so that its
// pixel-aligned box starts at (0, 0), with that box in the outline's box field,
// and the box's left column, bottom row and top row in the glyph's own
// coordinates (whole pixels).
struct RenderOutline {
  FontOutline outline;
  std::int32_t left = 0;
  std::int32_t bottom = 0;
  std::int32_t top = 0;

  friend bool operator==(const RenderOutline&, const RenderOutline&) = default;
};

// The tag of point i: tags[i] & 3 where the tag list covers i, else the point's
// kind byte. Values: 0 conic control, 1 on-curve, 2 or 3 cubic control.
inline std::uint8_t outline_point_kind(const std::vector<std::uint8_t>& tags, const std::vector<OutlinePoint>& points,
                                       std::size_t i) {
  return i < tags.size() ? static_cast<std::uint8_t>(tags[i] & 3) : points[i].kind;
}

}  // namespace mavrel::fontengine
