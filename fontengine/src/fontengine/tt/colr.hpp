#pragma once
// COLR version 1: colour glyphs as paint graphs. The whole graph is decoded
// when the table is parsed; variable values keep their delta-set index base
// for the consumer, and nothing is rendered here. A paint reached from
// several parents (layers or children at the same offset) is decoded once
// and shared.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/tt/varstore.hpp"

namespace mavrel::fontengine {

struct Paint;
using PaintRef = std::shared_ptr<const Paint>;

struct ColorStop {
  std::int32_t stop_offset = 0;  // 16.16
  std::uint16_t palette_index = 0;
  std::uint16_t alpha = 0;  // raw F2Dot14
  std::optional<std::uint32_t> var_index_base;
  bool operator==(const ColorStop&) const = default;
};

struct ColorLine {
  std::vector<ColorStop> stops;
  std::uint8_t extend = 0;  // 0 pad, 1 repeat, 2 reflect
  std::uint8_t is_variable = 0;
  bool operator==(const ColorLine&) const = default;
};

struct ClipRecord {
  std::uint32_t start_glyph = 0;
  std::uint32_t end_glyph = 0;
  std::int16_t x_min = 0;  // font units
  std::int16_t y_min = 0;
  std::int16_t x_max = 0;
  std::int16_t y_max = 0;
  std::optional<std::uint32_t> var_index_base;  // ClipBox format 2
  bool operator==(const ClipRecord&) const = default;
};

// The variants, in this order; 16.16 values throughout (FWORDs shifted left
// by 16, F2Dot14 by 2; angles in half-turns).
struct UnsupportedPaint {
  std::uint8_t format = 0;  // 255: a base glyph whose paint could not be reached
};
struct CompositeWithoutBackdrop {
  PaintRef source;
  std::uint8_t mode = 0;
};
struct TruncatedTransform {
  PaintRef child;
  std::uint8_t format = 0;
};
struct GradientWithoutGeometry {
  ColorLine color_line;
  std::uint8_t format = 0;
};
struct TruncatedSkew {
  PaintRef child;
  std::uint8_t format = 0;
  std::optional<std::int32_t> x_skew_angle;  // the angles that were read
  std::optional<std::int32_t> y_skew_angle;
};
struct PaintColrLayers {
  std::vector<PaintRef> layers;
};
struct PaintSolid {
  std::uint16_t palette_index = 0;
  std::uint16_t alpha = 0;  // raw F2Dot14
};
struct PaintGlyph {
  std::uint16_t glyph_id = 0;
  PaintRef child;
};
struct PaintColrGlyph {
  std::uint16_t glyph_id = 0;  // not followed
};
struct PaintLinearGradient {
  ColorLine color_line;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::uint32_t var_index_base = 0;  // format 5 only
};
struct PaintRadialGradient {
  ColorLine color_line;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, r0 = 0, r1 = 0;
};
struct PaintSweepGradient {
  ColorLine color_line;
  std::int32_t center_x = 0, center_y = 0, start_angle = 0, end_angle = 0;
};
struct PaintTransform {
  PaintRef child;
  std::int32_t xx = 0, yx = 0, xy = 0, yy = 0, dx = 0, dy = 0;
};
struct PaintTranslate {
  PaintRef child;
  std::int32_t dx = 0, dy = 0;
};
struct PaintScale {
  PaintRef child;
  std::int32_t scale_x = 0, scale_y = 0, center_x = 0, center_y = 0;
};
struct PaintRotate {
  PaintRef child;
  std::int32_t angle = 0, center_x = 0, center_y = 0;
};
struct PaintSkew {
  PaintRef child;
  std::int32_t x_skew_angle = 0, y_skew_angle = 0, center_x = 0, center_y = 0;
};
struct PaintComposite {
  PaintRef source;
  std::uint8_t mode = 0;
  PaintRef backdrop;
};

using PaintVariant =
    std::variant<UnsupportedPaint, CompositeWithoutBackdrop, TruncatedTransform, GradientWithoutGeometry,
                 TruncatedSkew, PaintColrLayers, PaintSolid, PaintGlyph, PaintColrGlyph, PaintLinearGradient,
                 PaintRadialGradient, PaintSweepGradient, PaintTransform, PaintTranslate, PaintScale, PaintRotate,
                 PaintSkew, PaintComposite>;

struct Paint {
  PaintVariant value;
};

struct ColrV1Table {
  std::map<std::uint32_t, PaintRef> base_glyph_paints;  // a later record replaces an earlier one
  std::vector<std::uint64_t> layer_offsets;             // absolute, in list order
  std::vector<ClipRecord> clips;                        // table order
  std::optional<ItemVariationStore> variation_store;
};

// Layers and composite children nest at most kColrMaxDepth deep; a paint
// that starts a chain of more than kColrMaxChain single-child paints
// (glyph, transform, translate, scale, rotate, skew) yields nothing, like a
// paint beyond the depth bound.
inline constexpr std::uint32_t kColrMaxDepth = 32;
inline constexpr std::uint32_t kColrMaxChain = 32;

// Absent when the table is not version 1 or one of its lists is malformed.
std::optional<ColrV1Table> parse_colr_v1(Bytes table, std::size_t coord_count);

// The target position (base + offset) of the Offset24 at base + field, when
// the offset is not 0 and the target lies inside the table.
std::optional<std::uint64_t> read_offset24(Bytes table, std::uint64_t base, std::uint64_t field);

}  // namespace mavrel::fontengine
