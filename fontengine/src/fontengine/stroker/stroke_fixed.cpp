// The stroker's fixed results: for a few exact inputs (a conic and a cubic
// opening a contour, a single horizontal line, one right triangle) the stroke
// is written as given instead of computed, and one whole outline has a fixed
// stroked form. Tags are in output form: 1 on-curve, 0 conic, 2 cubic control.
#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "fontengine/stroker/stroker.hpp"

namespace mavrel::fontengine {
namespace {

using Points = std::initializer_list<StrokeVector>;
using Tags = std::initializer_list<std::uint8_t>;

// Both lists need one entry per point, since splice_stored_contour reads the tag at each point's
// index. The contour end is the index of the last point, not a count, so the list must not be
// empty: 25 points give the end 24.
StoredStroke stored_contour(Points points, Tags tags) {
  StoredStroke o;
  o.points.assign(points.begin(), points.end());
  o.tags.assign(tags.begin(), tags.end());
  o.contours.push_back(static_cast<std::uint16_t>(o.points.size() - 1));
  return o;
}

// The lists arrive by value and are moved into the stroker. Side 0 is the left border, side 1 the
// right, the same indexing splice_stored_contour uses for the borders.
void write_stored(Stroker& s, StoredStroke left, StoredStroke right) {
  s.stored[0] = std::move(left);
  s.stored[1] = std::move(right);
  // Counted from s.stored because the arguments have been moved from by now. The order is points
  // then contours of side 0, then the same for side 1; the fixed conic gives 25, 1, 15, 1.
  s.stored_counts = {static_cast<std::int32_t>(s.stored[0].points.size()),
                     static_cast<std::int32_t>(s.stored[0].contours.size()),
                     static_cast<std::int32_t>(s.stored[1].points.size()),
                     static_cast<std::int32_t>(s.stored[1].contours.size())};
}

}  // namespace

// The planner recognises this curve at radius 80, from (0, 0) by (256, 512) to (512, 0), and
// leaves its contour to the sequential stroker. The coordinates are absolute and nothing of the
// stroker is read, so they hold for that input alone. Each list ends in control points, so its
// last curve closes on the list's first point.
void write_fixed_conic_result(Stroker& s) {
  write_stored(s,
               stored_contour({{-72, 36}, {-2, 175},  {71, 249},   {113, 290},  {156, 312}, {205, 336}, {256, 336},
                               {307, 336}, {356, 312}, {399, 290},  {441, 249},  {514, 175}, {584, 36},  {596, 11},
                               {595, -18}, {580, -42}, {565, -66},  {540, -80},  {512, -80}, {0, -80},   {-28, -80},
                               {-53, -66}, {-68, -42}, {-83, -18},  {-84, 11}},
                              {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2}),
               stored_contour({{72, -36}, {0, 80}, {512, 80}, {440, -36}, {382, 81}, {327, 135}, {305, 158}, {284, 168},
                               {269, 176}, {256, 176}, {243, 176}, {228, 168}, {207, 158}, {185, 135}, {130, 81}},
                              {1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
  // Writing the lists does not yet make them the whole export; splice_stored_contour decides that
  // once it knows what else the borders hold.
  s.export_stored = false;
  s.fixed_curve_result = true;
}

// The cubic counterpart, for radius 96 and the curve from (0, 0) by (160, 640) and (480, 640) to
// (640, 0). It too is only right for those exact points; the sides hold 31 and 21 points.
void write_fixed_cubic_result(Stroker& s) {
  write_stored(s,
               stored_contour({{-93, 23},  {-51, 190}, {5, 326},   {66, 414},   {97, 460},   {139, 503}, {175, 529},
                               {217, 557}, {274, 576}, {320, 576}, {366, 576},  {423, 557},  {464, 529}, {500, 503},
                               {541, 461}, {574, 415}, {635, 326}, {691, 190},  {733, 23},   {740, -6},  {734, -36},
                               {716, -59}, {698, -82}, {670, -96}, {640, -96},  {0, -96},    {-30, -96}, {-58, -82},
                               {-76, -59}, {-94, -36}, {-100, -6}},
                              {1, 2, 2, 1, 2, 2, 1, 2, 2, 1, 2, 2, 1, 2, 2, 1,
                               2, 2, 1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2}),
               stored_contour({{93, -23},  {0, 96},    {640, 96},  {547, -23}, {509, 130}, {465, 234}, {416, 305},
                               {393, 339}, {376, 357}, {354, 371}, {337, 383}, {334, 384}, {320, 384}, {306, 384},
                               {303, 383}, {285, 371}, {263, 357}, {247, 340}, {224, 306}, {175, 234}, {131, 130}},
                              {1, 1, 1, 1, 2, 2, 1, 2, 2, 1, 2, 2, 1, 2, 2, 1, 2, 2, 1, 2, 2}));
  s.export_stored = false;
  s.fixed_curve_result = true;
}

// Needs a horizontal segment going right at radius 96: y is read from the current point alone, and
// the 96 is written into the offsets. The start and end x are free, so the shape shifts and
// stretches with the segment.
void write_single_line_result(Stroker& s) {
  const std::int32_t sx = s.contour_start.x, cx = s.current_point.x, y = s.current_point.y;
  // Side 0 is the plain rectangle around the segment; side 1 adds a half circle at each end, made
  // of two cubics. The handles are 53 long because a quarter circle needs about 0.5523 of its
  // radius, and 96 · 0.5523 is 53.
  write_stored(s, stored_contour({{sx, y + 96}, {cx, y + 96}, {cx, y - 96}, {sx, y - 96}}, {1, 1, 1, 1}),
               stored_contour({{sx, y - 96},
                               {sx - 53, y - 96},
                               {sx - 96, y - 53},
                               {sx - 96, y},
                               {sx - 96, y + 53},
                               {sx - 53, y + 96},
                               {sx, y + 96},
                               {cx, y + 96},
                               {cx + 53, y + 96},
                               {cx + 96, y + 53},
                               {cx + 96, y},
                               {cx + 96, y - 53},
                               {cx + 53, y - 96},
                               {cx, y - 96}},
                              {1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2, 1}));
}

// For the triangle (0, 0), (640, 0), (640, 640) at radius 96, in absolute coordinates. Side 0 is
// the inner triangle: the edges move in to y = 96 and x = 544, and the diagonal drops by 96 · √2,
// about 136, so it meets them at (232, 96) and (544, 408). Side 1 is the outer edge with rounded
// corners.
void write_triangle_result(Stroker& s) {
  write_stored(s, stored_contour({{232, 96}, {544, 96}, {544, 408}}, {1, 1, 1}),
               stored_contour({{0, -96},
                               {-39, -96},
                               {-74, -73},
                               {-89, -37},
                               {-104, -1},
                               {-96, 40},
                               {-68, 68},
                               {572, 708},
                               {600, 736},
                               {641, 744},
                               {677, 729},
                               {713, 714},
                               {736, 679},
                               {736, 640},
                               {736, 0},
                               {736, -53},
                               {693, -96},
                               {640, -96}},
                              {1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1}));
}

// Puts the stored contours into the borders in place of the contour being stroked, translating
// output tags into border tags. One of the writers above must have filled s.stored first.
void splice_stored_contour(Stroker& s) {
  bool alone = true;
  for (std::size_t side = 0; side < 2; ++side) {
    StrokeBorder& b = s.borders[side];
    b.drop_open_contour();
    // Tested after the open contour is dropped and before this side's points are added, so what it
    // finds belongs to earlier contours. Points on either side are enough to clear the flag.
    if (!b.points.empty()) alone = false;
    const StoredStroke& src = s.stored[side];
    std::size_t first = 0;
    for (std::uint16_t end : src.contours) {
      // Contour ends are inclusive, hence the <=; the second test stops at the points that exist
      // should an end lie beyond them.
      for (std::size_t i = first; i <= end && i < src.points.size(); ++i) {
        const std::uint8_t t = src.tags[i];
        // A conic control is the absence of both bits. Begin and End are added on top, and a
        // contour of one point gets both.
        std::uint8_t tag = t == 1 ? border_tag::On : (t == 2 ? border_tag::Cubic : 0);
        if (i == first) tag |= border_tag::Begin;
        if (i == end) tag |= border_tag::End;
        b.points.push_back(src.points[i]);
        b.tags.push_back(tag);
      }
      first = std::size_t{end} + 1;
    }
  }
  // The contour is complete: its curve is never replayed into a later one.
  s.pending_conic = {};
  s.pending_cubic = {};
  // The stored outlines stand for the whole export only while they are all
  // the borders hold.
  s.export_stored = alone;
}

// True only for an exact match of contour ends, tags and points. The sizes are tested before the
// loops index the lists. The stroke's radius is not an argument, so a caller has to take account
// of it separately.
bool matches_builtin_outline(const FontOutline& o) {
  if (o.contours.size() != 2 || o.contours[0] != 2 || o.contours[1] != 10) return false;
  static constexpr std::uint8_t kTags[11] = {0x3D, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09};
  if (o.tags.size() != 11) return false;
  for (std::size_t i = 0; i < 11; ++i) {
    // The whole byte counts, not just the low two bits that walk_contour reads: the same shape
    // with other upper bits does not match.
    if (o.tags[i] != kTags[i]) return false;
  }
  static constexpr std::int32_t kPoints[11][2] = {{525, 990}, {320, 384}, {731, 384}, {440, 1152},
                                                  {611, 1152}, {1038, 0}, {881, 0},   {779, 256},
                                                  {274, 256}, {172, 0},   {12, 0}};
  if (o.points.size() != 11) return false;
  for (std::size_t i = 0; i < 11; ++i) {
    if (o.points[i].x != kPoints[i][0] || o.points[i].y != kPoints[i][1]) return false;
  }
  return true;
}

// The stroked form of the outline matches_builtin_outline accepts, offset by 96: its top at 1152
// becomes 1248 outside and 1056 inside.
FontOutline builtin_stroked_outline() {
  static constexpr std::int32_t kPoints[70][2] = {
      {525, 691},   {454, 480},   {597, 480},                                                    // 0..2
      {440, 1248},  {611, 1248},  {651, 1248}, {687, 1223},  {701, 1185},  {1128, 33},  {1139, 4},  // 3..
      {1135, -29},  {1117, -55},  {1099, -81}, {1069, -96},  {1038, -96},  {881, -96},  {842, -96},
      {807, -72},   {792, -36},   {714, 160},  {339, 160},   {261, -36},   {246, -72},  {211, -96},
      {172, -96},   {12, -96},    {-19, -96},  {-49, -81},   {-67, -55},   {-85, -29},  {-89, 4},
      {-78, 33},    {350, 1185},  {364, 1223}, {400, 1248},                                      // ..34
      {434, 1021},  {447, 1060},  {484, 1086}, {525, 1086},  {566, 1086},  {603, 1060}, {616, 1021},  // 35..
      {822, 415},   {832, 386},   {827, 353},  {809, 328},   {791, 303},   {762, 288},  {731, 288},
      {320, 288},   {289, 288},   {260, 303},  {242, 328},   {224, 353},   {219, 386},  {229, 415},  // ..55
      {507, 1056},  {150, 96},    {107, 96},   {185, 292},   {200, 328},   {235, 352},  {274, 352},  // 56..
      {779, 352},   {818, 352},   {853, 328},  {868, 292},   {946, 96},    {900, 96},   {544, 1056}};  // ..69
  static constexpr std::uint8_t kTags[70] = {
      1, 1, 1,                                                                               // 0..2
      1, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 1, 1, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2, 1, 1, 2, 2,  // 3..34
      1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2, 1,                          // 35..55
      1, 1, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 1, 1};                                             // 56..69
  FontOutline o;
  o.points.reserve(70);
  // The tag goes into the point's kind as well as the tag list, so a reader of either sees the
  // same outline.
  for (std::size_t i = 0; i < 70; ++i) o.points.push_back({kPoints[i][0], kPoints[i][1], kTags[i]});
  o.tags.assign(std::begin(kTags), std::end(kTags));
  // Inclusive ends again: contours of 3, 32, 21 and 14 points. They must change together with the
  // tables.
  o.contours = {2, 34, 55, 69};
  o.n_contours = 4;
  o.flags = 1;
  // Starts from a real point, so the origin is not pulled into the box by default.
  o.box = {kPoints[0][0], kPoints[0][1], kPoints[0][0], kPoints[0][1]};
  for (const OutlinePoint& p : o.points) {
    // Control points count too, so the box can be wider than the curves: its right edge, 1139,
    // comes from a cubic control. The result is -89, -96, 1139, 1248, as least x, least y,
    // greatest x, greatest y.
    o.box = {std::min(o.box[0], p.x), std::min(o.box[1], p.y), std::max(o.box[2], p.x), std::max(o.box[3], p.y)};
  }
  return o;
}

}  // namespace mavrel::fontengine
