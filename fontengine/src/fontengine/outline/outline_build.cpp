// Record to outline conversions, exact boxes, device widths and phantom
// metrics.
#include "fontengine/outline/outline_build.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/outline_kernels.hpp"
#include "fontengine/outline/glyph_cache.hpp"
#include "fontengine/tt/gvar.hpp"
#include "fontengine/tt/varstore.hpp"

namespace mavrel::fontengine {

namespace {

// Turns glyph records into outlines, moves outlines into their render form, and measures boxes and
// advances. Both record conversions pass through convert_record, which checks the point and
// contour limits before narrowing anything; the two render paths then share place_render_box for
// the pixel box. outline_exact_box starts from the on-curve points and walks the contours, handing
// each arc to the conic or cubic extender, which widens the box in place. Advances come from hmtx
// plus HVAR or gvar deltas, or from hdmx for an exact pixel size.
FontResult<FontOutline> convert_record(const GlyphRecord& record, std::int64_t dx, std::int64_t dy) {
  if (!outline_points_fit(record.points.size())) return invalid_glyph_outline("outline: more than 32768 points");
  FontOutline o;
  o.contours.reserve(record.contour_ends.size());
  for (std::uint16_t e : record.contour_ends) {
    // The ends are a separate list, so the point count does not bound them: 32767 is the largest
    // that fits, and 32768 would turn into -32768.
    if (e >= kMaxOutlinePoints) return invalid_glyph_outline("outline: more than 32768 points");
    o.contours.push_back(static_cast<std::int16_t>(e));
  }
  o.points.reserve(record.points.size());
  for (const GlyphPoint& p : record.points) {
    // dx and dy are 64-bit, so the difference is exact before it is clamped to 32 bits.
    o.points.push_back({saturate_i32(p.x - dx), saturate_i32(p.y - dy), p.on_curve});
  }
  // Without CFF tags the list stays empty, and outline_point_kind falls back to each point's kind
  // byte.
  if (record.cff_tags) {
    o.tags.reserve(record.points.size());
    for (const GlyphPoint& p : record.points) o.tags.push_back(static_cast<std::uint8_t>(p.flag & 3));
  }
  o.n_contours = static_cast<std::int32_t>(std::min<std::size_t>(o.contours.size(), 0x7FFFFFFF));
  o.flags = static_cast<std::int32_t>(record.overlap_flag);
  return o;
}

// Box of a render outline made from a 26.6 box, and its placement.
void place_render_box(RenderOutline& ro, const OutlineBox& b) {
  // The low sides round down and the high sides round up, so partly covered pixels are kept. For x
  // from -10 to 130 in 26.6, left is -1, right is 193 >> 6 = 3, and the width is 4.
  const std::int64_t left = b[0] >> 6, bottom = b[1] >> 6;
  const std::int64_t right = (std::int64_t{b[2]} + 63) >> 6, top = (std::int64_t{b[3]} + 63) >> 6;
  ro.outline.box = {0, 0, saturate_i32(right - left), saturate_i32(top - bottom)};
  ro.left = saturate_i32(left);
  ro.bottom = saturate_i32(bottom);
  ro.top = saturate_i32(top);
}

// The peak of one cubic coordinate relative to a bound (q1 … q4 measured from
// it), halving the arc toward its highest part.
std::int64_t cubic_peak(std::int64_t q1, std::int64_t q2, std::int64_t q3, std::int64_t q4) {
  // The OR of the magnitudes has the same highest bit as the largest of them; | 1 keeps the bit
  // index at 0 or above when all four are 0.
  const std::uint64_t bits = static_cast<std::uint64_t>(std::llabs(q1) | std::llabs(q2) | std::llabs(q3) | std::llabs(q4));
  const int top_bit = 63 - std::countl_zero(bits | 1);
  // Small values gain up to two extra bits of precision, and large ones are shifted down to at
  // most 28 bits. A largest value of 1000 has top bit 9 and is multiplied by 4; one of 2^30 is
  // shifted right by 3.
  const int s = 27 - top_bit;
  const int up = s > 0 ? std::min(s, 2) : 0;
  if (s > 0) {
    q1 *= (1 << up);
    q2 *= (1 << up);
    q3 *= (1 << up);
    q4 *= (1 << up);
  } else {
    q1 >>= -s;
    q2 >>= -s;
    q3 >>= -s;
    q4 >>= -s;
  }
  std::int64_t peak = 0;
  for (int guard = 0;; ++guard) {
    // An arc stays within the hull of its four points, so with its ends and both controls not
    // above the bound it cannot pass it, and a peak of 0 leaves the box side as it is.
    if (q2 <= 0 && q3 <= 0) {
      peak = 0;
      break;
    }
    if (guard > 96) {  // converged in integers long before
      peak = std::max({q1, q2, q3, q4});
      break;
    }
    // One de Casteljau halving: a / 4 and b / 4 are the inner controls next to the midpoint mid.
    // For 0, 8, 8, 0, scaled to 0, 32, 32, 0, a and b are 96 and mid is 24; the right half becomes
    // 24, 24, 16, 0, whose flat start gives a peak of 24, or 6 after unscaling.
    const std::int64_t a = q1 + 2 * q2 + q3, b = q2 + 2 * q3 + q4, mid = (a + b) >> 3;
    if (q3 + q4 < q1 + q2) {
      q2 = (q1 + q2) >> 1;
      q3 = a >> 2;
      // An end level with its neighbouring control, and not below the other one, is where the arc
      // turns, so its value is the peak.
      if (q1 == q2 && q1 >= q3) {
        peak = q1;
        break;
      }
      q4 = mid;
    } else {
      q2 = b >> 2;
      q3 = (q3 + q4) >> 1;
      if (mid == q2 && mid >= q3) {
        peak = mid;
        break;
      }
      q1 = mid;
    }
    // The same test for the far end of whichever half was kept.
    if (q3 == q4 && q4 >= q2) {
      peak = q4;
      break;
    }
  }
  return s > 0 ? peak >> up : peak * (std::int64_t{1} << -s);
}

std::int64_t conic_extremum(std::int64_t v0, std::int64_t v1, std::int64_t v2) {
  // The extremum of a conic is v1 + a * e / (a + e), rounded to nearest with halves away from
  // zero. For 0, 10, 0, a and e are -10, num is 100 and den is -20, so the result is 10 - 5 = 5.
  const std::int64_t a = v0 - v1, e = v2 - v1, den = a + e;
  // Here v1 lies midway between the ends, so the coordinate changes linearly and has no turning
  // point.
  if (den == 0) return v1;
  const std::int64_t num = a * e;
  const std::int64_t mag = (std::llabs(num) + std::llabs(den) / 2) / std::llabs(den);
  return v1 + (((num < 0) != (den < 0)) ? -mag : mag);
}

}  // namespace

FontResult<FontOutline> outline_from_glyph_record(const GlyphRecord& record, std::int32_t shift, const OutlineBox& box) {
  // The shift moves x alone; y stays, and the box is stored as given, not shifted.
  auto o = convert_record(record, shift, 0);
  if (o) o->box = box;
  return o;
}

FontResult<RenderOutline> render_outline_from_glyph_record(const GlyphRecord& record, std::int32_t shift,
                                                           const OutlineBox& box) {
  // Clearing the low six bits moves the outline by whole pixels and keeps its position within a
  // pixel. With x_min 130 and no shift, 128 is subtracted, a point at 130 lands on 2, and left
  // becomes 2.
  auto o = convert_record(record, std::int64_t{box[0] & ~63} + shift, box[1] & ~63);
  if (!o) return std::unexpected(std::move(o.error()));
  RenderOutline ro;
  ro.outline = std::move(*o);
  place_render_box(ro, box);
  return ro;
}

// Outline points seen as 32-bit words: x, y and the kind byte with its
// padding. Three 16-byte vectors hold four points, x y k x | y k x y | k x y k,
// so that each vector position has a fixed pattern of words.
static_assert(sizeof(OutlinePoint) == 12 && offsetof(OutlinePoint, y) == 4);

// (a - b wraps exactly when a and b differ in sign and the result's sign
// differs from a's.)
bool shift_points_wrapping(OutlinePoint* points, std::size_t n, std::int32_t dx, std::int32_t dy) {
  std::size_t i = 0;
  std::uint32_t wrapped = 0;
#if MAVREL_X86_64
  auto* bytes = reinterpret_cast<unsigned char*>(points);
  // _mm_set_epi32 takes the highest word first, so in memory the patterns read dx dy 0 dx, dy 0 dx
  // dy and 0 dx dy 0. The zeros fall on the kind words, which stay unchanged and cannot raise the
  // wrap flag.
  const __m128i c[3] = {_mm_set_epi32(dx, 0, dy, dx), _mm_set_epi32(dy, dx, 0, dy), _mm_set_epi32(0, dy, dx, 0)};
  __m128i any = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    unsigned char* p = bytes + i * sizeof(OutlinePoint);
    for (int j = 0; j < 3; ++j) {
      auto* q = reinterpret_cast<__m128i*>(p + 16 * j);
      const __m128i v = _mm_loadu_si128(q);
      const __m128i r = _mm_sub_epi32(v, c[j]);
      any = _mm_or_si128(any, _mm_and_si128(_mm_xor_si128(v, c[j]), _mm_xor_si128(v, r)));
      _mm_storeu_si128(q, r);
    }
  }
  // The mask has one bit per byte; 0x8888 keeps the top byte of each word, which carries its sign.
  wrapped = static_cast<std::uint32_t>(_mm_movemask_epi8(any)) & 0x8888u;
#endif
  // Takes the last points, fewer than four after the vector loop, or the whole list without it.
  // Unsigned arithmetic makes the wrap well defined: x = -2147483648 with dx = 64 gives
  // 2147483584, and both XOR terms have their top bit set.
  for (; i < n; ++i) {
    OutlinePoint& p = points[i];
    const auto x = static_cast<std::uint32_t>(p.x), y = static_cast<std::uint32_t>(p.y);
    const std::uint32_t rx = x - static_cast<std::uint32_t>(dx), ry = y - static_cast<std::uint32_t>(dy);
    wrapped |= (((x ^ static_cast<std::uint32_t>(dx)) & (x ^ rx)) | ((y ^ static_cast<std::uint32_t>(dy)) & (y ^ ry))) >> 31;
    p.x = static_cast<std::int32_t>(rx);
    p.y = static_cast<std::int32_t>(ry);
  }
  return wrapped != 0;
}

RenderOutline render_outline_of(FontOutline outline) {
  RenderOutline ro;
  // Copied first, because the outline is moved away below and place_render_box then overwrites its
  // box field.
  const OutlineBox box = outline.box;
  const std::int32_t dx = box[0] & ~63, dy = box[1] & ~63;
  // Points far enough from the box saturate instead: undo the wrapped move
  // (adding back is exact) and make the saturating one.
  static const bool avx2 = has_avx2_outline_kernels();
  const auto shift = avx2 ? shift_points_wrapping_avx2 : shift_points_wrapping;
  if (shift(outline.points.data(), outline.points.size(), dx, dy)) {
    // Points that did not wrap come out the same a second time, so the whole list can be redone
    // without knowing which ones did.
    for (OutlinePoint& p : outline.points) {
      const std::int64_t x = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) + static_cast<std::uint32_t>(dx));
      const std::int64_t y = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) + static_cast<std::uint32_t>(dy));
      p.x = saturate_i32(x - dx);
      p.y = saturate_i32(y - dy);
    }
  }
  ro.outline = std::move(outline);
  place_render_box(ro, box);
  return ro;
}

std::array<std::int32_t, 4> widen_control_box(const OutlinePoint* points, std::size_t n,
                                              std::array<std::int32_t, 4> b) {
  // With n = 0 the box comes back unchanged, which lets the AVX2 twin pass its remainder here even
  // when it is empty.
  for (std::size_t i = 0; i < n; ++i) {
    const OutlinePoint& p = points[i];
    b[0] = std::min(b[0], p.x);
    b[1] = std::min(b[1], p.y);
    b[2] = std::max(b[2], p.x);
    b[3] = std::max(b[3], p.y);
  }
  return b;
}

OutlineBox outline_control_box(std::span<const OutlinePoint> points) {
  if (points.empty()) return {0, 0, 0, 0};
  // Starting from a real point keeps the box from ever being inverted.
  const OutlineBox start{points[0].x, points[0].y, points[0].x, points[0].y};
  static const bool avx2 = has_avx2_outline_kernels();
  return avx2 ? widen_control_box_avx2(points.data(), points.size(), start)
              : widen_control_box(points.data(), points.size(), start);
}

void conic_bbox_extend(std::array<std::int32_t, 2> p0, std::array<std::int32_t, 2> p1, std::array<std::int32_t, 2> p2,
                       OutlineBox& box) {
  // The ends go in first, so a control point outside the box on an axis is also outside the span
  // of both ends. The arc then really turns on that axis, and conic_extremum has a nonzero
  // denominator.
  for (const auto& p : {p0, p2}) {
    box[0] = std::min(box[0], p[0]);
    box[1] = std::min(box[1], p[1]);
    box[2] = std::max(box[2], p[0]);
    box[3] = std::max(box[3], p[1]);
  }
  for (int axis = 0; axis < 2; ++axis) {
    std::int32_t& lo = box[static_cast<std::size_t>(axis)];
    std::int32_t& hi = box[static_cast<std::size_t>(axis + 2)];
    if (p1[static_cast<std::size_t>(axis)] < lo || p1[static_cast<std::size_t>(axis)] > hi) {
      const std::int64_t v = conic_extremum(p0[static_cast<std::size_t>(axis)], p1[static_cast<std::size_t>(axis)],
                                            p2[static_cast<std::size_t>(axis)]);
      lo = saturate_i32(std::min<std::int64_t>(lo, v));
      hi = saturate_i32(std::max<std::int64_t>(hi, v));
    }
  }
}

void cubic_bbox_extend(std::int32_t p0, std::int32_t p1, std::int32_t p2, std::int32_t p3, std::int32_t& min,
                       std::int32_t& max) {
  if (p1 > max || p2 > max) {
    // The points are measured from the current side in 64 bits, so the peak is exactly how far the
    // side must move.
    max = saturate_i32(max + cubic_peak(std::int64_t{p0} - max, std::int64_t{p1} - max, std::int64_t{p2} - max,
                                        std::int64_t{p3} - max));
  }
  if (p1 < min || p2 < min) {
    // The minimum is the same search with the signs turned round: for min 0 and points 0, -8, -8,
    // 0, cubic_peak sees 0, 8, 8, 0 and returns 6, so min becomes -6.
    min = saturate_i32(min - cubic_peak(std::int64_t{min} - p0, std::int64_t{min} - p1, std::int64_t{min} - p2,
                                        std::int64_t{min} - p3));
  }
}

OutlineBox outline_exact_box(const FontOutline& o) {
  const OutlineBox cbox = outline_control_box(o.points);
  if (o.points.empty()) return cbox;
  auto kind = [&](std::size_t i) { return outline_point_kind(o.tags, o.points, i); };
  // An inverted box, so that the first on-curve point sets all four sides.
  OutlineBox box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  bool any = false;
  for (std::size_t i = 0; i < o.points.size(); ++i) {
    if (kind(i) & 1) {
      any = true;
      box[0] = std::min(box[0], o.points[i].x);
      box[1] = std::min(box[1], o.points[i].y);
      box[2] = std::max(box[2], o.points[i].x);
      box[3] = std::max(box[3], o.points[i].y);
    }
  }
  // An outline without on-curve points would leave the box inverted, so its first point seeds it.
  if (!any) box = {o.points[0].x, o.points[0].y, o.points[0].x, o.points[0].y};
  // No control point lies outside the box, so no arc can widen it and the walk is skipped.
  if (box == cbox) return box;
  using P = std::array<std::int32_t, 2>;
  auto pt = [&](std::size_t i) { return P{o.points[i].x, o.points[i].y}; };
  auto mid = [](P a, P b) {
    // The sum is taken in 64 bits, and the division rounds toward zero: -3 / 2 gives -1.
    return P{static_cast<std::int32_t>((std::int64_t{a[0]} + b[0]) / 2), static_cast<std::int32_t>((std::int64_t{a[1]} + b[1]) / 2)};
  };
  std::int64_t prev = -1;
  const std::size_t count = std::min<std::size_t>(o.contours.size(), static_cast<std::size_t>(std::max(0, o.n_contours)));
  for (std::size_t ci = 0; ci < count; ++ci) {
    const std::int64_t end = o.contours[ci];
    // Ends must rise and stay within the points; this also rejects an empty contour before it is
    // indexed.
    if (end <= prev || end >= static_cast<std::int64_t>(o.points.size())) return cbox;
    const std::int64_t first = prev + 1;
    std::int64_t last = end;
    prev = end;
    auto kd = [&](std::int64_t i) { return kind(static_cast<std::size_t>(i)); };
    auto at = [&](std::int64_t i) { return pt(static_cast<std::size_t>(i)); };
    P start;
    std::int64_t i;
    const std::uint8_t k0 = kd(first);
    if (k0 == 2) return cbox;  // a contour starting with a cubic control
    // A contour that opens on a conic control starts at its last point if that is on-curve, which
    // is then taken off the walk, or else midway between the first and last points. Setting i to
    // first - 1 makes the walk read the opening control as its next point.
    if (k0 == 0) {
      if (kd(last) == 1) {
        start = at(last);
        --last;
      } else {
        start = mid(at(first), at(last));
      }
      i = first - 1;
    } else {
      start = at(first);
      i = first;
    }
    P cur = start;
    bool closed = false;
    // i is the last point consumed and cur the pen position; each round consumes one line, one run
    // of conics or one cubic.
    while (!closed && i < last) {
      const std::int64_t next = i + 1;
      const std::uint8_t kn = kd(next);
      // On-curve points are already in the box, so a line just moves the pen.
      if (kn == 1) {
        cur = at(next);
        i = next;
      } else if (kn == 0) {
        P c = at(next);
        std::int64_t j = next + 1;
        for (;;) {
          // The run reached the end of the contour, so its last arc closes on start.
          if (j > last) {
            conic_bbox_extend(cur, c, start, box);
            closed = true;
            break;
          }
          const std::uint8_t kj = kd(j);
          // Two conic controls in a row imply an on-curve point midway: (0, 10) and (10, 10) end
          // the arc at (5, 10), and the second control begins the next one.
          if (kj == 0) {
            const P m = mid(c, at(j));
            conic_bbox_extend(cur, c, m, box);
            cur = m;
            c = at(j);
            ++j;
          } else if (kj == 1) {
            conic_bbox_extend(cur, c, at(j), box);
            cur = at(j);
            i = j;
            break;
          } else {
            return cbox;
          }
        }
      } else {
        const std::int64_t j = next + 1;
        if (j > last || (kd(j) & 2) == 0) return cbox;  // a lone cubic control
        // When the pair of controls ends the contour, the arc runs back to start.
        const P e = j + 1 <= last ? at(j + 1) : start;
        cubic_bbox_extend(cur[0], at(next)[0], at(j)[0], e[0], box[0], box[2]);
        cubic_bbox_extend(cur[1], at(next)[1], at(j)[1], e[1], box[1], box[3]);
        box[0] = std::min(box[0], e[0]);
        box[1] = std::min(box[1], e[1]);
        box[2] = std::max(box[2], e[0]);
        box[3] = std::max(box[3], e[1]);
        cur = e;
        if (j + 1 <= last) {
          i = j + 1;
        } else {
          closed = true;
        }
      }
    }
  }
  // Never beyond the control box.
  box[0] = std::max(box[0], cbox[0]);
  box[1] = std::max(box[1], cbox[1]);
  box[2] = std::min(box[2], cbox[2]);
  box[3] = std::min(box[3], cbox[3]);
  return box;
}

std::optional<std::uint8_t> hdmx_advance(std::uint32_t ppem, std::uint16_t glyph, const HdmxTable& hdmx) {
  if (ppem > 255 || hdmx.records.empty()) return std::nullopt;
  // The last record whose pixel size is not above ppem.
  std::size_t lo = 0, count = hdmx.records.size();
  // Relies on records sorted by pixel size. For sizes 10, 12, 16 and ppem 12, the first step moves
  // lo to 1 and the second drops 16, leaving record 1.
  while (count > 1) {
    const std::size_t half = count / 2;
    if (hdmx.records[lo + half].pixel_size > ppem) {
      count = half;
    } else {
      lo += half;
      count -= half;
    }
  }
  const HdmxRecord& r = hdmx.records[lo];
  // If every record is above ppem, lo stays at 0 and the size test rejects it; a near size is not
  // used either.
  if (r.pixel_size != ppem || glyph >= r.widths.size()) return std::nullopt;
  return r.widths[glyph];
}

std::optional<std::array<std::int32_t, 2>> vertical_metrics_from_phantoms(bool has_vmtx, std::int32_t y_scale,
                                                                          std::int32_t top, std::int32_t bottom,
                                                                          std::int32_t glyph_top) {
  if (!has_vmtx) return std::nullopt;
  // The differences are taken in 64 bits before scaling, so distant phantom values cannot overflow
  // them.
  return std::array<std::int32_t, 2>{mul_fix(std::int64_t{top} - glyph_top, y_scale),
                                     mul_fix(std::int64_t{top} - bottom, y_scale)};
}

FontResult<std::int32_t> advance_with_variations(const ParsedTables& t, std::uint16_t glyph, std::uint32_t points) {
  const std::int32_t adv = glyph_advance(t.hmtx, glyph);
  if (!variation_coords_active(t)) return adv;
  // HVAR gives the advance delta directly, so gvar is consulted just for faces without it.
  if (t.hvar) {
    const DeltaSetEntry e = hvar_advance_entry(*t.hvar, glyph);
    return saturate_i32(std::int64_t{adv} + item_variation_delta(t.hvar->store, e.outer, e.inner, t.normalized_f2dot14));
  }
  if (t.gvar) {
    std::vector<std::int32_t> coords;
    coords.reserve(t.normalized_f2dot14.size());
    // Times 4 turns 2.14 into 16.16: 1.0 goes from 16384 to 65536.
    for (std::int16_t c : t.normalized_f2dot14) coords.push_back(std::int32_t{c} * 4);
    // The four extra points are the phantom points, which follow the glyph's own; the first two
    // are the left and right ends of the advance.
    auto d = apply_gvar(*t.gvar, glyph, std::size_t{points} + 4, coords, nullptr, nullptr);
    if (!d) return std::unexpected(std::move(d.error()));
    // No deltas for this glyph, or too few to reach both horizontal phantom points, means the
    // plain advance.
    if (!*d || (*d)->size() < std::size_t{points} + 2) return adv;
    // Each 16.16 delta is rounded to whole units before subtracting: 1.5 on the left becomes 2,
    // 10.25 on the right becomes 10, and the advance grows by 8.
    const std::int64_t d1 = (std::int64_t{(**d)[points].x} + 0x8000) >> 16;
    const std::int64_t d2 = (std::int64_t{(**d)[points + 1].x} + 0x8000) >> 16;
    return saturate_i32(adv + d2 - d1);
  }
  return adv;
}

std::int32_t advance_with_variation_fallback(const ParsedTables& tables, std::uint16_t glyph, std::uint32_t points) {
  auto adv = advance_with_variations(tables, glyph, points);
  // A gvar error is dropped here, so callers get a usable width even from a glyph whose deltas
  // cannot be read.
  if (adv) return *adv;
  return glyph_advance(tables.hmtx, glyph);
}

}  // namespace mavrel::fontengine
