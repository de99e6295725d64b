// The Type 1 path of outline scaling: the charstring interpreter's outline in
// font units, scaled by the face's scales.
#include <algorithm>

#include "fontengine/font/type1.hpp"
#include "fontengine/font/type1_charstring.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/scaler/scaler.hpp"

namespace mavrel::fontengine {

namespace {

// Grid-fitted scaling of one coordinate: the scale reduced to (scale + 32) / 64,
// the coordinate taken as 16.16, their product rounded like a 16.16
// multiplication, then shifted right by 10.
std::int32_t grid_scale(std::int64_t c, std::int32_t scale) {
  const std::int64_t s = (std::int64_t{scale} + 32) / 64;
  const std::int64_t p = c * 65536 * s;
  const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>((p + 0x8000 - (p < 0 ? 1 : 0)) >> 16)));
  return v >> 10;
}

}  // namespace

FontResult<ScaledGlyphResult> load_type1_glyph(const FaceTables& face, std::uint16_t glyph, bool grid_fit) {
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
  if (grid_fit) {
    const std::int64_t s = (std::int64_t{xs} + 32) / 64;
    advance = round64((s * g->advance_width) >> 10);
  } else {
    advance = mul_fix(g->advance_width, xs);
  }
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
    if (e >= kMaxOutlinePoints) return invalid_glyph_outline("outline: more than 32768 points");
    o.contours.push_back(static_cast<std::int16_t>(e));
  }
  o.n_contours = static_cast<std::int32_t>(o.contours.size());
  const OutlineBox box = outline_control_box(o.points);
  o.box = box;
  out.cbox = box;
  out.bbox = outline_exact_box(o);
  out.outline = o;
  out.render_outline = render_outline_of(std::move(o));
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

}  // namespace mavrel::fontengine
