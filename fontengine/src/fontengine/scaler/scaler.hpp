#pragma once
// Outline scaling: one glyph of a face in 26.6 fixed point, with what glyph
// loading needs to build the loaded glyph (the render form of the outline,
// control box and exact box, linear and scaled advances, vertical metrics,
// outline flags). Glyphs come through the record cache (glyf with gvar
// deltas, CFF, CFF2); Type 1 glyphs have a path of their own that returns the
// same glyph result.
//
// Grid fitting by the font's bytecode or by the auto-hinter is chosen by
// glyph loading; the scaler's hinted branches need those hinters and their
// per-face state, which join through `scale_outline`'s style and hinter
// arguments.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"
#include "fontengine/outline/outline.hpp"
#include "fontengine/outline/outline_build.hpp"
#include "fontengine/tt/hinter/driver.hpp"

namespace mavrel::fontengine {

// Scales of one size: font units to 26.6 (16.16), the TrueType scale of the
// larger ppem, that ppem, the ratios of the axes (16.16) and the point size
// the hinter sees (26.6).
struct ScaleParams {
  std::int32_t x_scale = 0;
  std::int32_t y_scale = 0;
  std::int32_t tt_scale = 0;
  std::int32_t max_ppem = 0;
  std::int32_t x_ratio = 0x10000;
  std::int32_t y_ratio = 0x10000;
  std::int32_t point_size = 0;
};

// The requested scales (req_x_scale, req_y_scale) and the rounded-ppem
// scales (x_scale, y_scale) of the face's scaler state.
ScaleParams plain_scale_params(const ParsedTables& tables);
ScaleParams rounded_scale_params(const ParsedTables& tables);

// Option bytes: 0 italic, 1 no horizontal hinting, 2 stem adjust,
// 3 horizontal snap, 4 vertical snap, 5 vertical layout.
using ScaleOptions = std::uint64_t;
constexpr ScaleOptions scale_options(bool italic, bool no_hhint, bool stem_adjust, bool hsnap, bool vsnap,
                                     bool vertical) {
  return ScaleOptions{italic} | (ScaleOptions{no_hhint} << 8) | (ScaleOptions{stem_adjust} << 16) |
         (ScaleOptions{hsnap} << 24) | (ScaleOptions{vsnap} << 32) | (ScaleOptions{vertical} << 40);
}
constexpr bool scale_option(ScaleOptions o, int byte) { return ((o >> (8 * byte)) & 1) != 0; }

// One component of a composite loaded without assembling it: the first
// eight fields of the glyf reader's component.
struct SubGlyph {
  std::int32_t xx = 0x10000, xy = 0, yx = 0, yy = 0x10000;
  std::int32_t argument1 = 0, argument2 = 0;
  std::uint16_t glyph = 0;
  std::uint16_t flags = 0;
  bool operator==(const SubGlyph&) const = default;
};

struct ScaledGlyph {
  FontOutline outline;  // render form: moved by −(xMin & ~63, yMin & ~63), box (0, 0, w, h)
  bool auto_hinted = false;
  std::array<std::int32_t, 3> hinted_vertical{};  // bearing x, bearing y, advance (auto-hinter)
  std::optional<std::array<std::int32_t, 2>> table_vertical;  // bearing y, advance (phantoms, vmtx)
  std::int32_t linear_advance = 0;
  std::int32_t advance = 0;
  std::array<std::int32_t, 4> phantoms{};  // pp1.x, pp2.x, pp3.y, pp4.y
  std::int32_t metric_advance = 0;
  std::int32_t scaled_lsb = 0;
  OutlineBox cbox{};
  OutlineBox bbox{};
  std::array<std::int32_t, 4> pixel_box{};  // floor(xMin/64), floor(yMin/64), ceil(xMax/64), ceil(yMax/64)
  std::shared_ptr<HinterState> hinter;      // a per-call instance, when one was made
};

// What glyph loading assembles a glyph from.
struct ScaledGlyphResult {
  std::vector<SubGlyph> subglyphs;
  FontOutline outline;          // absolute, box = control box (26.6)
  RenderOutline render_outline;
  std::array<std::int32_t, 8> metrics{};  // width, height, bearing x, bearing y, advance, vbx, vby, vadvance
  OutlineBox cbox{};
  OutlineBox bbox{};
  std::uint8_t composite = 0;
  // Auto-hinted Type 1 glyphs: the scaled unhinted left bearing, the
  // left-bearing correction and the top correction (26.6; the corrections in
  // whole pixels) between the hinted outline and the unhinted one.
  std::array<std::int32_t, 3> bearing_corrections{};
};

struct ScaleRequest {
  const StyleMetrics* style = nullptr;  // auto-hinter style
  ScaleOptions options = 0;
  bool grid_fit = false;
  bool mono = false;
  std::uint8_t mode = 0;  // render target 0 normal, 1 mono, 2 LCD, 3 vertical LCD
  bool hinting_source = false;
  bool autohint_advance = false;
  bool subpixel = false;
  bool face_option = false;  // the face's no-horizontal-hinting option (auto-hinter)
  std::shared_ptr<HinterState> hinter;
};

FontResult<ScaledGlyph> scale_outline(ParsedTables& tables, std::uint16_t glyph, const ScaleParams& params,
                                      const ScaleRequest& request);
// scale_outline with grid fitting and the parameters that the face's
// programs call for.
FontResult<ScaledGlyph> scale_outline_gridded(ParsedTables& tables, std::uint16_t glyph, const ScaleRequest& request);

// metric_mode: 0 no grid fitting, 1 grid fitting for horizontal layout,
// 2 for vertical layout.
ScaledGlyphResult finish_scaled_glyph(const ParsedTables& tables, std::uint16_t glyph, ScaledGlyph scaled,
                                      int metric_mode);

// The parameters of a TrueType hinter instance for the face at `params`
// and render target `mode` (0 normal, 1 mono, 2 LCD, 3 vertical LCD).
HinterParams hinter_params_for(const ParsedTables& tables, const ScaleParams& params, std::uint8_t mode,
                               bool pedantic);
// A hinter instance for the face (fpgm, cvt and prep) at `params`; none
// without fpgm or cvt.
FontResult<std::shared_ptr<HinterState>> create_call_hinter(const ParsedTables& tables, const ScaleParams& params,
                                                            std::uint8_t mode, bool pedantic);
// The scale parameters grid-fitted loads use (the rounded-ppem set for
// faces with TrueType programs).
ScaleParams gridded_scale_params(const ParsedTables& tables, bool style);

// True when the face has TrueType programs (fpgm not empty, or prep of 8
// bytes or more).
bool has_truetype_programs(const ParsedTables& tables);
// True when the face's outlines are TrueType (neither CFF nor CFF2).
inline bool has_truetype_outlines(const ParsedTables& tables) { return !tables.cff && !tables.cff2; }

// The Type 1 path: the Type 1 charstring's outline scaled by the face's
// scales (with grid fitting as for CFF outlines), as finish_scaled_glyph
// returns it.
FontResult<ScaledGlyphResult> load_type1_glyph(const FaceTables& face, std::uint16_t glyph, bool grid_fit);
// The same at the given scales (0x10000 each: font units).
FontResult<ScaledGlyphResult> load_type1_glyph_at(const FaceTables& face, std::uint16_t glyph, bool grid_fit,
                                                  std::int32_t x_scale, std::int32_t y_scale);
// The auto-hinted load of a glyph of a Type 1 face, for render target
// `target` (the auto-hinter's target codes).
FontResult<ScaledGlyphResult> load_type1_glyph_autohinted(FaceTables& face, std::uint32_t glyph, std::uint8_t target);

}  // namespace mavrel::fontengine
