// The CJK family of the auto-hinter: linking, edges, blue edges, stem widths,
// edge placement and the scaling of its metrics.
#include "fontengine/autohint/cjk.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "fontengine/autohint/latin.hpp"
#include "fontengine/fixed/fixed.hpp"

namespace mavrel::fontengine {

namespace {

// Without metrics the em size falls back to 2048, so the overlap minimum in cjk_link_segments is
// then exactly 8 font units.
std::int32_t cjk_style_upem(const GlyphHints& h) { return h.metrics ? h.metrics->units_per_em : 2048; }

// The result is negative when the two segments share no range along their length, so callers must
// compare it with a minimum before using it as a length.
std::int64_t cjk_overlap(const Segment& a, const Segment& b) {
  return std::int64_t{std::min(a.max_coord, b.max_coord)} - std::max(a.min_coord, b.min_coord);
}

// An empty span stands for missing metrics, and cjk_compute_stem_width tests for it before reading
// the first width. The count is capped at kMaxStemWidths so the span cannot run past the array.
std::span<const StemWidth> cjk_axis_widths(const GlyphHints& h, int axis) {
  if (!h.metrics) return {};
  const StyleAxis& a = h.metrics->axis[axis];
  return {a.widths.data(), std::min<std::size_t>(a.width_count, kMaxStemWidths)};
}

}  // namespace

// Each segment running in the major direction is tried against the opposite segments at the same
// or a higher position. A link counts as a stem only when both ends choose each other. Later
// passes settle nested stems and turn leftover one-sided links into serif references.
void cjk_link_segments(GlyphHints& h, int axis) {
  AxisHints& ax = h.axes[axis];
  auto& segs = ax.segments;
  // The minimum scales with the em and truncates: 1000 units per em give 8000 / 2048 = 3.
  const std::int64_t min_overlap = std::int64_t{cjk_style_upem(h)} * 8 / 2048;
  const std::int64_t max_dist = std::abs(std::int64_t{font_units_per(0xC00000, h.scale_of(axis))});
  for (Segment& s : segs) {
    s.score = 32000;
    s.len = 0;
    s.link = s.serif = kNoIndex;
  }
  // A clearly nearer candidate wins outright, and one of about equal distance wins only with a
  // longer overlap. With a current score of 80, distances up to 69 replace it, 70 to 89 need more
  // overlap, and 90 or more are refused.
  auto consider = [](Segment& a, std::uint32_t other, std::int64_t dist, std::int64_t overlap) {
    if (8 * dist < 9 * std::int64_t{a.score}) {
      if (8 * dist < 7 * std::int64_t{a.score} || overlap > a.len) {
        a.score = static_cast<std::int32_t>(std::min<std::int64_t>(dist, 0x7FFFFFFF));
        a.len = static_cast<std::int32_t>(std::min<std::int64_t>(overlap, 0x7FFFFFFF));
        a.link = other;
      }
    }
  };
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].dir != ax.major_dir) continue;
    for (std::size_t j = 0; j < segs.size(); ++j) {
      if (j == i || segs[j].dir != -ax.major_dir || segs[j].pos < segs[i].pos) continue;
      const std::int64_t overlap = cjk_overlap(segs[i], segs[j]);
      if (overlap < min_overlap) continue;
      const std::int64_t dist = std::int64_t{segs[j].pos} - segs[i].pos;
      // Both ends weigh the pair independently, so a segment may link to one that prefers another
      // partner. That is why the later passes test for a mutual link.
      consider(segs[i], static_cast<std::uint32_t>(j), dist, overlap);
      consider(segs[j], static_cast<std::uint32_t>(i), dist, overlap);
    }
  }
  auto mutual = [&](std::size_t a) { return segs[a].link != kNoIndex && segs[segs[a].link].link == a; };
  // Stems inside stems.
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!mutual(i)) continue;
    const std::uint32_t j = segs[i].link;
    // The strict comparison visits each stem from its lower segment only and leaves out stems of
    // zero width.
    if (!(segs[i].pos < segs[j].pos) || segs[i].score >= max_dist) continue;
    for (std::size_t k = 0; k < segs.size(); ++k) {
      if (k == i || k == j || !mutual(k)) continue;
      const std::uint32_t m = segs[k].link;
      // Stem k to m must enclose stem i to j without coinciding with it, and be wider but less
      // than four times as wide. For an inner score of 40, outer scores of 41 to 159 qualify.
      if (!(segs[k].pos <= segs[i].pos && segs[m].pos >= segs[j].pos)) continue;
      if (segs[k].pos == segs[i].pos && segs[m].pos == segs[j].pos) continue;
      const std::int64_t sc = segs[k].score;
      if (!(sc > segs[i].score && sc < 4 * std::int64_t{segs[i].score})) continue;
      // The overlap lengths decide which stem survives. With an outer length of 100, an inner
      // length of 299 loses its link, while 300 keeps it and the outer stem's segments become
      // serifs of the inner one.
      if (std::int64_t{segs[i].len} < 3 * std::int64_t{segs[k].len}) {
        segs[i].link = kNoIndex;
        segs[j].link = kNoIndex;
      } else {
        std::vector<std::uint32_t> to_j, to_i;
        for (std::size_t x = 0; x < segs.size(); ++x) {
          if (segs[x].link == k) to_j.push_back(static_cast<std::uint32_t>(x));
          if (segs[x].link == m) to_i.push_back(static_cast<std::uint32_t>(x));
        }
        for (std::uint32_t x : to_j) {
          segs[x].serif = j;
          segs[x].link = kNoIndex;
        }
        for (std::uint32_t x : to_i) {
          segs[x].serif = static_cast<std::uint32_t>(i);
          segs[x].link = kNoIndex;
        }
      }
      // The first enclosing stem that qualifies settles this one. The changed links are seen by
      // later rounds, because mutual reads them afresh.
      break;
    }
  }
  // The segment becomes a serif of its partner's own partner when the partner's stem is narrower
  // than max_dist, or when its own distance is under four times the partner's.
  unlink_one_sided_segments(segs, [&](Segment& seg, std::uint32_t l, const std::vector<std::uint32_t>& links) {
    const Segment& partner = segs[l];
    if (links[l] != kNoIndex && (partner.score < max_dist || std::int64_t{seg.score} < 4 * std::int64_t{partner.score})) {
      seg.serif = links[l];
    }
  });
}

// Segments join the nearest edge of the same direction within the threshold, or open a new edge.
// The segments of an edge form a ring through edge_next, with first and last marking where it
// closes.
void cjk_compute_edges(GlyphHints& h, int axis) {
  AxisHints& ax = h.axes[axis];
  ax.edges.clear();
  const std::int32_t s = h.scale_of(axis);
  std::int64_t threshold = h.metrics ? h.metrics->axis[axis].edge_distance_threshold : 50;
  // The threshold is in font units. Once it would exceed 16, a quarter pixel in 26.6, it is
  // replaced by a value derived from the scale, so large sizes do not merge edges that are visibly
  // apart.
  if (mul_fix(threshold, s) > 16) threshold = std::abs(std::int64_t{font_units_per(0x100000, s)});
  auto& segs = ax.segments;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& seg = segs[i];
    std::size_t best = kNoIndex;
    std::int64_t best_dist = threshold;
    for (std::size_t e = 0; e < ax.edges.size(); ++e) {
      const Edge& edge = ax.edges[e];
      if (edge.dir != seg.dir) continue;
      const std::int64_t d = std::abs(std::int64_t{seg.pos} - edge.fpos);
      // The comparison is strict on both counts: a segment exactly at the threshold does not join,
      // and of two equally near edges the earlier one is kept.
      if (d >= best_dist) continue;
      // Nearness alone is not enough for a linked segment. Its partner must also lie within the
      // threshold of the partners of the edge's linked members, or stems of different widths would
      // share an edge.
      if (seg.link != kNoIndex) {
        bool fits = true;
        std::uint32_t si = edge.first;
        // The walk ends on returning to the first segment; the guard bounds it by the segment
        // count even if the ring does not close.
        for (std::size_t guard = 0; guard <= segs.size() && si != kNoIndex; ++guard) {
          const Segment& other = segs[si];
          if (other.link != kNoIndex &&
              std::abs(std::int64_t{segs[other.link].pos} - segs[seg.link].pos) >= threshold) {
            fits = false;
            break;
          }
          si = other.edge_next;
          if (si == edge.first) break;
        }
        if (!fits) continue;
      }
      best = e;
      best_dist = d;
    }
    if (best != kNoIndex) {
      Edge& edge = ax.edges[best];
      Segment& sg = segs[i];
      sg.edge = static_cast<std::uint32_t>(best);
      // The old tail must be linked to the new segment before edge.last is overwritten. Pointing
      // the new tail at edge.first closes the ring again.
      segs[edge.last].edge_next = static_cast<std::uint32_t>(i);
      sg.edge_next = edge.first;
      edge.last = static_cast<std::uint32_t>(i);
    } else {
      insert_edge_for(h, axis, static_cast<std::uint32_t>(i), seg.dir == ax.major_dir);
    }
  }
  edges_sort_and_link(h, axis, false);
}

// Attaches to each edge the nearest active blue value within a limit. The Active flags and fitted
// positions it reads are those cjk_scale_metrics computes for the current scale, so the metrics
// must be scaled first.
void cjk_compute_blue_edges(GlyphHints& h, int axis) {
  if (!h.metrics) return;
  const StyleAxis& sa = h.metrics->axis[axis];
  if (sa.blues.empty()) return;
  AxisHints& ax = h.axes[axis];
  const std::int32_t scale = h.scale_of(axis);
  // The limit is a fortieth of the em, scaled, but at most half a pixel (32 in 26.6). At scale
  // 0x10000, 1000 units per em give 25, while 2048 give 51, capped to 32.
  const std::int32_t best0 = std::min<std::int32_t>(mul_fix(scale, h.metrics->units_per_em / 40), 32);
  for (Edge& e : ax.edges) {
    std::int32_t best = best0;
    for (const BlueZone& z : sa.blues) {
      if (!(z.flags & blue_flag::Active)) continue;
      const bool is_top = (z.flags & blue_flag::Top) != 0;
      const bool is_major = e.dir == ax.major_dir;
      // Top zones take only edges running against the major direction, and the other zones only
      // edges along it, so the wrong side of a stem is not pulled to a zone.
      if (is_top == is_major) continue;
      const std::int64_t dr = std::abs(std::int64_t{e.fpos} - z.ref.org);
      const std::int64_t ds = std::abs(std::int64_t{e.fpos} - z.shoot.org);
      const bool use_ref = dr <= ds;
      const std::int32_t dist = mul_fix(scale, use_ref ? dr : ds);
      // Each match tightens the limit, so a later zone must be strictly nearer to replace an
      // earlier one.
      if (dist < best) {
        best = dist;
        const BlueValue& v = use_ref ? z.ref : z.shoot;
        e.blue = BlueValue{v.org, v.cur, v.fit};
      }
    }
  }
}

// Works on the magnitude and puts the sign back at the end, so callers may pass the signed
// distance from one edge to the other. Without StemAdjust the distance is returned unchanged.
std::int32_t cjk_compute_stem_width(std::uint32_t flags, int axis, std::int32_t distance,
                                    std::span<const StemWidth> widths) {
  if (!(flags & hint_switch::StemAdjust)) return distance;
  const bool negative = distance < 0;
  std::int64_t d = std::abs(std::int64_t{distance});
  auto sign = [&](std::int64_t v) { return saturate_i32(negative ? -v : v); };
  if (axis == 1 && (flags & hint_switch::VerticalSnap)) {
    d = snap_stem_width(widths, static_cast<std::int32_t>(d));
    // Adding 16 rounds up only from three quarters of a pixel: 111 becomes 64 and 112 becomes 128.
    // The result is at least one pixel.
    return sign(std::max<std::int64_t>(64, (d + 16) & ~std::int64_t{63}));
  }
  if (axis == 0 && (flags & hint_switch::HorizontalSnap)) {
    d = snap_stem_width(widths, static_cast<std::int32_t>(d));
    // This axis rounds to the nearest pixel instead: 95 becomes 64 and 96 becomes 128.
    return sign(std::max<std::int64_t>(64, (d + 32) & ~std::int64_t{63}));
  }
  // Widths less than 40 from the first standard width take that width, so similar stems come out
  // alike. With a standard of 70, a stem of 100 becomes 70 but one of 110 does not.
  if (!widths.empty() && std::abs(std::int64_t{widths[0].cur} - d) < 40) {
    return sign(std::max<std::int64_t>(widths[0].cur, 48));
  }
  // Thin stems move halfway towards 54, so 30 becomes 42. Below three pixels only awkward
  // fractions change: 80 (fraction 16) becomes 74, 110 (fraction 46) becomes 118, and 100
  // (fraction 36) stays. Wider stems pass unchanged.
  if (d < 54) {
    d += (54 - d) / 2;
  } else if (d < 192) {
    const std::int64_t f = d & 63;
    if (f > 9) {
      if (f <= 21) {
        d = (d & ~std::int64_t{63}) + 10;
      } else if (f >= 42 && f <= 53) {
        d = (d & ~std::int64_t{63}) + 54;
      }
    }
  }
  return sign(d);
}

// Places edges from the most to the least constrained: blue edges, stems, evenly spaced triples,
// serifs, then the rest. The Done flag carries the state between passes, and later passes take
// done edges as fixed anchors, so the order matters.
void cjk_hint_edges(GlyphHints& h, int axis) {
  AxisHints& ax = h.axes[axis];
  auto& edges = ax.edges;
  if (edges.empty()) return;
  const std::span<const StemWidth> widths = cjk_axis_widths(h, axis);
  const std::uint32_t flags = h.hint_flags;
  const bool adjust = (flags & hint_switch::StemAdjust) != 0;
  constexpr std::uint8_t kDone = edge_flag::Done;
  auto csw = [&](std::int64_t d) { return cjk_compute_stem_width(flags, axis, saturate_i32(d), widths); };
  bool blue_placed = false;

  // Blue edges.
  for (std::size_t i = 0; i < edges.size(); ++i) {
    Edge& e = edges[i];
    if (e.flags & kDone) continue;
    std::uint32_t i1 = kNoIndex, i2 = kNoIndex;
    if (e.blue) {
      i1 = static_cast<std::uint32_t>(i);
      i2 = e.link;
    } else if (e.link != kNoIndex && edges[e.link].blue) {
      i1 = e.link;
      i2 = static_cast<std::uint32_t>(i);
    } else {
      continue;
    }
    Edge& e1 = edges[i1];
    if (!(e1.flags & kDone)) {
      e1.pos = e1.blue->fit;
      e1.flags |= kDone;
    }
    blue_placed = true;
    // A partner with a blue value of its own is left alone here, since it goes to its own fitted
    // position on its own turn.
    if (i2 != kNoIndex && !edges[i2].blue && !(edges[i2].flags & kDone)) {
      Edge& e2 = edges[i2];
      e2.pos = saturate_i32(std::int64_t{e1.pos} + csw(std::int64_t{e2.opos} - e1.opos));
      e2.flags |= kDone;
    }
  }

  // Stems.
  std::optional<std::int32_t> last_link;
  std::int32_t delta = 0;
  bool delta_recorded = false;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    Edge& e = edges[i];
    if ((e.flags & kDone) || e.link == kNoIndex) continue;
    Edge& link = edges[e.link];
    // A stem with an edge less than a pixel beyond the last placed stem is skipped, so that stems
    // do not collide. Its edges stay undone and fall to the serif and interpolation passes.
    if (last_link && (e.pos < std::int64_t{*last_link} + 64 || link.pos < std::int64_t{*last_link} + 64)) continue;
    // When the partner comes earlier or is a blue edge, only this edge is set, at the fitted width
    // from the partner. It does not start a new stem.
    if (e.link < i || link.blue) {
      e.pos = saturate_i32(std::int64_t{link.pos} + csw(std::int64_t{e.opos} - link.opos));
      e.flags |= kDone;
      continue;
    }
    const bool both_round = (e.flags & edge_flag::Round) && (link.flags & edge_flag::Round);
    const std::int64_t L = adjust ? 64 : both_round ? (axis == 0 ? 49 : 55) : (axis == 0 ? 59 : 61);
    const std::int64_t w = csw(std::int64_t{link.opos} - e.opos);
    // The tentative start keeps the stem's scaled centre, shifted by delta, while using the fitted
    // width w. The variables sf and ef are the pixel fractions of its start and end, and up is the
    // distance from the start to the next pixel boundary.
    const std::int64_t s = (std::int64_t{e.opos} + link.opos) / 2 + delta - w / 2;
    const std::int64_t sf = s & 63, up = 64 - sf, ef = (s + w) & 63;
    std::int64_t c = 0;
    bool clamp = !adjust;
    if (sf != 0 && ef != 0) {
      if (w <= L) {
        // If the end fraction is at least the width, the stem already lies within one pixel.
        // Otherwise it straddles a boundary and takes the shorter move off it: start 50 and width
        // 40 give up 14 and ef 26, so it shifts by 14 to span 64 to 104.
        c = ef >= w ? 0 : (up <= ef ? up : -ef);
      } else if (!adjust && !(sf < L && up < L && ef < L && 64 - ef < L)) {
        c = 0;
        clamp = false;
      } else {
        // The smaller of two corrections wins, one judged from the start and one from the end. On
        // axis 0 without StemAdjust, unrounded edges at 100 and 170 give L 59, b 6, up 28 and ef
        // 42. The candidates are 22 and 17, and the chosen 17 is then clamped to 14, placing the
        // edges at 114 and 184.
        const std::int64_t b = (w & 63) >= 32 ? 64 - L : (w & 63);
        if (up <= b || ef <= b) {
          c = 0;
        } else {
          const std::int64_t a = (L - up > up - b) ? up - b : -(L - up);
          const std::int64_t e2 = (ef - b > L - ef) ? L - ef : -(ef - b);
          c = std::abs(a) <= std::abs(e2) ? a : e2;
        }
      }
    }
    if (clamp) c = std::clamp<std::int64_t>(c, -14, 14);
    Edge& lower = e.opos <= link.opos ? e : link;
    Edge& upper = e.opos <= link.opos ? link : e;
    lower.pos = saturate_i32(s + c);
    upper.pos = saturate_i32(s + c + w);
    e.flags |= kDone;
    link.flags |= kDone;
    last_link = link.pos;
    // Without a blue edge to anchor the glyph, the first stem's correction shifts the later stems
    // too, which preserves their spacing. It is recorded once.
    if (!blue_placed && !delta_recorded) {
      delta = static_cast<std::int32_t>(c);
      delta_recorded = true;
    }
  }

  // Three evenly spaced stems.
  if (axis == 0) {
    auto pairs = [&](std::initializer_list<std::pair<std::size_t, std::size_t>> ps) {
      for (auto [a, b] : ps) {
        if (edges[a].link != b) return false;
      }
      return true;
    };
    // If the three stem starts are evenly spaced to within 7 units, the third is moved to restore
    // equal gaps after fitting. Fitted starts of 0, 96 and 210 put the third at 192, and its other
    // edge moves by the same -18, so the width is kept.
    auto spread = [&](std::size_t a, std::size_t b, std::size_t c) {
      if (std::abs(2 * std::int64_t{edges[b].opos} - edges[a].opos - edges[c].opos) > 7) return;
      const std::int64_t target = 2 * std::int64_t{edges[b].pos} - edges[a].pos;
      const std::int64_t move = target - edges[c].pos;
      edges[c].pos = saturate_i32(target);
      edges[c + 1].pos = saturate_i32(edges[c + 1].pos + move);
      edges[c].flags |= kDone;
      edges[c + 1].flags |= kDone;
    };
    if (edges.size() == 6 && pairs({{0, 1}, {2, 3}, {4, 5}})) spread(0, 2, 4);
    if (edges.size() == 12 && pairs({{1, 2}, {5, 6}, {9, 10}})) spread(1, 5, 9);
  }

  // Serifs, then every other edge among the placed ones.
  for (Edge& e : edges) {
    if ((e.flags & kDone) || e.serif == kNoIndex) continue;
    const Edge& serif = edges[e.serif];
    e.pos = saturate_i32(std::int64_t{serif.pos} + (std::int64_t{e.opos} - serif.opos));
    e.flags |= kDone;
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    Edge& e = edges[i];
    if (e.flags & kDone) continue;
    const Edge* before = nullptr;
    const Edge* after = nullptr;
    for (std::size_t k = i; k-- > 0;) {
      if (edges[k].flags & kDone) {
        before = &edges[k];
        break;
      }
    }
    for (std::size_t k = i + 1; k < edges.size(); ++k) {
      if (edges[k].flags & kDone) {
        after = &edges[k];
        break;
      }
    }
    // Interpolates in font units between the nearest done edges: from 100 at 64 to 300 at 192, an
    // edge at 150 lands on 96. Neighbours at the same font position would divide by zero, so that
    // case falls through to a plain shift.
    if (before && after && after->fpos != before->fpos) {
      const std::int64_t num = (std::int64_t{e.fpos} - before->fpos) * (std::int64_t{after->pos} - before->pos);
      const std::int64_t den = std::int64_t{after->fpos} - before->fpos;
      e.pos = saturate_i32(std::int64_t{before->pos} + num / den);
    } else if (before) {
      e.pos = saturate_i32(std::int64_t{e.opos} + (std::int64_t{before->pos} - before->opos));
    } else if (after) {
      e.pos = saturate_i32(std::int64_t{e.opos} + (std::int64_t{after->pos} - after->opos));
    }
    // Marking the edge done lets it anchor the edges after it. If nothing was placed before, the
    // first edge keeps its position and becomes that anchor.
    e.flags |= kDone;
  }
}

// Recomputes both axes from the unscaled values, so it can be repeated for each new size without
// building up rounding. Both deltas are reset to zero.
void cjk_scale_metrics(StyleMetrics& m, std::int32_t xs, std::int32_t ys) {
  const std::int32_t scales[2] = {xs, ys};
  for (int a = 0; a < 2; ++a) {
    StyleAxis& ax = m.axis[static_cast<std::size_t>(a)];
    ax.scale = ax.base_scale = scales[a];
    ax.delta = ax.base_delta = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(ax.width_count, kMaxStemWidths); ++i) {
      ax.widths[i].cur = ax.widths[i].fit = mul_fix(ax.widths[i].org, scales[a]);
    }
    const std::int32_t scale = scales[a];
    for (BlueZone& z : ax.blues) {
      z.ref.cur = z.ref.fit = mul_fix(z.ref.org, scale);
      z.shoot.cur = z.shoot.fit = mul_fix(z.shoot.org, scale);
      z.flags &= ~blue_flag::Active;
      // A zone whose reference and overshoot lie more than three quarters of a pixel apart stays
      // inactive and keeps its unrounded positions, and cjk_compute_blue_edges then ignores it.
      if (std::abs(mul_fix(std::int64_t{z.ref.org} - z.shoot.org, scale)) > 48) continue;
      z.flags |= blue_flag::Active;
      z.ref.fit = round64(z.ref.cur);
      // The overshoot gap is measured from the rounded reference and then rounded itself, with
      // gaps under half a pixel collapsing to zero. At scale 0x10000 a reference of 100 fits to
      // 128. An overshoot of 110 leaves 18 and also lands on 128, while one of 60 leaves 68,
      // rounded to 64, and lands on 64.
      const std::int64_t d1 = std::int64_t{div_fix(z.ref.fit, scale)} - z.shoot.org;
      std::int64_t d2 = mul_fix(std::abs(d1), scale);
      d2 = d2 < 32 ? 0 : (d2 + 32) & ~std::int64_t{63};
      z.shoot.fit = saturate_i32(d1 >= 0 ? z.ref.fit - d2 : z.ref.fit + d2);
    }
  }
}

}  // namespace mavrel::fontengine
