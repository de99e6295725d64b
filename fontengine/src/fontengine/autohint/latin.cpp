// The Latin family of the auto-hinter: segments (shared with the CJK family),
// links and edges, blue-zone matching, stem widths, edge placement, point
// alignment, and the width merging and scaling of the style metrics.
#include "fontengine/autohint/latin.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "fontengine/fixed/fixed.hpp"
#include "support/log.hpp"

namespace mavrel::fontengine {

namespace {

// Finds the straight strokes of a glyph on one axis, fits them to the pixel grid and moves the
// points along. compute_segments turns runs of points into segments, link_segments pairs them,
// compute_edges merges them into edges, and compute_blue_edges ties horizontal ones to blue zones.
// latin_hint_edges places the edges, then the align functions move edge points, strong points and
// finally the rest by interpolation. The points' u and v are scratch space overwritten per axis,
// so one axis must be hinted before the next is detected. scale_style_metrics must have set the
// scaled widths and zones beforehand.
std::int16_t sat16(std::int64_t v) { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }

// Axis 0 fixes x positions, so its runs are the vertical ones; axis 1 uses the horizontal ones.
bool is_run_dir(int axis, std::int8_t d) {
  return axis == 0 ? (d == hint_dir::Up || d == hint_dir::Down) : (d == hint_dir::Left || d == hint_dir::Right);
}

std::int32_t style_upem(const GlyphHints& h) { return h.metrics ? h.metrics->units_per_em : 2048; }

// a · b / c rounded to nearest, with the operands' signs.
std::int32_t mul_div(std::int64_t a, std::int64_t b, std::int64_t c) {
  // Division by zero saturates with the sign of a · b instead of trapping.
  if (c == 0) return (a < 0) != (b < 0) ? -0x7FFFFFFF : 0x7FFFFFFF;
  const bool neg = ((a < 0) != (b < 0)) != (c < 0);
  // Rounding works on magnitudes, so halves go away from zero: -5 · 1 / 2 gives -(5 + 1) / 2 = -3.
  const std::int64_t p = std::abs(a) * std::abs(b), q = std::abs(c);
  return saturate_i32(neg ? -((p + q / 2) / q) : (p + q / 2) / q);
}

// The state of one run of points while segments are detected.
struct Run {
  std::uint32_t first = 0, last = 0;
  // u is the coordinate across the run, which becomes the segment's position; v is the one along
  // it.
  std::int32_t min_u = 0, max_u = 0, min_v = 0, max_v = 0;
  // Extent of the on-curve points alone. The inverted start values let the first on-curve point
  // set both ends.
  std::int32_t min_on = std::numeric_limits<std::int32_t>::max();
  std::int32_t max_on = std::numeric_limits<std::int32_t>::min();
  // Flags of the points at the two v ends; round() reads them to see whether the run ends in a
  // control point.
  std::uint16_t flags_min_v = 0, flags_max_v = 0;
  std::int8_t dir = 0;

  void begin(std::uint32_t p, const HintPoint& pt) {
    first = last = p;
    min_u = max_u = pt.u;
    min_v = max_v = pt.v;
    min_on = std::numeric_limits<std::int32_t>::max();
    max_on = std::numeric_limits<std::int32_t>::min();
    flags_min_v = flags_max_v = pt.flags;
    if (!(pt.flags & hint_point_flag::Control)) min_on = max_on = pt.v;
    // The first point's outgoing direction names the run; compute_segments ends the run at the
    // first point that leaves differently.
    dir = pt.out_dir;
  }
  void add(const HintPoint& pt) {
    min_u = std::min(min_u, pt.u);
    max_u = std::max(max_u, pt.u);
    // Strict comparison: among points with the same v, the one met first keeps its flags.
    if (pt.v < min_v) {
      min_v = pt.v;
      flags_min_v = pt.flags;
    }
    if (pt.v > max_v) {
      max_v = pt.v;
      flags_max_v = pt.flags;
    }
    if (!(pt.flags & hint_point_flag::Control)) {
      min_on = std::min(min_on, pt.v);
      max_on = std::max(max_on, pt.v);
    }
  }
  // Round means a short on-curve part with a control point at one end or both. A run without
  // on-curve points has max_on far below min_on, so it passes the length test; 64-bit arithmetic
  // keeps that difference from overflowing.
  bool round(std::int32_t flat) const {
    return std::int64_t{max_on} - min_on < flat &&
           ((flags_min_v | flags_max_v) & hint_point_flag::Control) != 0;
  }
};

void fill_segment(Segment& s, const Run& r, std::int32_t flat) {
  s.first = r.first;
  s.last = r.last;
  // Position is the middle of the spread across the run and delta half of it: u from 100 to 105
  // gives pos 102 and delta 2.
  s.pos = sat16((std::int64_t{r.min_u} + r.max_u) >> 1);
  s.delta = sat16((std::int64_t{r.max_u} - r.min_u) >> 1);
  s.min_coord = sat16(r.min_v);
  s.max_coord = sat16(r.max_v);
  s.height = sat16(std::int64_t{r.max_v} - r.min_v);
  s.flags = r.round(flat) ? segment_flag::Round : 0;
  s.dir = r.dir;
}

}  // namespace

// Divides a 16.16 numerator by the scale, giving the font units that cover a scaled distance.
// 0x200000 is half a pixel (32 in 26.6): 32 units at scale 0x10000, 64 at 0x8000. The rounding
// expects a numerator that is not negative.
std::int32_t font_units_per(std::int64_t numerator, std::int32_t scale) {
  // A zero scale maps any number of units to nothing, hence the largest threshold.
  if (scale == 0) return 0x7FFFFFFF;
  const std::int64_t a = std::abs(std::int64_t{scale});
  const std::int64_t v = (numerator + a / 2) / a;
  return saturate_i32(scale < 0 ? -v : v);
}

// ---- segments ---------------------------------------------------------------

void compute_segments(GlyphHints& h, int axis) {
  AxisHints& ax = h.axes[axis];
  ax.segments.clear();
  ax.edges.clear();
  // Overwrites the anchor links that load left in u and v with this axis's coordinates. Run, the
  // height extension below and widen_range read them.
  for (HintPoint& p : h.points) {
    p.u = axis == 0 ? p.fx : p.fy;
    p.v = axis == 0 ? p.fy : p.fx;
  }
  // The direction depends on the outline's orientation, so that link_segments can tell the two
  // sides of a stem apart for either winding.
  ax.major_dir = axis == 0 ? (h.reversed ? hint_dir::Up : hint_dir::Down)
                           : (h.reversed ? hint_dir::Left : hint_dir::Right);
  const std::int32_t flat = h.metrics ? h.metrics->units_per_em / 14 : 146;
  // Kept parallel to ax.segments: runs[k] holds the exact extents behind segment k, which a later
  // merge needs.
  std::vector<Run> runs;
  auto& pts = h.points;

  for (std::size_t c = 0; c < h.contours.size(); ++c) {
    const std::uint32_t first = h.contours[c];
    const bool one_point = first == h.contour_last(c);
    std::uint32_t start = first;
    // If the contour's first point lies inside a run, go back to where that run begins; otherwise
    // the scan would cut it in two. A contour made of run directions alone stops after one full
    // turn.
    if (!(pts[start].flags & hint_point_flag::Tilde) && is_run_dir(axis, pts[start].out_dir) &&
        is_run_dir(axis, pts[pts[start].prev].out_dir)) {
      std::uint32_t p = start;
      while (is_run_dir(axis, pts[pts[p].prev].out_dir)) {
        p = pts[p].prev;
        if (p == start) break;
      }
      start = p;
    }
    // Reset per contour, so a run merges with a segment of its own contour or not at all.
    std::size_t prev_seg = kNoIndex;
    bool in_seg = false;
    bool left = false;
    Run run;
    std::uint32_t p = start;
    // The start point is visited twice, once to open a run and once, with `left` set, to close the
    // last one. A point that ends a run may also open the next, which is why closing comes before
    // opening.
    for (;;) {
      const HintPoint& pt = pts[p];
      if (in_seg) {
        run.add(pt);
        const bool end = (pt.flags & hint_point_flag::Tilde) || pt.out_dir != run.dir || (left && p == start);
        if (end) {
          run.last = p;
          in_seg = false;
          // The run starts where the previous segment ended, so both describe one stroke and are
          // merged instead of adding a segment.
          if (prev_seg != kNoIndex && ax.segments[prev_seg].last == run.first &&
              !(pts[run.last].flags & hint_point_flag::Tilde)) {
            Run& pr = runs[prev_seg];
            const std::uint32_t junction = run.first;
            // With the same direction into both end points, the runs continue each other and their
            // extents are simply united.
            if (pts[junction].in_dir == pts[run.last].in_dir) {
              pr.last = run.last;
              pr.min_u = std::min(pr.min_u, run.min_u);
              pr.max_u = std::max(pr.max_u, run.max_u);
              if (run.min_v < pr.min_v) {
                pr.min_v = run.min_v;
                pr.flags_min_v = run.flags_min_v;
              }
              if (run.max_v > pr.max_v) {
                pr.max_v = run.max_v;
                pr.flags_max_v = run.flags_max_v;
              }
              pr.min_on = std::min(pr.min_on, run.min_on);
              pr.max_on = std::max(pr.max_on, run.max_on);
            } else {
              pr.last = run.last;
              const std::int64_t run_height = std::int64_t{run.max_v} - run.min_v;
              const std::int64_t prev_height = std::int64_t{pr.max_v} - pr.min_v;
              const std::int32_t lo = std::min(pr.min_u, run.min_u), hi = std::max(pr.max_u, run.max_u);
              // Otherwise the taller run supplies first point, direction and v extents, the later
              // one winning a tie. The position still covers both, since lo and hi were taken
              // before `pr` is replaced.
              if (run_height >= prev_height) {
                const std::uint32_t keep_last = pr.last;
                pr = run;
                pr.last = keep_last;
              }
              pr.min_u = lo;
              pr.max_u = hi;
            }
            fill_segment(ax.segments[prev_seg], pr, flat);
          } else {
            // Upper bound on the work for the pairwise linking that follows: at 1000 segments the
            // axis gives up and keeps none, so it gets no edges either.
            if (ax.segments.size() >= 1000) {
              ax.segments.clear();
              return;
            }
            Segment s;
            fill_segment(s, run, flat);
            ax.segments.push_back(s);
            runs.push_back(run);
            prev_seg = ax.segments.size() - 1;
          }
        }
      }
      if (left && p == start) break;
      // A contour of a single point has no direction but still opens a run, which yields a segment
      // with direction None.
      if (!in_seg && !(pt.flags & hint_point_flag::Tilde) && (is_run_dir(axis, pt.out_dir) || one_point)) {
        run.begin(p, pt);
        in_seg = true;
      }
      p = pt.next;
      left = true;
    }
  }

  // Height extension by half the neighbouring steps.
  for (Segment& s : ax.segments) {
    const HintPoint& a = pts[s.first];
    const HintPoint& b = pts[s.last];
    const HintPoint& pa = pts[a.prev];
    const HintPoint& nb = pts[b.next];
    std::int64_t height = s.height;
    if (a.v < b.v) {
      if (pa.v < a.v) height += (std::int64_t{a.v} - pa.v) / 2;
      if (nb.v > b.v) height += (std::int64_t{nb.v} - b.v) / 2;
    } else {
      if (pa.v > a.v) height += (std::int64_t{pa.v} - a.v) / 2;
      if (nb.v < b.v) height += (std::int64_t{b.v} - nb.v) / 2;
    }
    s.height = sat16(height);
  }
}

void link_segments(GlyphHints& h, int axis, std::span<const StemWidth> widths) {
  AxisHints& ax = h.axes[axis];
  auto& segs = ax.segments;
  const std::int64_t upem = style_upem(h);
  // At least 1, so the overlap used as a divisor below can't be zero; with 2048 units it is 8.
  const std::int64_t len_threshold = std::max<std::int64_t>(1, upem * 8 / 2048);
  const std::int64_t len_score = upem * 6000 / 2048;
  // Relies on the widths being in ascending order, with the widest last.
  const std::int64_t max_width = widths.empty() ? 0 : widths.back().org;
  for (Segment& s : segs) {
    s.score = 32000;
    s.link = s.serif = kNoIndex;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].dir != ax.major_dir) continue;
    for (std::size_t j = 0; j < segs.size(); ++j) {
      Segment& s = segs[i];
      Segment& t = segs[j];
      // A stem is a major-direction segment with an opposite one at a greater position. The test
      // makes each pair come up once, and the score is then offered to both sides.
      if (t.dir != -ax.major_dir || t.pos <= s.pos) continue;
      const std::int64_t overlap =
          std::int64_t{std::min(s.max_coord, t.max_coord)} - std::max(s.min_coord, t.min_coord);
      if (overlap < len_threshold) continue;
      const std::int64_t dist = std::int64_t{t.pos} - s.pos;
      std::int64_t score;
      if (max_width <= 0) {
        score = dist + len_score / overlap;
      } else {
        // d is the distance in 1/1024 of the widest standard width. Up to that width distance
        // costs nothing, beyond it the cost grows with the square. Width 100 and distance 200 give
        // d = 2048 and 1024 · 1024 / 3000 = 349; an overlap of 600 adds 6000 / 600 = 10 with 2048
        // units, so the score is 359.
        const std::int64_t d = (dist << 10) / max_width;
        const std::int64_t dist_score = d > 11024 ? 32000 : d < 1025 ? 0 : (d - 1024) * (d - 1024) / 3000;
        score = dist_score + len_score / overlap;
      }
      // Starting from 32000, a pair beyond about 10.8 times the widest width never links. On equal
      // scores the pair found first stays.
      if (score < s.score) {
        s.score = static_cast<std::int32_t>(std::min<std::int64_t>(score, 0x7FFFFFFF));
        s.link = static_cast<std::uint32_t>(j);
      }
      if (score < t.score) {
        t.score = static_cast<std::int32_t>(std::min<std::int64_t>(score, 0x7FFFFFFF));
        t.link = static_cast<std::uint32_t>(i);
      }
    }
  }
  // The callback stores links[partner], the segment its partner is linked to, as the serif base.
  // It is a segment index; edges_sort_and_link turns it into an edge index.
  unlink_one_sided_segments(segs, [](Segment& seg, std::uint32_t partner, const std::vector<std::uint32_t>& links) {
    seg.serif = links[partner];
  });
}

// ---- edges ------------------------------------------------------------------

namespace {

// Appends segment `s` to the circular segment list of edge `e`.
void add_to_edge(AxisHints& ax, std::uint32_t e, std::uint32_t s) {
  Edge& edge = ax.edges[e];
  Segment& seg = ax.segments[s];
  seg.edge = e;
  // A lone segment points to itself, so the list is a ring from the start.
  if (edge.first == kNoIndex) {
    edge.first = edge.last = s;
    seg.edge_next = s;
    return;
  }
  // The new segment goes behind the old last one and points back to the first; walks stop when
  // they return to edge.first.
  ax.segments[edge.last].edge_next = s;
  seg.edge_next = edge.first;
  edge.last = s;
}

}  // namespace

// Puts a new edge at its place by ascending fpos and makes segment s its first member. With
// after_equal it goes behind edges at the same position, otherwise in front of them.
void insert_edge_for(GlyphHints& h, int axis, std::uint32_t s, bool after_equal) {
  AxisHints& ax = h.axes[axis];
  const Segment& seg = ax.segments[s];
  std::size_t at = 0;
  while (at < ax.edges.size() &&
         (ax.edges[at].fpos < seg.pos || (after_equal && ax.edges[at].fpos == seg.pos))) {
    ++at;
  }
  // Edges from `at` on move up by one, so stored edge indices at or above it must follow before
  // the insertion.
  for (Segment& o : ax.segments) {
    if (o.edge != kNoIndex && o.edge >= at) ++o.edge;
  }
  for (Edge& e : ax.edges) {
    if (e.link != kNoIndex && e.link >= at) ++e.link;
    if (e.serif != kNoIndex && e.serif >= at) ++e.serif;
  }
  Edge e;
  e.fpos = seg.pos;
  e.opos = e.pos = mul_fix(seg.pos, h.scale_of(axis));
  e.dir = seg.dir;
  ax.edges.insert(ax.edges.begin() + static_cast<std::ptrdiff_t>(at), e);
  // Needs the edge to be in place already, since it is found by its index.
  add_to_edge(ax, static_cast<std::uint32_t>(at), s);
}

// Brings the edges into their final order, then derives edge links, serifs and the Round flag from
// the segments. The sort doesn't remap Edge::link and Edge::serif, so both must still be unset
// when more than one edge comes in.
void edges_sort_and_link(GlyphHints& h, int axis, bool latin) {
  AxisHints& ax = h.axes[axis];
  auto& edges = ax.edges;
  auto& segs = ax.segments;
  // Top-to-bottom scripts have their vertical axis ordered from high to low, which
  // latin_hint_edges expects in its ordering guards.
  const bool descending = axis == 1 && h.metrics && h.metrics->top_to_bottom;
  if (edges.size() >= 2) {
    std::vector<std::uint32_t> order(edges.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return descending ? edges[a].fpos > edges[b].fpos : edges[a].fpos < edges[b].fpos;
    });
    // where[old index] = new index, for rewriting the edge numbers kept in the segments.
    std::vector<std::uint32_t> where(edges.size());
    std::vector<Edge> sorted;
    sorted.reserve(edges.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      where[order[i]] = static_cast<std::uint32_t>(i);
      sorted.push_back(edges[order[i]]);
    }
    edges = std::move(sorted);
    for (Segment& s : segs) {
      if (s.edge != kNoIndex) s.edge = where[s.edge];
    }
  }
  for (std::size_t ei = 0; ei < edges.size(); ++ei) {
    Edge& e = edges[ei];
    if (e.first == kNoIndex) continue;
    std::int32_t rounds = 0, straights = 0;
    std::uint32_t s = e.first;
    // The guard limits the walk to the number of segments plus one, even on a ring that never
    // returns to its first member.
    for (std::size_t guard = 0; guard <= segs.size(); ++guard) {
      const Segment& seg = segs[s];
      if (seg.flags & segment_flag::Round) {
        ++rounds;
      } else {
        ++straights;
      }
      if (seg.link != kNoIndex && segs[seg.link].edge != kNoIndex) {
        const std::uint32_t target = segs[seg.link].edge;
        // Both sides of a link can have landed in the same edge; an edge must not be its own
        // partner.
        if (target != ei) {
          const std::int64_t d = std::abs(std::int64_t{segs[seg.link].pos} - seg.pos);
          // Among several candidates the nearest wins: this segment's distance against the
          // distance of the edge chosen so far.
          if (e.link == kNoIndex || d < std::abs(std::int64_t{edges[e.link].fpos} - e.fpos)) e.link = target;
        }
      }
      if (seg.serif != kNoIndex && segs[seg.serif].edge != kNoIndex) {
        const std::uint32_t target = segs[seg.serif].edge;
        if (target != ei) {
          const std::int64_t d = std::abs(std::int64_t{segs[seg.serif].pos} - seg.pos);
          if (e.serif == kNoIndex || d < std::abs(std::int64_t{edges[e.serif].fpos} - e.fpos)) e.serif = target;
        }
      }
      s = seg.edge_next;
      if (s == e.first || s == kNoIndex) break;
    }
    // Ties count as round: two round and two straight segments make a round edge.
    e.flags = (rounds > 0 && rounds >= straights) ? edge_flag::Round : 0;
    if (e.serif != kNoIndex) e.flags |= edge_flag::Serif;
    // A stem partner takes precedence, so an edge leaves here with a link or a serif but not both;
    // latin_hint_edges places the two kinds in separate passes.
    if (e.link != kNoIndex && e.serif != kNoIndex) {
      e.serif = kNoIndex;
      e.flags &= static_cast<std::uint8_t>(~edge_flag::Serif);
    }
    (void)latin;
  }
}

// Expects segments fresh from compute_segments and linked, with no edge assigned yet. Edges are
// built anew, which also drops old Done flags and blue zones.
void compute_edges(GlyphHints& h, int axis) {
  AxisHints& ax = h.axes[axis];
  ax.edges.clear();
  const std::int32_t s = h.scale_of(axis);
  // Vertical strokes must be at least a pixel tall: 128 units at a y scale of 0x8000. Horizontal
  // ones have no minimum length.
  const std::int32_t length_threshold = axis == 0 ? font_units_per(0x400000, h.y_scale) : 0;
  const std::int32_t width_threshold = font_units_per(0x200000, s);
  const std::int32_t style_threshold = h.metrics ? h.metrics->axis[axis].edge_distance_threshold : 0;
  // The joining distance is limited to a quarter pixel and then taken back to font units. A style
  // value of 50 at scale 0x8000 scales to 25, is cut to 16 and becomes 32 units. Without metrics
  // the threshold is 0 at a nonzero scale, so no segments join.
  const std::int32_t scaled = std::min<std::int32_t>(mul_fix(style_threshold, s), 16);
  const std::int32_t threshold = s == 0 ? 0x7FFFFFFF : font_units_per(std::int64_t{scaled} << 16, s);
  auto& segs = ax.segments;
  auto skipped = [&](const Segment& seg) {
    if (seg.height < length_threshold) return true;
    // A stroke wandering more than half a pixel to either side of its middle is too slanted to
    // align.
    if (seg.delta > width_threshold) return true;
    // Serif segments need one and a half times the minimum: with a threshold of 128, a height
    // below 192 is skipped.
    if (seg.serif != kNoIndex && 2 * std::int64_t{seg.height} < 3 * std::int64_t{length_threshold}) return true;
    return false;
  };
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& seg = segs[i];
    if (seg.dir == hint_dir::None || skipped(seg)) continue;
    bool joined = false;
    for (std::size_t e = 0; e < ax.edges.size(); ++e) {
      // Opposite directions never share an edge, which keeps the two sides of a thin stem apart.
      if (ax.edges[e].dir != seg.dir) continue;
      if (std::abs(std::int64_t{seg.pos} - ax.edges[e].fpos) < std::abs(std::int64_t{threshold})) {
        add_to_edge(ax, static_cast<std::uint32_t>(e), static_cast<std::uint32_t>(i));
        joined = true;
        break;
      }
    }
    if (!joined) insert_edge_for(h, axis, static_cast<std::uint32_t>(i), seg.dir == ax.major_dir);
  }
  // Segments without direction come second because they may only join an edge that exists, of
  // either direction; they never create one.
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& seg = segs[i];
    if (seg.dir != hint_dir::None || skipped(seg)) continue;
    for (std::size_t e = 0; e < ax.edges.size(); ++e) {
      if (std::abs(std::int64_t{seg.pos} - ax.edges[e].fpos) < std::abs(std::int64_t{threshold})) {
        add_to_edge(ax, static_cast<std::uint32_t>(e), static_cast<std::uint32_t>(i));
        break;
      }
    }
  }
  edges_sort_and_link(h, axis, true);
}

void compute_blue_edges(GlyphHints& h) {
  if (!h.metrics) return;
  AxisHints& ax = h.axes[1];
  const StyleAxis& sa = h.metrics->axis[1];
  const std::int32_t ys = h.y_scale;
  // Farthest distance at which a zone can catch an edge: 1/40 em, at most half a pixel. With 2048
  // units at scale 0x10000 that is 51, cut to 32.
  const std::int32_t best0 = std::min<std::int32_t>(mul_fix(ys, h.metrics->units_per_em / 40), 32);
  for (Edge& e : ax.edges) {
    if (e.flags & edge_flag::Ignored) continue;
    std::int32_t best = best0;
    std::optional<BlueValue> chosen;
    bool neutral = false;
    for (const BlueZone& z : sa.blues) {
      if (!(z.flags & blue_flag::Active)) continue;
      const bool is_top = (z.flags & (blue_flag::Top | blue_flag::SubTop)) != 0;
      const bool is_major = e.dir == ax.major_dir;
      const bool is_neutral = (z.flags & blue_flag::Neutral) != 0;
      // Top zones take edges against the major direction and bottom zones those along it, so the
      // inner side of a stroke isn't caught. Neutral zones accept both.
      if (is_top == is_major && !is_neutral) continue;
      const std::int32_t dist = mul_fix(std::abs(std::int64_t{e.fpos} - z.ref.org), ys);
      if (dist < best) {
        best = dist;
        chosen = BlueValue{z.ref.org, z.ref.cur, z.ref.fit};
        neutral = is_neutral;
      }
      // A round edge past the flat reference may fit the overshoot better. For a top zone with ref
      // 1000 and shoot 1020 at scale 0x8000, a round edge at 1018 is 9 from the first and 1 from
      // the second, so it takes the overshoot's position.
      if ((e.flags & edge_flag::Round) && dist != 0 && !is_neutral) {
        const bool overshoot_side = is_top ? e.fpos > z.ref.org : e.fpos < z.ref.org;
        if (overshoot_side) {
          const std::int32_t d2 = mul_fix(std::abs(std::int64_t{e.fpos} - z.shoot.org), ys);
          if (d2 < best) {
            best = d2;
            chosen = BlueValue{z.shoot.org, z.shoot.cur, z.shoot.fit};
            neutral = is_neutral;
          }
        }
      }
    }
    if (chosen) {
      e.blue = chosen;
      // Remembered so that latin_hint_edges can give up this zone in favour of a firm one on the
      // other side of the stem.
      if (neutral) e.flags |= edge_flag::NeutralBlue;
    }
  }
}

// ---- stem widths --------------------------------------------------------------

std::int32_t snap_stem_width(std::span<const StemWidth> widths, std::int32_t d) {
  // A standard width farther away than this is no candidate at all; in that case the width is
  // returned as it came.
  std::int64_t best = 98;
  std::optional<std::int32_t> reference;
  for (const StemWidth& w : widths) {
    const std::int64_t dist = std::abs(std::int64_t{d} - w.cur);
    if (dist < best) {
      best = dist;
      reference = w.cur;
    }
  }
  if (!reference) return d;
  const std::int64_t r = round64(*reference);
  // The nearest width is used only if d also lies within 48 of its rounded value. For a reference
  // of 70, rounded to 64, d = 100 becomes 70 while 115 stays.
  if (d < r + 48 && d > r - 48) return *reference;
  return d;
}

// Fits a stem width in 26.6 and keeps its sign, so callers may pass the distance from either edge.
// The switches in hint_flags choose between smooth fitting and snapping, per axis.
std::int32_t compute_stem_width(const StemContext& ctx, std::int32_t distance, std::int32_t base_delta,
                                std::uint8_t base_flags, std::uint8_t stem_flags) {
  // Extra-light styles keep their natural widths, since the minimums below would thicken them
  // visibly.
  if (!(ctx.hint_flags & hint_switch::StemAdjust) || ctx.extra_light) return distance;
  const bool negative = distance < 0;
  std::int64_t d = std::abs(std::int64_t{distance});
  auto sign = [&](std::int64_t v) { return saturate_i32(negative ? -v : v); };
  auto smooth = [&](std::int64_t dd) -> std::int64_t {
    // Lower limits: round stems under 80 become one pixel, straight ones get at least 56.
    if (base_flags & edge_flag::Round) {
      if (dd < 80) dd = 64;
    } else if (dd < 56) {
      dd = 56;
    }
    if (!ctx.widths.empty()) {
      const std::int64_t w0 = ctx.widths[0].cur;
      // Near the first standard width, all stems take that width, so that similar strokes look
      // alike; 48 is the floor.
      if (std::abs(w0 - dd) < 40) return std::max<std::int64_t>(w0, 48);
    }
    if (dd >= 192) {
      // The base edge has already moved in the direction of the stem, so part of that move is
      // taken off the width at small sizes. At 20 ppem a move of 20 counts as 20 · 10 / 20 = 10,
      // and a width of 230 becomes 192 instead of 256.
      if ((distance < 0) == (base_delta < 0) && base_delta != 0) {
        std::int64_t delta = std::abs(std::int64_t{base_delta});
        if (ctx.ppem >= 30) {
          delta = 0;
        } else if (ctx.ppem >= 10) {
          delta = delta * (30 - ctx.ppem) / 20;
        }
        dd = (dd - delta + 32) & ~std::int64_t{63};
      } else {
        dd = (dd + 32) & ~std::int64_t{63};
      }
    } else {
      const std::int64_t f = dd & 63;
      // Under three pixels the fraction is pulled to 10 or 54, unless it is up to 9 or already 54
      // and more: 150 = 128 + 22 becomes 138, 170 = 128 + 42 becomes 182.
      if (f > 9) {
        if (f <= 31) {
          dd = (dd & ~std::int64_t{63}) + 10;
        } else if (f <= 53) {
          dd = (dd & ~std::int64_t{63}) + 54;
        }
      }
    }
    return dd;
  };
  if (ctx.axis == 1) {
    if (!(ctx.hint_flags & hint_switch::VerticalSnap)) {
      // Serifs thinner than three pixels keep their natural height.
      if (d < 192 && (stem_flags & edge_flag::Serif)) return distance;
      return sign(smooth(d));
    }
    d = snap_stem_width(ctx.widths, static_cast<std::int32_t>(d));
    // Whole pixels, at least one, rounding up only from a fraction of 48: 111 gives 64 and 112
    // gives 128.
    return sign(std::max<std::int64_t>(64, (d + 16) & ~std::int64_t{63}));
  }
  if (!(ctx.hint_flags & hint_switch::HorizontalSnap)) return sign(smooth(d));
  const std::int64_t o = snap_stem_width(ctx.widths, static_cast<std::int32_t>(d));
  if (ctx.hint_flags & hint_switch::Mono) return sign(std::max<std::int64_t>(64, (o + 32) & ~std::int64_t{63}));
  // Very thin stems go halfway to a full pixel: 40 becomes 52.
  if (o <= 47) return sign((o + 64) / 2);
  if (o > 127) return sign((o + 32) & ~std::int64_t{63});
  // For 48 to 127 the candidate is one pixel, or two from 106 on. It holds only if it is within 15
  // of the unsnapped width: 70 becomes 64, but 85 would lose 21 and stays 85.
  const std::int64_t m = (o + 22) & ~std::int64_t{63};
  if (std::abs(d - m) > 15) return sign(d <= 47 ? (d + 64) / 2 : d);
  return sign(m);
}

// ---- edge placement -----------------------------------------------------------

namespace {

// The centre candidates of a short stem around round(centre): ±32 for up to
// one pixel, −38 and +26 above; the nearer to `centre` wins, a tie the +.
std::int32_t short_stem_centre(std::int64_t centre, std::int32_t cur_len) {
  // Centres half a pixel off the grid put the sides of a one-pixel stem on grid lines. For centre
  // 100 and length 64, r is 128 and the candidates are 96 and 160; 96 is nearer, so the stem
  // covers 64 to 128.
  const std::int64_t r = round64(centre);
  const std::int64_t minus = cur_len > 64 ? r - 38 : r - 32;
  const std::int64_t plus = cur_len > 64 ? r + 26 : r + 32;
  return saturate_i32(std::abs(centre - minus) < std::abs(centre - plus) ? minus : plus);
}

// The range of the work coordinate v over the end points of an edge's first
// and last segments.
void widen_range(const GlyphHints& h, const AxisHints& ax, const Edge& e, std::int32_t& lo, std::int32_t& hi) {
  // Needs v as compute_segments left it for this axis.
  for (std::uint32_t si : {e.first, e.last}) {
    if (si == kNoIndex) continue;
    const Segment& s = ax.segments[si];
    for (std::uint32_t pi : {s.first, s.last}) {
      lo = std::min(lo, h.points[pi].v);
      hi = std::max(hi, h.points[pi].v);
    }
  }
}

void ordering_guard(std::vector<Edge>& edges, std::size_t i, bool top_to_bottom) {
  Edge& e = edges[i];
  if (i == 0 || e.link == kNoIndex) return;
  const Edge& prev = edges[i - 1];
  const bool wrong = top_to_bottom ? e.pos > prev.pos : e.pos < prev.pos;
  // The edge is pulled back to its neighbour only if its partner is more than 16 away from there;
  // otherwise the stem would nearly collapse.
  if (wrong && std::abs(std::int64_t{edges[e.link].pos} - prev.pos) > 16) e.pos = prev.pos;
}

void ordering_guard_next(std::vector<Edge>& edges, std::size_t i, bool top_to_bottom) {
  Edge& e = edges[i];
  if (i + 1 >= edges.size() || e.link == kNoIndex) return;
  const Edge& next = edges[i + 1];
  const bool wrong = top_to_bottom ? e.pos < next.pos : e.pos > next.pos;
  if (wrong && std::abs(std::int64_t{edges[e.link].pos} - next.pos) > 16) e.pos = next.pos;
}

}  // namespace

// Places the edges in order of certainty: blue zones, then stems, then serifs and leftovers. Done
// marks a final position, and `anchor`, the first edge placed, carries its shift over to the stems
// that follow. Edges must be sorted and linked.
void latin_hint_edges(GlyphHints& h, int axis, std::int32_t ppem) {
  AxisHints& ax = h.axes[axis];
  auto& edges = ax.edges;
  if (edges.empty() || !h.metrics) return;
  const StyleAxis& sa = h.metrics->axis[axis];
  StemContext ctx;
  ctx.hint_flags = h.hint_flags;
  ctx.ppem = ppem;
  ctx.axis = axis;
  ctx.widths = std::span<const StemWidth>(sa.widths.data(), std::min<std::size_t>(sa.width_count, kMaxStemWidths));
  ctx.extra_light = sa.extra_light;
  const bool ttb = axis == 1 && h.metrics->top_to_bottom;
  constexpr std::uint8_t kDone = edge_flag::Done;
  std::uint32_t anchor = kNoIndex;
  bool serifs_pending = false;

  // Blue edges.
  if (axis == 1) {
    for (std::size_t i = 0; i < edges.size(); ++i) {
      Edge& e = edges[i];
      if (e.flags & kDone) continue;
      // A partner that is already placed no longer offers its zone.
      const bool link_has = e.link != kNoIndex && !(edges[e.link].flags & kDone) && edges[e.link].blue;
      bool use_edge = e.blue.has_value();
      bool use_link = link_has;
      bool other_dropped = false;  // the other edge's blue was dropped as neutral
      // One side of the stem leads when both have zones. A neutral zone yields to a firm one, and
      // between two neutral ones the partner's yields.
      if (use_edge && use_link) {
        if (edges[e.link].flags & edge_flag::NeutralBlue) {
          use_link = false;
          other_dropped = true;
        } else if (e.flags & edge_flag::NeutralBlue) {
          use_edge = false;
          other_dropped = true;
        } else {
          use_link = false;
        }
      }
      if (!use_edge && !use_link) continue;
      const std::uint32_t i1 = use_edge ? static_cast<std::uint32_t>(i) : e.link;
      const std::uint32_t i2 = use_edge ? e.link : static_cast<std::uint32_t>(i);
      Edge& e1 = edges[i1];
      e1.pos = e1.blue->fit;
      e1.flags |= kDone;
      if (i2 != kNoIndex) {
        Edge& e2 = edges[i2];
        // An edge with a firm zone of its own isn't derived from the width; it is pinned to that
        // zone when its turn comes.
        if ((!e2.blue || other_dropped) && !(e2.flags & kDone)) {
          e2.pos = saturate_i32(std::int64_t{e1.pos} +
                                compute_stem_width(ctx, saturate_i32(std::int64_t{e2.opos} - e1.opos), 0, e1.flags,
                                                   e2.flags));
          e2.flags |= kDone;
        }
      }
      if (anchor == kNoIndex) anchor = i1;
    }
  }

  // Stems.
  for (std::size_t i = 0; i < edges.size(); ++i) {
    Edge& e = edges[i];
    if (e.flags & kDone) continue;
    if (e.link == kNoIndex) {
      serifs_pending = true;
      continue;
    }
    Edge& link = edges[e.link];
    const std::int32_t org_len = saturate_i32(std::int64_t{link.opos} - e.opos);
    // The width has the sign of org_len, so adding it to this edge always leads towards the
    // partner.
    const std::int32_t cur_len = compute_stem_width(ctx, org_len, 0, e.flags, link.flags);
    if (anchor == kNoIndex) {
      const std::int64_t centre = std::int64_t{e.opos} + org_len / 2;
      // Stems under one and a half pixels are placed by their centre, wider ones by rounding this
      // edge.
      if (cur_len < 96) {
        const std::int32_t c = short_stem_centre(centre, cur_len);
        e.pos = saturate_i32(std::int64_t{c} - cur_len / 2);
      } else {
        e.pos = round64(e.opos);
      }
      anchor = static_cast<std::uint32_t>(i);
      e.flags |= kDone;
      if (!(link.flags & kDone)) {
        // Computed again now that the edge's own move is known, since wide stems give up part of
        // it.
        link.pos = saturate_i32(std::int64_t{e.pos} +
                                compute_stem_width(ctx, org_len, saturate_i32(std::int64_t{e.pos} - e.opos), e.flags,
                                                   link.flags));
        link.flags |= kDone;
      }
    } else {
      const Edge& a = edges[anchor];
      // Later stems start from where the anchor's shift would carry them, which preserves the
      // spacing between stems.
      const std::int64_t org_pos = std::int64_t{e.opos} + (std::int64_t{a.pos} - a.opos);
      if (link.flags & kDone) {
        e.pos = saturate_i32(std::int64_t{link.pos} - cur_len);
      } else {
        const std::int64_t centre = org_pos + org_len / 2;
        if (cur_len >= 96) {
          // Two candidates, this edge on the grid or the partner on it; the one that moves the
          // centre less wins. With org_pos 70 and both lengths 120, they are 64 and 192 - 120 =
          // 72, off centre by 6 and 2, so the edge goes to 72.
          const std::int64_t c1 = round64(org_pos);
          const std::int64_t c2 = std::int64_t{round64(org_pos + org_len)} - cur_len;
          const std::int64_t d1 = std::abs(c1 + cur_len / 2 - centre);
          const std::int64_t d2 = std::abs(c2 + cur_len / 2 - centre);
          e.pos = saturate_i32(d1 < d2 ? c1 : c2);
          link.pos = saturate_i32(std::int64_t{e.pos} + cur_len);
        } else {
          const std::int32_t c = short_stem_centre(centre, cur_len);
          e.pos = saturate_i32(std::int64_t{c} - cur_len / 2);
          link.pos = saturate_i32(std::int64_t{c} + cur_len / 2);
        }
        link.flags |= kDone;
      }
      e.flags |= kDone;
    }
    ordering_guard(edges, i, ttb);
  }

  // Three evenly spaced stems.
  if (axis == 0) {
    auto spread = [&](std::size_t a, std::size_t b, std::size_t c, std::initializer_list<std::size_t> also) {
      // Applies only where b lies midway between a and c within an eighth of a pixel before
      // fitting.
      if (std::abs(2 * std::int64_t{edges[b].opos} - edges[a].opos - edges[c].opos) >= 8) return;
      // Restores equal gaps: a at 64, b at 256 and c at 450 put c at 448. The edges in `also` move
      // by the same -2, so the third stem keeps its shape.
      const std::int64_t target = 2 * std::int64_t{edges[b].pos} - edges[a].pos;
      const std::int64_t move = target - edges[c].pos;
      edges[c].pos = saturate_i32(target);
      edges[c].flags |= kDone;
      for (std::size_t k : also) {
        edges[k].pos = saturate_i32(edges[k].pos + move);
        edges[k].flags |= kDone;
      }
    };
    if (edges.size() == 6) {
      const std::uint32_t l = edges[4].link;
      // The partner of edge 4 moves with it, unless there is none or it is edge 4 itself, which
      // would move twice.
      if (l != kNoIndex && l != 4) {
        spread(0, 2, 4, {l});
      } else {
        spread(0, 2, 4, {});
      }
    } else if (edges.size() == 12) {
      spread(1, 5, 9, {8, 11});
    }
  }

  // Serifs and the remaining edges.
  if (anchor == kNoIndex || serifs_pending) {
    for (std::size_t i = 0; i < edges.size(); ++i) {
      Edge& e = edges[i];
      if (e.flags & kDone) continue;
      bool placed = false;
      if (e.serif != kNoIndex) {
        const Edge& serif = edges[e.serif];
        const std::int64_t dist = std::abs(std::int64_t{serif.opos} - e.opos);
        // Near its base, an edge is checked for others in between. One whose v range overlaps that
        // of the pair blocks it: the edge then keeps its scaled position and stays without Done,
        // so nothing is interpolated from it.
        if (dist <= 95) {
          const std::size_t lo_i = e.opos <= serif.opos ? i : e.serif;
          const std::size_t hi_i = e.opos <= serif.opos ? e.serif : i;
          bool blocked = false;
          if (lo_i < hi_i && hi_i - lo_i > 1) {
            std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = std::numeric_limits<std::int32_t>::min();
            widen_range(h, ax, e, lo, hi);
            widen_range(h, ax, serif, lo, hi);
            for (std::size_t k = lo_i + 1; k < hi_i && !blocked; ++k) {
              std::int32_t klo = std::numeric_limits<std::int32_t>::max(),
                           khi = std::numeric_limits<std::int32_t>::min();
              widen_range(h, ax, edges[k], klo, khi);
              if (klo <= hi && khi >= lo) blocked = true;
            }
          }
          if (blocked) continue;
        }
        // A close serif follows its base rigidly, keeping the scaled distance. From 80 on it is
        // placed like an edge without a base.
        if (dist < 80) {
          e.pos = saturate_i32(std::int64_t{serif.pos} + (std::int64_t{e.opos} - serif.opos));
          placed = true;
        }
      }
      if (!placed) {
        if (anchor == kNoIndex) {
          e.pos = round64(e.opos);
          anchor = static_cast<std::uint32_t>(i);
        } else {
          // Look for the nearest placed edge on each side; between two of them the position is
          // interpolated.
          std::size_t before = kNoIndex, after = kNoIndex;
          for (std::size_t k = i; k-- > 0;) {
            if (edges[k].flags & kDone) {
              before = k;
              break;
            }
          }
          for (std::size_t k = i + 1; k < edges.size(); ++k) {
            if (edges[k].flags & kDone) {
              after = k;
              break;
            }
          }
          if (before != kNoIndex && after != kNoIndex) {
            const Edge& b = edges[before];
            const Edge& n = edges[after];
            // Equal scaled positions leave no span to divide by.
            if (b.opos == n.opos) {
              e.pos = b.pos;
            } else {
              e.pos = saturate_i32(std::int64_t{b.pos} + std::int64_t{mul_div(std::int64_t{e.opos} - b.opos,
                                                                              std::int64_t{n.pos} - b.pos,
                                                                              std::int64_t{n.opos} - b.opos)});
            }
          } else {
            const Edge& a = edges[anchor];
            // With placed edges on one side only, the distance to the anchor is rounded to half
            // pixels: 50 becomes 64.
            e.pos = saturate_i32(std::int64_t{a.pos} + ((std::int64_t{e.opos} - a.opos + 16) & ~std::int64_t{31}));
          }
        }
      }
      e.flags |= kDone;
      ordering_guard(edges, i, ttb);
      ordering_guard_next(edges, i, ttb);
    }
  }
}

// ---- point alignment ----------------------------------------------------------

void align_edge_points(GlyphHints& h, int axis, bool cjk) {
  AxisHints& ax = h.axes[axis];
  const bool snapped = (h.hint_flags & (axis == 0 ? hint_switch::HorizontalSnap : hint_switch::VerticalSnap)) != 0;
  const std::uint16_t touch = axis == 0 ? hint_point_flag::TouchX : hint_point_flag::TouchY;
  for (const Edge& e : ax.edges) {
    if (e.first == kNoIndex) continue;
    std::uint32_t si = e.first;
    // Both loops are bounded by the number of elements, so a ring that doesn't close or a segment
    // end that is never met can't hang them.
    for (std::size_t guard = 0; guard <= ax.segments.size(); ++guard) {
      const Segment& s = ax.segments[si];
      std::uint32_t p = s.first;
      for (std::size_t g2 = 0; g2 <= h.points.size(); ++g2) {
        HintPoint& pt = h.points[p];
        std::int32_t& c = axis == 0 ? pt.x : pt.y;
        if (cjk && !snapped) {
          // Shifting by the edge's move keeps each point's small offset from the edge; the other
          // branch puts all points exactly on it.
          c = saturate_i32(std::int64_t{c} + (std::int64_t{e.pos} - e.opos));
        } else {
          c = e.pos;
        }
        // The touch flag keeps align_strong_points off these points and makes them references for
        // align_weak_points.
        pt.flags |= touch;
        if (p == s.last) break;
        p = pt.next;
      }
      si = s.edge_next;
      if (si == e.first || si == kNoIndex) break;
    }
  }
}

void align_strong_points(GlyphHints& h, int axis) {
  AxisHints& ax = h.axes[axis];
  if (ax.edges.empty()) return;
  std::vector<const Edge*> sorted;
  sorted.reserve(ax.edges.size());
  // Sorted separately because the edge array may run from high to low, while the search below
  // needs ascending fpos.
  for (const Edge& e : ax.edges) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Edge* a, const Edge* b) { return a->fpos < b->fpos; });
  const std::uint16_t touch = axis == 0 ? hint_point_flag::TouchX : hint_point_flag::TouchY;
  for (HintPoint& p : h.points) {
    if (p.flags & (touch | hint_point_flag::Weak)) continue;
    const std::int32_t f = axis == 0 ? p.fx : p.fy;
    const std::int32_t o = axis == 0 ? p.ox : p.oy;
    std::int32_t& c = axis == 0 ? p.x : p.y;
    const Edge& first = *sorted.front();
    const Edge& last = *sorted.back();
    // Outside the outermost edges a point moves along with the nearer one, keeping its scaled
    // distance.
    if (f <= first.fpos) {
      c = f == first.fpos ? first.pos : saturate_i32(std::int64_t{o} + (std::int64_t{first.pos} - first.opos));
    } else if (f >= last.fpos) {
      c = f == last.fpos ? last.pos : saturate_i32(std::int64_t{o} + (std::int64_t{last.pos} - last.opos));
    } else {
      // f lies strictly between the outermost positions here, so an edge before `it` exists, and
      // unless f hits an edge the span is not zero. With edges at 100 and 200 placed at 64 and
      // 128, a point at 150 goes to 96.
      auto it = std::lower_bound(sorted.begin(), sorted.end(), f,
                                 [](const Edge* e, std::int32_t v) { return e->fpos < v; });
      const Edge& hi = **it;
      if (hi.fpos == f) {
        c = hi.pos;
      } else {
        const Edge& lo = **(it - 1);
        c = saturate_i32(std::int64_t{lo.pos} +
                         mul_div(std::int64_t{f} - lo.fpos, std::int64_t{hi.pos} - lo.pos,
                                 std::int64_t{hi.fpos} - lo.fpos));
      }
    }
    p.flags |= touch;
  }
}

// Sets u of the points from first to last from the references r1 and r2, where v is the position
// before hinting and u the current one. Both references must already have their final u.
void interpolate_points(GlyphHints& h, std::uint32_t first, std::uint32_t last, std::uint32_t r1, std::uint32_t r2) {
  auto& pts = h.points;
  std::int64_t o1 = pts[r1].v, o2 = pts[r2].v, c1 = pts[r1].u, c2 = pts[r2].u;
  // The ranges below assume ascending original positions; each target has to move with its
  // original.
  if (o1 > o2) {
    std::swap(o1, o2);
    std::swap(c1, c2);
  }
  const bool flat = o1 == o2 || c1 == c2;
  // The slope as 16.16: originals 0 and 128 with targets 0 and 64 give 0x8000, and a point at 32
  // goes to 16.
  const std::int32_t k = flat ? 0 : div_fix(c2 - c1, o2 - o1);
  std::uint32_t p = first;
  for (std::size_t guard = 0; guard <= pts.size(); ++guard) {
    HintPoint& pt = pts[p];
    const std::int64_t o = pt.v;
    // Beyond a reference the point just takes over that reference's shift, without stretching.
    if (o <= o1) {
      pt.u = saturate_i32(o + (c1 - o1));
    } else if (o >= o2) {
      pt.u = saturate_i32(o + (c2 - o2));
    } else if (flat) {
      pt.u = saturate_i32(c1);
    } else {
      pt.u = saturate_i32(c1 + mul_fix(o - o1, k));
    }
    if (p == last) break;
    p = pt.next;
  }
}

// Moves the untouched points, working in u and v, and so must come after the touching passes of
// this axis. It destroys the font-unit coordinates that edge placement reads.
void align_weak_points(GlyphHints& h, int axis) {
  auto& pts = h.points;
  const std::uint16_t touch = axis == 0 ? hint_point_flag::TouchX : hint_point_flag::TouchY;
  for (HintPoint& p : pts) {
    p.u = axis == 0 ? p.x : p.y;
    p.v = axis == 0 ? p.ox : p.oy;
  }
  for (std::size_t c = 0; c < h.contours.size(); ++c) {
    const std::uint32_t first = h.contours[c], last = h.contour_last(c);
    std::uint32_t first_touched = kNoIndex;
    for (std::uint32_t i = first; i <= last; ++i) {
      if (pts[i].flags & touch) {
        first_touched = i;
        break;
      }
    }
    // A contour without a touched point has nothing to follow and stays where it was scaled to.
    if (first_touched == kNoIndex) continue;
    std::uint32_t r = first_touched;
    std::size_t touched_count = 0;
    for (std::uint32_t i = first; i <= last; ++i) touched_count += (pts[i].flags & touch) ? 1 : 0;
    // With one reference there is no span to interpolate over, so the contour moves as a whole.
    if (touched_count == 1) {
      const std::int64_t move = std::int64_t{pts[r].u} - pts[r].v;
      for (std::uint32_t i = first; i <= last; ++i) {
        if (i != r) pts[i].u = saturate_i32(pts[i].v + move);
      }
    } else {
      // Walk from the first touched point around the contour once.
      std::uint32_t p = r;
      for (std::size_t guard = 0; guard <= pts.size(); ++guard) {
        std::uint32_t q = pts[p].next;
        while (!(pts[q].flags & touch)) q = pts[q].next;
        // Neighbouring touched points have nothing between them. Without this test the call would
        // start at q and run around the contour.
        if (pts[p].next != q) interpolate_points(h, pts[p].next, pts[q].prev, p, q);
        p = q;
        if (p == r) break;
      }
    }
  }
  for (HintPoint& p : pts) (axis == 0 ? p.x : p.y) = p.u;
}

// ---- style metrics --------------------------------------------------------------

void sort_and_merge_widths(std::uint32_t& count, std::span<StemWidth> widths, std::int32_t threshold) {
  std::size_t n = std::min<std::size_t>(count, widths.size());
  if (n <= 1) return;
  // Insertion sort by font-unit width; the merge below relies on ascending order.
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && widths[j].org < widths[j - 1].org; --j) std::swap(widths[j], widths[j - 1]);
  }
  std::size_t b = 0;
  std::int64_t v = widths[0].org;
  for (std::size_t i = 1; i < n; ++i) {
    // Measured from the first width of the cluster, not the previous one, so a chain of small gaps
    // can't stretch a cluster past the threshold.
    const bool far = std::int64_t{widths[i].org} - v > threshold;
    const bool last = i == n - 1;
    if (!far && !last) continue;
    const std::size_t end = (last && !far) ? i + 1 : i;  // one past the cluster
    std::int64_t sum = 0;
    for (std::size_t k = b; k < end; ++k) {
      sum += widths[k].org;
      // Zero marks an entry absorbed into the cluster's first; the compaction at the end drops it.
      if (k != b) widths[k].org = 0;
    }
    if (end > b) widths[b].org = saturate_i32(sum / static_cast<std::int64_t>(end));
    if (!last) {
      b = i + 1;  // width i itself stays as it is
      v = widths[b].org;
    }
  }
  std::size_t kept = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (widths[i].org != 0) widths[kept++] = widths[i];
  }
  count = static_cast<std::uint32_t>(kept);
}

// Scales widths and blue zones for one size, where `ys` may first be adjusted to bring the
// x-height onto the grid. The returned scales are the ones used here, so the outline has to be
// scaled with them to match the zones.
ScaledScales scale_style_metrics(StyleMetrics& m, std::int32_t xs, std::int32_t ys, std::int32_t limit,
                                 std::int32_t ppem) {
  auto scale_axis = [](StyleAxis& a, std::int32_t s) {
    a.scale = a.base_scale = s;
    a.delta = a.base_delta = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(a.width_count, kMaxStemWidths); ++i) {
      a.widths[i].cur = a.widths[i].fit = mul_fix(a.widths[i].org, s);
    }
    // Below 40, or 5/8 of a pixel, compute_stem_width leaves the stems alone.
    a.extra_light = mul_fix(a.standard_width, s) < 40;
  };
  scale_axis(m.axis[0], xs);
  StyleAxis& v = m.axis[1];
  for (const BlueZone& z : v.blues) {
    if (!(z.flags & blue_flag::XHeight)) continue;
    const std::int32_t scaled = mul_fix(z.shoot.org, ys);
    // The bias decides how early the x-height rounds up: from a fraction of 24 normally, from 12
    // at sizes of 6 ppem up to the limit. A height of 660 = 640 + 20 goes to 640 with 40 and to
    // 704 with 52.
    const std::int32_t bias = (ppem >= 6 && limit != 0 && ppem <= limit) ? 52 : 40;
    const std::int32_t fitted = static_cast<std::int32_t>((std::int64_t{scaled} + bias) & ~std::int64_t{63});
    if (scaled != fitted && scaled != 0) {
      // The scale at which the x-height lands on the fitted value.
      const std::int32_t candidate = mul_div(ys, fitted, scaled);
      std::int64_t tallest = m.units_per_em;
      for (const BlueZone& o : v.blues) {
        tallest = std::max<std::int64_t>(tallest, o.ascender);
        tallest = std::max<std::int64_t>(tallest, -std::int64_t{o.descender});
      }
      // How far the tallest extent of the style would shift under the new scale; a shift of two
      // pixels or more rejects it.
      const std::int32_t moved = mul_fix(tallest, std::int64_t{candidate} - ys);
      support::log_with(kPipelineTarget, support::LogLevel::Trace, [&] {
        return "[XHEIGHT] scaled=" + std::to_string(scaled) + " fitted=" + std::to_string(fitted) +
               " scale=" + std::to_string(candidate) + " moved=" + std::to_string(moved);
      });
      if (moved >= -127 && moved <= 127) ys = candidate;
    }
    // Only the first x-height zone decides.
    break;
  }
  // Has to wait until `ys` is settled.
  scale_axis(v, ys);
  for (BlueZone& z : v.blues) {
    z.ref.cur = z.ref.fit = mul_fix(z.ref.org, ys);
    z.shoot.cur = z.shoot.fit = mul_fix(z.shoot.org, ys);
    z.flags &= ~blue_flag::Active;
    const std::int32_t delta = mul_fix(std::int64_t{z.ref.org} - z.shoot.org, ys);
    // A zone is active only while its flat and overshoot positions are within 3/4 of a pixel; at
    // larger sizes it no longer catches edges.
    if (delta >= -48 && delta <= 48) {
      z.ref.fit = round64(z.ref.cur);
      std::int32_t d2;
      // The overshoot is left out below half a pixel, is half a pixel up to 47 and a full one at
      // 48. With ref 640 and shoot 680, delta is -40 and the overshoot is fitted to 640 + 32 =
      // 672.
      if (std::abs(delta) < 32) {
        d2 = 0;
      } else if (delta > 0) {
        d2 = delta < 48 ? -32 : -64;
      } else {
        d2 = delta > -48 ? 32 : 64;
      }
      z.shoot.fit = z.ref.fit + d2;
      z.flags |= blue_flag::Active;
    }
  }
  for (BlueZone& z : v.blues) {
    if (!(z.flags & blue_flag::Active) || !(z.flags & blue_flag::SubTop)) continue;
    for (const BlueZone& o : v.blues) {
      if (&o == &z || !(o.flags & blue_flag::Active) || (o.flags & blue_flag::SubTop)) continue;
      // The fitted ranges overlap, so both zones would compete for the same edges; the sub-top
      // zone gives way.
      if (z.shoot.fit >= o.ref.fit && o.shoot.fit >= z.ref.fit) {
        z.flags &= ~blue_flag::Active;
        break;
      }
    }
  }
  return {xs, ys};
}

}  // namespace mavrel::fontengine
