/*
 * Turns the 'glyf' bytes of one glyph into a GlyphRecord. load_glyf_glyph sets up a LoadState, and
 * load_at finds the bytes through 'loca' and passes them to load_simple or load_composite, which
 * calls load_at again for its components. Variation deltas are applied in font units before any
 * scaling, to points in a simple glyph and to component offsets in a composite. The LoadState is
 * shared by the whole recursion, so the component budget covers the full tree.
 */
#include "fontengine/tt/glyf.hpp"

#include <algorithm>

#include "fontengine/tt/gvar.hpp"

namespace mavrel::fontengine {
namespace {

// Simple glyph flags.
constexpr std::uint8_t kOnCurve = 0x01;
constexpr std::uint8_t kXShort = 0x02;
constexpr std::uint8_t kYShort = 0x04;
constexpr std::uint8_t kRepeat = 0x08;
// The meaning depends on the short bit. With it, this bit is the sign of the one-byte delta, set
// for positive. Without it, a set bit means that the coordinate repeats and takes no bytes, and a
// clear bit means that a 16-bit delta follows.
constexpr std::uint8_t kXSameOrPositive = 0x10;
constexpr std::uint8_t kYSameOrPositive = 0x20;
constexpr std::uint8_t kOverlapSimple = 0x40;

// Component flags.
constexpr std::uint16_t kArgsAreWords = 0x0001;
constexpr std::uint16_t kArgsAreXy = 0x0002;
constexpr std::uint16_t kRoundXyToGrid = 0x0004;
constexpr std::uint16_t kHaveScale = 0x0008;
constexpr std::uint16_t kMoreComponents = 0x0020;
constexpr std::uint16_t kHaveXyScale = 0x0040;
constexpr std::uint16_t kHaveTwoByTwo = 0x0080;
constexpr std::uint16_t kHaveInstructions = 0x0100;
constexpr std::uint16_t kUseMyMetrics = 0x0200;
constexpr std::uint16_t kOverlapCompound = 0x0400;

// Rounds a 16.16 product to nearest, halves away from zero.
std::int64_t round_fixed(std::int64_t a) { return (a + 0x8000 - (a < 0 ? 1 : 0)) >> 16; }

std::int32_t clamp_i32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); }

// Multiplies by a 16.16 scale. The fine path rounds to 1/64 of the result unit first and then to a
// whole unit with halves going up, so the two paths differ on negative halves: v = -1 at scale
// 0x8000 gives 0 when fine and -1 otherwise.
std::int32_t scale_coord(std::int32_t v, std::int32_t scale, bool fine) {
  if (fine) return clamp_i32((round_fixed(std::int64_t{v} * 64 * scale) + 32) >> 6);
  return clamp_i32(round_fixed(std::int64_t{v} * scale));
}

// State of one top-level load, passed by reference through the recursion. It holds views and
// references only, so the font bytes, metrics and context must outlive the load.
struct LoadState {
  Bytes glyf;
  Bytes loca;
  bool long_loca = false;
  const HmtxMetrics& hmtx;
  const GlyfLoadContext& ctx;
  std::uint32_t expanded = 0;  // components loaded so far, nested ones included
};

FontResult<GlyphRecord> load_at(LoadState& st, std::uint16_t glyph, unsigned depth);

// Moves the points of a simple glyph by their gvar deltas and recomputes the box. When the glyph
// has no variation data the record is left alone, keeps its header box and gets no precise_points.
FontResult<void> apply_gvar_to_simple_glyph(GlyphRecord& rec, std::uint16_t glyph, const GlyfLoadContext& ctx) {
  std::vector<PointI32> unvaried(rec.points.size());
  for (std::size_t i = 0; i < rec.points.size(); ++i) {
    // apply_gvar works in 16.16. The shift is done on unsigned values so that negative coordinates
    // keep their bit pattern without relying on a signed shift.
    unvaried[i] = {static_cast<std::int32_t>(static_cast<std::uint32_t>(rec.points[i].x) << 16),
                   static_cast<std::int32_t>(static_cast<std::uint32_t>(rec.points[i].y) << 16)};
  }
  // The 4 extra entries are the phantom points that follow the outline points in gvar numbering.
  // Their deltas must be counted for the packed data to decode, but they are not used here.
  auto deltas = apply_gvar(*ctx.variations, glyph, rec.points.size() + 4, ctx.coords, &unvaried, &rec.contour_ends);
  if (!deltas) return std::unexpected(std::move(deltas.error()));
  if (!*deltas) return {};
  const std::vector<PointI32>& d = **deltas;
  std::vector<PointI32> precise(rec.points.size());
  for (std::size_t i = 0; i < rec.points.size() && i < d.size(); ++i) {
    GlyphPoint& p = rec.points[i];
    // The 26.6 value must be taken before p is overwritten with the rounded one. For x = 100 and a
    // delta of 0.5 (0x8000), precise holds 6400 + 32 = 6432, while p.x becomes 101.
    precise[i] = {clamp_i32((std::int64_t{p.x} << 6) + ((std::int64_t{d[i].x} + 512) >> 10)),
                  clamp_i32((std::int64_t{p.y} << 6) + ((std::int64_t{d[i].y} + 512) >> 10))};
    p.x = clamp_i32(std::int64_t{p.x} + ((std::int64_t{d[i].x} + 0x8000) >> 16));
    p.y = clamp_i32(std::int64_t{p.y} + ((std::int64_t{d[i].y} + 0x8000) >> 16));
  }
  rec.precise_points = std::move(precise);
  set_point_box(rec);
  return {};
}

// In a composite, gvar numbers the components instead of points, so each component is passed as
// one point at its offset.
FontResult<void> apply_gvar_to_components(std::vector<GlyfComponent>& components, std::uint16_t glyph,
                                          const GlyfLoadContext& ctx) {
  std::vector<PointI32> points(components.size());
  std::vector<std::uint16_t> ends(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    points[i] = {static_cast<std::int32_t>(static_cast<std::uint32_t>(components[i].argument1) << 16),
                 static_cast<std::int32_t>(static_cast<std::uint32_t>(components[i].argument2) << 16)};
    // Each component is a contour of its own, so inference never spreads the delta of one
    // component to another.
    ends[i] = static_cast<std::uint16_t>(std::min<std::size_t>(i, 0xFFFF));
  }
  auto deltas = apply_gvar(*ctx.variations, glyph, components.size() + 4, ctx.coords, &points, &ends);
  if (!deltas) return std::unexpected(std::move(deltas.error()));
  if (!*deltas) return {};
  const std::vector<PointI32>& d = **deltas;
  for (std::size_t i = 0; i < components.size() && i < d.size(); ++i) {
    GlyfComponent& c = components[i];
    // Arguments that are point numbers are indices, and adding a delta would select other points.
    if (!c.args_are_xy) continue;
    c.argument1 = clamp_i32(std::int64_t{c.argument1} + ((std::int64_t{d[i].x} + 0x8000) >> 16));
    c.argument2 = clamp_i32(std::int64_t{c.argument2} + ((std::int64_t{d[i].y} + 0x8000) >> 16));
  }
  return {};
}

// Decodes n contours from g, which load_at has already checked to hold the 10-byte header. The
// arrays have no stored offsets: each begins where the previous one ends, so end points,
// instructions, flags, x and y must be read in this order.
FontResult<GlyphRecord> load_simple(LoadState& st, Bytes g, std::uint16_t glyph, std::size_t n) {
  // Covers the header, n end points and the 2-byte instruction length read below.
  if (g.size() < 12 + 2 * n) return invalid_glyph_outline("glyf: end_pts overflow");
  GlyphRecord rec;
  rec.contour_ends.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    rec.contour_ends[i] = u16_at(g, 10 + 2 * i);
    // Strict increase gives every contour at least one point and makes the last end point the
    // highest index.
    if (i > 0 && rec.contour_ends[i] <= rec.contour_ends[i - 1]) {
      return invalid_glyph_outline("glyf: contour endpoints are not strictly increasing");
    }
  }
  const std::size_t point_count = n == 0 ? 0 : std::size_t{rec.contour_ends.back()} + 1;
  const std::size_t ins_len = u16_at(g, 10 + 2 * n);
  std::size_t pos = 12 + 2 * n;
  if (g.size() < pos + ins_len) return invalid_glyph_outline("glyf: simple instructions overflow");
  rec.instructions.assign(g.begin() + static_cast<std::ptrdiff_t>(pos), g.begin() + static_cast<std::ptrdiff_t>(pos + ins_len));
  pos += ins_len;

  // Flags first: their bytes bound the point list before it grows.
  std::vector<std::uint8_t> flags;
  while (flags.size() < point_count) {
    if (pos >= g.size()) return invalid_glyph_outline("glyf: flags overflow");
    const std::uint8_t f = g[pos++];
    flags.push_back(f);
    if (f & kRepeat) {
      if (pos >= g.size()) return invalid_glyph_outline("glyf: repeat count overflow");
      const std::size_t repeat = g[pos++];
      // The flag itself is already in the list, so a repeat of 3 stands for 4 points. A run that
      // would pass the point count is an error rather than being cut short.
      if (repeat > point_count - flags.size()) return invalid_glyph_outline("glyf: repeat count exceeds point count");
      flags.insert(flags.end(), repeat, f);
    }
  }
  rec.points.resize(point_count);
  for (std::size_t i = 0; i < point_count; ++i) {
    rec.points[i].flag = flags[i];
    rec.points[i].on_curve = flags[i] & kOnCurve;
  }
  // The x coordinates, then the y coordinates, as deltas.
  struct Axis {
    std::uint8_t short_bit, same_bit;
    const char *short_missing, *long_missing;
    std::int32_t GlyphPoint::*coord;
  };
  // Both axes use the same coding with different bits. pos carries over from the x pass to the y
  // pass, because the y bytes start right after the last x byte.
  for (const Axis& axis : {Axis{kXShort, kXSameOrPositive, "glyf: x short overflow", "glyf: x long overflow", &GlyphPoint::x},
                           Axis{kYShort, kYSameOrPositive, "glyf: y short overflow", "glyf: y long overflow", &GlyphPoint::y}}) {
    // Each axis starts from 0 and adds up deltas, so 50 followed by -20 gives the coordinates 50
    // and 30.
    std::int32_t v = 0;
    for (std::size_t i = 0; i < point_count; ++i) {
      const std::uint8_t f = flags[i];
      if (f & axis.short_bit) {
        if (pos >= g.size()) return invalid_glyph_outline(axis.short_missing);
        const std::int32_t d = g[pos++];
        v += (f & axis.same_bit) ? d : -d;
      } else if (!(f & axis.same_bit)) {
        if (pos + 2 > g.size()) return invalid_glyph_outline(axis.long_missing);
        v += i16_at(g, pos);
        pos += 2;
      }
      rec.points[i].*axis.coord = v;
    }
  }
  // These are the box values stored in the file. Applying deltas replaces the box from the points,
  // while header_x_min and header_y_max keep the stored values.
  rec.x_min = rec.header_x_min = i16_at(g, 2);
  rec.y_min = i16_at(g, 4);
  rec.x_max = i16_at(g, 6);
  rec.y_max = rec.header_y_max = i16_at(g, 8);
  rec.lsb = glyph_lsb(st.hmtx, glyph);
  rec.overlap_flag = (!flags.empty() && (flags[0] & kOverlapSimple)) ? 0x40 : 0;
  rec.contour_count = static_cast<std::uint16_t>(n);

  const GlyfLoadContext& ctx = st.ctx;
  if (ctx.variations != nullptr) {
    if (auto r = apply_gvar_to_simple_glyph(rec, glyph, ctx); !r) return std::unexpected(std::move(r.error()));
  }
  // Scaling comes after the deltas, which are in font units. Only the points are scaled: the box,
  // lsb and precise_points stay in font units, and load_composite relies on this for
  // precise_points.
  if (ctx.scale_points & 1) {
    for (GlyphPoint& p : rec.points) {
      p.x = scale_coord(p.x, ctx.x_scale, ctx.fine_rounding);
      p.y = scale_coord(p.y, ctx.y_scale, ctx.fine_rounding);
    }
  }
  return rec;
}

// Builds a composite by loading each component in file order, transforming its points, shifting
// them and appending them to rec. Children are loaded with the same context, so their points
// arrive already scaled when scaling is on.
FontResult<GlyphRecord> load_composite(LoadState& st, Bytes g, std::uint16_t glyph, unsigned depth) {
  auto parsed = parse_glyf_components(g);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const GlyfLoadContext& ctx = st.ctx;
  if (ctx.variations != nullptr) {
    if (auto r = apply_gvar_to_components(parsed->components, glyph, ctx); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  GlyphRecord rec;
  rec.composite = 1;
  rec.header_x_min = i16_at(g, 2);
  rec.y_min = i16_at(g, 4);
  rec.x_max = i16_at(g, 6);
  rec.y_max = rec.header_y_max = i16_at(g, 8);
  rec.x_min = rec.header_x_min;
  std::size_t contours = 0;
  for (std::size_t ci = 0; ci < parsed->components.size(); ++ci) {
    const GlyfComponent& c = parsed->components[ci];
    // Counted before the child is loaded and never decreased, so wide trees are bounded here and
    // cycles end at this limit or at the depth limit.
    if (++st.expanded > kGlyfComponentBudget) {
      return invalid_glyph_outline("glyf: composite expands too many components");
    }
    auto child = load_at(st, c.glyph, depth + 1);
    if (!child) return std::unexpected(std::move(child.error()));
    std::vector<GlyphPoint> pts = std::move(child->points);
    // With scaling on, the child's points were rounded to font units before being scaled. Starting
    // again from its 26.6 values avoids that first rounding error. Composite children have no
    // precise_points, so their points are used as they are.
    const bool rescale = (ctx.scale_points & 1) && child->precise_points.has_value();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      std::int64_t x = pts[i].x;
      std::int64_t y = pts[i].y;
      if (rescale && i < child->precise_points->size()) {
        const PointI32 q = (*child->precise_points)[i];
        x = (round_fixed(std::int64_t{q.x} * ctx.x_scale) + 32) >> 6;
        y = (round_fixed(std::int64_t{q.y} * ctx.y_scale) + 32) >> 6;
      }
      // The matrix is 16.16 and each product is rounded on its own before the sum. The identity
      // value 0x10000 returns the coordinate unchanged.
      pts[i].x = clamp_i32(round_fixed(c.xx * x) + round_fixed(c.xy * y));
      pts[i].y = clamp_i32(round_fixed(c.yx * x) + round_fixed(c.yy * y));
    }
    std::int64_t ox = 0;
    std::int64_t oy = 0;
    if (c.args_are_xy) {
      // The points are already scaled here, so the offset must be scaled as well. Otherwise both
      // are in font units and the offset may be fitted to the grid.
      if (ctx.scale_points & 1) {
        ox = round_fixed(std::int64_t{c.argument1} * ctx.x_scale);
        oy = round_fixed(std::int64_t{c.argument2} * ctx.y_scale);
      } else {
        const PointI32 o = round_component_offset(c, ctx);
        ox = o.x;
        oy = o.y;
      }
    } else {
      const std::int64_t a1 = c.argument1;
      const std::int64_t a2 = c.argument2;
      // The first argument indexes the points gathered so far and the second those of this child.
      // A first component placed by point numbers is therefore refused, as nothing has been
      // gathered yet.
      if (a1 < 0 || static_cast<std::uint64_t>(a1) >= rec.points.size() || a2 < 0 ||
          static_cast<std::uint64_t>(a2) >= pts.size()) {
        return font_error(FontErrorKind::InvalidGlyphComposite);
      }
      // The offset makes the two points coincide: a parent point at x = 100 and a transformed
      // child point at x = 30 give ox = 70.
      ox = std::int64_t{rec.points[static_cast<std::size_t>(a1)].x} - pts[static_cast<std::size_t>(a2)].x;
      oy = std::int64_t{rec.points[static_cast<std::size_t>(a1)].y} - pts[static_cast<std::size_t>(a2)].y;
    }
    // Points and contour ends are 16-bit indices: a composite that passes
    // them is refused rather than wrapped.
    if (rec.points.size() + pts.size() > 0xFFFF || contours + child->contour_count > 0xFFFF) {
      return invalid_glyph_outline("glyf: composite has more than 65535 points or contours");
    }
    // Taken before the points are appended, since the child's contour ends count from its own
    // first point. With 10 points present, a child end of 3 becomes 13.
    const std::size_t base = rec.points.size();
    for (GlyphPoint p : pts) {
      p.x = clamp_i32(p.x + ox);
      p.y = clamp_i32(p.y + oy);
      rec.points.push_back(p);
    }
    for (const std::uint16_t e : child->contour_ends) rec.contour_ends.push_back(static_cast<std::uint16_t>(e + base));
    contours += child->contour_count;
    rec.x_min = child->x_min;
    rec.lsb = child->lsb;
  }
  rec.contour_count = static_cast<std::uint16_t>(contours);
  // Only the first component's flag is consulted.
  if (!parsed->components.empty() && (parsed->components[0].flags & kOverlapCompound)) rec.overlap_flag = 0x40;
  // The instructions follow the last component record, which is why parse_glyf_components reports
  // end_offset. They are range-checked only when they are wanted.
  if (ctx.keep_instructions && parsed->has_instructions && !rec.points.empty()) {
    const std::size_t at = parsed->end_offset;
    if (!has_range(g, at, 2)) return invalid_glyph_outline("glyf: composite instruction length overflow");
    const std::size_t len = u16_at(g, at);
    if (!has_range(g, at + 2, len)) return invalid_glyph_outline("glyf: composite instructions overflow");
    rec.instructions.assign(g.begin() + static_cast<std::ptrdiff_t>(at + 2),
                            g.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
  }
  rec.components = std::move(parsed->components);
  return rec;
}

// Finds the byte range of a glyph from its own 'loca' entry and the next one, then picks the
// loader by the sign of the contour count. A missing outline is not an error: it returns an empty
// GlyphRecord.
FontResult<GlyphRecord> load_at(LoadState& st, std::uint16_t glyph, unsigned depth) {
  if (depth > kGlyfMaxDepth) return invalid_glyph_outline("glyf: composite recursion too deep");
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::size_t entries = 0;
  if (st.long_loca) {
    // Entries glyph and glyph + 1 are both needed. A bad index at depth 0 is reported as the
    // caller's argument, and a bad one in a component as a broken composite.
    if (st.loca.size() < 4ull * glyph + 8) {
      if (depth == 0) return std::unexpected(FontError::invalid_argument("loca: glyph index out of range"));
      return font_error(FontErrorKind::InvalidGlyphComposite);
    }
    start = u32_at(st.loca, 4 * std::size_t{glyph});
    end = u32_at(st.loca, 4 * std::size_t{glyph} + 4);
    entries = st.loca.size() / 4;
  } else {
    if (st.loca.size() < 2ull * glyph + 4) {
      if (depth == 0) return std::unexpected(FontError::invalid_argument("loca: glyph index out of range"));
      return font_error(FontErrorKind::InvalidGlyphComposite);
    }
    // Short entries store half the byte offset, so a stored 100 means byte 200.
    start = 2ull * u16_at(st.loca, 2 * std::size_t{glyph});
    end = 2ull * u16_at(st.loca, 2 * std::size_t{glyph} + 2);
    entries = st.loca.size() / 2;
  }
  const std::uint64_t length = st.glyf.size();
  if (start > length) return GlyphRecord{};
  if (end > length) {
    // Only the last glyph may have its end cut back to the table size. For glyph 9 that means
    // exactly 11 entries. Any other glyph that runs past the table counts as empty.
    if (entries != std::size_t{glyph} + 2) return GlyphRecord{};
    end = length;
  }
  // A decreasing pair makes the glyph run to the end of the table. This must precede the
  // subtraction below, which is unsigned.
  if (end < start) end = length;
  if (start == end) return GlyphRecord{};
  // Both loaders read the 10-byte header of contour count and box without checking it again.
  if (end - start < 10) return invalid_glyph_outline("glyf: glyph too short");
  const Bytes g = st.glyf.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  const std::int16_t contours = i16_at(g, 0);
  if (contours < 0) return load_composite(st, g, glyph, depth);
  return load_simple(st, g, glyph, static_cast<std::size_t>(contours));
}

}  // namespace

void set_point_box(GlyphRecord& record) {
  if (record.points.empty()) {
    record.x_min = record.y_min = record.x_max = record.y_max = 0;
    return;
  }
  // Starting from the first point rather than 0 keeps the origin out of a box that does not
  // contain it.
  record.x_min = record.x_max = record.points[0].x;
  record.y_min = record.y_max = record.points[0].y;
  for (const GlyphPoint& p : record.points) {
    record.x_min = std::min(record.x_min, p.x);
    record.x_max = std::max(record.x_max, p.x);
    record.y_min = std::min(record.y_min, p.y);
    record.y_max = std::max(record.y_max, p.y);
  }
}

// Walks the variable-length component records that follow the header. Each record moves pos by at
// least 6 bytes and is range-checked first, so the loop ends even if the continuation flag is
// never cleared.
FontResult<GlyfComponents> parse_glyf_components(Bytes g) {
  GlyfComponents out;
  std::size_t pos = 10;
  bool more = true;
  while (more) {
    if (!has_range(g, pos, 4)) return invalid_glyph_outline("glyf: composite header overflow");
    const std::uint16_t flags = u16_at(g, pos);
    GlyfComponent c;
    c.flags = flags;
    c.glyph = u16_at(g, pos + 2);
    const std::size_t args = (flags & kArgsAreWords) ? 4 : 2;
    // At most one transform form is read, the first that matches. With word arguments and a 2x2
    // matrix a record takes 4 + 4 + 8 = 16 bytes.
    const std::size_t transform = (flags & kHaveScale) ? 2 : (flags & kHaveXyScale) ? 4 : (flags & kHaveTwoByTwo) ? 8 : 0;
    if (!has_range(g, pos, 4 + args + transform)) return invalid_glyph_outline("glyf: composite component overflow");
    c.args_are_xy = (flags & kArgsAreXy) ? 1 : 0;
    c.round_xy_to_grid = (flags & kRoundXyToGrid) ? 1 : 0;
    c.use_my_metrics = (flags & kUseMyMetrics) ? 1 : 0;
    std::size_t p = pos + 4;
    if (flags & kArgsAreWords) {
      c.argument1 = i16_at(g, p);
      c.argument2 = i16_at(g, p + 2);
    } else if (c.args_are_xy) {
      // Byte offsets are signed, but byte point numbers are unsigned: 0xFF is -1 here and 255 in
      // the branch below.
      c.argument1 = i8_at(g, p);
      c.argument2 = i8_at(g, p + 1);
    } else {
      c.argument1 = u8_at(g, p);
      c.argument2 = u8_at(g, p + 1);
    }
    p += args;
    // Turns 2.14 into 16.16, so 0x4000 becomes 0x10000, which is 1.0.
    const auto f2dot14 = [&](std::size_t at) { return std::int32_t{i16_at(g, at)} * 4; };
    if (flags & kHaveScale) {
      c.xx = c.yy = f2dot14(p);
    } else if (flags & kHaveXyScale) {
      c.xx = f2dot14(p);
      c.yy = f2dot14(p + 2);
    } else if (flags & kHaveTwoByTwo) {
      // The file stores the matrix by column, so yx comes before xy.
      c.xx = f2dot14(p);
      c.yx = f2dot14(p + 2);
      c.xy = f2dot14(p + 4);
      c.yy = f2dot14(p + 6);
    }
    pos = p + transform;
    out.has_instructions = (flags & kHaveInstructions) != 0;
    out.components.push_back(c);
    more = (flags & kMoreComponents) != 0;
  }
  out.end_offset = pos;
  return out;
}

// Rounds the offset to whole pixels at the given scale and converts back to font units. At scale
// 0x8000 an offset of 100 is 50/64 of a pixel, which rounds to 64, and dividing by the scale gives
// 128.
PointI32 round_component_offset(const GlyfComponent& c, const GlyfLoadContext& ctx) {
  if (!ctx.grid_fit_offsets || !c.round_xy_to_grid) return {c.argument1, c.argument2};
  const auto axis = [](std::int32_t arg, std::int32_t s) -> std::int32_t {
    // The scale is a divisor further down.
    if (s == 0) return 0;
    // The product of two 32-bit values times 65536 does not fit in 64 bits.
    const __int128 prod = static_cast<__int128>(arg) * s;
    const __int128 p = ((prod - (prod < 0 ? 1 : 0)) * 65536 + 0x80000000ll) >> 32;
    const __int128 g = (p + 32) & ~static_cast<__int128>(63);
    const __int128 mag_g = g < 0 ? -g : g;
    const __int128 mag_s = s < 0 ? -static_cast<__int128>(s) : static_cast<__int128>(s);
    __int128 q = (mag_g * 65536 + mag_s / 2) / mag_s;
    if ((g < 0) != (s < 0) && g != 0) q = -q;
    return static_cast<std::int32_t>(std::clamp<__int128>(q, INT32_MIN, INT32_MAX));
  };
  return {axis(c.argument1, ctx.offset_x_scale), axis(c.argument2, ctx.offset_y_scale)};
}

FontResult<GlyphRecord> load_glyf_glyph(Bytes glyf, Bytes loca, std::int16_t index_to_loc_format, std::uint16_t glyph,
                                        const HmtxMetrics& hmtx, const GlyfLoadContext& ctx) {
  // The component count starts at 0 for each call, while the depth starts at ctx.depth and so uses
  // up part of the nesting limit when that is not 0.
  LoadState st{glyf, loca, index_to_loc_format != 0, hmtx, ctx};
  return load_at(st, glyph, ctx.depth);
}

}  // namespace mavrel::fontengine
