#pragma once
// TrueType glyph outlines from 'glyf' through 'loca', simple and composite,
// into the shared glyph record GlyphRecord, with gvar deltas applied when
// asked. Nothing here caches: each call decodes the glyph afresh.
#include <cstdint>
#include <optional>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/tt/hmtx.hpp"

namespace mavrel::fontengine {

struct GvarTable;

// One point of a glyph record in font units. `flag` is the glyf flag byte, or
// for CFF-style records the tag (1 on-curve, 2 cubic control); `on_curve` is
// 1 for an on-curve point, 0 otherwise.
struct GlyphPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t flag = 0;
  std::uint8_t on_curve = 0;
  bool operator==(const GlyphPoint&) const = default;
};

struct PointI32 {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointI32&) const = default;
};

// One decoded component of a composite glyph.
struct GlyfComponent {
  // x' = xx*x + xy*y, y' = yx*x + yy*y (16.16).
  std::int32_t xx = 0x10000;
  std::int32_t xy = 0;
  std::int32_t yx = 0;
  std::int32_t yy = 0x10000;
  std::int32_t argument1 = 0;
  std::int32_t argument2 = 0;
  std::uint16_t glyph = 0;
  std::uint16_t flags = 0;  // as stored
  std::uint8_t args_are_xy = 0;
  std::uint8_t round_xy_to_grid = 0;
  std::uint8_t use_my_metrics = 0;
  bool operator==(const GlyfComponent&) const = default;
};

// One glyph in font units, as an outline reader returns it (the glyf reader
// here, or the CFF and CFF2 readers), shared by reference count. An empty
// glyph has every list empty, both optional lists absent and every number 0.
struct GlyphRecord {
  std::vector<std::uint16_t> contour_ends;
  std::vector<GlyphPoint> points;
  std::vector<std::uint8_t> instructions;  // TrueType
  std::vector<GlyfComponent> components;   // of a composite, in file order
  // 26.6 font units, present after gvar deltas were applied.
  std::optional<std::vector<PointI32>> precise_points;
  // 16.16 coordinates of CFF-style readers.
  std::optional<std::vector<PointI32>> fixed_points;
  std::int32_t x_min = 0;
  std::int32_t y_min = 0;
  std::int32_t x_max = 0;
  std::int32_t y_max = 0;
  std::int32_t header_x_min = 0;
  std::int32_t header_y_max = 0;
  std::int32_t lsb = 0;             // the left side bearing the reader recorded
  std::uint32_t overlap_flag = 0;   // 0x40 or 0
  std::uint16_t contour_count = 0;
  std::uint16_t composite = 0;      // 1 for a composite
  bool cff_tags = false;            // `flag` of each point is a CFF-style tag
  bool operator==(const GlyphRecord&) const = default;
};

// Sets x_min, y_min, x_max and y_max to the box of the record's points
// (zeros when it has none).
void set_point_box(GlyphRecord& record);

// The per-call settings of load_glyf_glyph. Callers use three settings:
// scaling (scale_points set, grid_fit_offsets and keep_instructions clear),
// font units for hinting (scale_points clear, grid_fit_offsets and
// keep_instructions set, offset scales = the size's scales) and plain font
// units (all clear, keep_instructions as wanted).
struct GlyfLoadContext {
  const GvarTable* variations = nullptr;  // absent: no deltas
  std::vector<std::int32_t> coords;       // normalised, 16.16
  bool grid_fit_offsets = false;
  std::int32_t offset_x_scale = 0;
  std::int32_t offset_y_scale = 0;
  std::uint32_t scale_points = 0;  // bit 0
  std::int32_t x_scale = 0;
  std::int32_t y_scale = 0;
  std::uint8_t depth = 0;
  bool keep_instructions = false;
  bool fine_rounding = false;  // set when any normalised coordinate is non-zero
};

// Composite nesting: calls at depths 0 to 100 proceed.
inline constexpr unsigned kGlyfMaxDepth = 100;
// Components one load of a glyph may expand in all, counting those nested
// inside others, so that shared parts nested deep cannot cost 2^depth loads.
inline constexpr std::uint32_t kGlyfComponentBudget = 4096;

// `index_to_loc_format`: 0 short offsets, anything else long.
FontResult<GlyphRecord> load_glyf_glyph(Bytes glyf, Bytes loca, std::int16_t index_to_loc_format, std::uint16_t glyph,
                                        const HmtxMetrics& hmtx, const GlyfLoadContext& ctx);

struct GlyfComponents {
  std::vector<GlyfComponent> components;
  std::size_t end_offset = 0;      // just past the last component
  bool has_instructions = false;   // the last component's WE_HAVE_INSTRUCTIONS
};

// The component records of one composite glyph (its bytes from the header).
FontResult<GlyfComponents> parse_glyf_components(Bytes glyph_bytes);

// The (x, y) offset of an x/y component in font units, grid-fitted when the
// context and the component ask for it.
PointI32 round_component_offset(const GlyfComponent& component, const GlyfLoadContext& ctx);

}  // namespace mavrel::fontengine
