/*
 * Checks that variation tables are parsed correctly, applied correctly at given coordinates, and
 * refused or dropped when malformed. The normalisation tests build parsed tables directly, while
 * the others write table bytes with small builders, parse them and query the result. A glyph's
 * tuple data is built first and then wrapped in a whole gvar table; item variation stores are
 * tested alone and then embedded in HVAR and MVAR. Many failure cases overwrite one field of a
 * valid table, so their byte offsets depend on the layout the builder writes. Normalised
 * coordinates are 16.16 for gvar but F2Dot14 for the item variation store.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fontengine/tt/avar.hpp"
#include "fontengine/tt/fvar.hpp"
#include "fontengine/tt/gvar.hpp"
#include "fontengine/tt/varstore.hpp"
#include "sfnt_builder.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteWriter;

// Takes minimum, default and maximum in design units and stores them as 16.16. axis_count is kept
// beside the axis list, so both have to be set.
FvarTable one_axis(double lo, double def, double hi) {
  FvarTable t;
  t.axes.push_back(FvarAxis{make_tag("wght"), static_cast<std::int32_t>(lo * 65536), static_cast<std::int32_t>(def * 65536),
                            static_cast<std::int32_t>(hi * 65536), 0, 256});
  t.axis_count = 1;
  return t;
}

TEST(Normalization, DesignToNormalised) {
  const FvarTable fvar = one_axis(100, 400, 900);
  // Runs one design value through both entry points, so that the 16.16 and F2Dot14 results are
  // checked against each other.
  const auto n = [&](double v) {
    const std::vector<std::int32_t> d{static_cast<std::int32_t>(v * 65536)};
    return std::pair{normalize_design_coords(&fvar, nullptr, d)[0], normalized_coords_f2dot14(&fvar, nullptr, d)[0]};
  };
  // Each side of the default is scaled by its own distance: (650 - 400) / (900 - 400) = 0.5, while
  // 250 further down gives (250 - 400) / (400 - 100) = -0.5.
  EXPECT_EQ(n(650), (std::pair<std::int32_t, std::int16_t>{0x8000, 0x2000}));
  // 50 lies below the minimum and is clamped to 100 first, so the result stops at -1.
  EXPECT_EQ(n(50), (std::pair<std::int32_t, std::int16_t>{-0x10000, -0x4000}));
  EXPECT_EQ(n(400), (std::pair<std::int32_t, std::int16_t>{0, 0}));
  EXPECT_EQ(n(2000), (std::pair<std::int32_t, std::int16_t>{0x10000, 0x4000}));
  EXPECT_EQ(n(250).first, -0x8000);
  // Missing trailing design values count as the default; no fvar gives nothing.
  EXPECT_EQ(normalize_design_coords(&fvar, nullptr, {}), (std::vector<std::int32_t>{0}));
  EXPECT_TRUE(normalize_design_coords(nullptr, nullptr, std::vector<std::int32_t>{1}).empty());
}

// Builds the map of a single axis, axis 0, from pairs of input and output values.
AvarTable one_map(const std::vector<std::pair<double, double>>& pairs) {
  AvarTable a;
  a.segment_maps.emplace_back();
  for (auto [f, t] : pairs) {
    // Goes through F2Dot14 before widening to 16.16, which gives the values the precision they
    // would have in a font file: 0.8 becomes 13107 x 4 = 52428.
    a.segment_maps[0].push_back({static_cast<std::int32_t>(f * 16384) * 4, static_cast<std::int32_t>(t * 16384) * 4});
  }
  return a;
}

TEST(Normalization, AvarSegmentMaps) {
  const FvarTable fvar = one_axis(100, 400, 900);
  const std::vector<std::int32_t> design{static_cast<std::int32_t>(525 * 65536)};  // 0.25
  // This map has no pair at 0; the value is interpolated straight between -1 and 1 and comes back
  // unchanged.
  const AvarTable identity = one_map({{-1, -1}, {1, 1}});
  EXPECT_EQ(normalize_design_coords(&fvar, &identity, design)[0], 0x4000);
  const AvarTable bent = one_map({{-1, -1}, {0, 0}, {0.5, 0.8}, {1, 1}});
  // 0.25 is halfway between the inputs 0 and 0.5, so the result is half of 52428.
  EXPECT_EQ(normalize_design_coords(&fvar, &bent, design)[0], 26214);  // 0.4
  // 26214 / 4 is 6553.5; the conversion to F2Dot14 drops the half.
  EXPECT_EQ(normalized_coords_f2dot14(&fvar, &bent, design)[0], 6553);
  // A map of one pair leaves the value alone.
  const AvarTable single = one_map({{0, 0.5}});
  EXPECT_EQ(normalize_design_coords(&fvar, &single, design)[0], 0x4000);
}

TEST(Fvar, ParsingAndFailures) {
  ByteWriter w;
  // Header of 16 bytes: version, offset of the axes, a reserved count, then axis count (byte 8),
  // axis size (10), instance count (12) and instance size (14). The failure cases below patch
  // these offsets.
  w.u32(0x00010000).u16(16).u16(2).u16(1).u16(20).u16(2).u16(10);
  w.tag("wght").fixed(100).fixed(400).fixed(900).u16(0).u16(256);
  // An instance of 10 bytes has 4 for name and flags, 4 for the one coordinate and 2 for the
  // PostScript name id.
  w.u16(300).u16(0).fixed(700).u16(301);
  // The id 0xFFFF means that the instance has no PostScript name, although the field is there.
  w.u16(302).u16(0).fixed(200).u16(0xFFFF);
  auto f = parse_fvar(w.b);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  ASSERT_EQ(f->instances.size(), 2u);
  EXPECT_TRUE(f->instances[0].has_postscript_name);
  EXPECT_EQ(f->instances[0].postscript_name_id, 301);
  EXPECT_FALSE(f->instances[1].has_postscript_name);
  EXPECT_EQ(f->instances[1].coordinates, (std::vector<std::int32_t>{200 << 16}));
  EXPECT_EQ(f->axes[0].default_value, 400 << 16);

  struct Case {
    std::size_t at;
    std::uint32_t value;
    // Selects a 32-bit patch, needed for the version, over a 16-bit one.
    bool wide;
    const char* error;
  };
  // The table is 16 + 20 + 2 x 10 = 56 bytes long, so a count of three instances runs past its
  // end. An instance size of 9 is neither 8, without a name id, nor 10, with one.
  const Case cases[] = {
      {0, 0x00020000, true, "unsupported fvar version"}, {8, 0, false, "invalid fvar axis count"},
      {8, 0x3FFF, false, "invalid fvar axis count"},      {10, 21, false, "invalid fvar axis size"},
      {14, 9, false, "invalid fvar instance size"},        {12, 0x7F00, false, "invalid fvar instance count"},
      {12, 3, false, "fvar instance array too short"},
  };
  for (const Case& c : cases) {
    // Patches a copy, so each case differs from the valid table in one field.
    ByteWriter bad = w;
    if (c.wide) {
      bad.put_u32(c.at, c.value);
    } else {
      bad.put_u16(c.at, c.value);
    }
    EXPECT_EQ(parse_fvar(bad.b).error(), FontError::invalid_truetype_font(c.error)) << c.error;
  }
  EXPECT_EQ(parse_fvar(std::vector<std::uint8_t>(19, 0)).error().display(),
            "Invalid TrueType font: fvar table too short (need 20 bytes)");
}

TEST(Avar, ParsingAndFailures) {
  ByteWriter w;
  // The second u32 covers a reserved half and the axis count of 1. The map that follows declares
  // three pairs, which makes 8 + 2 + 12 = 22 bytes.
  w.u32(0x00010000).u32(1).u16(3).f2dot14(-1).f2dot14(-1).f2dot14(0).f2dot14(0).f2dot14(1).f2dot14(1);
  auto a = parse_avar(w.b, 1);
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->segment_maps[0].size(), 3u);
  // The F2Dot14 values of the file are widened to 16.16 on parsing.
  EXPECT_EQ(a->segment_maps[0][0], (AvarPair{-0x10000, -0x10000}));
  EXPECT_EQ(parse_avar(std::vector<std::uint8_t>(7, 0), 1).error().display(), "Invalid TrueType font: avar table too short");
  ByteWriter v3 = w;
  v3.put_u32(0, 0x00030000);
  EXPECT_EQ(parse_avar(v3.b, 1).error().display(), "Invalid TrueType font: unsupported avar version");
  EXPECT_EQ(parse_avar(w.b, 2).error().display(), "Invalid TrueType font: avar and fvar axis counts differ");
  // Losing one byte leaves the last pair incomplete. The shorter cut below ends inside the pair
  // count itself, which is reported as a different error.
  std::vector<std::uint8_t> cut(w.b.begin(), w.b.end() - 1);
  EXPECT_EQ(parse_avar(cut, 1).error().display(), "Invalid TrueType font: avar segment map truncated");
  std::vector<std::uint8_t> no_count(w.b.begin(), w.b.begin() + 9);
  EXPECT_EQ(parse_avar(no_count, 1).error().display(), "Invalid TrueType font: avar u16 out of range");
}

// A gvar table with `axes` axes, shared tuples and one data block per glyph.
std::vector<std::uint8_t> gvar_table(std::uint16_t axes, const std::vector<std::vector<double>>& shared,
                                     const std::vector<std::vector<std::uint8_t>>& glyphs) {
  ByteWriter w;
  // The header takes 20 bytes, and there is one offset more than there are glyphs, so that glyph g
  // spans offsets g to g + 1. The shared tuples follow, then the glyph data.
  const std::uint32_t shared_at = 20 + 4 * static_cast<std::uint32_t>(glyphs.size() + 1);
  const std::uint32_t data_at = shared_at + 2 * axes * static_cast<std::uint32_t>(shared.size());
  // The 1 before the data offset is the flag for 32-bit offsets, which are stored as they are;
  // 16-bit ones would be stored halved.
  w.u16(1).u16(0).u16(axes).u16(static_cast<std::uint32_t>(shared.size())).u32(shared_at)
      .u16(static_cast<std::uint32_t>(glyphs.size())).u16(1).u32(data_at);
  // Offsets count from the start of the glyph data, not of the table.
  std::uint32_t off = 0;
  for (const auto& g : glyphs) {
    w.u32(off);
    off += static_cast<std::uint32_t>(g.size());
  }
  w.u32(off);
  for (const auto& t : shared) {
    for (double v : t) w.f2dot14(v);
  }
  for (const auto& g : glyphs) w.bytes(g);
  return w.b;
}

// Glyph variation data: one tuple with an embedded peak (and optional
// intermediate region) over private points `points` with x deltas `dx` (y 0).
std::vector<std::uint8_t> one_tuple(const std::vector<double>& peak, const std::vector<std::uint8_t>& points,
                                    const std::vector<std::int8_t>& dx, const std::vector<double>& start = {},
                                    const std::vector<double>& end = {}) {
  // The body is written first because the tuple header must state its size.
  ByteWriter data;
  data.bytes(points);
  // A run's control byte holds its length minus one. With the upper two bits clear, one signed
  // byte follows for each delta.
  data.u8(static_cast<std::uint32_t>(dx.size() - 1));
  for (std::int8_t d : dx) data.u8(static_cast<std::uint8_t>(d));
  // The flag 0x80 marks a run of zeros with no bytes after it, so all y deltas take one byte.
  data.u8(0x80 | static_cast<std::uint32_t>(dx.size() - 1));
  ByteWriter w;
  // 0x8000 says that the peak is embedded, 0x2000 that the tuple has its own point list, and
  // 0x4000 that start and end coordinates follow the peak.
  const std::uint16_t index = 0x8000 | 0x2000 | (start.empty() ? 0 : 0x4000);
  // Four bytes for tuple count and data offset, four for the tuple's size and index, and two for
  // each coordinate: 10 for a single axis without an intermediate region.
  const std::uint32_t header = 4 + 4 + 2 * static_cast<std::uint32_t>(peak.size() + start.size() + end.size());
  w.u16(1).u16(header).u16(static_cast<std::uint32_t>(data.size())).u16(index);
  for (double v : peak) w.f2dot14(v);
  for (double v : start) w.f2dot14(v);
  for (double v : end) w.f2dot14(v);
  w.bytes(data.b);
  return w.b;
}

// Points 0 to 3 (all, as a list) of an 8-point glyph (4 points + 4 phantoms).
const std::vector<std::uint8_t> kPoints0123{4, 0x03, 0, 1, 1, 1};

// Parses a one-glyph table and returns the x delta of point 0 in 16.16 at the given coordinate.
// The null outline arguments switch off inference, so the number comes straight from the tuple.
std::int32_t first_dx(const std::vector<std::uint8_t>& table, double coord) {
  auto gvar = parse_gvar(table, 1);
  EXPECT_TRUE(gvar.has_value());
  const std::vector<std::int32_t> coords{static_cast<std::int32_t>(coord * 65536)};
  auto d = apply_gvar(*gvar, 0, 8, coords, nullptr, nullptr);
  EXPECT_TRUE(d.has_value());
  // Covers both an error and a glyph without data. -1 cannot be mistaken for an expected delta,
  // since those are whole units shifted by 16.
  if (!d || !*d) return -1;
  return (**d)[0].x;
}

TEST(Gvar, TupleScalars) {
  const auto plain = gvar_table(1, {}, {one_tuple({1.0}, kPoints0123, {100, 0, 0, 0})});
  EXPECT_EQ(first_dx(plain, 0.5), 50 << 16);
  // A coordinate on the other side of 0 from the peak gives the tuple no weight.
  EXPECT_EQ(first_dx(plain, -0.5), 0);
  EXPECT_EQ(first_dx(plain, 1.0), 100 << 16);
  EXPECT_EQ(first_dx(plain, 0.0), 0);
  const auto inter = gvar_table(1, {}, {one_tuple({0.5}, kPoints0123, {100, 0, 0, 0}, {0.2}, {1.0})});
  EXPECT_EQ(first_dx(inter, 0.2), 0);
  EXPECT_EQ(first_dx(inter, 1.0), 0);
  // Between peak 0.5 and end 1.0 the weight falls off evenly: (1 - 0.75) / (1 - 0.5) = 0.5. At the
  // start and at the end themselves it is 0.
  EXPECT_EQ(first_dx(inter, 0.75), 50 << 16);
  EXPECT_EQ(first_dx(inter, 0.5), 100 << 16);
}

TEST(Gvar, UntouchedPointsAreInferred) {
  // A contour of four points; only point 0 touched.
  const auto t = gvar_table(1, {}, {one_tuple({1.0}, {1, 0x00, 0}, {64})});
  auto gvar = parse_gvar(t, 1);
  ASSERT_TRUE(gvar.has_value());
  const std::vector<PointI32> unvaried{{0, 0}, {0, 100 << 16}, {100 << 16, 100 << 16}, {100 << 16, 0}};
  const std::vector<std::uint16_t> ends{3};
  const std::vector<std::int32_t> coords{0x10000};
  auto d = apply_gvar(*gvar, 0, 8, coords, &unvaried, &ends);
  ASSERT_TRUE(d.has_value() && d->has_value());
  // With a single touched point in the contour there is nothing to interpolate between, so the
  // whole contour moves by its delta.
  for (int i = 0; i < 4; ++i) EXPECT_EQ((**d)[i], (PointI32{64 << 16, 0})) << i;
  EXPECT_EQ((**d)[4], (PointI32{0, 0}));  // phantom points are in no contour
  // Without the unvaried points nothing is inferred.
  d = apply_gvar(*gvar, 0, 8, coords, nullptr, nullptr);
  EXPECT_EQ((**d)[1], (PointI32{0, 0}));
  // Two touched points interpolate the run between them by coordinate.
  const auto t2 = gvar_table(1, {}, {one_tuple({1.0}, {2, 0x01, 0, 2}, {10, 30})});
  gvar = parse_gvar(t2, 1);
  const std::vector<PointI32> line{{0, 0}, {50 << 16, 0}, {100 << 16, 0}, {150 << 16, 0}};
  d = apply_gvar(*gvar, 0, 8, coords, &line, &ends);
  ASSERT_TRUE(d.has_value() && d->has_value());
  // Halfway between 10 and 30, through the 16.16 slope 1.2 (78643 / 65536).
  EXPECT_EQ((**d)[1].x, (20 << 16) - 10);
  EXPECT_EQ((**d)[3].x, 30 << 16);  // beyond the larger coordinate: its delta
}

TEST(Gvar, TableAndTupleFailures) {
  EXPECT_EQ(parse_gvar(std::vector<std::uint8_t>(19, 0), 0).error().display(), "Invalid TrueType font: gvar table too short");
  auto t = gvar_table(1, {{1.0}}, {one_tuple({1.0}, kPoints0123, {1, 2, 3, 4})});
  ByteWriter v2;
  v2.b = t;
  v2.put_u16(0, 2);
  EXPECT_EQ(parse_gvar(v2.b, 1).error().display(), "Invalid font table: unsupported gvar version");
  // The table holds one glyph while the caller expects two.
  EXPECT_EQ(parse_gvar(t, 2).error().display(), "Invalid font table: gvar glyph count mismatch");
  // A shared tuple index equal to the shared count.
  ByteWriter shared;
  // The index 0x2001 has no embedded peak bit, so its low bits name shared tuple 1; the table has
  // just tuple 0.
  shared.u16(1).u16(8).u16(4).u16(0x2001).bytes({1, 0, 0}).u8(0).u8(5);
  auto g = parse_gvar(gvar_table(1, {{1.0}}, {shared.b}), 1);
  // Parsing does not look inside a glyph's tuples, so the bad index comes to light when the glyph
  // is varied.
  ASSERT_TRUE(g.has_value());
  auto d = apply_gvar(*g, 0, 8, std::vector<std::int32_t>{0x10000}, nullptr, nullptr);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), "Invalid font table: gvar shared tuple index out of range");
  // A glyph past the gvar glyph count has no data.
  EXPECT_FALSE(apply_gvar(*g, 5, 8, std::vector<std::int32_t>{0x10000}, nullptr, nullptr)->has_value());
}

TEST(Gvar, TruncatedTupleIsSkippedAndTheNextApplied) {
  // Two tuples: the first declares 2 x deltas but its data holds one.
  ByteWriter w;
  // The tuple data starts after the 4-byte header and two tuple headers of 6 bytes each, at byte
  // 16.
  w.u16(2).u16(4 + 6 + 6);
  w.u16(4).u16(0xA000).f2dot14(1.0);  // size 4: points (1 byte) + control + 1 delta + (missing)
  w.u16(6).u16(0xA000).f2dot14(1.0);
  // The point list uses three of the four declared bytes and the control byte the last, so the
  // deltas it announces lie outside this tuple's data.
  w.bytes({1, 0x00, 0}).u8(0x01);          // points {0}, then "2 deltas" with only... the data ends
  w.bytes({1, 0x00, 0}).u8(0x00).u8(7).u8(0x80);  // points {0}, x 7, y zero
  auto g = parse_gvar(gvar_table(1, {}, {w.b}), 1);
  ASSERT_TRUE(g.has_value());
  auto d = apply_gvar(*g, 0, 8, std::vector<std::int32_t>{0x10000}, nullptr, nullptr);
  ASSERT_TRUE(d.has_value() && d->has_value()) << (d ? "" : d.error().display());
  // The second tuple is found by the first one's declared size and not by where reading stopped,
  // so its delta of 7 applies in full.
  EXPECT_EQ((**d)[0].x, 7 << 16);
}

TEST(Gvar, OffsetsNeverDecreaseNorPassTheTable) {
  ByteWriter w;
  // The flags are 0 here, so offsets are 16-bit and stored halved. Three glyphs need four of them,
  // which puts the data at 20 + 8 = 28.
  w.u16(1).u16(0).u16(1).u16(0).u32(0).u16(3).u16(0).u32(28);
  w.u16(0).u16(20).u16(10).u16(30);  // raw offsets doubled: 0, 40, 20, 60
  w.zeros(60);
  auto g = parse_gvar(w.b, 3);
  ASSERT_TRUE(g.has_value());
  // The third offset, 20, would step back behind 40 and is raised to it. Glyph 1 then spans 40 to
  // 40 and has no data.
  EXPECT_EQ(g->glyph_offsets, (std::vector<std::uint32_t>{0, 40, 40, 60}));
  EXPECT_FALSE(apply_gvar(*g, 1, 8, std::vector<std::int32_t>{0x10000}, nullptr, nullptr)->has_value());
  w.b.resize(w.b.size() - 10);
  g = parse_gvar(w.b, 3);
  ASSERT_TRUE(g.has_value());
  // Cutting ten bytes leaves 50 bytes of glyph data, and the last offset of 60 is lowered to that.
  EXPECT_EQ(g->glyph_offsets.back(), 50u);
  ByteWriter short_offsets;
  // One offset is present where three glyphs need four.
  short_offsets.u16(1).u16(0).u16(1).u16(0).u32(0).u16(3).u16(0).u32(28).u16(0);
  EXPECT_EQ(parse_gvar(short_offsets.b, 3).error().display(), "Invalid TrueType font: gvar offset array out of range");
}

// An item variation store with one axis, the given regions (start, peak,
// end) and one data subtable of `rows` (one delta per region, i16 words).
std::vector<std::uint8_t> store_bytes(const std::vector<std::array<double, 3>>& regions,
                                      const std::vector<std::vector<std::int16_t>>& rows) {
  ByteWriter w;
  // The store header is 12 bytes: format, region list offset, a subtable count of 1 and that
  // subtable's offset. The region list adds 4 bytes and 6 for each region.
  const std::uint32_t regions_at = 12;
  const std::uint32_t data_at = regions_at + 4 + 6 * static_cast<std::uint32_t>(regions.size());
  w.u16(1).u32(regions_at).u16(1).u32(data_at);
  w.u16(1).u16(static_cast<std::uint32_t>(regions.size()));
  for (const auto& r : regions) w.f2dot14(r[0]).f2dot14(r[1]).f2dot14(r[2]);
  // Row count, then the number of 16-bit columns, then the number of region indexes. The last two
  // are equal, so each delta is written as a full word.
  w.u16(static_cast<std::uint32_t>(rows.size())).u16(static_cast<std::uint32_t>(regions.size()))
      .u16(static_cast<std::uint32_t>(regions.size()));
  for (std::size_t i = 0; i < regions.size(); ++i) w.u16(static_cast<std::uint32_t>(i));
  for (const auto& row : rows) {
    for (std::int16_t d : row) w.i16(d);
  }
  return w.b;
}

TEST(ItemVariationStore, RegionScalarsAndDeltas) {
  const auto bytes = store_bytes({{0, 1, 1}, {-0.5, 0.5, 1.0}, {0, 0.5, 1}}, {{100, 10, 1000}, {-3, 0, 0}});
  auto store = parse_item_variation_store(bytes, 0, 1);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  // A peak of 0 takes the axis out of the region's weight, which is then 1 at every coordinate.
  EXPECT_EQ(store->regions[1][0].peak, 0);  // start < 0 < end: no valid peak
  const auto delta = [&](double c, std::uint16_t inner = 0) {
    const std::vector<std::int16_t> coords{static_cast<std::int16_t>(c * 16384)};
    return item_variation_delta(*store, 0, inner, coords);
  };
  // At 0.5: 100 x 0.5 + 10 (the invalid region counts whole) + 1000 x 1.
  EXPECT_EQ(delta(0.5), 50 + 10 + 1000);
  // Region 2 ends at 1.0 and so gives nothing there; at 0.75 it is halfway down from its peak and
  // gives 500.
  EXPECT_EQ(delta(1.0), 100 + 10 + 0);
  EXPECT_EQ(delta(0.75), 75 + 10 + 500);
  EXPECT_EQ(delta(-0.5), 10);
  // The sum is -1.5 x 65536 = -98304. Adding 32768 gives -65536, which shifts to -1.
  EXPECT_EQ(delta(0.5, 1), -1);  // -1.5 rounds up in (sum + 0x8000) >> 16
  // Missing entries answer 0.
  EXPECT_EQ(item_variation_delta(*store, 0, 2, std::vector<std::int16_t>{8192}), 0);
  EXPECT_EQ(item_variation_delta(*store, 1, 0, std::vector<std::int16_t>{8192}), 0);
  EXPECT_EQ(item_variation_delta(*store, 0xFFFF, 0xFFFF, std::vector<std::int16_t>{8192}), 0);
  // An empty coordinate list answers 0 outright: were the coordinates read as zeros, region 1
  // would still add its 10.
  EXPECT_EQ(item_variation_delta(*store, 0, 0, {}), 0);
}

TEST(ItemVariationStore, Failures) {
  const auto good = store_bytes({{0, 1, 1}}, {{5}});
  struct Case {
    std::size_t at;
    std::uint32_t value;
    const char* error;
  };
  // Offsets into the 32 bytes of the valid store: region list at 12, its one region at 16, and the
  // data subtable at 22 with row count, word count, index count, region index and the delta. Two
  // rows need 4 bytes of deltas where 2 are present, and a word count of 2 exceeds the single
  // column.
  const Case cases[] = {
      {0, 2, "Invalid TrueType font: unsupported item variation store format"},
      {6, 0, "Invalid TrueType font: item variation store has no varData"},
      {12, 2, "Invalid TrueType font: item variation store axis count mismatch"},
      {14, 0x8000, "Invalid TrueType font: item variation store has too many regions"},
      {24, 2, "Invalid TrueType font: invalid item variation delta counts"},
      {28, 1, "Invalid TrueType font: item variation region index out of range"},
      {22, 2, "Invalid TrueType font: item variation delta set truncated"},
  };
  for (const Case& c : cases) {
    ByteWriter w;
    w.b = good;
    w.put_u16(c.at, c.value);
    auto s = parse_item_variation_store(w.b, 0, 1);
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().display(), c.error);
  }
  ByteWriter huge;
  huge.b = good;
  huge.put_u16(22, 0xFFFF);  // 65535 rows of 0x8000 longs (4 bytes): 2^31 bytes or more
  huge.put_u16(24, 0x8001);
  huge.put_u16(26, 1);
  EXPECT_EQ(parse_item_variation_store(huge.b, 0, 1).error().kind(), FontErrorKind::InvalidTrueTypeFont);
  EXPECT_EQ(parse_item_variation_store(std::vector<std::uint8_t>{0}, 0, 1).error().display(),
            "Invalid TrueType font: u16 out of range");
}

TEST(Hvar, AdvanceMapEntries) {
  const auto store = store_bytes({{0, 1, 1}}, {{1}, {2}});
  std::vector<std::uint8_t> store3 = store_bytes({{0, 1, 1}}, {{1}, {2}, {3}});
  // Three data subtables would be needed for outer 2; build them by hand.
  ByteWriter st;
  // The three offsets all point at the same subtable at byte 30, which is enough to make the outer
  // indexes 0 to 2 valid.
  st.u16(1).u32(20).u16(3).u32(30).u32(30).u32(30);
  st.u16(1).u16(1).f2dot14(0).f2dot14(1).f2dot14(1);
  st.u16(2).u16(1).u16(1).u16(0).i16(1).i16(2);
  ByteWriter hvar;
  hvar.u16(1).u16(0).u32(20).u32(12);
  // One inner bit splits an entry into outer = value >> 1 and inner = value & 1, so 5 gives (2, 1)
  // and 3 gives (1, 1). The map covers bytes 12 to 19, with its entries at 16 and 18 and the store
  // right after it.
  hvar.u8(0).u8(0x10).u16(2).u16(5).u16(0x0003);  // format 0, 2-byte entries, 1 inner bit
  hvar.bytes(st.b);
  auto h = parse_hvar(true, 1, hvar.b);
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(h->advance_map.has_value());
  EXPECT_EQ(h->advance_map->entries[0], (DeltaSetEntry{2, 1}));
  EXPECT_EQ(h->advance_map->entries[1], (DeltaSetEntry{1, 1}));
  EXPECT_EQ(hvar_advance_entry(*h, 0), (DeltaSetEntry{2, 1}));
  EXPECT_EQ(hvar_advance_entry(*h, 40), (DeltaSetEntry{1, 1}));  // past the map: its last entry
  // With the first argument false, the very same bytes yield no table.
  EXPECT_FALSE(parse_hvar(false, 1, hvar.b).has_value());
  // An entry naming a missing data subtable drops the table.
  hvar.put_u16(16, 7);
  EXPECT_FALSE(parse_hvar(true, 1, hvar.b).has_value());
  // Without a map glyph g uses (0, g).
  hvar.put_u32(8, 0);
  h = parse_hvar(true, 1, hvar.b);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(hvar_advance_entry(*h, 9), (DeltaSetEntry{0, 9}));
  (void)store;
  (void)store3;
}

TEST(Mvar, ValueRecords) {
  const auto store = store_bytes({{0, 1, 1}}, {{40}});
  ByteWriter w;
  // Version, a reserved field, record size 8 (byte 6), two records and the store offset: 12 + 2 x
  // 8 = 28.
  w.u16(1).u16(0).u16(0).u16(8).u16(2).u16(28);
  w.tag("hasc").u16(0).u16(0).tag("xhgt").u16(0).u16(5);
  w.bytes(store);
  auto m = parse_mvar(true, 1, w.b);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->records.size(), 2u);
  EXPECT_EQ(m->records[1].tag, make_tag("xhgt"));
  EXPECT_EQ(item_variation_delta(m->store, 0, 0, std::vector<std::int16_t>{16384}), 40);
  // The xhgt record names row 5 of a store with one row. The table is still accepted, and the
  // missing row shows up as a delta of 0.
  EXPECT_EQ(item_variation_delta(m->store, 0, 5, std::vector<std::int16_t>{16384}), 0);
  // A record takes 8 bytes for its tag and two indexes, so a declared size of 7 drops the table.
  w.put_u16(6, 7);
  EXPECT_FALSE(parse_mvar(true, 1, w.b).has_value());
  EXPECT_FALSE(parse_mvar(false, 1, w.b).has_value());
}

}  // namespace
}  // namespace mavrel::fontengine
