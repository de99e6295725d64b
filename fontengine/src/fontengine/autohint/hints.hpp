#pragma once
// The auto-hinter's per-glyph working record (GlyphHints): every outline
// point with its neighbours, font-unit and scaled positions and the outline's
// direction through it; the contours; and per axis the segments and edges
// that the Latin and CJK detection (latin.hpp, cjk.hpp) find.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fontengine/autohint/metrics.hpp"
#include "fontengine/outline/outline.hpp"
#include "fontengine/tt/glyf.hpp"

namespace mavrel::fontengine {

// Direction codes of the outline through a point, of segments and edges.
namespace hint_dir {
inline constexpr std::int8_t None = 0;
inline constexpr std::int8_t Right = 1;
inline constexpr std::int8_t Left = -1;
inline constexpr std::int8_t Up = 2;
inline constexpr std::int8_t Down = -2;
}  // namespace hint_dir

namespace hint_point_flag {
inline constexpr std::uint16_t Conic = 0x1;
inline constexpr std::uint16_t Cubic = 0x2;
inline constexpr std::uint16_t Control = 0x3;
inline constexpr std::uint16_t TouchX = 0x4;
inline constexpr std::uint16_t TouchY = 0x8;
inline constexpr std::uint16_t Weak = 0x10;
inline constexpr std::uint16_t Tilde = 0x40;  // moved by a tilde correction
}  // namespace hint_point_flag

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

struct HintPoint {
  std::uint32_t next = 0;
  std::uint32_t prev = 0;
  std::int32_t ox = 0, oy = 0;  // scaled, before hinting (26.6)
  std::int32_t x = 0, y = 0;    // current (26.6)
  std::int32_t u = 0, v = 0;    // work coordinates of the current axis
  std::uint16_t flags = 0;
  std::int16_t fx = 0, fy = 0;  // font units
  std::int8_t in_dir = 0, out_dir = 0;
};

namespace segment_flag {
inline constexpr std::uint8_t Round = 0x1;
}

struct Segment {
  std::uint32_t first = 0, last = 0;
  std::uint32_t edge = kNoIndex;
  std::uint32_t edge_next = kNoIndex;
  std::uint32_t link = kNoIndex;
  std::uint32_t serif = kNoIndex;
  std::int32_t score = 32000;
  std::int32_t len = 0;  // the overlap of the best link (CJK linking)
  std::int16_t pos = 0;
  std::int16_t delta = 0;
  std::int16_t min_coord = 0, max_coord = 0;
  std::int16_t height = 0;
  std::uint8_t flags = 0;
  std::int8_t dir = 0;
};

namespace edge_flag {
inline constexpr std::uint8_t Round = 0x1;
inline constexpr std::uint8_t Serif = 0x2;
inline constexpr std::uint8_t Done = 0x4;
inline constexpr std::uint8_t NeutralBlue = 0x8;
inline constexpr std::uint8_t Ignored = 0x10;
}  // namespace edge_flag

struct Edge {
  std::optional<BlueValue> blue;  // org (font units), the zone value's cur and fit
  std::uint32_t link = kNoIndex;
  std::uint32_t serif = kNoIndex;
  std::uint32_t first = kNoIndex, last = kNoIndex;  // segments
  std::int32_t opos = 0;
  std::int32_t pos = 0;
  std::int16_t fpos = 0;
  std::int8_t dir = 0;
  std::uint8_t flags = 0;
};

struct AxisHints {
  std::vector<Segment> segments;
  std::vector<Edge> edges;
  std::int8_t major_dir = 0;
};

namespace hint_switch {
inline constexpr std::uint32_t HorizontalSnap = 0x1;
inline constexpr std::uint32_t VerticalSnap = 0x2;
inline constexpr std::uint32_t StemAdjust = 0x4;
inline constexpr std::uint32_t Mono = 0x8;
}  // namespace hint_switch

// An outline in font units as the hints are loaded from it.
struct HintSource {
  std::span<const GlyphPoint> points;  // font units; on_curve, flag (the unscaled tag)
  std::span<const std::uint16_t> contour_ends;
  bool cubic = false;
};

struct GlyphHints {
  std::vector<HintPoint> points;
  std::vector<std::uint32_t> contours;  // first point of each contour
  std::vector<std::int32_t> contour_y_min, contour_y_max;
  std::array<AxisHints, 2> axes;
  std::uint8_t reversed = 0;
  std::uint32_t hint_flags = 0;
  std::uint8_t no_horizontal = 0;
  std::int32_t x_scale = 0x10000;
  std::int32_t y_scale = 0x10000;
  std::int32_t units_per_em = 2048;
  const StyleMetrics* metrics = nullptr;  // the style's metrics (read only)

  // Rebuilds the record from an outline in font units and its scaled points
  // (26.6, tags in `kind` or `tags`), with `shift` font units subtracted
  // from every x.
  void load(const HintSource& outline, std::span<const OutlinePoint> scaled, std::span<const std::uint8_t> scaled_tags,
            std::int32_t units_per_em, std::int32_t shift);

  std::uint32_t contour_last(std::size_t contour) const {
    return contour + 1 < contours.size() ? contours[contour + 1] - 1 : static_cast<std::uint32_t>(points.size()) - 1;
  }
  std::int32_t scale_of(int axis) const { return axis == 0 ? x_scale : y_scale; }
};

// The direction of a step (dx, dy) in font units: up or down when the step
// is steep (14 dx < dy), right or left when flat (14 dy < dx), else none.
std::int8_t hint_direction(std::int64_t dx, std::int64_t dy);

}  // namespace mavrel::fontengine
