#pragma once
// Clip trees and clipped ellipse spans: arcs, chords and pie slices are the
// spans of an ellipse ring cut by a small tree of half-planes combined by AND
// and OR. All geometry is in the doubled, centre-relative coordinates of the
// ring (ellipse_ring.hpp).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "compute/pool_cpu/ops/draw/ellipse_ring.hpp"

namespace mavrel::compute::pool_cpu::draw {

// A leaf keeps the points with A·X + B·Y + C >= 0 (within the tolerances of
// clip_tree_spans); AND keeps what both children keep, OR what either does.
struct ClipNode {
  enum class Type : std::uint8_t { Leaf, And, Or };
  Type type = Type::Leaf;
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
  std::unique_ptr<ClipNode> left;
  std::unique_ptr<ClipNode> right;

  static ClipNode leaf(double a, double b, double c);
  static ClipNode combine(Type type, ClipNode left, ClipNode right);
};

// A segment of X values, start <= end.
struct ClipSegment {
  std::int32_t start = 0;
  std::int32_t end = 0;
  friend bool operator==(const ClipSegment&, const ClipSegment&) = default;
};
using SegmentList = std::vector<ClipSegment>;

// The parts of the span (X0, Y, X1) that the tree keeps, sorted and merged;
// no tree keeps the whole span.
SegmentList clip_tree_spans(const ClipNode* node, std::int32_t x0, std::int32_t y, std::int32_t x1);
// Sorted by (start, end), then touching or overlapping segments merged.
SegmentList sort_clip_events(SegmentList segments);
// In-place ascending sort by (start, end).
void insertion_sort_events(SegmentList& segments);
// Swaps A and B of every leaf.
void clip_tree_mirror(ClipNode& root);
// Releases every node below the root.
void clip_tree_free(ClipNode& root);

// (start, end) in degrees, normalised: a full turn (0, 360) when the sweep
// reaches 360, else start in [0, 360) and end = start + the sweep.
std::pair<float, float> normalize_angles(float start, float end);

// An ellipse ring with an optional clip tree, walked span by span.
struct ClipEllipse {
  std::optional<ClipNode> root;  // none: the whole ring
  std::deque<RingSpan> pending;
  EllipseRing ring;
};

// The arc between two angles of the ellipse of extents (a, b), ring width w.
ClipEllipse clip_ellipse_new(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end);
// The sector between two radii; the angles must already be normalised.
ClipEllipse pie_clip_init(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end);
// A band of width w along the radius at `angle`, over the filled ellipse.
ClipEllipse pie_side_clip_init(std::int32_t a, std::int32_t b, std::int32_t w, float angle);
// The ring of width w cut by the chord through the two angles' points of the
// ellipse, on the arc's side; the angles must already be normalised.
ClipEllipse chord_clip_ellipse_new(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end);
// A band of width w inside the chord's straight side, over the filled ellipse.
ClipEllipse chord_line_clip_init(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end);

// The next clipped span, or none once the ring is exhausted.
std::optional<RingSpan> clip_ellipse_next(ClipEllipse& e);
// Paints every span of the iterator, the box's top-left corner at (x0, y0),
// and frees it.
void draw_clip_ellipse(std::int32_t x0, std::int32_t y0, std::int32_t a, std::int32_t b, ClipEllipse& e,
                       DrawTarget& target, Ink ink);

}  // namespace mavrel::compute::pool_cpu::draw
