// The Type 1 path of outline scaling: the charstring interpreter's outline in
// font units, scaled by the face's scales, and its auto-hinted load.
#include <algorithm>

#include "fontengine/autohint/globals.hpp"
#include "fontengine/autohint/loader.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/font/type1_charstring.hpp"
#include "fontengine/scaler/scaler.hpp"

namespace mavrel::fontengine {

namespace {

// Grid-fitted scaling of one coordinate: the scale reduced to (scale + 32) / 64,
// the coordinate taken as 16.16, their product rounded like a 16.16
// multiplication, then shifted right by 10.
std::int32_t grid_scale(std::int64_t c, std::int32_t scale) {
  // Dividing by 64 here and shifting by 10 at the end removes the 16 fraction bits of the scale in
  // two steps. With c = 500 and scale = 0x8000, s is 512, the product 256000 and the result 250.
  const std::int64_t s = (std::int64_t{scale} + 32) / 64;
  const std::int64_t p = c * 65536 * s;
  const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>((p + 0x8000 - (p < 0 ? 1 : 0)) >> 16)));
  // The shift rounds toward negative infinity, so c = -1 at scale 0x8000 gives -512 >> 10 = -1,
  // not 0.
  return v >> 10;
}

}  // namespace

FontResult<ScaledGlyphResult> load_type1_glyph(const FaceTables& face, std::uint16_t glyph, bool grid_fit) {
  // Without parsed tables there are no scales to apply, so the caller gets an empty glyph as a
  // success, not an error.
  if (!face.parsed_tables) return ScaledGlyphResult{};
  return load_type1_glyph_at(face, glyph, grid_fit, face.parsed_tables->x_scale, face.parsed_tables->y_scale);
}

FontResult<ScaledGlyphResult> load_type1_glyph_at(const FaceTables& face, std::uint16_t glyph, bool grid_fit,
                                                  std::int32_t xs, std::int32_t ys) {
  ScaledGlyphResult out;
  if (!face.type1) return out;  // no glyph programs: an empty glyph
  auto g = run_type1_charstring(*face.type1, glyph);
  if (!g) return std::unexpected(std::move(g.error()));
  std::int32_t advance;
  // The fitted advance uses the same reduced scale as grid_scale but stays in 64 bits through the
  // shift, and is then rounded. The unfitted one keeps its fraction of a pixel.
  if (grid_fit) {
    const std::int64_t s = (std::int64_t{xs} + 32) / 64;
    advance = round64((s * g->advance_width) >> 10);
  } else {
    advance = mul_fix(g->advance_width, xs);
  }
  // Stored before the empty-outline return, so a glyph without contours, such as a space, still
  // reports its advance while its box and other metrics stay zero.
  out.metrics[4] = advance;
  if (g->points.empty() || g->contour_ends.empty()) return out;
  if (!outline_points_fit(g->points.size())) return invalid_glyph_outline("outline: more than 32768 points");

  FontOutline o;
  o.points.reserve(g->points.size());
  for (const Type1Point& p : g->points) {
    const std::int32_t x = grid_fit ? grid_scale(p.x, xs) : mul_fix(p.x, xs);
    const std::int32_t y = grid_fit ? grid_scale(p.y, ys) : mul_fix(p.y, ys);
    o.points.push_back({x, y, p.on_curve});
  }
  o.tags = g->tags;
  for (std::uint16_t e : g->contour_ends) {
    // Contour ends are stored as signed 16-bit values, so larger indices are refused before the
    // cast could turn them negative.
    if (e >= kMaxOutlinePoints) return invalid_glyph_outline("outline: more than 32768 points");
    o.contours.push_back(static_cast<std::int16_t>(e));
  }
  o.n_contours = static_cast<std::int32_t>(o.contours.size());
  const OutlineBox box = outline_control_box(o.points);
  o.box = box;
  out.cbox = box;
  out.bbox = outline_exact_box(o);
  // The copy has to come first, because the next line moves o away.
  out.outline = o;
  out.render_outline = render_outline_of(std::move(o));
  // Fitted metrics are taken from box edges pushed outward to the pixel grid, and unfitted ones
  // from the raw box. Differences are formed in 64 bits and saturated, so extreme coordinates
  // cannot overflow the subtraction.
  if (grid_fit) {
    out.metrics[0] = saturate_i32(std::int64_t{ceil64(box[2])} - floor64(box[0]));
    out.metrics[1] = saturate_i32(std::int64_t{ceil64(box[3])} - floor64(box[1]));
    out.metrics[2] = floor64(box[0]);
    out.metrics[3] = ceil64(box[3]);
  } else {
    out.metrics[0] = saturate_i32(std::int64_t{box[2]} - box[0]);
    out.metrics[1] = saturate_i32(std::int64_t{box[3]} - box[1]);
    out.metrics[2] = box[0];
    out.metrics[3] = box[3];
  }
  return out;
}

FontResult<ScaledGlyphResult> load_type1_glyph_autohinted(FaceTables& face, std::uint32_t glyph_index,
                                                          std::uint8_t target) {
  // Either gap ends in an empty glyph without error: load_type1_glyph returns early without parsed
  // tables, and load_type1_glyph_at does so without glyph programs.
  if (!face.type1 || !face.parsed_tables) return load_type1_glyph(face, static_cast<std::uint16_t>(glyph_index), true);
  const auto glyph = static_cast<std::uint16_t>(glyph_index);
  auto g = run_type1_charstring(*face.type1, glyph);
  if (!g) return std::unexpected(std::move(g.error()));
  // Nothing to hint, so the grid-fitted path supplies the advance. Past this point there is at
  // least one point, which the read of points[0] below relies on.
  if (g->points.empty() || g->contour_ends.empty()) return load_type1_glyph(face, glyph, true);
  // Contour ends are unsigned here: "Type 1 contour endpoint is negative"
  // cannot arise.
  if (g->contour_ends.size() > 65535) return invalid_glyph_outline("Type 1 contour count is too large");
  if (!outline_points_fit(g->points.size())) return invalid_glyph_outline("outline: more than 32768 points");
  // Left and top extremes in font units, taken before any hinting; they are the unhinted reference
  // for bearing_corrections.
  std::int64_t ux_min = g->points[0].x, uy_max = g->points[0].y;
  for (const Type1Point& p : g->points) {
    ux_min = std::min<std::int64_t>(ux_min, p.x);
    uy_max = std::max<std::int64_t>(uy_max, p.y);
  }
  // A failed lookup is passed on as an error, whereas a null style is a valid result and leads to
  // a scaled, unhinted outline.
  auto style = style_metrics_for_glyph(face, glyph);
  if (!style) return std::unexpected(std::move(style.error()));
  const ParsedTables& t = *face.parsed_tables;
  const std::int32_t xs = t.x_scale;
  // With a style, its own vertical scale replaces the face's. The points, the hinter request and
  // the top correction must all use this same ys, or the correction would also measure the
  // difference in scale.
  const std::int32_t ys = *style ? (*style)->axis[1].scale : t.y_scale;

  FontOutline o;
  std::vector<GlyphPoint> units;
  units.reserve(g->points.size());
  o.points.reserve(g->points.size());
  for (std::size_t i = 0; i < g->points.size(); ++i) {
    const Type1Point& p = g->points[i];
    o.points.push_back({mul_fix(p.x, xs), mul_fix(p.y, ys), p.on_curve});
    // A point beyond the end of the tag list falls back to its on-curve value.
    const std::uint8_t tag = i < g->tags.size() ? g->tags[i] : p.on_curve;
    units.push_back({p.x, p.y, tag, static_cast<std::uint8_t>(p.on_curve & 1)});
  }
  o.tags = g->tags;
  bool hinted = false;
  std::int32_t advance = 0;
  if (*style) {
    const StyleMetrics& m = **style;
    // The hinter runs only if the style has a width on at least one axis; otherwise the outline
    // stays as scaled above.
    if (m.axis[0].width_count > 0 || m.axis[1].width_count > 0) {
      AutohintRequest rq;
      rq.points = o.points;
      rq.tags = o.tags;
      // The hinter receives the glyph twice: the scaled points above and, here, the same points in
      // font units.
      rq.outline = HintSource{units, g->contour_ends, true};
      rq.x_scale = xs;
      rq.y_scale = ys;
      rq.glyph = glyph;
      rq.metrics = &m;
      rq.switches = hint_switches_for_target(target);
      rq.face_option = face.shared_state && face.shared_state->hinting_option != 0;
      rq.advance_supplied = true;
      rq.advance = g->advance_width;
      const AutohintResult r = autohint_glyph(rq);
      // This flag covers the advance alone. When it is false, the advance is replaced below by the
      // scaled and rounded charstring width.
      hinted = r.advance_hinted;
      advance = r.advance;
    }
  }
  if (!hinted) advance = round64(mul_fix(g->advance_width, xs));
  for (std::uint16_t e : g->contour_ends) o.contours.push_back(static_cast<std::int16_t>(e));
  o.n_contours = static_cast<std::int32_t>(o.contours.size());
  const OutlineBox box = outline_control_box(o.points);
  o.box = box;
  ScaledGlyphResult out;
  out.cbox = box;
  out.bbox = outline_exact_box(o);
  out.outline = o;
  out.render_outline = render_outline_of(std::move(o));
  // Whole-pixel edges, low sides rounded down and high sides up. A box from x = 70 to 200 gives
  // left 1 and right 4, hence a width of 3 * 64 = 192.
  const std::int32_t left = box[0] >> 6, bottom = box[1] >> 6;
  const std::int32_t right = saturate_i32((std::int64_t{box[2]} + 63) >> 6);
  const std::int32_t top = saturate_i32((std::int64_t{box[3]} + 63) >> 6);
  const std::int32_t scaled_lsb = mul_fix(ux_min, xs);
  out.bearing_corrections[0] = scaled_lsb;
  // The mask rounds the difference down to a multiple of 64, also below zero: -6 becomes -64,
  // while 10 becomes 0.
  out.bearing_corrections[1] = saturate_i32((std::int64_t{floor64(box[0])} - scaled_lsb) & ~std::int64_t{63});
  out.bearing_corrections[2] = saturate_i32((std::int64_t{ceil64(box[3])} - mul_fix(uy_max, ys)) & ~std::int64_t{63});
  out.metrics[0] = saturate_i32((std::int64_t{right} - left) * 64);
  out.metrics[1] = saturate_i32((std::int64_t{top} - bottom) * 64);
  out.metrics[2] = floor64(box[0]);
  out.metrics[3] = ceil64(box[3]);
  out.metrics[4] = advance;
  return out;
}

}  // namespace mavrel::fontengine
