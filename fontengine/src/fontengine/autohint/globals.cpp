// The auto-hinter's per-face globals: the style coverage of the glyphs and
// the measured, scaled metrics of each style.
#include "fontengine/autohint/globals.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fontengine/autohint/adjust.hpp"
#include "fontengine/autohint/cjk.hpp"
#include "fontengine/autohint/hints.hpp"
#include "fontengine/autohint/latin.hpp"
#include "fontengine/autohint/script_ranges.hpp"
#include "fontengine/autohint/style_coverage.hpp"
#include "fontengine/autohint/styles.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/glyph_cache.hpp"
#include "fontengine/tt/cmap.hpp"
#include "fontengine/tt/glyf.hpp"
#include "fontengine/tt/hmtx.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

namespace mavrel::fontengine {

namespace {

// Marks a glyph that no script range has claimed yet. The coverage tests for it so that the first
// script to reach a glyph keeps it, and replaces every leftover before the result is stored.
constexpr std::uint64_t kUnassignedStyle = ~std::uint64_t{0};

// Treats glyph 0, the missing glyph, like an unmapped character, so callers test a single
// condition to know that the face has a usable sample.
std::optional<std::uint32_t> glyph_for(const CmapTable& cmap, char32_t c) {
  auto g = cmap_lookup(cmap, static_cast<std::uint32_t>(c));
  if (!g || *g == 0) return std::nullopt;
  return g;
}

// Encodes one code point for the trace messages. U+00E9 takes the two-byte branch: 0xC0 | 3 gives
// C3 and 0x80 | 0x29 gives A9.
std::string utf8_of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Trace text for an optional point index, where -1 stands for no point.
std::string opt_index(std::optional<std::size_t> v) { return v ? std::to_string(*v) : std::string("-1"); }
const char* bool_text(bool b) { return b ? "true" : "false"; }

// Loads the hints of an outline in font units at unit scale.
void load_unit_hints(GlyphHints& h, const GlyphRecord& r, std::int32_t upem) {
  std::vector<OutlinePoint> pts;
  pts.reserve(r.points.size());
  for (const GlyphPoint& p : r.points) pts.push_back({p.x, p.y, static_cast<std::uint8_t>(p.on_curve & 1)});
  HintSource src{r.points, r.contour_ends, r.cff_tags};
  // 0x10000 is 1.0 in 16.16 fixed point, so segment positions stay in font units and the widths
  // taken from them can be stored as unscaled values.
  h.x_scale = h.y_scale = 0x10000;
  h.load(src, pts, {}, upem, 0);
}

// Widths for a face whose sample glyph can't be measured, in proportion to the em: 2048 units give
// a standard width of 50 and a threshold of 10, while 1000 units give 24 and 4 after integer
// division.
void fallback_widths(StyleMetrics& m) {
  for (StyleAxis& a : m.axis) {
    a.width_count = 0;
    a.standard_width = m.units_per_em * 50 / 2048;
    a.edge_distance_threshold = m.units_per_em * 50 / 10240;
  }
}

// Measures the stems of the first standard character that the face maps, on both axes. Each axis
// gets a list of distinct widths, a standard width and an edge threshold. The units per em and the
// cjk flag must be set before the call.
void measure_widths(StyleMetrics& m, ParsedTables& t, const StyleClass& sc) {
  std::optional<std::uint32_t> glyph;
  for (char32_t c : sc.standard_chars) {
    if ((glyph = glyph_for(t.cmap, c))) break;
  }
  // The outline loaders take a 16-bit glyph index, so a larger one counts as no sample instead of
  // being cut down to some other glyph.
  if (!glyph || *glyph > 0xFFFF) {
    fallback_widths(m);
    return;
  }
  auto rec = fetch_glyph_outline(t, static_cast<std::uint16_t>(*glyph));
  if (!rec) return;  // width count 0, standard width 0
  const GlyphRecord& r = **rec;
  // An empty sample outline takes the fallback here for the other styles. A CJK style goes on, and
  // an axis without stems gets the same two values further down.
  if (!m.cjk && (r.contour_count == 0 || r.points.empty())) {
    fallback_widths(m);
    return;
  }
  GlyphHints h;
  if (!m.cjk) h.metrics = &m;
  load_unit_hints(h, r, m.units_per_em);
  for (int dim = 0; dim < 2; ++dim) {
    StyleAxis& a = m.axis[static_cast<std::size_t>(dim)];
    // Segments must exist before they can be linked, and the links are what the width loop below
    // reads.
    compute_segments(h, dim);
    if (m.cjk) {
      cjk_link_segments(h, dim);
    } else {
      link_segments(h, dim, {});
    }
    const auto& segs = h.axes[static_cast<std::size_t>(dim)].segments;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < segs.size() && count < kMaxStemWidths; ++i) {
      const std::uint32_t l = segs[i].link;
      // Counts a stem once and only when both sides name each other. If segments 0 and 3 are
      // linked, the pair is taken at 0 and skipped at 3. A segment 5 that points at 3 is skipped
      // too, because 3 points back at 0.
      if (l == kNoIndex || l <= i || segs[l].link != i) continue;
      a.widths[count++].org = std::abs(std::int32_t{segs[i].pos} - segs[l].pos);
    }
    // Widths closer than a hundredth of the em, 10 units at 1000 per em, are treated as one stem
    // width. The standard width is read from entry 0, so it must follow this step.
    sort_and_merge_widths(count, a.widths, m.units_per_em / 100);
    a.width_count = count;
    if (count > 0) {
      a.standard_width = a.widths[0].org;
      // A fifth of the standard width: a stem of 80 units gives a threshold of 16.
      a.edge_distance_threshold = a.standard_width / 5;
    } else if (m.cjk) {
      a.standard_width = m.units_per_em * 50 / 2048;
      a.edge_distance_threshold = m.units_per_em * 50 / 10240;
    } else {
      // Outside the CJK family an axis without linked stems gets zeros, unlike a missing or empty
      // sample, which gets the em-based fallback.
      a.standard_width = 0;
      a.edge_distance_threshold = 0;
    }
    a.extra_light = false;
  }
}

// Needs a sorted, non-empty list. With an even count it takes the upper of the two middle values:
// 30 for 10, 20, 30, 40.
std::int32_t median_of(std::vector<std::int32_t>& v) { return v[v.size() / 2]; }

// CJK zones: the median top (or bottom) of the fill and of the flat samples.
void measure_cjk_blues(StyleMetrics& m, ParsedTables& t, const StyleClass& sc) {
  for (const BlueString& bs : sc.blues) {
    if (bs.properties & blue_property::SubTop) continue;
    const bool top = (bs.properties & blue_property::Top) != 0;
    std::vector<std::int32_t> fills, flats;
    // The sample string holds the fill characters first, then a '|', then the flat ones, so one
    // flag is enough to sort the results.
    bool in_flats = false;
    for (char32_t c : bs.chars) {
      if (c == U'|') {
        in_flats = true;
        continue;
      }
      auto g = glyph_for(t.cmap, c);
      if (!g || *g > 0xFFFF) continue;
      auto r = load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, static_cast<std::uint16_t>(*g),
                               t.hmtx, GlyfLoadContext{});
      // A sample that fails to load or has fewer than three points is left out, and the zone is
      // measured from the others.
      if (!r || r->contour_ends.empty() || r->points.size() < 3) continue;
      std::optional<std::int32_t> best;
      std::size_t start = 0;
      for (std::uint16_t end : r->contour_ends) {
        // Contour ends must rise and stay inside the point array. At the first one that doesn't,
        // the scan stops and keeps the extremum found so far.
        if (end < start || end >= r->points.size()) break;
        // A contour of a single point encloses nothing, so it must not set the height of the
        // glyph.
        if (end - start + 1 >= 2) {
          for (std::size_t i = start; i <= end; ++i) {
            const std::int32_t y = r->points[i].y;
            if (!best || (top ? y > *best : y < *best)) best = y;
          }
        }
        start = std::size_t{end} + 1;
      }
      if (!best) continue;
      (in_flats ? flats : fills).push_back(*best);
    }
    if (fills.empty() && flats.empty()) continue;
    std::sort(fills.begin(), fills.end());
    std::sort(flats.begin(), flats.end());
    // The reference comes from the fill samples and the overshoot from the flat ones. If one list
    // is empty, both come from the other and the zone has no height.
    std::int32_t ref = fills.empty() ? median_of(flats) : median_of(fills);
    std::int32_t shoot = flats.empty() ? median_of(fills) : median_of(flats);
    // Here the overshoot of a top zone must not lie above its reference, nor that of a bottom zone
    // below it, the reverse of the Latin rule. A top zone with reference 880 and overshoot 860 is
    // kept, while 860 and 880 collapse to 870 for both.
    if (ref != shoot && (shoot < ref) != top) ref = shoot = (ref + shoot) / 2;
    BlueZone z;
    z.ref.org = ref;
    z.shoot.org = shoot;
    z.flags = top ? blue_flag::Top : 0;
    m.axis[1].blues.push_back(z);
  }
}

// Latin zones: the extrema of the sample glyphs, flat or round.
void measure_latin_blues(StyleMetrics& m, ParsedTables& t, const StyleClass& sc) {
  const std::int32_t upem = m.units_per_em;
  // TrueType outlines are read straight from the glyf table with a fresh load context. Faces with
  // either CFF table go through fetch_glyph_outline.
  const bool use_glyf = !t.cff && !t.cff2;
  std::uint32_t& diag = autohint_diagnostic_word();
  auto& blues = m.axis[1].blues;
  for (std::size_t entry = 0; entry < sc.blues.size(); ++entry) {
    const BlueString& bs = sc.blues[entry];
    const std::uint32_t prop = bs.properties;
    // A SubTop zone also looks for the highest point, so it shares the top branch of the search
    // and of the later ordering check.
    const bool top = (prop & (blue_property::Top | blue_property::SubTop)) != 0;
    std::vector<std::int32_t> flats, rounds;
    // Both bounds gather over all samples of the string and start at 0, so the ascender can't end
    // below 0 nor the descender above it.
    std::int32_t ascender = 0, descender = 0;
    for (char32_t ch : bs.chars) {
      auto g = glyph_for(t.cmap, ch);
      if (!g || *g > 0xFFFF) continue;
      FontResult<SharedGlyphRecord> rec = [&]() -> FontResult<SharedGlyphRecord> {
        if (!use_glyf) return fetch_glyph_outline(t, static_cast<std::uint16_t>(*g));
        auto r = load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, static_cast<std::uint16_t>(*g),
                                 t.hmtx, GlyfLoadContext{});
        if (!r) return std::unexpected(std::move(r.error()));
        return std::make_shared<const GlyphRecord>(std::move(*r));
      }();
      if (!rec) continue;
      const GlyphRecord& r = **rec;
      const auto& pts = r.points;
      if (r.contour_ends.empty() || pts.size() <= 2) continue;

      // The extremum.
      std::optional<std::size_t> best;
      // The contour that holds the extremum. The walks below wrap around inside these bounds and
      // must not step into a neighbouring contour.
      std::size_t best_first = 0, best_last = 0;
      {
        std::size_t start = 0;
        for (std::uint16_t end : r.contour_ends) {
          if (end < start || end >= pts.size()) break;
          if (std::size_t{end} - start + 1 >= 2) {
            for (std::size_t i = start; i <= end; ++i) {
              const std::int32_t y = pts[i].y;
              // The comparison is strict, so of several points at the same height the first one
              // becomes the starting point of the walks.
              const bool became = !best || (top ? y > pts[*best].y : y < pts[*best].y);
              if (became) {
                best = i;
                best_first = start;
                best_last = end;
                if (top) {
                  ascender = std::max(ascender, y);
                } else {
                  descender = std::min(descender, y);
                }
              } else if (top) {
                descender = std::min(descender, y);
              } else {
                ascender = std::max(ascender, y);
              }
            }
          }
          start = std::size_t{end} + 1;
        }
      }
      if (!best) continue;
      const std::size_t b = *best;
      // Neighbours on a closed contour: with points 4 to 9, the one before 4 is 9 and the one
      // after 9 is 4.
      auto prev_of = [&](std::size_t i) { return i == best_first ? best_last : i - 1; };
      auto next_of = [&](std::size_t i) { return i == best_last ? best_first : i + 1; };
      auto on = [&](std::size_t i) { return (pts[i].on_curve & 1) != 0; };
      std::int32_t best_y = pts[b].y;
      const std::int32_t best_x = pts[b].x;
      const bool traced = (ch == U'e' || ch == U'c') && best_y > 1000;
      std::size_t seg_first = b, seg_last = b;
      std::optional<std::size_t> on_first, on_last;
      if (on(b)) on_first = on_last = b;
      // Tells whether the outline has clearly left the level of the extremum: more than 5 units
      // away in y, with a slope steeper than about 1 in 20. At dy 6 a point with dx 100 stops the
      // walk, since 100 <= 120, while dx 130 still counts as flat.
      auto clear_slope = [&](std::size_t p, std::int64_t& dy, std::int64_t& dx) {
        dy = std::abs(std::int64_t{pts[p].y} - best_y);
        dx = std::abs(std::int64_t{pts[p].x} - best_x);
        return dy > 5 && dx <= 20 * dy;
      };
      // Grows the flat run backwards from the extremum. Coming back to b ends the walk on a
      // contour that is level all round.
      for (std::size_t p = prev_of(b); p != b; p = prev_of(p)) {
        std::int64_t dy, dx;
        const bool stop = clear_slope(p, dy, dx);
        if (traced) {
          support::log_with(kPipelineTarget, support::LogLevel::Trace, [&] {
            return "[BLUE_WALK] ch=" + utf8_of(ch) + " prev=" + std::to_string(p) + " x=" + std::to_string(pts[p].x) +
                   " y=" + std::to_string(pts[p].y) + " dist=" + std::to_string(dy) + " x_diff=" + std::to_string(dx) +
                   " stop=" + bool_text(stop);
          });
        }
        if (stop) break;
        seg_first = p;
        if (on(p)) {
          on_first = p;
          // Matters when the extremum itself is off the curve: the first on-curve point met going
          // back is then also the last one of the run, until the forward walk finds a later one.
          if (!on_last) on_last = p;
        }
      }
      std::size_t forward_stop = b;
      for (std::size_t p = next_of(b); p != b; p = next_of(p)) {
        std::int64_t dy, dx;
        const bool stop = clear_slope(p, dy, dx);
        if (traced) {
          support::log_with(kPipelineTarget, support::LogLevel::Trace, [&] {
            return "[BLUE_WALK] ch=" + utf8_of(ch) + " next=" + std::to_string(p) + " x=" + std::to_string(pts[p].x) +
                   " y=" + std::to_string(pts[p].y) + " dist=" + std::to_string(dy) + " x_diff=" + std::to_string(dx) +
                   " stop=" + bool_text(stop);
          });
        }
        // Set before the stop test, so it also records the point that ended the walk, whereas
        // seg_last stays on the last point that belongs to the run.
        forward_stop = p;
        if (stop) break;
        seg_last = p;
        if (on(p)) {
          on_last = p;
          if (!on_first) on_first = p;
        }
      }

      // The long-segment search.
      if ((prop & blue_property::Long) &&
          std::abs(std::int64_t{pts[seg_last].x} - pts[seg_first].x) < upem / 25 &&
          std::int64_t(best_last) - std::int64_t(best_first) >=
              std::int64_t(seg_last) - std::int64_t(seg_first) + 2) {
        // Reached when a Long zone's run is narrower than a 25th of the em, 40 units at 1000 per
        // em, and the contour has points left outside it. The nearest earlier point with another x
        // tells which way the contour runs. If there is none, the sample is dropped.
        std::optional<std::size_t> differs;
        for (std::size_t p = prev_of(b); p != b; p = prev_of(p)) {
          if (pts[p].x != best_x) {
            differs = p;
            break;
          }
        }
        if (!differs) continue;
        const bool l2r = pts[*differs].x < best_x;
        std::size_t first = seg_last, last = seg_last;
        bool candidate = false, won = false;
        std::optional<std::size_t> c_on_first, c_on_last;
        // Looks along the rest of the contour, from seg_last round to seg_first, for a longer
        // level stretch near the same height.
        do {
          if (!candidate) {
            // A new candidate starts where the previous one failed, so the search moves forward
            // and doesn't test a start twice.
            first = last;
            c_on_first = c_on_last = on(first) ? std::optional<std::size_t>(first) : std::nullopt;
            candidate = true;
          }
          last = next_of(last);
          const std::int64_t dyl = std::abs(std::int64_t{pts[last].y} - pts[first].y);
          const std::int64_t dxl = std::abs(std::int64_t{pts[last].x} - pts[first].x);
          // Drops a candidate that starts more than a quarter em from the extremum, or that has
          // turned steep by the same test as above. The continue goes to the loop condition, so
          // the search still ends at seg_first.
          if (std::abs(std::int64_t{pts[first].y} - best_y) > upem / 4 || (dyl > 5 && dxl <= 20 * dyl)) {
            candidate = false;
            continue;
          }
          if (on(last)) {
            c_on_last = last;
            if (!c_on_first) c_on_first = last;
          }
          // The stretch must run in the same direction as the contour at the extremum. One that
          // runs the other way belongs to the opposite side of a stroke.
          if ((pts[first].x < pts[last].x) == l2r && dxl >= upem / 25) {
            won = true;
            break;
          }
        } while (last != seg_first);
        if (won) {
          for (;;) {
            const std::size_t nl = next_of(last);
            // Keeps the extension from circling the contour without end.
            if (nl == seg_first) break;
            const std::int64_t dyl = std::abs(std::int64_t{pts[nl].y} - pts[first].y);
            if (dyl > 5 && std::abs(std::int64_t{pts[first].x} - pts[forward_stop].x) <=
                               20 * std::abs(std::int64_t{pts[forward_stop].y} - best_y)) {
              break;
            }
            last = nl;
            if (on(last)) {
              c_on_last = last;
              if (!c_on_first) c_on_first = last;
            }
          }
          // The longer stretch now supplies the height and the ends for the round test. best_x and
          // b keep the original extremum, which is what the trace reports.
          best_y = pts[first].y;
          seg_first = first;
          seg_last = last;
          on_first = c_on_first;
          on_last = c_on_last;
          diag |= 0x20;
        }
      }

      // Round or flat.
      const bool flat = on_first && on_last && std::abs(std::int64_t{pts[*on_last].x} - pts[*on_first].x) > upem / 14;
      // A run is flat when its on-curve points span more than a 14th of the em, 71 units at 1000
      // per em. A shorter run is round only if one of its ends is a control point, so a narrow run
      // between two on-curve points still counts as flat.
      const bool round = !flat && (!on(seg_first) || !on(seg_last));
      support::log_with(kPipelineTarget, support::LogLevel::Trace, [&] {
        return "[BLUE_ROUND] ch=" + utf8_of(ch) + " round=" + bool_text(round) + " best_x=" + std::to_string(best_x) +
               " best_y=" + std::to_string(best_y) + " on_first=" + opt_index(on_first) +
               " on_last=" + opt_index(on_last) + " seg_first=" + std::to_string(seg_first) +
               " seg_last=" + std::to_string(seg_last) + " on_curve=" + bool_text(on(b));
      });
      if (round && (prop & blue_property::Neutral)) {
        diag |= 0x2;
        // The height is left out, but what this glyph added to the ascender and descender stays.
        continue;
      }
      (round ? rounds : flats).push_back(best_y);
      support::log_with(kPipelineTarget, support::LogLevel::Trace, [&] {
        return "[BLUE_METRIC] ch=" + utf8_of(ch) + " round=" + bool_text(round) + " y=" + std::to_string(best_y);
      });
    }
    // A string without usable samples adds no zone, so positions in the zone list need not match
    // those in the style's blue strings.
    if (flats.empty() && rounds.empty()) continue;
    std::sort(flats.begin(), flats.end());
    std::sort(rounds.begin(), rounds.end());
    std::int32_t ref, shoot;
    std::size_t ref_idx, shoot_idx;
    if (flats.empty()) {
      ref_idx = shoot_idx = rounds.size() / 2;
      ref = shoot = rounds[ref_idx];
    } else if (rounds.empty()) {
      ref_idx = shoot_idx = flats.size() / 2;
      ref = shoot = flats[ref_idx];
    } else {
      // Flat extrema give the reference and round ones the overshoot, each as the upper median of
      // its sorted list.
      ref_idx = flats.size() / 2;
      shoot_idx = rounds.size() / 2;
      ref = flats[ref_idx];
      shoot = rounds[shoot_idx];
    }
    // The overshoot must lie on the outer side: above the reference for a top zone, below it for a
    // bottom one. A top zone of 700 and 712 is kept, while 700 and 690 become 695 for both.
    if (ref != shoot && top != (shoot > ref)) ref = shoot = (ref + shoot) / 2;
    support::log_with(kPipelineTarget, support::LogLevel::Trace, [&] {
      return "[BLUE_FINAL] entry=" + std::to_string(entry) + " flats=" + std::to_string(flats.size()) +
             " rounds=" + std::to_string(rounds.size()) + " ref_idx=" + std::to_string(ref_idx) +
             " shoot_idx=" + std::to_string(shoot_idx) + " ref=" + std::to_string(ref) +
             " shoot=" + std::to_string(shoot);
    });
    BlueZone z;
    z.ref.org = ref;
    z.shoot.org = shoot;
    z.ascender = ascender;
    z.descender = descender;
    // Moves the low four property bits up by one and keeps bits 5 and 6 in place: properties 0x21
    // become flags 0x22.
    z.flags = (prop & 0x60) | ((prop & 0xF) * 2);
    blues.push_back(z);
  }
  if (blues.size() > 1) {
    auto is_top = [](const BlueZone& z) { return (z.flags & (blue_flag::Top | blue_flag::SubTop)) != 0; };
    // The lower edge of a zone. After the check above this is the reference of a top zone and the
    // overshoot of a bottom one.
    auto key = [&](const BlueZone& z) { return is_top(z) ? z.ref.org : z.shoot.org; };
    for (std::size_t i = 1; i < blues.size(); ++i) {
      // An insertion sort with a strict comparison, so zones with equal lower edges keep the order
      // of the blue strings.
      for (std::size_t j = i; j > 0 && key(blues[j]) < key(blues[j - 1]); --j) std::swap(blues[j], blues[j - 1]);
    }
    // Lowers the upper edge of a zone that reaches past the upper edge of the next. With 500 to
    // 520 followed by 505 to 515, the first ends at 515. The pairs are only meaningful once the
    // list is sorted.
    for (std::size_t i = 0; i + 1 < blues.size(); ++i) {
      BlueZone& lo = blues[i];
      const BlueZone& hi = blues[i + 1];
      std::int32_t& lo_edge = is_top(lo) ? lo.shoot.org : lo.ref.org;
      const std::int32_t hi_edge = is_top(hi) ? hi.shoot.org : hi.ref.org;
      if (lo_edge > hi_edge) lo_edge = hi_edge;
    }
  }
}

// Both ends belong to the interval.
struct CodeInterval {
  std::uint32_t first = 0, last = 0;
};

// The code points that the charmap lookup can map, as sorted disjoint
// intervals: every format 12 group and every format 4 segment (the last one
// up to U+FFFF, where codes past every end fall back to it).
std::vector<CodeInterval> mapped_intervals(const CmapTable& cmap) {
  std::vector<CodeInterval> v;
  for (const CmapFormat12& f : cmap.format12) {
    for (std::size_t i = 0; i < f.start_codes.size() && i < f.end_codes.size(); ++i) {
      if (f.start_codes[i] <= f.end_codes[i]) v.push_back({f.start_codes[i], f.end_codes[i]});
    }
  }
  for (const CmapFormat4& f : cmap.format4) {
    for (std::size_t i = 0; i < f.start_codes.size() && i < f.end_codes.size(); ++i) {
      const std::uint32_t last = i + 1 == f.start_codes.size() ? 0xFFFFu : f.end_codes[i];
      if (f.start_codes[i] <= last) v.push_back({f.start_codes[i], last});
    }
  }
  std::sort(v.begin(), v.end(), [](const CodeInterval& a, const CodeInterval& b) { return a.first < b.first; });
  std::vector<CodeInterval> out;
  for (const CodeInterval& i : v) {
    // Joins overlapping and touching intervals, so 10 to 20 and 21 to 30 become 10 to 30. The sum
    // is taken in 64 bits, because adding 1 to a last code of 0xFFFFFFFF would wrap to 0.
    if (!out.empty() && std::uint64_t{i.first} <= std::uint64_t{out.back().last} + 1) {
      // The maximum is needed for an interval that lies inside the previous one: 20 to 30 must not
      // shorten 10 to 50.
      out.back().last = std::max(out.back().last, i.last);
    } else {
      out.push_back(i);
    }
  }
  return out;
}

// Calls f in rising order for each code of the range that lies in a mapped interval. For intervals
// 0x20-0x7E and 0xA0-0xFF and the range 0x61-0xAA it visits 0x61-0x7E and then 0xA0-0xAA.
template <class F>
void for_each_candidate(const std::vector<CodeInterval>& mapped, ScriptRange r, F f) {
  // The binary search compares last codes, which rise along with the first ones because the
  // intervals are sorted and disjoint.
  auto it = std::lower_bound(mapped.begin(), mapped.end(), r.first,
                             [](const CodeInterval& i, std::uint32_t code) { return i.last < code; });
  for (; it != mapped.end() && it->first <= r.last; ++it) {
    const std::uint64_t from = std::max(it->first, r.first), to = std::min(it->last, r.last);
    // A 64-bit counter lets the loop end even when the upper limit is the largest 32-bit code.
    for (std::uint64_t cp = from; cp <= to; ++cp) f(static_cast<std::uint32_t>(cp));
  }
}

}  // namespace

// The measurements only set bits in this word, so they add up over all styles measured on the
// thread until a caller clears it.
std::uint32_t& autohint_diagnostic_word() {
  thread_local std::uint32_t word = 0;
  return word;
}

// The counter holds the number of readers, 0 when free and -1 under a writer. The checks come
// before the increment because the destructor doesn't run for a constructor that fails, so a
// refused borrow leaves the count as it was.
AutohintCellRead::AutohintCellRead(std::int64_t& borrow) : borrow_(borrow) {
  invariant(borrow_ >= 0, "internal error: already mutably borrowed");
  invariant(borrow_ < std::numeric_limits<std::int64_t>::max(), "internal error: too many borrows");
  ++borrow_;
}

AutohintCellWrite::AutohintCellWrite(std::int64_t& borrow) : borrow_(borrow) {
  invariant(borrow_ == 0, "internal error: already borrowed");
  borrow_ = -1;
}

void compute_style_coverage(AutohintGlobals& g) {
  // Returning before any borrow matters: style_metrics_for_glyph holds a read borrow on the
  // coverage when this is reached again through compute_style_metrics, and a write borrow would
  // fail there.
  if (g.coverage || !g.tables) return;
  const std::size_t n = g.glyph_count;
  const CmapTable& cmap = g.tables->cmap;
  auto c = std::make_shared<StyleCoverage>();
  c->styles.assign(n, kUnassignedStyle);
  c->non_base.assign(n, 0);
  c->digit.assign(n, 0);
  // Only code points inside a group or segment of the lookup's subtables
  // can map: the walk visits those of each range and looks them up.
  const std::vector<CodeInterval> mapped = mapped_intervals(cmap);
  const auto scripts = builtin_script_ranges();
  // The index in the script list is stored as the style number, so the order of the list also
  // decides which script wins a glyph that several claim.
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    for (const ScriptRange& r : scripts[s].base) {
      for_each_candidate(mapped, r, [&](std::uint32_t cp) {
        auto gl = cmap_lookup(cmap, cp);
        // The lookup can still give no glyph, glyph 0 or an index past the glyph count for a code
        // inside an interval.
        if (gl && *gl > 0 && *gl < n && c->styles[*gl] == kUnassignedStyle) c->styles[*gl] = s;
      });
    }
  }
  for (std::uint64_t& st : c->styles) {
    if (st == kUnassignedStyle) st = kCjkFallbackStyle;
  }
  for (char32_t d = U'0'; d <= U'9'; ++d) {
    auto gl = cmap_lookup(cmap, d);
    if (gl && *gl < n) c->digit[*gl] = 1;
  }
  // Runs after the styles are settled, because a glyph is marked as non-base only by the script
  // that owns it.
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    for (const ScriptRange& r : scripts[s].non_base) {
      for_each_candidate(mapped, r, [&](std::uint32_t cp) {
        auto gl = cmap_lookup(cmap, cp);
        if (gl && *gl > 0 && *gl < n && c->styles[*gl] == s) c->non_base[*gl] = 1;
      });
    }
  }
  // The coverage is built in a local object and the cell is held just for the store, so readers
  // see either none or a complete one.
  AutohintCellWrite store(g.coverage_borrow);
  g.coverage = std::move(c);
}

std::shared_ptr<const StyleMetrics> compute_style_metrics(AutohintGlobals& g, std::size_t style) {
  invariant(style < kAutohintStyleCount, "auto-hinter style index out of range");
  compute_style_coverage(g);
  if (!g.coverage || !g.tables) return nullptr;
  ParsedTables& t = *g.tables;
  const std::int32_t xs = t.req_x_scale, ys = t.req_y_scale;
  std::shared_ptr<const StyleMetrics>& slot = g.style_metrics[style];
  {
    // The inner scope ends the read borrow before the write borrow below, which needs the count to
    // be 0.
    AutohintCellRead cached(g.metrics_borrow);
    // An entry is reused only for the same pair of scales. After a size change the style is
    // measured anew, and holders of the old metrics keep them through their shared pointer.
    if (slot && slot->face_x_scale == xs && slot->face_y_scale == ys) return slot;
  }
  // The cache is held for writing while the style is measured.
  AutohintCellWrite fill(g.metrics_borrow);

  const StyleClass& sc = builtin_style_classes()[style];
  auto m = std::make_shared<StyleMetrics>();
  m->style = static_cast<std::uint8_t>(style);
  m->non_base.assign(g.coverage->non_base.begin(), g.coverage->non_base.end());
  for (std::uint8_t& v : m->non_base) v = v ? 1 : 0;
  m->digit.assign(g.coverage->digit.begin(), g.coverage->digit.end());
  for (std::uint8_t& v : m->digit) v = v ? 1 : 0;
  m->units_per_em = t.units_per_em;
  const bool four_letters = sc.tag.size() == 4;
  m->cjk = four_letters && style_is_cjk(sc.tag);
  m->top_to_bottom = four_letters && style_is_top_to_bottom(sc.tag);
  m->fixed_pitch = t.post && t.post->is_fixed_pitch != 0;

  // Digits of one width.
  m->digits_have_same_width = true;
  // Compares the advance of each mapped digit with the first one found. Missing digits are
  // skipped, so a face with no digit or just one keeps the flag true.
  std::optional<std::uint32_t> first_advance;
  for (char32_t d = U'0'; d <= U'9'; ++d) {
    auto gl = glyph_for(t.cmap, d);
    if (!gl) continue;
    const std::uint32_t adv = glyph_advance(t.hmtx, *gl);
    if (first_advance && *first_advance != adv) m->digits_have_same_width = false;
    if (!first_advance) first_advance = adv;
  }

  // The character adjustments of every glyph (the first table character
  // that maps to it; unmapped characters count as glyph 0).
  m->adjustments.assign(g.glyph_count, 0);
  {
    // Visited glyphs need a mark of their own, because a stored 0 could be either the initial
    // value or the flags of the first character.
    std::vector<std::uint8_t> seen(g.glyph_count, 0);
    for_each_adjustment([&](std::uint32_t c, std::uint32_t flags) {
      const auto gl = cmap_lookup(t.cmap, c);
      const std::uint16_t mapped = gl ? static_cast<std::uint16_t>(*gl) : 0;
      if (mapped < seen.size() && !seen[mapped]) {
        seen[mapped] = 1;
        m->adjustments[mapped] = flags;
      }
    });
  }

  measure_widths(*m, t, sc);
  // The choice goes by the tag and not by the cjk flag, so a CJK-family style with another tag
  // takes the Latin measure unless it has no blues.
  if (sc.tag == "hani") {
    measure_cjk_blues(*m, t, sc);
  } else if (!style_has_no_blues(sc.tag)) {
    measure_latin_blues(*m, t, sc);
  }

  // These two values are the key that the cache test above compares on the next request.
  m->face_x_scale = xs;
  m->face_y_scale = ys;
  if (m->cjk) {
    cjk_scale_metrics(*m, xs, ys);
  } else {
    const std::int32_t limit = g.italic;
    // The em times the 16.16 scale is a size in 26.6 pixels, and adding 32 before the shift rounds
    // it. An em of 1000 at scale 50332 gives 768, and (768 + 32) >> 6 is 12. With a limit of 0 the
    // size is passed as 0.
    const std::int32_t ppem = limit == 0 ? 0 : static_cast<std::int32_t>((std::int64_t{mul_fix(t.units_per_em, xs)} + 32) >> 6);
    scale_style_metrics(*m, xs, ys, limit, ppem);
  }
  // Stored last, still under the write borrow, so a failure during measuring leaves the earlier
  // entry in place.
  slot = m;
  return slot;
}

FontResult<std::shared_ptr<const StyleMetrics>> style_metrics_for_glyph(FaceTables& face, std::uint16_t glyph) {
  std::shared_ptr<const StyleMetrics> metrics;
  if (face.shared_state) {
    AutohintGlobals& g = *face.shared_state;
    // Glyph 0 uses the fallback style directly, without a look at its coverage entry.
    if (glyph == 0) {
      metrics = compute_style_metrics(g, kCjkFallbackStyle);
    } else {
      compute_style_coverage(g);
      // Held while the metrics are computed. That works because the coverage already exists by
      // then and is not written again.
      AutohintCellRead reading(g.coverage_borrow);
      if (g.coverage && glyph < g.coverage->styles.size()) {
        const std::uint64_t s = g.coverage->styles[glyph];
        if (s < kAutohintStyleCount) metrics = compute_style_metrics(g, static_cast<std::size_t>(s));
      }
    }
  }
  // The glyph count comes from the shared state if there is one, else from the maxp table, else it
  // is 0 and every glyph is refused. A valid glyph on a face without shared state returns success
  // with null metrics.
  const std::uint16_t count = face.shared_state ? face.shared_state->glyph_count
                                                : (face.parsed_tables ? face.parsed_tables->maxp.num_glyphs : 0);
  if (glyph >= count) return std::unexpected(FontError::invalid_argument("autohinter glyph index out of range"));
  return metrics;
}

}  // namespace mavrel::fontengine
