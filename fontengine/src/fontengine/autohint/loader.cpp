// The auto-hinter's per-glyph pipeline: stems and edges on both axes, blue
// zones, stem widths, the points moved after their edges, the character
// corrections and the hinted advance; and its entries from glyph loading.
#include "fontengine/autohint/loader.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fontengine/autohint/adjust.hpp"
#include "fontengine/autohint/cjk.hpp"
#include "fontengine/autohint/globals.hpp"
#include "fontengine/autohint/latin.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/font/type1_charstring.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/outline_build.hpp"
#include "fontengine/scaler/scaler.hpp"
#include "fontengine/tt/hmtx.hpp"

namespace mavrel::fontengine {

namespace {

void detect_axis(GlyphHints& h, int axis, bool cjk) {
  compute_segments(h, axis);
  if (cjk) {
    cjk_link_segments(h, axis);
    cjk_compute_edges(h, axis);
    cjk_compute_blue_edges(h, axis);
  } else {
    const StyleAxis& a = h.metrics->axis[static_cast<std::size_t>(axis)];
    link_segments(h, axis, {a.widths.data(), std::min<std::size_t>(a.width_count, kMaxStemWidths)});
    compute_edges(h, axis);
  }
}

void hint_axis(GlyphHints& h, int axis, bool cjk, std::int32_t ppem) {
  if (cjk) {
    cjk_hint_edges(h, axis);
  } else {
    latin_hint_edges(h, axis, ppem);
  }
  align_edge_points(h, axis, cjk);
  align_strong_points(h, axis);
  align_weak_points(h, axis);
}

}  // namespace

HintSwitches hint_switches_for_target(std::uint8_t t) {
  HintSwitches s;
  if (t == 1 || t == 2) s.flags |= hint_switch::HorizontalSnap;
  if (t == 1 || t == 3) s.flags |= hint_switch::VerticalSnap;
  if (t == 0 || t == 1 || t == 3) s.flags |= hint_switch::StemAdjust;
  if (t == 1) s.flags |= hint_switch::Mono;
  s.light = t == 2;
  return s;
}

AutohintResult autohint_glyph(const AutohintRequest& rq) {
  if (rq.metrics == nullptr) return {};
  const StyleMetrics& m = *rq.metrics;
  const bool cubic = rq.outline.cubic || (rq.tables && (rq.tables->cff || rq.tables->cff2));
  if (!cubic && !m.cjk && m.axis[1].blues.empty()) return {};

  GlyphHints h;
  h.metrics = &m;
  h.x_scale = rq.x_scale;
  h.y_scale = rq.y_scale;
  h.hint_flags = rq.switches.flags;
  h.no_horizontal = (rq.face_option || (rq.switches.light && !m.cjk)) ? 1 : 0;
  const std::int64_t ppem_raw = (std::abs(std::int64_t{rq.x_scale}) * m.units_per_em) >> 22;
  const std::int32_t ppem = static_cast<std::int32_t>(std::clamp<std::int64_t>(ppem_raw, 1, 100));
  h.load(rq.outline, rq.points, rq.tags, m.units_per_em, rq.shift);
  if (h.points.empty()) return {};

  std::uint32_t adjust = 0;
  if (rq.tables) {
    adjust = rq.glyph < m.adjustments.size() ? m.adjustments[rq.glyph] : find_adjustment(*rq.tables, rq.glyph);
  }
  if (!h.no_horizontal) detect_axis(h, 0, m.cjk);
  if (rq.tables) adjust_before_vertical(h, adjust);
  detect_axis(h, 1, m.cjk);
  if (rq.tables) adjust_ignore_edges(h, adjust);
  if (!m.cjk && !(rq.glyph < m.non_base.size() && m.non_base[rq.glyph] != 0)) compute_blue_edges(h);

  if (!h.no_horizontal) hint_axis(h, 0, m.cjk, ppem);
  hint_axis(h, 1, m.cjk, ppem);
  if (rq.tables && h.contours.size() > 1) adjust_after_vertical(h, adjust);

  // Advance width and horizontal origin.
  std::int64_t advance_units = 0;
  if (rq.advance_supplied) {
    advance_units = rq.advance;
  } else if (rq.tables) {
    auto adv = advance_with_variations(*rq.tables, rq.glyph, static_cast<std::uint32_t>(rq.outline.points.size()));
    advance_units = adv ? *adv : glyph_advance(rq.tables->hmtx, rq.glyph);
  }
  const std::int32_t a = mul_fix(advance_units, rq.x_scale);
  const std::uint32_t f = rq.switches.flags;
  bool keep = false;
  if ((f & (hint_switch::VerticalSnap | hint_switch::StemAdjust | hint_switch::HorizontalSnap)) || !rq.switches.light) {
    if (m.fixed_pitch) {
      keep = true;
    } else if (m.digits_have_same_width && rq.glyph < m.digit.size()) {
      keep = m.digit[rq.glyph] != 0;
    }
  }
  const auto& hedges = h.axes[0].edges;
  bool computed = false;
  std::int64_t advance = 0;
  if (hedges.size() < 2 || m.cjk) {
    if (a != 0) {
      computed = true;
      advance = round64(a);
    }
  } else {
    const Edge& e0 = hedges.front();
    const Edge& en = hedges.back();
    std::int64_t shift = (std::int64_t{e0.pos} - e0.opos + 32 - (e0.opos < 24 ? 8 : 0)) & ~std::int64_t{63};
    if (!(e0.opos < 1 || shift < e0.pos)) shift -= 64;
    if (shift != 0) {
      for (HintPoint& p : h.points) p.x = saturate_i32(std::int64_t{p.x} - shift);
    }
    if (a != 0) {
      const std::int64_t r = std::int64_t{a} - en.opos;
      const std::int64_t p = (r + en.pos + (r < 24 ? 8 : 0) + 32) & ~std::int64_t{63};
      advance = p - shift + ((r < 1 || en.pos < p) ? 0 : 64);
      computed = true;
    }
  }
  for (std::size_t i = 0; i < h.points.size() && i < rq.points.size(); ++i) {
    rq.points[i].x = h.points[i].x;
    rq.points[i].y = h.points[i].y;
  }
  AutohintResult out;
  out.advance_hinted = keep || computed;
  out.advance = keep ? round64(a) : saturate_i32(advance);
  return out;
}

std::array<std::int32_t, 3> autohint_vertical_metrics(const ParsedTables& t, std::uint16_t glyph,
                                                      std::span<const OutlinePoint> points, std::int32_t advance,
                                                      std::int32_t xs, std::int32_t ys) {
  std::int64_t x_min = 0, y_max = 0;
  if (!points.empty()) {
    const OutlineBox box = outline_control_box(points);
    x_min = box[0];
    y_max = box[3];
  }
  std::int64_t vadv, vby;
  if (t.vmtx && !t.vmtx->long_metrics.empty()) {
    const auto& v = *t.vmtx;
    const std::size_t i = std::min<std::size_t>(glyph, v.long_metrics.size() - 1);
    std::int64_t tsb = glyph < v.long_metrics.size() ? v.long_metrics[glyph].top_side_bearing : 0;
    if (glyph >= v.long_metrics.size()) {
      const std::size_t extra = glyph - v.long_metrics.size();
      tsb = extra < v.top_side_bearings.size() ? v.top_side_bearings[extra] : 0;
    }
    vadv = mul_fix(v.long_metrics[i].advance_height, ys);
    vby = mul_fix(tsb, ys);
  } else {
    std::int64_t asc = t.hhea.ascender, desc = t.hhea.descender;
    if (t.os2) {
      asc = t.os2->sTypoAscender;
      desc = t.os2->sTypoDescender;
    }
    vadv = mul_fix(asc - desc, ys);
    const std::int64_t height = points.empty() ? 0 : y_max - outline_control_box(points)[1];
    vby = (vadv - height) / 2;
  }
  (void)xs;
  const std::int64_t vbx = x_min - advance / 2;
  return {floor64(vbx), floor64(vby), round64(vadv)};
}

FontResult<ScaledGlyphResult> load_type1_glyph_autohinted(FaceTables& face, std::uint32_t glyph_index,
                                                          std::uint8_t target) {
  if (!face.type1 || !face.parsed_tables) return load_type1_glyph(face, static_cast<std::uint16_t>(glyph_index), true);
  const auto glyph = static_cast<std::uint16_t>(glyph_index);
  auto g = run_type1_charstring(*face.type1, glyph);
  if (!g) return std::unexpected(std::move(g.error()));
  if (g->points.empty() || g->contour_ends.empty()) return load_type1_glyph(face, glyph, true);
  // Contour ends are unsigned here: "Type 1 contour endpoint is negative"
  // cannot arise.
  if (g->contour_ends.size() > 65535) return invalid_glyph_outline("Type 1 contour count is too large");
  if (!outline_points_fit(g->points.size())) return invalid_glyph_outline("outline: more than 32768 points");
  std::int64_t ux_min = g->points[0].x, uy_max = g->points[0].y;
  for (const Type1Point& p : g->points) {
    ux_min = std::min<std::int64_t>(ux_min, p.x);
    uy_max = std::max<std::int64_t>(uy_max, p.y);
  }
  auto style = style_metrics_for_glyph(face, glyph);
  if (!style) return std::unexpected(std::move(style.error()));
  const ParsedTables& t = *face.parsed_tables;
  const std::int32_t xs = t.x_scale;
  const std::int32_t ys = *style ? (*style)->axis[1].scale : t.y_scale;

  FontOutline o;
  std::vector<GlyphPoint> units;
  units.reserve(g->points.size());
  o.points.reserve(g->points.size());
  for (std::size_t i = 0; i < g->points.size(); ++i) {
    const Type1Point& p = g->points[i];
    o.points.push_back({mul_fix(p.x, xs), mul_fix(p.y, ys), p.on_curve});
    const std::uint8_t tag = i < g->tags.size() ? g->tags[i] : p.on_curve;
    units.push_back({p.x, p.y, tag, static_cast<std::uint8_t>(p.on_curve & 1)});
  }
  o.tags = g->tags;
  bool hinted = false;
  std::int32_t advance = 0;
  if (*style) {
    const StyleMetrics& m = **style;
    if (m.axis[0].width_count > 0 || m.axis[1].width_count > 0) {
      AutohintRequest rq;
      rq.points = o.points;
      rq.tags = o.tags;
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
  const std::int32_t left = box[0] >> 6, bottom = box[1] >> 6;
  const std::int32_t right = saturate_i32((std::int64_t{box[2]} + 63) >> 6);
  const std::int32_t top = saturate_i32((std::int64_t{box[3]} + 63) >> 6);
  const std::int32_t scaled_lsb = mul_fix(ux_min, xs);
  out.bearing_corrections[0] = scaled_lsb;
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
