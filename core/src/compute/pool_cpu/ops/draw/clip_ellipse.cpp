// Clip trees and the clipped-ellipse iterators of arcs, sectors and bands.
#include "compute/pool_cpu/ops/draw/clip_ellipse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu::draw {

namespace {

using support::saturate_cast;
using Type = ClipNode::Type;

constexpr double DEG_TO_RAD = 0.017453292519943295;

double radians(float degrees) { return static_cast<double>(degrees) * DEG_TO_RAD; }

// Solves A·X + B·y + C = 0 for X and pulls in whichever end of the span fails the test. For the
// leaf (1, 0, −3) on [−5, 5] the crossing is 3; the left end gives −8 and moves to 3, so [3, 5]
// remains. When both ends fail, the crossing lies beyond the span and start passes end, unless
// rounding brings them together.
SegmentList leaf_spans(const ClipNode& n, std::int32_t x0, std::int32_t y, std::int32_t x1) {
  const double yd = y;
  // A horizontal line has no usable crossing, so the row is kept or dropped whole.
  if (std::fabs(n.a) < 1e-9) {
    if (n.b * yd + n.c < -1e-9) return {};
    return {{x0, x1}};
  }
  const double ix = -(n.b * yd + n.c) / n.a;
  std::int32_t s = x0;
  std::int32_t e = x1;
  // A NaN crossing leaves the end where it was. A nearly horizontal line can cross far outside 32
  // bits, hence the saturating cast.
  if (n.a * static_cast<double>(x0) + n.b * yd + n.c < 1e-9 && !std::isnan(ix)) {
    s = saturate_cast<std::int32_t>(std::round(std::max(static_cast<double>(x0), ix)));
  }
  if (n.a * static_cast<double>(x1) + n.b * yd + n.c < 1e-9 && !std::isnan(ix)) {
    e = saturate_cast<std::int32_t>(std::round(std::min(static_cast<double>(x1), ix)));
  }
  if (s <= e) return {{s, e}};
  return {};
}

bool segment_less(const ClipSegment& p, const ClipSegment& q) {
  return p.start < q.start || (p.start == q.start && p.end < q.end);
}

ClipEllipse with_ring(std::optional<ClipNode> root, EllipseRing ring) {
  ClipEllipse e;
  e.root = std::move(root);
  e.ring = ring;
  return e;
}

// The ring width for a filled ellipse, saturating because both extents may be near the 32-bit
// limit.
std::int32_t filled_width(std::int32_t a, std::int32_t b) {
  return support::saturating_add(support::saturating_add(a, b), std::int32_t{1});
}

}  // namespace

ClipNode ClipNode::leaf(double a, double b, double c) {
  ClipNode n;
  n.type = Type::Leaf;
  n.a = a;
  n.b = b;
  n.c = c;
  return n;
}

// Moves both children to the heap, so the new node owns them.
ClipNode ClipNode::combine(Type type, ClipNode left, ClipNode right) {
  ClipNode n;
  n.type = type;
  n.left = std::make_unique<ClipNode>(std::move(left));
  n.right = std::make_unique<ClipNode>(std::move(right));
  return n;
}

void insertion_sort_events(SegmentList& s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    const ClipSegment v = s[i];
    std::size_t j = i;
    for (; j > 0 && segment_less(v, s[j - 1]); --j) s[j] = s[j - 1];
    s[j] = v;
  }
}

SegmentList sort_clip_events(SegmentList s) {
  if (s.size() <= 1) return s;
  // Either sort gives the same list: the order compares both start and end, so segments that tie
  // are identical.
  if (s.size() <= 20) {
    insertion_sort_events(s);
  } else {
    std::sort(s.begin(), s.end(), segment_less);
  }
  SegmentList out;
  out.reserve(s.size());
  out.push_back(s[0]);
  for (std::size_t i = 1; i < s.size(); ++i) {
    ClipSegment& current = out.back();
    // Neighbours one apart are joined too: [0, 4], [5, 8], [10, 12] become [0, 8], [10, 12]. The
    // addition saturates because an end may be the largest 32-bit value.
    if (s[i].start > support::saturating_add(current.end, std::int32_t{1})) {
      out.push_back(s[i]);
    } else {
      // The maximum matters when a segment lies inside the current one: [0, 9] followed by [2, 3]
      // must stay [0, 9].
      current.end = std::max(current.end, s[i].end);
    }
  }
  return out;
}

SegmentList clip_tree_spans(const ClipNode* node, std::int32_t x0, std::int32_t y, std::int32_t x1) {
  if (node == nullptr) return {{x0, x1}};
  switch (node->type) {
    case Type::Leaf:
      return leaf_spans(*node, x0, y, x1);
    case Type::And: {
      const SegmentList l = clip_tree_spans(node->left.get(), x0, y, x1);
      const SegmentList r = clip_tree_spans(node->right.get(), x0, y, x1);
      SegmentList out;
      for (const ClipSegment& p : l) {
        // Pairs that do not meet give s > e and are dropped: [0, 9] against [−5, 2] and [7, 20]
        // yields [0, 2] and [7, 9].
        for (const ClipSegment& q : r) {
          const std::int32_t s = std::max(p.start, q.start);
          const std::int32_t e = std::min(p.end, q.end);
          if (s <= e) out.push_back({s, e});
        }
      }
      return sort_clip_events(std::move(out));
    }
    case Type::Or: {
      SegmentList out = clip_tree_spans(node->left.get(), x0, y, x1);
      const SegmentList r = clip_tree_spans(node->right.get(), x0, y, x1);
      out.insert(out.end(), r.begin(), r.end());
      // Merging keeps an X that both children cover from being returned, and so painted, twice.
      return sort_clip_events(std::move(out));
    }
  }
  return {};
}

// Reflects the tree in the line X = Y; C does not change under that reflection.
void clip_tree_mirror(ClipNode& root) {
  if (root.type == Type::Leaf) {
    std::swap(root.a, root.b);
    return;
  }
  if (root.left) clip_tree_mirror(*root.left);
  if (root.right) clip_tree_mirror(*root.right);
}

// The root keeps its type but loses its children, and clip_tree_spans reads a null child as
// keeping the whole span, so a freed tree must not be evaluated again.
void clip_tree_free(ClipNode& root) {
  root.left.reset();
  root.right.reset();
}

std::pair<float, float> normalize_angles(float start, float end) {
  if (end - start >= 360.0f) return {0.0f, 360.0f};
  if (start < 0.0f) start = 360.0f - std::fmod(-start, 360.0f);
  // Also needed after the step above, where −360 yields 360.
  start = std::fmod(start, 360.0f);
  // The sweep runs forwards from start, wrapping where needed: (350, 10) becomes (350, 370) and
  // (−90, 90) becomes (270, 450). The end may therefore exceed 360.
  const float sweep = start > end ? 360.0f - std::fmod(start - end, 360.0f) : std::fmod(end - start, 360.0f);
  return {start, start + sweep};
}

ClipEllipse clip_ellipse_new(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end) {
  if (a < b) {
    // Exchanging X and Y turns an angle t into 90 − t and reverses its direction, so start and end
    // change places. The ring is then rebuilt with the true extents and the tree mirrored back.
    // The inner call has its larger extent first and does not recurse again.
    ClipEllipse e = clip_ellipse_new(b, a, w, 90.0f - end, 90.0f - start);
    e.ring = ellipse_init(a, b, w);
    if (e.root) clip_tree_mirror(*e.root);
    return e;
  }
  std::tie(start, end) = normalize_angles(start, end);
  // A full turn needs no tree, which is why the mirroring above tests for a root.
  if (end == start + 360.0f) return with_ring(std::nullopt, ellipse_init(a, b, w));

  const double s = radians(start);
  const double e = radians(end);
  const double ad = a;
  const double bd = b;
  const double t = static_cast<double>((std::int64_t{a} + b) * (std::int64_t{a} - b));
  // Each line is the ellipse's normal at the angle's point (a·cos, b·sin), so the arc's ends are
  // cut square to the curve. The constant is sin(2·angle)·(a² − b²)/2, zero for a circle. With a =
  // b = 10, the angles 0 and 90 give Y >= 0 and X >= 0, one quarter.
  ClipNode lc = ClipNode::leaf(std::sin(s) * -ad, std::cos(s) * bd,
                               (std::sin(static_cast<double>(start) * 3.141592653589793 / 90.0) * t) * 0.5);
  ClipNode rc = ClipNode::leaf(std::sin(e) * ad, std::cos(e) * -bd,
                               (std::sin(static_cast<double>(end) * 3.141592653589793 / 90.0) * -t) * 0.5);
  const Type k = end - start < 180.0f ? Type::And : Type::Or;
  ClipNode root;
  // Normals of a non-circular ellipse generally miss the centre, so one line alone can cut the far
  // side of the ring wrongly; tests on the sign of Y confine them. At multiples of 180 the normal
  // is the X axis itself and no extra test is needed.
  if (std::fmod(start, 180.0f) != 0.0f && std::fmod(end, 180.0f) != 0.0f) {
    const std::int32_t i = saturate_cast<std::int32_t>(start / 180.0f);
    const std::int32_t j = saturate_cast<std::int32_t>(end / 180.0f);
    // i and j count the half-turns before each angle; an odd sum puts the angles in opposite
    // halves, each cut by its own line. For 45 to 225, i = 0 and j = 1: the start's line cuts Y >=
    // 0, the end's Y <= 0.
    if (((std::int64_t{i} + j) & 1) != 0) {
      ClipNode ys = ClipNode::leaf(0.0, i % 2 == 0 ? 1.0 : -1.0, 0.0);
      ClipNode ye = ClipNode::leaf(0.0, j % 2 == 0 ? 1.0 : -1.0, 0.0);
      root = ClipNode::combine(Type::Or, ClipNode::combine(Type::And, std::move(ys), std::move(lc)),
                               ClipNode::combine(Type::And, std::move(ye), std::move(rc)));
    } else {
      // Both angles lie in the same half. For 30 to 60 the AND confines the arc to Y >= 0; for 60
      // to 390 the OR adds all of Y <= 0, which that arc covers completely.
      ClipNode half = ClipNode::leaf(0.0, end < 180.0f || end > 540.0f ? 1.0 : -1.0, 0.0);
      root = ClipNode::combine(k, ClipNode::combine(k, std::move(lc), std::move(rc)), std::move(half));
    }
  } else {
    root = ClipNode::combine(k, std::move(lc), std::move(rc));
  }
  return with_ring(std::move(root), ellipse_init(a, b, w));
}

ClipEllipse pie_clip_init(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end) {
  const double s = radians(start);
  const double e = radians(end);
  const double ad = a;
  const double bd = b;
  const float sweep = end - start;
  // Both lines run through the centre, hence C = 0; the first keeps the side of growing angles,
  // the second that of falling ones.
  ClipNode lc = ClipNode::leaf(-(std::sin(s) * bd), std::cos(s) * ad, 0.0);
  ClipNode rc = ClipNode::leaf(std::sin(e) * bd, -(std::cos(e) * ad), 0.0);
  // On a circle, 0 to 270 gives Y >= 0 or X <= 0, which leaves out just the quarter from 270 to
  // 360.
  ClipNode root = ClipNode::combine(sweep < 180.0f ? Type::And : Type::Or, std::move(lc), std::move(rc));
  if (sweep < 90.0f) {
    // The opposite sector would pass both radii's tests.
    root = ClipNode::combine(Type::And, std::move(root),
                             ClipNode::leaf((std::cos(s) * ad + std::cos(e) * ad) * 0.5,
                                            (std::sin(s) * bd + std::sin(e) * bd) * 0.5, 0.0));
  }
  return with_ring(std::move(root), ellipse_init(a, b, w));
}

ClipEllipse pie_side_clip_init(std::int32_t a, std::int32_t b, std::int32_t w, float angle) {
  const double s = radians(angle);
  const double xl = std::cos(s) * static_cast<double>(a);
  const double yl = std::sin(s) * static_cast<double>(b);
  // Scaling w by the normal's length makes the first two leaves keep points within w doubled
  // units, w / 2 pixels, of the radius. The third drops the half beyond the centre. For a = b =
  // 100, angle 0 and w = 4 they give −4 <= Y <= 4 and X >= 0.
  const double n = std::sqrt(xl * xl + yl * yl) * static_cast<double>(w);
  ClipNode root = ClipNode::combine(
      Type::And,
      ClipNode::combine(Type::And, ClipNode::leaf(-yl, xl, n), ClipNode::leaf(yl, -xl, n)),
      ClipNode::leaf(xl, yl, 0.0));
  return with_ring(std::move(root), ellipse_init(a, b, filled_width(a, b)));
}

ClipEllipse chord_clip_ellipse_new(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end) {
  const double s = radians(start);
  const double e = radians(end);
  const double ad = a;
  const double bd = b;
  // The normal's sign follows the order of the angles, so the arc's side is kept for long sweeps
  // too. With a = b = 10, 0 to 90 keeps X + Y >= 10, while 90 to 360 keeps X + Y <= 10.
  const double ca = std::sin(e) * bd - std::sin(s) * bd;
  const double cb = std::cos(s) * ad - std::cos(e) * ad;
  const double cc = -((std::cos(s) * ad) * ca + (std::sin(s) * bd) * cb);
  return with_ring(ClipNode::leaf(ca, cb, cc), ellipse_init(a, b, w));
}

ClipEllipse chord_line_clip_init(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end) {
  const double s = radians(start);
  const double e = radians(end);
  const double ad = a;
  const double bd = b;
  const double ca = std::sin(e) * bd - std::sin(s) * bd;
  const double cb = std::cos(s) * ad - std::cos(e) * ad;
  const double cc = -((std::sin(s) * bd) * cb + (std::cos(s) * ad) * ca);
  // The second leaf is the first one reversed and moved inwards by 2w doubled units, so the band
  // is w pixels deep.
  ClipNode root = ClipNode::combine(
      Type::And, ClipNode::leaf(ca, cb, cc),
      ClipNode::leaf(-ca, -cb, -cc + 2.0 * static_cast<double>(w) * std::sqrt(cb * cb + ca * ca)));
  return with_ring(std::move(root), ellipse_init(a, b, filled_width(a, b)));
}

std::optional<RingSpan> clip_ellipse_next(ClipEllipse& e) {
  // One ring span may give no piece or several, so this reads on until something is queued.
  while (e.pending.empty()) {
    const auto s = ellipse_next(e.ring);
    if (!s) return std::nullopt;
    for (const ClipSegment& seg : clip_tree_spans(e.root ? &*e.root : nullptr, s->x0, s->y, s->x1)) {
      e.pending.push_back({seg.start, s->y, seg.end});
    }
  }
  const RingSpan out = e.pending.front();
  e.pending.pop_front();
  return out;
}

void draw_clip_ellipse(std::int32_t x0, std::int32_t y0, std::int32_t a, std::int32_t b, ClipEllipse& e,
                       DrawTarget& target, Ink ink) {
  // The iterator should arrive unwalked: pieces already queued in `pending` are discarded below,
  // not painted.
  const auto first = target.empty() ? std::nullopt : first_ring_row(y0, b, target.row_lo(), target.row_hi());
  if (first) {
    // Rows above the first one written are not walked.
    ellipse_skip_rows(e.ring, *first);
    const std::int64_t height = target.height();
    // The ring's spans, each cut by the tree as clip_ellipse_next cuts them;
    // the walk ends with the rows of the target also where the tree keeps
    // nothing of them.
    const ClipNode* root = e.root ? &*e.root : nullptr;
    while (const auto s = ellipse_next(e.ring)) {
      // Rows come out in pairs ±Y with |Y| never falling.
      const std::int64_t yy = s->y < 0 ? -std::int64_t{s->y} : std::int64_t{s->y};
      // Both rows of the pair must be outside, since one may still be visible after the other has
      // left the target. With y0 = −10, b = 40 and height 20, |Y| = 30 gives rows −5 and 25 and
      // ends the walk.
      if (std::int64_t{y0} + (b - yy) / 2 < 0 && std::int64_t{y0} + (b + yy) / 2 >= height) break;
      const std::int64_t row = saturate_cast<std::int32_t>(std::int64_t{y0} + (std::int64_t{s->y} + b) / 2);
      for (const ClipSegment& seg : clip_tree_spans(root, s->x0, s->y, s->x1)) {
        // Undoes the doubled, centred coordinates: X = −a lands on x0 and X = a on x0 + a.
        const std::int64_t xs = saturate_cast<std::int32_t>(std::int64_t{x0} + (std::int64_t{seg.start} + a) / 2);
        const std::int64_t xe = saturate_cast<std::int32_t>(std::int64_t{x0} + (std::int64_t{seg.end} + a) / 2);
        target.paint_span(row, xs, xe, ink);
      }
    }
  }
  // Runs also when nothing was painted, so the tree is released either way.
  e.ring.pending_count = 0;
  e.pending.clear();
  if (e.root) clip_tree_free(*e.root);
}

}  // namespace mavrel::compute::pool_cpu::draw
