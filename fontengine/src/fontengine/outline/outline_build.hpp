#pragma once
// Building outlines from glyph records and measuring them: the record to
// outline conversions that glyph loading uses, the exact bounding box of
// curves, the device advance widths of 'hdmx' and the vertical metrics that
// follow from the phantom points.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"
#include "fontengine/outline/outline.hpp"
#include "fontengine/tt/glyf.hpp"

namespace mavrel::fontengine {

using OutlineBox = std::array<std::int32_t, 4>;  // x_min, y_min, x_max, y_max

// A FontOutline of a record in font units: the contour ends, the points with
// x reduced by `shift` and the record's on-curve byte as kind, the tags (each
// flag byte & 3) only for CFF-style records, the record's outline flags and
// the given box. Fails with InvalidGlyphOutline "outline: more than 32768
// points" for a record whose contour ends leave the i16 range.
FontResult<FontOutline> outline_from_glyph_record(const GlyphRecord& record, std::int32_t shift, const OutlineBox& box);

// The render form of the same record: points moved by −((xMin & ~63) + shift,
// yMin & ~63) of the 26.6 box `box`, with the pixel box and its left, bottom
// and top.
FontResult<RenderOutline> render_outline_from_glyph_record(const GlyphRecord& record, std::int32_t shift,
                                                           const OutlineBox& box);

// The render form of an absolute outline whose box is its 26.6 control box.
RenderOutline render_outline_of(FontOutline outline);

// The control box of the points (all 0 without points).
OutlineBox outline_control_box(std::span<const OutlinePoint> points);

// The exact bounding box: the box of the on-curve points, widened by the
// extrema of the curves whose control points lie outside it. A malformed
// contour ends the walk and the control box is returned.
OutlineBox outline_exact_box(const FontOutline& outline);

// Widens `box` to the end point of a conic arc and by its extremum on each
// axis where the control point lies outside the box.
void conic_bbox_extend(std::array<std::int32_t, 2> p0, std::array<std::int32_t, 2> p1, std::array<std::int32_t, 2> p2,
                       OutlineBox& box);
// One axis of a cubic arc (p0 … p3): widens [min, max] by the arc's peak
// where a control point lies outside.
void cubic_bbox_extend(std::int32_t p0, std::int32_t p1, std::int32_t p2, std::int32_t p3, std::int32_t& min,
                       std::int32_t& max);

// The width byte of `glyph` in the 'hdmx' record of `ppem` (below 256).
std::optional<std::uint8_t> hdmx_advance(std::uint32_t ppem, std::uint16_t glyph, const HdmxTable& hdmx);

// With vmtx: the vertical bearing y and advance (26.6) from the phantom
// values in font units: top − glyph_top and top − bottom, scaled by y_scale.
std::optional<std::array<std::int32_t, 2>> vertical_metrics_from_phantoms(bool has_vmtx, std::int32_t y_scale,
                                                                          std::int32_t top, std::int32_t bottom,
                                                                          std::int32_t glyph_top);

// The advance width in font units with the variation deltas of the face's
// coordinates (HVAR, else gvar's phantom points); `points` is the glyph's
// point count (its component count for a composite).
FontResult<std::int32_t> advance_with_variations(const ParsedTables& tables, std::uint16_t glyph,
                                                 std::uint32_t points);

// A glyph's advance in font units with variation deltas where they can be
// had, else the plain hmtx advance.
std::int32_t advance_with_variation_fallback(const ParsedTables& tables, std::uint16_t glyph, std::uint32_t points);

}  // namespace mavrel::fontengine
