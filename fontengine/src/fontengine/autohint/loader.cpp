// The auto-hinter's per-glyph pipeline: stems and edges on both axes, blue
// zones, stem widths, the points moved after their edges, the character
// corrections and the hinted advance; and the vertical metrics of an
// auto-hinted glyph.
#include "fontengine/autohint/loader.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fontengine/autohint/adjust.hpp"
#include "fontengine/autohint/cjk.hpp"
#include "fontengine/autohint/globals.hpp"
#include "fontengine/autohint/latin.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/outline_build.hpp"
#include "fontengine/tt/hmtx.hpp"

namespace mavrel::fontengine {

namespace {

// Latin blue edges are left to the caller, which may skip them for a glyph, while the CJK branch
// matches its own here on either axis.
void detect_axis(GlyphHints& h, int axis, bool cjk) {
  compute_segments(h, axis);
  if (cjk) {
    cjk_link_segments(h, axis);
    cjk_compute_edges(h, axis);
    cjk_compute_blue_edges(h, axis);
  } else {
    const StyleAxis& a = h.metrics->axis[static_cast<std::size_t>(axis)];
    // The cap keeps the span within kMaxStemWidths entries whatever width_count says.
    link_segments(h, axis, {a.widths.data(), std::min<std::size_t>(a.width_count, kMaxStemWidths)});
    compute_edges(h, axis);
  }
}

// Edges must get their positions first, since the points follow them: edge points, then strong
// points, then weak ones placed between those already moved.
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

// Code 0 gives StemAdjust alone, 1 all four flags, 2 HorizontalSnap plus light, 3 VerticalSnap and
// StemAdjust; other codes give nothing.
HintSwitches hint_switches_for_target(std::uint8_t t) {
  HintSwitches s;
  if (t == 1 || t == 2) s.flags |= hint_switch::HorizontalSnap;
  if (t == 1 || t == 3) s.flags |= hint_switch::VerticalSnap;
  if (t == 0 || t == 1 || t == 3) s.flags |= hint_switch::StemAdjust;
  if (t == 1) s.flags |= hint_switch::Mono;
  s.light = t == 2;
  return s;
}

// An early return leaves rq.points untouched and advance_hinted false; the hinted positions are
// written back only at the end.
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
  // Light mode drops horizontal hinting for non-CJK styles only; face_option drops it for all.
  h.no_horizontal = (rq.face_option || (rq.switches.light && !m.cjk)) ? 1 : 0;
  // The 16.16 scale yields 26.6 values, so the product carries 22 fraction bits: 50332 * 1000 >>
  // 22 is 12 ppem.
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
  // A glyph index past the end of non_base counts as a base glyph and keeps its blue edges.
  if (!m.cjk && !(rq.glyph < m.non_base.size() && m.non_base[rq.glyph] != 0)) compute_blue_edges(h);

  if (!h.no_horizontal) hint_axis(h, 0, m.cjk, ppem);
  hint_axis(h, 1, m.cjk, ppem);
  if (rq.tables && h.contours.size() > 1) adjust_after_vertical(h, adjust);

  // Advance width and horizontal origin.
  std::int64_t advance_units = 0;
  if (rq.advance_supplied) {
    advance_units = rq.advance;
  } else if (rq.tables) {
    advance_units =
        advance_with_variation_fallback(*rq.tables, rq.glyph, static_cast<std::uint32_t>(rq.outline.points.size()));
  }
  const std::int32_t a = mul_fix(advance_units, rq.x_scale);
  const std::uint32_t f = rq.switches.flags;
  bool keep = false;
  if ((f & (hint_switch::VerticalSnap | hint_switch::StemAdjust | hint_switch::HorizontalSnap)) || !rq.switches.light) {
    // Fixed-pitch fonts and equal-width digits take the plain rounded advance, so hinting one
    // glyph cannot break column alignment.
    if (m.fixed_pitch) {
      keep = true;
    } else if (m.digits_have_same_width && rq.glyph < m.digit.size()) {
      keep = m.digit[rq.glyph] != 0;
    }
  }
  const auto& hedges = h.axes[0].edges;
  bool computed = false;
  std::int64_t advance = 0;
  // This also covers skipped horizontal hinting, where the axis has no edges.
  if (hedges.size() < 2 || m.cjk) {
    if (a != 0) {
      computed = true;
      advance = round64(a);
    }
  } else {
    const Edge& e0 = hedges.front();
    const Edge& en = hedges.back();
    // The first edge's movement is rounded to whole pixels, with a bias of 8 when it began within
    // 24/64 of the origin. An edge moved from 20 to 64 gives 64 - 20 + 32 - 8 = 68, cut to 64.
    std::int64_t shift = (std::int64_t{e0.pos} - e0.opos + 32 - (e0.opos < 24 ? 8 : 0)) & ~std::int64_t{63};
    // An edge that began right of the origin must stay right of it. In that example a shift of 64
    // would put it on 0, so the shift drops to 0.
    if (!(e0.opos < 1 || shift < e0.pos)) shift -= 64;
    if (shift != 0) {
      for (HintPoint& p : h.points) p.x = saturate_i32(std::int64_t{p.x} - shift);
    }
    if (a != 0) {
      // The original gap after the last edge is added to its hinted position and rounded. With a =
      // 600, opos = 590 and pos = 576, r is 10 and p is 576; as p does not pass the edge, a pixel
      // is added, giving 640. Edge positions are still unshifted, hence the subtraction of shift.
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
    // Glyphs past the long metrics share the last advance and take their bearing from the trailing
    // array, or 0 beyond it. With 3 long metrics, glyph 5 uses advance 2 and trailing bearing 2.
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
    // Half the spare height goes above the glyph, centring it: an advance of 1280 and a height of
    // 640 give 320.
    vby = (vadv - height) / 2;
  }
  (void)xs;
  // The vertical origin sits at half the horizontal advance, so x_min 64 with advance 640 gives
  // -256.
  const std::int64_t vbx = x_min - advance / 2;
  return {floor64(vbx), floor64(vby), round64(vadv)};
}

}  // namespace mavrel::fontengine
