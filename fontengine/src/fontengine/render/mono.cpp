// Profiles and sweeps of the monochrome rasterizer.
#include "fontengine/render/mono.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "support/invariant.hpp"

namespace mavrel::fontengine {

namespace {

// Arcs are split at most this deep: halving 64-bit coordinates this often
// leaves every arc flat, so the split stacks stay short whatever the
// coordinates (they grow with the outline, not with its extent).
constexpr std::size_t kMaxSplitDepth = 48;

// A point in sweep units: 64 per pixel at normal precision, 4096 at high, shifted so that pixel
// centres fall on whole multiples of the precision. The 64-bit fields leave room for the products
// in the edge arithmetic.
struct SPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// Unknown holds only at the start of a contour. It matches neither real direction, so the first
// edge that is not horizontal opens a profile.
enum class Dir : std::uint8_t { Unknown, Up, Down };

// Turns contours into profiles in one walk. The run method decodes points into line_to and arc_to
// calls, these pick the profile of the matching direction through profile_for, and line_up or
// arc_up appends its crossings. The pen position last_ ties the steps together: a new profile
// starts from it, so it may move only after the edge has been recorded. Precision is held by
// reference and must outlive the builder.
class MonoBuilder {
 public:
  MonoBuilder(std::int64_t lines, const MonoPrecision& precision, bool exchange, std::uint8_t mode)
      : p_(precision), exchange_(exchange), outline_mode_(mode) {
    // Scanlines are numbered 0 to lines − 1, so the highest lies at (lines − 1) × precision: 10
    // lines at normal precision give 576. Crossings outside 0 to this limit are not recorded.
    max_y_ = (lines - 1) * p_.precision;
  }

  FontResult<std::vector<MonoProfile>> run(const FontOutline& outline);

 private:
  // The masks need a precision that is a power of two, and they also round correctly below zero:
  // at precision 64, −1 has floor −64, ceiling 0 and fraction 63. A division would round toward
  // zero instead.
  std::int64_t floor_(std::int64_t v) const { return v & ~(p_.precision - 1); }
  std::int64_t ceiling(std::int64_t v) const { return (v + p_.precision - 1) & ~(p_.precision - 1); }
  std::int64_t frac(std::int64_t v) const { return v & (p_.precision - 1); }

  // Subtracting half a pixel moves centres onto multiples of the precision: an input of 32 becomes
  // 0 at either precision, the centre of pixel 0. With exchange set the two axes swap, so the same
  // builder produces columns for the horizontal sweep.
  SPoint convert(const OutlinePoint& q) const {
    const std::int64_t a = exchange_ ? q.y : q.x;
    const std::int64_t b = exchange_ ? q.x : q.y;
    return {a * p_.scale - p_.half, b * p_.scale - p_.half};
  }

  std::size_t profile_for(Dir dir);
  void end_profile();
  void line_up(MonoProfile& prof, std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2,
               std::int64_t miny, std::int64_t maxy) const;
  template <std::size_t N>
  void arc_up(MonoProfile& prof, std::array<SPoint, N> arc, std::int64_t miny, std::int64_t maxy) const;
  void line_to(SPoint to);
  template <std::size_t N>
  void arc_to(std::array<SPoint, N> arc);  // points from end to start; start = the last point

  const MonoPrecision& p_;
  bool exchange_;
  std::uint8_t outline_mode_;
  std::int64_t min_y_ = 0;
  std::int64_t max_y_ = 0;

  std::vector<MonoProfile> profiles_;
  // Profiles are remembered by index, since growth of profiles_ can move its elements and would
  // leave a pointer or reference dangling.
  std::optional<std::size_t> current_;
  std::optional<std::size_t> first_;
  std::vector<std::size_t> contour_list_;
  SPoint last_;
  Dir dir_ = Dir::Unknown;
  std::uint8_t contour_mode_ = 0;
  std::size_t contour_ = 0;
};

// Returns the profile to append to, keeping the open one while the direction holds and otherwise
// closing it and opening another at last_. Callers must not have moved last_ yet.
std::size_t MonoBuilder::profile_for(Dir dir) {
  if (dir == dir_) {
    invariant(current_.has_value(), "mono profile state must be active before appending");
    return *current_;
  }
  if (current_) end_profile();
  MonoProfile prof;
  prof.flags = contour_mode_;
  const std::int64_t y = last_.y;
  std::int64_t line;
  if (dir == Dir::Up) {
    prof.flags |= mono_flag::Ascending;
    // An overshoot means the run begins at least half a pixel before its first scanline. At normal
    // precision a start at y = 10 is 54 below scanline 64, so the flag is set; a start at 40 is 24
    // below and leaves it clear.
    if (ceiling(y) - y >= p_.half) prof.flags |= mono_flag::BottomOvershoot;
    line = ceiling(y);
  } else {
    if (frac(y) >= p_.half) prof.flags |= mono_flag::TopOvershoot;
    line = floor_(y);
  }
  // A run that starts outside the bitmap gets the nearest valid scanline as its start, matching
  // the clipping that line_up and arc_up apply to its crossings.
  line = std::clamp(line, min_y_, max_y_);
  // The edge routines skip a scanline their own start lies on, so a run beginning exactly on one
  // has to record that crossing here or lose it.
  if (y == line) prof.crossings.push_back(static_cast<std::int32_t>(last_.x));
  prof.start = static_cast<std::int32_t>(line >> p_.bits);
  prof.x = static_cast<std::int32_t>(last_.x);
  prof.contour = contour_;
  const std::size_t index = profiles_.size();
  profiles_.push_back(std::move(prof));
  contour_list_.push_back(index);
  if (!first_) first_ = index;
  dir_ = dir;
  current_ = index;
  return index;
}

// Fixes the sweep state of the open profile from its number of crossings. It needs an open
// profile, and no crossing may be added or removed afterwards. A profile without crossings keeps
// height 0, which keeps it out of the ring and the sweeps.
void MonoBuilder::end_profile() {
  MonoProfile& prof = profiles_[*current_];
  const std::size_t n = prof.crossings.size();
  if (n > 0) {
    if (prof.flags & mono_flag::Ascending) {
      if (frac(last_.y) >= p_.half) prof.flags |= mono_flag::TopOvershoot;
      prof.index = 0;
    } else {
      if (ceiling(last_.y) - last_.y >= p_.half) prof.flags |= mono_flag::BottomOvershoot;
      // A descending run was recorded from the top, while the sweep goes up. Its start moves to
      // the lowest scanline and its index to the last crossing: starting at 5 with 3 crossings it
      // covers 5, 4 and 3, so start becomes 3 and index 2.
      prof.start += 1 - static_cast<std::int32_t>(n);
      prof.index = n - 1;
    }
    prof.height = n;
    prof.x = prof.crossings[prof.index];
  }
  current_.reset();
}

// Appends one x for each scanline in the interval from y1, excluded, to y2, included, clipped to
// miny and maxy. It needs y1 < y2, which also keeps the divisor dy positive; descending edges
// arrive with y negated.
void MonoBuilder::line_up(MonoProfile& prof, std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2,
                          std::int64_t miny, std::int64_t maxy) const {
  if (y2 < miny || y1 > maxy) return;
  const std::int64_t e2 = y2 > maxy ? maxy : floor_(y2);
  std::int64_t e = y1 < miny ? miny : ceiling(y1);
  // A scanline exactly at the start already has its crossing, from the previous edge or from
  // profile_for. Counting it again would shift every later crossing by one scanline.
  if (y1 == e) e += p_.precision;
  if (e2 < e) return;
  const auto n = static_cast<std::size_t>(((e2 - e) >> p_.bits) + 1);
  prof.crossings.reserve(prof.crossings.size() + n);
  const std::int64_t dx = x2 - x1;
  const std::int64_t dy = y2 - y1;
  if (dx == 0) {
    prof.crossings.insert(prof.crossings.end(), n, static_cast<std::int32_t>(x1));
    return;
  }
  std::int64_t x = x1 + ((e - y1) * dx) / dy;
  const std::int64_t step = (p_.precision * dx) / dy;
  // The remainder takes the sign of dx because division truncates toward zero, so its size is
  // accumulated and the correction is one unit in the direction of dx. From (0, 0) to (100, 192)
  // at normal precision, step is 33 and carry 64: the crossings are 33, 66 and 100, the last
  // corrected when acc reaches 192, so no rounding error builds up.
  const std::int64_t rem = (p_.precision * dx) % dy;
  const std::int64_t carry = rem < 0 ? -rem : rem;
  const std::int64_t unit = dx > 0 ? 1 : -1;
  std::int64_t acc = 0;
  prof.crossings.push_back(static_cast<std::int32_t>(x));
  for (std::size_t k = 1; k < n; ++k) {
    x += step;
    acc += carry;
    if (acc >= dy) {
      acc -= dy;
      x += unit;
    }
    prof.crossings.push_back(static_cast<std::int32_t>(x));
  }
}

// Splits arc (end ... start) at its middle into the half ending at `end`
// (returned in `a`) and the half starting at `start` (returned in `b`).
template <std::size_t N>
void split_arc(std::array<SPoint, N>& a, std::array<SPoint, N>& b) {
  if constexpr (N == 3) {
    // The points are copied out first because `a` is both the input and one of the outputs.
    const SPoint p2 = a[0], p1 = a[1], p0 = a[2];
    const SPoint m01{(p0.x + p1.x) >> 1, (p0.y + p1.y) >> 1};
    const SPoint m12{(p1.x + p2.x) >> 1, (p1.y + p2.y) >> 1};
    // The middle is computed from the original points rather than the rounded m01 and m12, so it
    // is rounded once. Both halves receive the same value and leave no gap where they join.
    const SPoint mid{(p0.x + 2 * p1.x + p2.x) >> 2, (p0.y + 2 * p1.y + p2.y) >> 2};
    a = {p2, m12, mid};
    b = {mid, m01, p0};
  } else {
    const SPoint p3 = a[0], p2 = a[1], p1 = a[2], p0 = a[3];
    const SPoint m01{(p0.x + p1.x) >> 1, (p0.y + p1.y) >> 1};
    const SPoint m23{(p2.x + p3.x) >> 1, (p2.y + p3.y) >> 1};
    const SPoint m012{(p0.x + 2 * p1.x + p2.x) >> 2, (p0.y + 2 * p1.y + p2.y) >> 2};
    const SPoint m123{(p1.x + 2 * p2.x + p3.x) >> 2, (p1.y + 2 * p2.y + p3.y) >> 2};
    const SPoint mid{(p0.x + 3 * p1.x + 3 * p2.x + p3.x) >> 3, (p0.y + 3 * p1.y + 3 * p2.y + p3.y) >> 3};
    a = {p3, m23, m123, mid};
    b = {mid, m012, m01, p0};
  }
}

// Appends the crossings of a rising arc under the same rules as line_up. It walks the pieces from
// start to end, dropping those that end below the next scanline e and splitting those too large to
// treat as straight. Descending arcs come in with y negated.
template <std::size_t N>
void MonoBuilder::arc_up(MonoProfile& prof, std::array<SPoint, N> arc, std::int64_t miny, std::int64_t maxy) const {
  const std::int64_t y1 = arc[N - 1].y, y2 = arc[0].y;
  if (y2 < miny || y1 > maxy) return;
  const std::int64_t e2 = y2 > maxy ? maxy : floor_(y2);
  std::int64_t e = y1 < miny ? miny : ceiling(y1);
  if (y1 == e) e += p_.precision;
  if (e2 < e) return;
  prof.crossings.reserve(prof.crossings.size() + static_cast<std::size_t>(((e2 - e) >> p_.bits) + 1));
  std::vector<std::array<SPoint, N>> stack;  // allocated only when the arc needs splitting
  std::array<SPoint, N> top = arc;
  bool have = true;
  while (e <= e2 && have) {
    const SPoint end = top[0], start = top[N - 1];
    bool done = true;
    if (end.y < e) {
      // below the next scanline: nothing to record
    } else if (end.y == e) {
      // A piece ending exactly on the scanline gives its x without interpolation. The next piece
      // starts on that line, and e has moved on, so it is not counted twice.
      prof.crossings.push_back(static_cast<std::int32_t>(end.x));
      e += p_.precision;
    } else {
      const std::int64_t dy = end.y - start.y, dx = end.x - start.x;
      // The arc's extent counts its control points too: an arc whose ends lie
      // close together may still bulge far, and its chord would then stand
      // for it at a scanline it crosses elsewhere.
      std::int64_t extent = std::max(dy, dx < 0 ? -dx : dx);
      for (std::size_t k = 1; k + 1 < N; ++k) {
        extent = std::max({extent, std::abs(top[k].x - start.x), std::abs(top[k].y - start.y)});
      }
      if (extent > p_.step && stack.size() < kMaxSplitDepth) {
        std::array<SPoint, N> first_half;
        split_arc(top, first_half);
        // The later half waits on the stack while the half nearer the start is handled first. That
        // order keeps crossings in scanline order, which their position in the vector stands for.
        stack.push_back(top);
        top = first_half;
        done = false;
      } else {
        // Follows the chord back from the end of the piece: from (0, 50) to (20, 70) at scanline
        // 64 it gives 20 − 20 × 6 / 20 = 14. The test on dy avoids a division by zero. Because
        // step is smaller than the scanline spacing at both precisions, a piece within that limit
        // holds at most one scanline, and the next piece can be taken.
        prof.crossings.push_back(static_cast<std::int32_t>(dy > 0 ? end.x - (dx * (end.y - e)) / dy : end.x));
        e += p_.precision;
      }
    }
    if (done) {
      if (stack.empty()) {
        have = false;
      } else {
        top = stack.back();
        stack.pop_back();
      }
    }
  }
}

// A horizontal edge crosses no scanline, so it moves only the pen and leaves the open profile
// running. Falling edges reuse line_up with y negated and the limits negated and swapped, which
// records their crossings from the top down.
void MonoBuilder::line_to(SPoint to) {
  if (to.y == last_.y) {
    last_.x = to.x;
    return;
  }
  if (to.y > last_.y) {
    const std::size_t i = profile_for(Dir::Up);
    line_up(profiles_[i], last_.x, last_.y, to.x, to.y, min_y_, max_y_);
  } else {
    const std::size_t i = profile_for(Dir::Down);
    line_up(profiles_[i], last_.x, -last_.y, to.x, -to.y, -max_y_, -min_y_);
  }
  last_ = to;
}

// Cuts an arc into pieces that can each go to one profile, then passes them to arc_up in drawing
// order. The points come in by value, so moving last_ during the loop does not disturb them.
template <std::size_t N>
void MonoBuilder::arc_to(std::array<SPoint, N> arc) {
  std::vector<std::array<SPoint, N>> stack;
  std::array<SPoint, N> top = arc;
  for (;;) {
    const std::int64_t ys = top[N - 1].y, ye = top[0].y;
    // Control points may leave the range of the ends as long as they stay in the same scanline
    // band. For ends at y = 10 and 50 the band is 0 to 64: a control at 60 needs no split, one at
    // 100 does.
    const std::int64_t lo = floor_(std::min(ys, ye)), hi = ceiling(std::max(ys, ye));
    bool outside = false;
    for (std::size_t k = 1; k + 1 < N; ++k) outside = outside || top[k].y < lo || top[k].y > hi;
    if (outside && stack.size() < kMaxSplitDepth) {
      std::array<SPoint, N> first_half;
      split_arc(top, first_half);
      stack.push_back(top);
      top = first_half;
      continue;
    }
    // A piece with both ends at one height has no direction and opens no profile.
    if (ys != ye) {
      if (ys < ye) {
        const std::size_t i = profile_for(Dir::Up);
        arc_up(profiles_[i], top, min_y_, max_y_);
      } else {
        std::array<SPoint, N> neg = top;
        for (SPoint& q : neg) q.y = -q.y;
        const std::size_t i = profile_for(Dir::Down);
        arc_up(profiles_[i], neg, -max_y_, -min_y_);
      }
    }
    // Moves the pen after every piece, not just after the whole arc, because a change of direction
    // at the next piece starts its profile here.
    last_ = top[0];
    if (stack.empty()) break;
    top = stack.back();
    stack.pop_back();
  }
}

// Decodes each contour into lines and arcs and links its profiles. The first malformed contour
// fails the whole outline and no partial result is returned. The builder is good for one call,
// since the result is moved out of it.
FontResult<std::vector<MonoProfile>> MonoBuilder::run(const FontOutline& outline) {
  const auto& points = outline.points;
  const auto& tags = outline.tags;
  const std::size_t count =
      std::min<std::size_t>(outline.contours.size(), static_cast<std::size_t>(std::max(0, outline.n_contours)));
  // The low two tag bits classify a point: 0 conic control, 1 on the curve, 2 cubic control.
  // Points beyond the end of the tags fall back on their own kind byte.
  auto kind = [&](std::int64_t i) -> std::uint8_t {
    const auto u = static_cast<std::size_t>(i);
    return u < tags.size() ? static_cast<std::uint8_t>(tags[u] & 3) : points[u].kind;
  };
  // "On-curve" for the conic start: the tag's value 1, or for the kind byte
  // anything but a conic control.
  auto on_curve = [&](std::int64_t i) {
    const auto u = static_cast<std::size_t>(i);
    return u < tags.size() ? (tags[u] & 3) == 1 : points[u].kind != 0;
  };
  auto mid = [](SPoint a, SPoint b) { return SPoint{(a.x + b.x) / 2, (a.y + b.y) / 2}; };

  std::int64_t prev = -1;
  for (std::size_t j = 0; j < count; ++j) {
    current_.reset();
    first_.reset();
    contour_list_.clear();
    dir_ = Dir::Unknown;
    contour_ = j;
    contour_mode_ = j < outline.dropouts.size() ? static_cast<std::uint8_t>(outline.dropouts[j] & 7) : outline_mode_;

    const std::int64_t end = outline.contours[j];
    // Contour ends must strictly increase and stay within the points. This rejects empty contours
    // and keeps the point indices used below in range.
    if (end <= prev) return invalid_glyph_outline("outline: contour end before start");
    if (end >= static_cast<std::int64_t>(points.size())) return invalid_glyph_outline("outline: contour end beyond points");
    const std::int64_t first = prev + 1;
    std::int64_t last = end;
    prev = end;

    SPoint start;
    std::int64_t i;
    const std::uint8_t k0 = kind(first);
    if (k0 == 2) return invalid_glyph_outline("outline: contour starts with cubic");
    if (k0 == 0) {
      if (on_curve(last)) {
        if (last - 1 < 0) return invalid_glyph_outline("outline: conic start underflow");
        // A contour opening with a conic control borrows its last point as the start when that is
        // on the curve, and shortens the range so the point is not drawn twice. Otherwise the
        // start is midway between the first and last controls. In both cases i stands before the
        // first point, so that control is still processed.
        start = convert(points[static_cast<std::size_t>(last)]);
        --last;
      } else {
        start = mid(convert(points[static_cast<std::size_t>(first)]), convert(points[static_cast<std::size_t>(last)]));
      }
      i = first - 1;
    } else {
      start = convert(points[static_cast<std::size_t>(first)]);
      i = first;
    }
    last_ = start;

    bool closed = false;
    while (!closed && i < last) {
      const std::int64_t next = i + 1;
      const std::uint8_t kn = kind(next);
      if (kn == 1) {
        line_to(convert(points[static_cast<std::size_t>(next)]));
        i = next;
      } else if (kn == 0) {
        SPoint c = convert(points[static_cast<std::size_t>(next)]);
        std::int64_t k = next + 1;
        for (;;) {
          if (k > last) {
            // The points ran out after a control, so the arc closes onto the start and no closing
            // line is needed.
            arc_to<3>({start, c, last_});
            closed = true;
            break;
          }
          const std::uint8_t kk = kind(k);
          const SPoint q = convert(points[static_cast<std::size_t>(k)]);
          if (kk == 0) {
            // Two conic controls in a row imply a curve point halfway between them. The arc ends
            // there and the second control becomes that of the next arc.
            arc_to<3>({mid(c, q), c, last_});
            c = q;
            ++k;
          } else if (kk == 1) {
            arc_to<3>({q, c, last_});
            i = k;
            break;
          } else {
            return invalid_glyph_outline("outline: expected conic tag");
          }
        }
      } else {
        const std::int64_t k = next + 1;
        // A cubic needs a second control within the contour, and that one must have a tag of its
        // own; the kind byte is not consulted here.
        if (k > last || k >= static_cast<std::int64_t>(tags.size()) || (tags[static_cast<std::size_t>(k)] & 2) == 0) {
          return invalid_glyph_outline("outline: bad cubic tag sequence");
        }
        const SPoint c1 = convert(points[static_cast<std::size_t>(next)]);
        const SPoint c2 = convert(points[static_cast<std::size_t>(k)]);
        if (k + 1 <= last) {
          arc_to<4>({convert(points[static_cast<std::size_t>(k + 1)]), c2, c1, last_});
          i = k + 1;
        } else {
          arc_to<4>({start, c2, c1, last_});
          closed = true;
        }
      }
    }
    if (!closed) line_to(start);

    // End of contour. A joint exactly on a scanline between two runs of one
    // direction would count twice.
    if (frac(last_.y) == 0 && last_.y >= min_y_ && last_.y <= max_y_ && first_ && current_) {
      const bool same = (profiles_[*first_].flags & mono_flag::Ascending) == (profiles_[*current_].flags & mono_flag::Ascending);
      // When the contour starts partway through a run, its first profile already holds the joint's
      // scanline, so the copy at the end of the last profile is removed. The limits matter: for a
      // joint outside the bitmap no crossing was recorded, and this would discard a real one. It
      // must precede end_profile, which takes height and start from the count.
      if (same && !profiles_[*current_].crossings.empty()) profiles_[*current_].crossings.pop_back();
    }
    if (current_) end_profile();
    std::vector<std::size_t> ring;
    for (std::size_t index : contour_list_) {
      if (!profiles_[index].crossings.empty()) ring.push_back(index);
    }
    // Links the profiles with crossings in drawing order, the last back to the first; a lone
    // profile points to itself. The stub test in the sweep relies on these links to tell whether
    // two edges meet at a tip.
    for (std::size_t k = 0; k < ring.size(); ++k) profiles_[ring[k]].next = ring[(k + 1) % ring.size()];
  }
  return std::move(profiles_);
}

inline std::int64_t mfloor(std::int64_t v, const MonoPrecision& p) { return v & ~(p.precision - 1); }
inline std::int64_t mceil(std::int64_t v, const MonoPrecision& p) {
  return (v + p.precision - 1) & ~(p.precision - 1);
}

template <class SortKey>
void stable_sort_profiles(std::vector<std::size_t>& list, const std::vector<MonoProfile>& profiles, SortKey key) {
  if (list.size() <= 20) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      const std::size_t v = list[i];
      std::size_t j = i;
      // The strict comparison keeps entries with equal keys in their existing order, as the stable
      // sort in the other branch does.
      while (j > 0 && key(profiles[v]) < key(profiles[list[j - 1]])) {
        list[j] = list[j - 1];
        --j;
      }
      list[j] = v;
    }
  } else {
    std::stable_sort(list.begin(), list.end(),
                     [&](std::size_t a, std::size_t b) { return key(profiles[a]) < key(profiles[b]); });
  }
}

struct PendingDrop {
  std::size_t left;
  std::size_t right;
};

// The sweep shared by both passes. `span(line, x1, x2)` handles a pair whose
// span covers a pixel centre; `repair(line, p, o)` a chosen drop-out pixel.
template <class Span, class Repair>
void sweep_profiles(std::vector<MonoProfile>& profiles, std::int64_t lines, const MonoPrecision& p, Span span,
                    Repair repair) {
  // Walks scanlines upward, keeping rising and falling profiles in two lists ordered by x and
  // pairing them by position. The walk uses up height, index and x, so a set of profiles can be
  // swept only once.
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (profiles[i].height > 0) waiting.push_back(i);
  }
  if (waiting.empty()) return;
  sort_profiles_by_start(waiting, profiles);
  std::int64_t y_end = 0;
  for (std::size_t i : waiting) {
    y_end = std::max<std::int64_t>(y_end, std::int64_t{profiles[i].start} + static_cast<std::int64_t>(profiles[i].height) - 1);
  }
  std::vector<std::size_t> left, right;
  std::vector<PendingDrop> drops;
  std::size_t next_waiting = 0;
  for (std::int64_t y = profiles[waiting.front()].start; y <= y_end; ++y) {
    while (next_waiting < waiting.size() && profiles[waiting[next_waiting]].start == y) {
      const std::size_t idx = waiting[next_waiting++];
      std::vector<std::size_t>& list = (profiles[idx].flags & mono_flag::Ascending) ? left : right;
      auto it = std::find_if(list.begin(), list.end(), [&](std::size_t o) { return profiles[o].x >= profiles[idx].x; });
      list.insert(it, idx);
    }
    // Scanlines outside the target draw nothing but still advance the lists, so the profiles stay
    // in step with y.
    if (y >= 0 && y < lines) {
      drops.clear();
      const std::size_t pairs = std::min(left.size(), right.size());
      for (std::size_t i = 0; i < pairs; ++i) {
        MonoProfile& lp = profiles[left[i]];
        MonoProfile& rp = profiles[right[i]];
        const std::int64_t x1 = std::min(lp.x, rp.x), x2 = std::max(lp.x, rp.x);
        // At normal precision a pair at 10 and 70 contains the centre at 64 and is a span. One at
        // 10 and 50 lies between the centres 0 and 64 and goes on to drop-out control.
        if (mceil(x1, p) <= mfloor(x2, p)) {
          span(y, x1, x2);
          continue;
        }
        const std::uint8_t mode = lp.flags & 7;
        if (mode & 2) continue;
        if ((mode & 1) && lp.contour == rp.contour) {
          // The left profile is on its last scanline and leads straight into the right one, so the
          // pair is the top tip of a contour. With stubs excluded it is repaired only if it
          // overshoots and is at least stub_threshold wide. The next branch does the same for a
          // bottom tip.
          if (lp.height == 1 && lp.next == right[i]) {
            if (!((lp.flags & mono_flag::TopOvershoot) && x2 - x1 >= p.stub_threshold)) continue;
          } else if (lp.index == 0 && rp.next == left[i]) {
            if (!((lp.flags & mono_flag::BottomOvershoot) && x2 - x1 >= p.stub_threshold)) continue;
          }
        }
        std::int64_t pix, other;
        if (mode & 4) {
          // Picks the centre nearest the middle of the pair, the lower one on a tie. At normal
          // precision 10 and 50 give (60 + 63) >> 1 = 61, hence centre 0 with 64 as the other; 40
          // and 60 give 81, hence 64 with 0 as the other.
          pix = mfloor((x1 + x2 + (63 * p.precision) / 64) >> 1, p);
          other = pix < x1 ? pix + p.precision : pix - p.precision;
        } else {
          pix = mfloor(x2, p);
          other = mceil(x1, p);
        }
        // The two candidates are parked in x as pixel numbers until all spans of the scanline are
        // drawn, because repair looks at neighbouring pixels. Overwriting x is harmless:
        // advance_profile_list reloads it from the crossings for profiles that continue.
        lp.x = static_cast<std::int32_t>(pix >> p.bits);
        rp.x = static_cast<std::int32_t>(other >> p.bits);
        lp.flags |= mono_flag::Pending;
        drops.push_back({left[i], right[i]});
      }
      for (const PendingDrop& d : drops) {
        MonoProfile& lp = profiles[d.left];
        if (!(lp.flags & mono_flag::Pending)) continue;
        repair(y, std::int64_t{lp.x}, std::int64_t{profiles[d.right].x});
        lp.flags &= static_cast<std::uint8_t>(~mono_flag::Pending);
      }
    }
    advance_profile_list(left, profiles, true);
    advance_profile_list(right, profiles, false);
  }
}

// Neither bit helper checks bounds, so callers must. Column 10 is byte 1 with mask 0x20, counted
// from the left.
inline bool mono_bit(const MonoTarget& t, std::int64_t row, std::int64_t col) {
  return (t.buffer[static_cast<std::size_t>(row * t.pitch + (col >> 3))] & (0x80 >> (col & 7))) != 0;
}
inline void set_mono_bit(const MonoTarget& t, std::int64_t row, std::int64_t col) {
  t.buffer[static_cast<std::size_t>(row * t.pitch + (col >> 3))] |= static_cast<std::uint8_t>(0x80 >> (col & 7));
}

}  // namespace

FontResult<std::vector<MonoProfile>> rasterize_mono(const FontOutline& outline, std::int64_t lines,
                                                    const MonoPrecision& precision, bool exchange,
                                                    std::uint8_t dropout_mode) {
  if (outline.contours.empty() || outline.n_contours <= 0) return std::vector<MonoProfile>{};
  MonoBuilder builder(lines, precision, exchange, dropout_mode);
  return builder.run(outline);
}

const MonoPrecision& mono_precision_for(std::int32_t flags, std::int64_t width, std::int64_t rows) {
  const std::int64_t span = (width > 0 ? width - 1 : 0) + (rows > 0 ? rows - 1 : 0);
  // A 200 by 57 bitmap gives 199 + 56 = 255 and can use high precision; one more row forces
  // normal. The returned reference is to a constant, so a builder may keep it.
  return (flags & outline_flag::HighPrecision) && span <= 255 ? kMonoHighPrecision : kMonoNormalPrecision;
}

void sort_profiles_by_start(std::vector<std::size_t>& list, const std::vector<MonoProfile>& profiles) {
  stable_sort_profiles(list, profiles, [](const MonoProfile& p) { return p.start; });
}

void sort_profiles_by_x(std::vector<std::size_t>& list, const std::vector<MonoProfile>& profiles) {
  stable_sort_profiles(list, profiles, [](const MonoProfile& p) { return p.x; });
}

// Moves every profile of the list to the next scanline, compacts the list in place and restores
// its x order, since edges may have crossed.
void advance_profile_list(std::vector<std::size_t>& list, std::vector<MonoProfile>& profiles, bool ascending) {
  std::size_t kept = 0;
  for (std::size_t idx : list) {
    MonoProfile& prof = profiles[idx];
    // A finished profile leaves before its index moves. For a descending one the index is then 0,
    // and decrementing it would wrap around and read outside the crossings.
    if (--prof.height == 0) continue;
    prof.index = ascending ? prof.index + 1 : prof.index - 1;
    prof.x = prof.crossings[prof.index];
    list[kept++] = idx;
  }
  list.resize(kept);
  sort_profiles_by_x(list, profiles);
}

void sweep_mono_vertical(std::vector<MonoProfile>& profiles, const MonoTarget& target, const MonoPrecision& precision) {
  const MonoPrecision& p = precision;
  auto span = [&](std::int64_t y, std::int64_t x1, std::int64_t x2) {
    // Clips the span to the bitmap; one wholly to the left or right ends up with c0 > c1 and draws
    // nothing.
    const std::int64_t c0 = std::max<std::int64_t>(mceil(x1, p) >> p.bits, 0);
    const std::int64_t c1 = std::min<std::int64_t>(mfloor(x2, p) >> p.bits, std::int64_t{target.width} - 1);
    if (c0 > c1) return;
    std::uint8_t* row = target.buffer.data() + (std::int64_t{target.rows} - 1 - y) * target.pitch;
    const std::int64_t b0 = c0 >> 3, b1 = c1 >> 3;
    // The masks keep the bits from c0 rightward and up to c1. Columns 3 to 12 give 0x1F in byte 0
    // and 0xF8 in byte 1; columns 2 to 5 share a byte and give 0x3F & 0xFC = 0x3C.
    const auto m0 = static_cast<std::uint8_t>(0xFF >> (c0 & 7));
    const auto m1 = static_cast<std::uint8_t>(0xFF << (7 - (c1 & 7)));
    if (b0 == b1) {
      row[b0] |= static_cast<std::uint8_t>(m0 & m1);
      return;
    }
    row[b0] |= m0;
    for (std::int64_t b = b0 + 1; b < b1; ++b) row[b] = 0xFF;
    row[b1] |= m1;
  };
  auto repair = [&](std::int64_t y, std::int64_t pix, std::int64_t other) {
    const std::int64_t row = std::int64_t{target.rows} - 1 - y;
    // If the preferred pixel is off the bitmap the other takes its place, so a thin stem at the
    // edge survives: −1 with 0 as the other sets column 0. If the preferred one is inside and its
    // neighbour is already set, the gap is closed and nothing is added.
    if (pix < 0 || pix >= target.width) {
      if (other < 0) return;
      pix = other;
    } else if (other >= 0 && other < target.width && mono_bit(target, row, other)) {
      return;
    }
    if (pix < target.width) set_mono_bit(target, row, pix);
  };
  sweep_profiles(profiles, target.rows, p, span, repair);
}

void sweep_mono_horizontal(std::vector<MonoProfile>& profiles, const MonoTarget& target,
                           const MonoPrecision& precision) {
  const MonoPrecision& p = precision;
  // Scanlines are columns here and positions count rows from the bottom, hence the flip. Only the
  // row is checked, because the sweep passes columns within the width.
  auto set = [&](std::int64_t col, std::int64_t r) {
    if (r >= 0 && r < target.rows) set_mono_bit(target, std::int64_t{target.rows} - 1 - r, col);
  };
  auto span = [&](std::int64_t c, std::int64_t x1, std::int64_t x2) {
    const std::int64_t frac_mask = p.precision - 1;
    // Only an edge exactly on a pixel centre sets a pixel, and the interior between the two edges
    // is left alone.
    if ((x1 & frac_mask) == 0) set(c, mceil(x1, p) >> p.bits);
    if ((x2 & frac_mask) == 0) set(c, mfloor(x2, p) >> p.bits);
  };
  auto repair = [&](std::int64_t c, std::int64_t pix, std::int64_t other) {
    std::int64_t chosen;
    if (pix >= 0 && pix < target.rows) {
      // This reads what the bitmap already holds, so the outcome depends on what was drawn before
      // this sweep.
      if (other >= 0 && other < target.rows && mono_bit(target, std::int64_t{target.rows} - 1 - other, c)) return;
      chosen = pix;
    } else {
      chosen = other;
    }
    set(c, chosen);
  };
  sweep_profiles(profiles, target.width, p, span, repair);
}

}  // namespace mavrel::fontengine
