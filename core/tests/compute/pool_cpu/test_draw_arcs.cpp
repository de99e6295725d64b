// Clip trees, arcs, chords, pie slices, rectangles and rounded rectangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/draw/clip_ellipse.hpp"
#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "draw_test_support.hpp"

using namespace mavrel;
using namespace mavrel::compute::pool_cpu::draw;
using namespace draw_test;
using raster::DynamicImage;

namespace {

// ---------------------------------------------------------------------------
// Clip trees

TEST(DrawClipTrees, LeavesWithoutAnXTermKeepWholeSpansOrNothing) {
  // A leaf keeps the points where a·X + b·Y + c is not negative. Coefficients as small as 1e-10
  // have to count as no X term at all. At Y = 5 the rest of the sum is 0, so treating 1e-10 as a
  // real slope would put the cut at X = 0 and shorten the span -3..7 to 0..7.
  for (double a : {0.0, 1e-10, -1e-10}) {
    const ClipNode leaf = ClipNode::leaf(a, 1.0, -5.0);
    EXPECT_TRUE(clip_tree_spans(&leaf, -3, 4, 7).empty()) << a;  // B·Y + C = -1
    EXPECT_EQ(clip_tree_spans(&leaf, -3, 5, 7), (SegmentList{{-3, 7}})) << a;
  }
  const ClipNode tolerant = ClipNode::leaf(0.0, 1.0, -5.0 + 5e-10);
  EXPECT_EQ(clip_tree_spans(&tolerant, 0, 5, 1), (SegmentList{{0, 1}}));
  // A null tree means no clipping, so the span comes back whole.
  EXPECT_EQ(clip_tree_spans(nullptr, 2, 0, 9), (SegmentList{{2, 9}}));
}

TEST(DrawClipTrees, LeavesCutSpansAtTheirLine) {
  // The leaf stands for X - 5 >= 0. Span ends are inclusive, so pixel 5 on the line stays, and a
  // span ending at 4 has nothing left.
  const ClipNode right_of_5 = ClipNode::leaf(1.0, 0.0, -5.0);
  EXPECT_EQ(clip_tree_spans(&right_of_5, 0, 0, 20), (SegmentList{{5, 20}}));
  EXPECT_TRUE(clip_tree_spans(&right_of_5, 0, 0, 4).empty());
  const ClipNode left_of_2_5 = ClipNode::leaf(-2.0, 0.0, 5.0);  // X <= 2.5, rounded half away
  // Pixel 3 itself gives -2·3 + 5 = -1 and is still kept: the span ends at the rounded cut, not at
  // the last pixel with a non-negative sum.
  EXPECT_EQ(clip_tree_spans(&left_of_2_5, 0, 0, 9), (SegmentList{{0, 3}}));
}

TEST(DrawClipTrees, AndIntersectsAndOrMergesTouchingSegments) {
  // The two leaves are X >= 5 and X <= 10, and the And keeps what both of them keep.
  const ClipNode both = ClipNode::combine(ClipNode::Type::And, ClipNode::leaf(1.0, 0.0, -5.0),
                                          ClipNode::leaf(-1.0, 0.0, 10.0));
  EXPECT_EQ(clip_tree_spans(&both, 0, 0, 20), (SegmentList{{5, 10}}));
  // Ends are inclusive, so 0..4 and 5..9 have no pixel between them and become one segment. In the
  // next case pixel 4 is missing, and the two must stay apart.
  EXPECT_EQ(sort_clip_events({{5, 9}, {0, 4}}), (SegmentList{{0, 9}}));
  EXPECT_EQ(sort_clip_events({{5, 9}, {0, 3}}), (SegmentList{{0, 3}, {5, 9}}));
  // A segment nested in an earlier one must not pull the end back: after 2..3 the merged end is
  // still 10, which is why 11..12 touches it and extends it to 12.
  EXPECT_EQ(sort_clip_events({{0, 10}, {2, 3}, {11, 12}}), (SegmentList{{0, 12}}));
  // The two kept sides, X <= 3 and X >= 5, leave out just pixel 4, so this result is two segments
  // where an And would give none.
  const ClipNode either = ClipNode::combine(ClipNode::Type::Or, ClipNode::leaf(-1.0, 0.0, 3.0),
                                            ClipNode::leaf(1.0, 0.0, -5.0));
  EXPECT_EQ(clip_tree_spans(&either, 0, 0, 9), (SegmentList{{0, 3}, {5, 9}}));
  // Long lists sort the same way as short ones.
  SegmentList many;
  // The segments are pushed in descending order, from 300..302 down to 10..12. Pixels 13 to 19 and
  // their like lie between neighbours, so nothing merges and the count stays at 30.
  for (int i = 30; i > 0; --i) many.push_back({i * 10, i * 10 + 2});
  const SegmentList sorted = sort_clip_events(many);
  ASSERT_EQ(sorted.size(), 30u);
  EXPECT_EQ(sorted.front(), (ClipSegment{10, 12}));
  EXPECT_EQ(sorted.back(), (ClipSegment{300, 302}));
}

// Compares shape and coefficients exactly, with no tolerance. Both children of an And or Or node
// are dereferenced unchecked, so the trees passed in must have both set.
bool same_tree(const ClipNode& p, const ClipNode& q) {
  if (p.type != q.type) return false;
  if (p.type == ClipNode::Type::Leaf) return p.a == q.a && p.b == q.b && p.c == q.c;
  return same_tree(*p.left, *q.left) && same_tree(*p.right, *q.right);
}

// Swapping the X and Y axes turns an angle of v degrees into 90 - v and reverses the direction of
// the turn, so start and end change places too: 30..100 on the tall ellipse becomes -10..60 on the
// wide one.
TEST(DrawClipTrees, TallArcsAreWideArcsMirrored) {
  ClipEllipse tall = clip_ellipse_new(4, 10, 1, 30.0f, 100.0f);
  ClipEllipse wide = clip_ellipse_new(10, 4, 1, 90.0f - 100.0f, 90.0f - 30.0f);
  ASSERT_TRUE(tall.root && wide.root);
  // The mirroring changes the wide tree in place, so it has to come before the comparison.
  clip_tree_mirror(*wide.root);
  EXPECT_TRUE(same_tree(*tall.root, *wide.root));
  // The ring is the tall one's.
  const auto first = ellipse_next(tall.ring);
  ASSERT_TRUE(first.has_value());
  // -4 matches the tall ellipse's first size, 4. The mirroring applies to the clip tree, while the
  // ring keeps the sizes in the order they were given.
  EXPECT_EQ(first->x0, -4);
}

TEST(DrawClipTrees, NarrowPieSectorsGetAThirdPlane) {
  // A sector of exactly 90 degrees is still bounded by two half-planes, one leaf for each side, so
  // the tree is a single And.
  const ClipEllipse right_angle = pie_clip_init(10, 10, 20, 0.0f, 90.0f);
  ASSERT_TRUE(right_angle.root);
  EXPECT_EQ(right_angle.root->type, ClipNode::Type::And);
  EXPECT_EQ(right_angle.root->left->type, ClipNode::Type::Leaf);
  EXPECT_EQ(right_angle.root->right->type, ClipNode::Type::Leaf);
  // Just under 90 degrees the tree gains a level: the left child is itself an And and the right
  // one a leaf. The pair of angles 90 and 89.9 pins the limit as strict.
  const ClipEllipse narrow = pie_clip_init(10, 10, 20, 0.0f, 89.9f);
  ASSERT_TRUE(narrow.root);
  EXPECT_EQ(narrow.root->type, ClipNode::Type::And);
  EXPECT_EQ(narrow.root->left->type, ClipNode::Type::And);
  EXPECT_EQ(narrow.root->right->type, ClipNode::Type::Leaf);
}

TEST(DrawClipTrees, AnIteratorWhoseSpansAreAllCutYieldsNothing) {
  ClipEllipse e;
  // The sum is -1 at every point, so this leaf rejects whatever span the ring offers. The iterator
  // must go on to the end of the ring and report that it is finished, not hand out an empty span.
  e.root = ClipNode::leaf(0.0, 0.0, -1.0);
  e.ring = ellipse_init(8, 6, 20);
  EXPECT_FALSE(clip_ellipse_next(e).has_value());
}

TEST(DrawClipTrees, AngleNormalisation) {
  struct Case {
    float start, end, want_start, want_end;
  };
  // Turns of 360 degrees or more, in either direction, become 0..360. Otherwise the start is
  // brought into one turn and the end follows it, past 360 if needed: 350..10 becomes 350..370,
  // and -450..-400 starts at -450 + 720 = 270 and ends 50 degrees later at 320. Equal angles stay
  // equal and mean an empty arc.
  const Case cases[] = {{0, 360, 0, 360},   {10, 400, 0, 360},  {0, -360, 0, 360}, {-90, 0, 270, 360},
                        {30, 30, 30, 30},   {350, 10, 350, 370}, {720, 730, 0, 10}, {-450, -400, 270, 320}};
  for (const Case& c : cases) {
    // The results are compared exactly, which works because whole degrees of this size have exact
    // float values.
    const auto [s, e] = normalize_angles(c.start, c.end);
    EXPECT_EQ(s, c.want_start) << c.start << " " << c.end;
    EXPECT_EQ(e, c.want_end) << c.start << " " << c.end;
  }
}

// ---------------------------------------------------------------------------
// Arcs, chords, pie slices

PixelSet arc_pixels(int x0, int y0, int x1, int y1, double s, double e, std::uint32_t w) {
  // The target has the same size as in ring_pixels and pie_pixels, so the pixel sets can be
  // compared directly. It is moved into painted, which consumes it.
  DrawTarget t = grey_target(24, 24);
  t.arc(x0, y0, x1, y1, s, e, 255u, w);
  return painted(std::move(t));
}

PixelSet ring_pixels(int x0, int y0, int x1, int y1, int w) {
  DrawTarget t = grey_target(24, 24);
  t.ellipse(x0, y0, x1, y1, w, 255u);
  return painted(std::move(t));
}

TEST(DrawArcs, QuarterArcPaintsItsPixels) {
  // Angles start at three o'clock and grow clockwise on the screen, since y points down. The box
  // corners are inclusive with the centre at (5, 5), so 0..90 runs from (10, 5) on the right edge
  // to (5, 10) on the bottom one.
  EXPECT_EQ(arc_pixels(0, 0, 10, 10, 0, 90, 1),
            (PixelSet{{10, 5}, {10, 6}, {10, 7}, {9, 8}, {8, 9}, {5, 10}, {6, 10}, {7, 10}}));
}

TEST(DrawArcs, FullAndEmptyTurns) {
  // Equal angles give an empty arc, whereas 0..360 gives the whole ring, so the two cases must be
  // told apart before the angles are reduced to one turn.
  EXPECT_TRUE(arc_pixels(1, 1, 15, 11, 30, 30, 2).empty());
  const PixelSet ring = ring_pixels(1, 1, 15, 11, 2);
  EXPECT_EQ(arc_pixels(1, 1, 15, 11, 0, 360, 2), ring);
  // 10..400 spans 390 degrees. It has to paint the plain ring, without a start or end mark at 10
  // degrees.
  EXPECT_EQ(arc_pixels(1, 1, 15, 11, 10, 400, 2), ring);
  EXPECT_EQ(arc_pixels(1, 1, 15, 11, 0, -360, 2), ring);
  EXPECT_EQ(arc_pixels(1, 1, 15, 11, -90, 0, 2), arc_pixels(1, 1, 15, 11, 270, 360, 2));
  // A box whose right side lies left of its left side draws nothing; the corners are not swapped.
  EXPECT_TRUE(arc_pixels(15, 1, 1, 11, 0, 90, 2).empty());
}

TEST(DrawArcs, ArcsCoverTheirRingWithoutRepeatsAndHalvesJoin) {
  // A square, a wide and a tall box, since tall ellipses get their clip tree by mirroring.
  for (auto [x1, y1] : {std::pair{20, 20}, {20, 9}, {8, 21}}) {
    const PixelSet ring = ring_pixels(0, 0, x1, y1, 2);
    // The halves are joined as a set, so a pixel painted by both at the seam is allowed, but a gap
    // there would show.
    PixelSet joined = arc_pixels(0, 0, x1, y1, 0, 180, 2);
    for (const auto& p : arc_pixels(0, 0, x1, y1, 180, 360, 2)) joined.insert(p);
    EXPECT_EQ(joined, ring) << x1 << "x" << y1;
    for (auto [s, e] : {std::pair{20.0, 75.0}, {100.0, 300.0}, {-30.0, 30.0}, {200.0, 210.0}}) {
      // A half-transparent ink on the blending target reveals double painting, because a second
      // pass changes the pixel again. A grey target with a full ink could not show that.
      DrawTarget t = blend_target(24, 24);
      t.arc(0, 0, x1, y1, s, e, HALF_RED, 2);
      const PaintCounts c = paint_counts(std::move(t));
      EXPECT_TRUE(c.repeated.empty());
      for (const auto& p : c.once) EXPECT_TRUE(ring.contains(p));
    }
  }
}

PixelSet pie_pixels(int x1, int y1, double s, double e, OptionalInk fill, OptionalInk outline, std::uint32_t w) {
  DrawTarget t = grey_target(24, 24);
  t.pieslice(0, 0, x1, y1, s, e, fill, outline, w);
  return painted(std::move(t));
}

TEST(DrawArcs, PieSlicesStayInTheirSector) {
  // The sector 10..60 lies right of and below the centre (10, 10), hence the two lower bounds in
  // the loop.
  const PixelSet narrow = pie_pixels(20, 20, 10, 60, 255u, std::nullopt, 1);
  EXPECT_FALSE(narrow.empty());
  for (const auto& [x, y] : narrow) {
    EXPECT_GE(x, 10);
    EXPECT_GE(y, 10);
  }
  const PixelSet wide = pie_pixels(20, 20, 0, 270, 255u, std::nullopt, 1);
  EXPECT_FALSE(wide.contains({15, 5}));  // the missing quarter, up and right
  EXPECT_TRUE(wide.contains({5, 5}));
  EXPECT_TRUE(wide.contains({15, 15}));
  // The outline follows the slice: its sides are bands along the two radii,
  // so it stays within reach of the filled slice.
  const PixelSet filled = pie_pixels(20, 16, 30, 200, 255u, std::nullopt, 1);
  for (std::uint32_t w : {1u, 3u}) {
    const PixelSet outline = pie_pixels(20, 16, 30, 200, std::nullopt, 255u, w);
    EXPECT_FALSE(outline.empty());
    for (const auto& [x, y] : outline) {
      // Searches the square of w pixels around the outline pixel for a filled one. Outline bands
      // may stick out past the fill by up to w, so plain containment would be too strict here.
      bool near = false;
      for (int dy = -int(w); dy <= int(w) && !near; ++dy) {
        for (int dx = -int(w); dx <= int(w) && !near; ++dx) near = filled.contains({x + dx, y + dy});
      }
      EXPECT_TRUE(near) << w << ": " << x << "," << y;
    }
  }
}

TEST(DrawArcs, EqualInksOrZeroWidthDrawTheFillOnly) {
  for (bool pie : {true, false}) {
    // Returns the whole blended image, not a pixel set, so that a fill painted twice or in another
    // ink makes the comparison fail.
    auto run = [&](OptionalInk fill, OptionalInk outline, std::uint32_t w) {
      DrawTarget t = blend_target(24, 24);
      if (pie) {
        t.pieslice(1, 1, 20, 18, 20, 250, fill, outline, w);
      } else {
        t.chord(1, 1, 20, 18, 20, 250, fill, outline, w);
      }
      return std::move(t).into_image();
    };
    const DynamicImage fill_only = run(HALF_RED, std::nullopt, 2);
    // With equal inks the outline is dropped. Blending it over the fill would darken or tint the
    // rim a second time and differ from the fill alone.
    EXPECT_EQ(run(HALF_RED, HALF_RED, 2), fill_only) << pie;
    EXPECT_EQ(run(HALF_RED, 0xFF00FF00u, 0), fill_only) << pie;
    // Shows that this outline is visible when it is drawn, so the two equalities above cannot hold
    // just because outlines leave no trace.
    EXPECT_NE(run(HALF_RED, 0xFF00FF00u, 2), fill_only) << pie;
  }
}

TEST(DrawArcs, ChordOutlinesLieInsideTheChord) {
  // Two turns under 180 degrees and one of 270, so the chord's line passes on different sides of
  // the centre. Unlike pie outlines, chord outlines get no margin here: each pixel must belong to
  // the filled chord.
  for (auto [s, e] : {std::pair{20.0, 160.0}, {200.0, 330.0}, {45.0, 315.0}}) {
    DrawTarget f = grey_target(24, 24);
    f.chord(0, 0, 22, 18, s, e, 255u, std::nullopt, 1);
    const PixelSet filled = painted(std::move(f));
    EXPECT_FALSE(filled.empty());
    for (std::uint32_t w : {1u, 2u, 4u}) {
      DrawTarget o = grey_target(24, 24);
      o.chord(0, 0, 22, 18, s, e, std::nullopt, 255u, w);
      const PixelSet outline = painted(std::move(o));
      EXPECT_FALSE(outline.empty());
      for (const auto& p : outline) EXPECT_TRUE(filled.contains(p)) << s << ".." << e << " w " << w;
    }
  }
}

TEST(DrawArcs, FullTurnChordsAndSlicesAreEllipses) {
  DrawTarget chord = grey_target(24, 24);
  chord.chord(2, 3, 19, 15, 0, 360, 255u, std::nullopt, 1);
  // The box is 17 by 12 between its corners. A ring as wide as their sum reaches the centre from
  // every side, which makes it a filled ellipse.
  EXPECT_EQ(painted(std::move(chord)), ring_pixels(2, 3, 19, 15, 17 + 12));
  DrawTarget pie = grey_target(24, 24);
  // 5..365 is a full turn, so the outline is the bare ring, with no sides drawn from the centre to
  // the rim at 5 degrees.
  pie.pieslice(2, 3, 19, 15, 5, 365, std::nullopt, 255u, 3);
  EXPECT_EQ(painted(std::move(pie)), ring_pixels(2, 3, 19, 15, 3));
}

// ---------------------------------------------------------------------------
// Rectangles

PixelSet rect_pixels(int x0, int y0, int x1, int y1, OptionalInk fill, OptionalInk outline, std::uint32_t w,
                     std::uint32_t tw = 12, std::uint32_t th = 12) {
  DrawTarget t = grey_target(tw, th);
  t.rectangle(x0, y0, x1, y1, fill, outline, w);
  return painted(std::move(t));
}

TEST(DrawRectangles, ThinOutlinesPaintTheirBorder) {
  // Entries of rows are a row followed by its first and last column: rows 2 and 4 are full edges,
  // and row 3 has just its two end pixels.
  EXPECT_EQ(rect_pixels(2, 2, 5, 4, std::nullopt, 255u, 1), rows({{2, 2, 5}, {4, 2, 5}, {3, 2, 2}, {3, 5, 5}}));
  EXPECT_EQ(rect_pixels(2, 2, 5, 4, 255u, std::nullopt, 1), rows({{2, 2, 5}, {3, 2, 5}, {4, 2, 5}}));
  EXPECT_TRUE(rect_pixels(5, 2, 2, 4, 255u, 255u, 1).empty());
  // The box covers the target completely, so clipping leaves 12 × 12 = 144 pixels.
  EXPECT_EQ(rect_pixels(-5, -5, 100, 100, 255u, std::nullopt, 1).size(), 144u);
  // Rings 0..6 of a box from -5: top rows and left columns -5..1, the rest outside.
  PixelSet corner = rows({{0, 0, 11}, {1, 0, 11}});
  // These pairs are pixels, with x first, unlike the row-first entries above, so the loop adds
  // columns 0 and 1.
  for (int y = 0; y < 12; ++y) corner.insert({{0, y}, {1, y}});
  EXPECT_EQ(rect_pixels(-5, -5, 100, 100, std::nullopt, 255u, 7), corner);
}

// The box has rows 1 to 3 and the outline is two pixels wide. Its second ring has its top edge on
// row 1 + 1 = 2 and its bottom edge on row 3 - 1 = 2, so that row is blended more than once.
TEST(DrawRectangles, WideOutlinesOnThinBoxesRepeatPixels) {
  DrawTarget t = blend_target(12, 12);
  t.rectangle(1, 1, 8, 3, std::nullopt, HALF_RED, 2);
  const PaintCounts c = paint_counts(std::move(t));
  EXPECT_FALSE(c.repeated.empty());
  PixelSet all = c.once;
  all.insert(c.repeated.begin(), c.repeated.end());
  EXPECT_EQ(all, rows({{1, 1, 8}, {2, 1, 8}, {3, 1, 8}}));
  // A thin outline paints every pixel once.
  DrawTarget thin = blend_target(12, 12);
  // With rows 1 to 6 the top edge takes rows 1 and 2 and the bottom edge rows 5 and 6, so no pixel
  // is met twice.
  thin.rectangle(1, 1, 8, 6, std::nullopt, HALF_RED, 2);
  EXPECT_TRUE(paint_counts(std::move(thin)).repeated.empty());
}

TEST(DrawRectangles, EqualInksPaintTheOutlineOverTheFill) {
  DrawTarget t = blend_target(12, 12);
  t.rectangle(1, 1, 8, 6, HALF_RED, HALF_RED, 1);
  const PaintCounts c = paint_counts(std::move(t));
  // Rectangles differ from chords and pie slices here: an outline in the fill's ink is still
  // drawn. The one-pixel border is therefore blended twice and the inside, 2..7 by 2..5, once.
  EXPECT_EQ(c.repeated, rect_pixels(1, 1, 8, 6, std::nullopt, 255u, 1));
  EXPECT_EQ(c.once, rect_pixels(2, 2, 7, 5, 255u, std::nullopt, 1));
}

TEST(DrawRectangles, HugeWidthsFinishAtOnce) {
  // Four billion does not fit a signed 32-bit integer, and looping over that many rings would
  // stall the test. The width must be kept unsigned and the work bounded by what can be visible.
  EXPECT_EQ(rect_pixels(0, 0, 11, 11, std::nullopt, 255u, 4'000'000'000u).size(), 144u);
}

// ---------------------------------------------------------------------------
// Rounded rectangles

DynamicImage rounded(int x0, int y0, int x1, int y1, double r, OptionalInk fill, OptionalInk outline, std::uint32_t w) {
  // The whole blended image is returned, so comparisons with it also check the inks and the number
  // of times a pixel was painted.
  DrawTarget t = blend_target(24, 24);
  t.rounded_rectangle(x0, y0, x1, y1, r, fill, outline, w);
  return std::move(t).into_image();
}

TEST(DrawRoundedRectangles, RadiusZeroIsARectangle) {
  for (std::uint32_t w : {1u, 3u}) {
    DrawTarget t = blend_target(24, 24);
    t.rectangle(2, 3, 17, 12, HALF_RED, 0xFF00FF00u, w);
    EXPECT_EQ(rounded(2, 3, 17, 12, 0.0, HALF_RED, 0xFF00FF00u, w), std::move(t).into_image()) << w;
  }
}

TEST(DrawRoundedRectangles, RadiiCoveringTheBoxGiveTheEllipse) {
  // The diameters reach the box sides: 2 · 5 = 10 for the first box, 2 · 10 = 20 across the
  // second, and 2 · 5 = 10 over a side of 9 in the third. No straight edge is left.
  for (auto [x1, y1, r] : {std::tuple{10, 10, 5.0}, {20, 4, 10.0}, {9, 9, 5.0}}) {
    DrawTarget t = blend_target(24, 24);
    // A ring width of x1 + y1 fills the ellipse. The fill comes first, as in the rounded
    // rectangle, so the outline ends on top.
    t.ellipse(0, 0, x1, y1, x1 + y1, HALF_RED);
    t.ellipse(0, 0, x1, y1, 2, 0xFF00FF00u);
    EXPECT_EQ(rounded(0, 0, x1, y1, r, HALF_RED, 0xFF00FF00u, 2), std::move(t).into_image()) << x1 << "x" << y1;
  }
}

TEST(DrawRoundedRectangles, ATallBoxWithAWideRadiusIsAStadium) {
  DrawTarget t = blend_target(24, 24);
  // The diameter 6 exceeds the width of 4 but not the height of 20, so the ends become half
  // ellipses in 5 × 5 boxes. The upper one ends on row 2, the rectangle takes rows 3 to 17 and the
  // lower one starts on row 18. Blending would expose an overlap.
  t.pieslice(0, 0, 4, 4, 180, 360, HALF_RED, std::nullopt, 1);
  t.pieslice(0, 16, 4, 20, 0, 180, HALF_RED, std::nullopt, 1);
  t.rectangle(0, 3, 4, 17, HALF_RED, std::nullopt, 1);
  EXPECT_EQ(rounded(0, 0, 4, 20, 3.0, HALF_RED, std::nullopt, 1), std::move(t).into_image());
}

TEST(DrawRoundedRectangles, CornersStayInsideTheBox) {
  for (double r : {2.0, 4.0, 6.5}) {
    DrawTarget t = grey_target(24, 24);
    t.rounded_rectangle(1, 2, 21, 16, r, 255u, 0xFFu, 2);
    const PixelSet got = painted(std::move(t));
    for (const auto& [x, y] : got) EXPECT_TRUE(x >= 1 && x <= 21 && y >= 2 && y <= 16) << r << ": " << x << "," << y;
    // A radius of 2 is already enough to leave the four corner pixels bare, while the middles of
    // the edges and the centre (11, 9) stay painted.
    for (auto corner : {Pixel{1, 2}, Pixel{21, 2}, Pixel{1, 16}, Pixel{21, 16}}) EXPECT_FALSE(got.contains(corner)) << r;
    for (auto inside : {Pixel{11, 9}, Pixel{11, 2}, Pixel{1, 9}, Pixel{21, 9}, Pixel{11, 16}}) {
      EXPECT_TRUE(got.contains(inside)) << r;
    }
  }
  // Radii over half the height: the corner boxes overlap, the shape stays in its box.
  DrawTarget low = grey_target(24, 24);
  low.rounded_rectangle(1, 2, 21, 6, 4.0, 255u, std::nullopt, 1);
  const PixelSet got = painted(std::move(low));
  EXPECT_TRUE(got.contains({11, 4}));
  for (const auto& [x, y] : got) EXPECT_TRUE(x >= 1 && x <= 21 && y >= 2 && y <= 6) << x << "," << y;
}

// ---------------------------------------------------------------------------
// Round shapes mostly outside the target

// One of the round shapes, its box at (x0, y0)-(x1, y1) (64-bit so that far
// boxes can be given; the shapes take 32-bit corners).
void round_shape(DrawTarget& t, int kind, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                 double s, double e, std::uint32_t w) {
  const auto c = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
  switch (kind) {
    // The ellipse takes a signed width, so it is capped at 2^30 before the cast; a larger unsigned
    // value could turn negative.
    case 0: t.ellipse(c(x0), c(y0), c(x1), c(y1), static_cast<std::int32_t>(std::min<std::uint32_t>(w, 1u << 30)), 0xFF0000FFu); break;
    case 1: t.arc(c(x0), c(y0), c(x1), c(y1), s, e, 0xFF00FF00u, w); break;
    case 2: t.chord(c(x0), c(y0), c(x1), c(y1), s, e, HALF_RED, 0xFF00FF00u, w); break;
    case 3: t.pieslice(c(x0), c(y0), c(x1), c(y1), s, e, HALF_RED, 0xFFFF0000u, w); break;
    case 4: t.pieslice(c(x0), c(y0), c(x1), c(y1), s, e, std::nullopt, 0xFF00FF00u, w); break;
    // The rounded rectangle has no angles: s carries its radius and e is ignored.
    default: t.rounded_rectangle(c(x0), c(y0), c(x1), c(y1), s, HALF_RED, 0xFF00FF00u, w); break;
  }
}

TEST(DrawRoundShapes, ATargetPaintsItsWindowOfTheShapeWhereverTheShapeLies) {
  // Whatever part of a round shape lies outside, a small target gets
  // exactly the pixels that a larger one gets in the same window, its rows
  // in views too: the rows above a target are not walked, and shapes of
  // any size, up to 2^31 - 1 pixels across and far beyond the target, come
  // out of the same walk.
  Lcg rng(41);
  const std::int64_t spans[] = {30, 400, 100'000, 50'000'000, 2'147'483'000};
  // The kind changes at each step and the span after six steps, so the 30 pairs of kind and span
  // come up eight times each.
  for (int i = 0; i < 240; ++i) {
    const int kind = i % 6;
    const std::int64_t span = spans[(i / 6) % 5];
    // Returns a value from lo to hi, both included; hi must not be below lo. Two draws are
    // combined to cover the large spans.
    const auto pick = [&](std::int64_t lo, std::int64_t hi) {
      return lo + static_cast<std::int64_t>((std::uint64_t{rng.next()} << 24 ^ rng.next()) %
                                            static_cast<std::uint64_t>(hi - lo + 1));
    };
    // A box whose edge passes near the big target's centre, or that holds it.
    const std::int64_t wide = pick(0, span), tall = pick(0, span);
    // Column 48 lies inside the box. With the largest span x0 can fall to 48 - 2147483000, and the
    // later shift by up to 64 gives -2147483016, which still fits 32 bits. The top edge is on rows
    // 40 to 48, except in every fourth case, where the box holds row 48.
    const std::int64_t x0 = 48 - pick(0, wide), y0 = 48 - (i % 4 == 0 ? pick(0, tall) : pick(0, 8));
    const std::int64_t x1 = std::min<std::int64_t>(x0 + wide, 2'147'483'647);
    const std::int64_t y1 = std::min<std::int64_t>(y0 + tall, 2'147'483'647);
    const double s = rng.in(-400, 400), e = rng.in(-400, 400);
    // In every fifth case the outline may be as wide as the shape is large, so the hole can
    // vanish.
    const std::uint32_t w = i % 5 == 0 ? static_cast<std::uint32_t>(pick(1, span)) : static_cast<std::uint32_t>(rng.in(1, 9));
    const double radius = kind == 5 ? static_cast<double>(pick(0, span)) : s;
    SCOPED_TRACE(std::to_string(kind) + ": (" + std::to_string(x0) + ", " + std::to_string(y0) + ")-(" +
                 std::to_string(x1) + ", " + std::to_string(y1) + ") " + std::to_string(s) + " " + std::to_string(e) +
                 " w " + std::to_string(w));
    DrawTarget big = blend_target(96, 96);
    round_shape(big, kind, x0, y0, x1, y1, radius, e, w);
    const DynamicImage whole = std::move(big).into_image();
    // An offset of at most 64 keeps the 32-pixel window inside the 96-pixel target.
    const std::int64_t ox = rng.in(0, 64), oy = rng.in(0, 64);
    DrawTarget small = blend_target(32, 32);
    // Moving the box by the negative offset shifts the picture, so pixel (0, 0) here is pixel (ox,
    // oy) of the big target. Angles, radius and width stay as they are.
    round_shape(small, kind, x0 - ox, y0 - oy, x1 - ox, y1 - oy, radius, e, w);
    const DynamicImage window = std::move(small).into_image();
    for (std::uint32_t y = 0; y < 32; ++y) {
      const auto got = window.as_bytes().subspan(std::size_t{y} * 32 * 3, 32 * 3);
      // Pixels take three bytes and rows are 96 pixels long, so the window's row y starts at pixel
      // (y + oy) · 96 + ox.
      const auto want = whole.as_bytes().subspan(((y + oy) * 96 + ox) * 3, 32 * 3);
      ASSERT_TRUE(std::ranges::equal(got, want)) << "row " << y << " of the window at " << ox << "," << oy;
    }
    DrawTarget banded = blend_target(96, 96);
    // The half-open bands cover each of the 96 rows once, with a band of a single row among them.
    for (auto [lo, hi] : {std::pair{0u, 40u}, {40u, 41u}, {41u, 96u}}) {
      // The view paints into the rows of banded itself and takes the coordinates of the whole
      // target, so the box is passed unshifted.
      DrawTarget view = banded.row_view(lo, hi);
      round_shape(view, kind, x0, y0, x1, y1, radius, e, w);
    }
    ASSERT_EQ(std::move(banded).into_image(), whole);
  }
}

}  // namespace
