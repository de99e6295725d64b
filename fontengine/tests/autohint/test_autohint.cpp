// The auto-hinter: style coverage and metrics of real fonts, width merging,
// stem placement, segment limits, the tilde correction, the glyph-index check
// and hinted loads (light mode, every glyph, determinism across threads).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <tuple>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fontengine/api/load.hpp"
#include "fontengine/autohint/adjust.hpp"
#include "fontengine/autohint/globals.hpp"
#include "fontengine/autohint/hints.hpp"
#include "fontengine/autohint/latin.hpp"
#include "fontengine/autohint/loader.hpp"
#include "fontengine/autohint/style_coverage.hpp"
#include "fontengine/autohint/script_ranges.hpp"
#include "fontengine/autohint/styles.hpp"
#include "fontengine/font/type1_charstring.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/tt/cmap.hpp"
#include "api/load_support.hpp"
#include "sfnt_builder.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

namespace mavrel::fontengine {
namespace {

using testing::load;
using testing::open_system_sfnt;

constexpr const char* kDejaVu = "truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kLiberation = "truetype/liberation2/LiberationSans-Regular.ttf";
constexpr const char* kNotoMono = "truetype/noto/NotoSansMono-Regular.ttf";

TEST(AutohintStyles, TableShape) {
  const auto styles = builtin_style_classes();
  ASSERT_EQ(styles.size(), 59u);
  EXPECT_EQ(styles[32].tag, "latn");
  EXPECT_EQ(styles[32].name, "Latin");
  EXPECT_EQ(styles[58].name, "CJKV ideographs default style");
  EXPECT_EQ(styles[29].tag, "lao");
  const std::size_t blue_counts[59] = {4, 3, 6, 2, 2, 4, 4, 3, 6, 2, 6, 4, 4, 5, 5, 4, 2, 6, 6, 4,
                                       2, 6, 5, 5, 3, 5, 5, 2, 2, 5, 6, 6, 6, 2, 2, 7, 2, 4, 4, 2,
                                       2, 7, 2, 3, 2, 5, 3, 3, 2, 2, 2, 2, 7, 2, 6, 6, 6, 6, 4};
  for (std::size_t i = 0; i < 59; ++i) EXPECT_EQ(styles[i].blues.size(), blue_counts[i]) << i;
  for (const BlueString& b : styles[58].blues) {
    ASSERT_EQ(b.chars.size(), 51u);
    EXPECT_EQ(b.chars[25], U'|');
  }
  EXPECT_EQ(adjustment_table_size(), 935u);
}

TEST(AutohintGlobals, DejaVuCoverageAndLatinMetrics) {
  FaceTables face = open_system_sfnt(kDejaVu, 16);
  ASSERT_TRUE(face.shared_state);
  AutohintGlobals& g = *face.shared_state;
  compute_style_coverage(g);
  ASSERT_TRUE(g.coverage);
  EXPECT_EQ(g.coverage->styles[36], 32u);  // "A"
  EXPECT_EQ(g.coverage->styles[0], 58u);
  auto latin = style_metrics_for_glyph(face, 36);
  ASSERT_TRUE(latin.has_value());
  ASSERT_TRUE(*latin);
  EXPECT_EQ((*latin)->style, 32);
  EXPECT_TRUE((*latin)->digits_have_same_width);
  EXPECT_FALSE((*latin)->cjk);
  EXPECT_GT((*latin)->axis[0].width_count, 0u);
  EXPECT_GT((*latin)->axis[1].blues.size(), 3u);
  auto notdef = style_metrics_for_glyph(face, 0);
  ASSERT_TRUE(notdef.has_value() && *notdef);
  EXPECT_EQ((*notdef)->style, 58);
  EXPECT_TRUE((*notdef)->cjk);
  // The same metrics come back from the cache.
  EXPECT_EQ(style_metrics_for_glyph(face, 36)->get(), latin->get());
  auto beyond = style_metrics_for_glyph(face, face.parsed_tables->maxp.num_glyphs);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().display(), "Invalid argument: autohinter glyph index out of range");
}

// The coverage and the metrics cache are borrow-checked: a reader while a
// writer holds the coverage, a reader past the largest count, and a second
// writer of the metrics cache are program faults; every borrow taken by a
// lookup is given back.
TEST(AutohintGlobals, BorrowFlagsOfTheCoverageAndTheMetricsCache) {
  FaceTables face = open_system_sfnt(kDejaVu, 16);
  ASSERT_TRUE(face.shared_state);
  AutohintGlobals& g = *face.shared_state;
  ASSERT_TRUE(style_metrics_for_glyph(face, 36).has_value());
  EXPECT_EQ(g.coverage_borrow, 0);
  EXPECT_EQ(g.metrics_borrow, 0);

  const struct {
    std::int64_t coverage, metrics;
    std::uint16_t glyph;
    const char* what;
  } faults[] = {
      {-1, 0, 36, "internal error: already mutably borrowed"},
      {std::numeric_limits<std::int64_t>::max(), 0, 36, "internal error: too many borrows"},
      {0, -1, 36, "internal error: already mutably borrowed"},  // reading the cached style
      {0, 1, 36, ""},                                            // a reader beside a reader
  };
  for (const auto& f : faults) {
    g.coverage_borrow = f.coverage;
    g.metrics_borrow = f.metrics;
    if (*f.what == 0) {
      EXPECT_TRUE(style_metrics_for_glyph(face, f.glyph).has_value());
    } else {
      try {
        (void)style_metrics_for_glyph(face, f.glyph);
        ADD_FAILURE() << "no fault for " << f.coverage << "/" << f.metrics;
      } catch (const InvariantFailure& e) {
        EXPECT_STREQ(e.what(), f.what);
      }
    }
    EXPECT_EQ(g.coverage_borrow, f.coverage);
    EXPECT_EQ(g.metrics_borrow, f.metrics);
  }
  // A style not measured yet needs the cache for writing.
  g.coverage_borrow = 0;
  g.metrics_borrow = 1;
  EXPECT_THROW((void)compute_style_metrics(g, 0), InvariantFailure);
  g.metrics_borrow = 0;
  EXPECT_TRUE(compute_style_metrics(g, 0));
  EXPECT_EQ(g.metrics_borrow, 0);
}

TEST(AutohintGlobals, CoverageAndLookupsEqualPlainWalks) {
  for (const char* font : {kNotoMono, kDejaVu}) {
    FaceTables face = open_system_sfnt(font, 12);
    const CmapTable& cmap = face.parsed_tables->cmap;
    // Lookups that search by halves answer as the linear scan does.
    CmapTable linear = cmap;
    for (CmapFormat4& f : linear.format4) f.ends_ascending = false;
    for (CmapFormat12& f : linear.format12) f.groups_ascending = false;
    bool searched = false;
    for (const CmapFormat4& f : cmap.format4) searched |= f.ends_ascending;
    EXPECT_TRUE(searched) << font;
    for (std::uint32_t c = 0; c < 0x30000; ++c) ASSERT_EQ(cmap_lookup(cmap, c), cmap_lookup(linear, c)) << c;
    // The coverage visits only mapped code points and assigns what a walk of
    // every code point of every range assigns.
    AutohintGlobals& g = *face.shared_state;
    compute_style_coverage(g);
    const std::size_t n = g.glyph_count;
    std::vector<std::uint64_t> styles(n, ~std::uint64_t{0});
    std::vector<std::uint8_t> non_base(n, 0);
    const auto scripts = builtin_script_ranges();
    for (std::size_t s = 0; s < scripts.size(); ++s) {
      for (const ScriptRange& r : scripts[s].base) {
        for (std::uint32_t c = r.first; c <= r.last; ++c) {
          auto gl = cmap_lookup(cmap, c);
          if (gl && *gl > 0 && *gl < n && styles[*gl] == ~std::uint64_t{0}) styles[*gl] = s;
        }
      }
    }
    for (auto& st : styles) st = st == ~std::uint64_t{0} ? 58 : st;
    for (std::size_t s = 0; s < scripts.size(); ++s) {
      for (const ScriptRange& r : scripts[s].non_base) {
        for (std::uint32_t c = r.first; c <= r.last; ++c) {
          auto gl = cmap_lookup(cmap, c);
          if (gl && *gl > 0 && *gl < n && styles[*gl] == s) non_base[*gl] = 1;
        }
      }
    }
    EXPECT_EQ(g.coverage->styles, styles) << font;
    EXPECT_EQ(g.coverage->non_base, non_base) << font;
  }
}

std::vector<std::string>* g_lines = nullptr;
void collect(std::string_view target, support::LogLevel, std::string_view message) {
  if (g_lines && target == "autohint::pipeline") g_lines->emplace_back(message);
}

TEST(AutohintGlobals, BlueTraceLines) {
  std::vector<std::string> lines;
  g_lines = &lines;
  support::set_log_sink(collect, support::LogLevel::Trace);
  FaceTables face = open_system_sfnt(kDejaVu, 16);
  auto m = style_metrics_for_glyph(face, 36);
  support::set_log_sink(nullptr, support::LogLevel::Off);
  g_lines = nullptr;
  ASSERT_TRUE(m.has_value());
  auto count = [&](std::string_view prefix) {
    std::size_t n = 0;
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_GT(count("[BLUE_ROUND] ch="), 0u);
  EXPECT_GT(count("[BLUE_METRIC] ch="), 0u);
  EXPECT_EQ(count("[BLUE_FINAL] entry="), (*m)->axis[1].blues.size());
}

TEST(AutohintGlobals, TopZoneOfAFlatAndARoundSample) {
  // "T" is flat at 700, "O" round at 690: the round median lies below the
  // flat one in a top zone, so both take the middle.
  FaceTables face = testing::open_sfnt(testing::made_font("autohint_zones.ttf"), 16);
  auto m = style_metrics_for_glyph(face, 1);
  ASSERT_TRUE(m.has_value() && *m);
  EXPECT_EQ((*m)->style, 32);
  const auto& blues = (*m)->axis[1].blues;
  bool top = false, x_height = false;
  for (const BlueZone& z : blues) {
    if ((z.flags & blue_flag::Top) && !(z.flags & blue_flag::XHeight) && z.ref.org == 695 && z.shoot.org == 695) {
      top = true;
    }
    if ((z.flags & blue_flag::XHeight) && z.ref.org == 500) x_height = true;
  }
  EXPECT_TRUE(top);
  EXPECT_TRUE(x_height);
}

TEST(AutohintGlobals, NoStandardCharacterGivesTheFallbackWidth) {
  // Neither "o", "O" nor "0" in the font (upem 1000): 1000 * 50 / 2048.
  FaceTables face = testing::open_sfnt(testing::made_font("simple.ttf"), 16);
  auto m = style_metrics_for_glyph(face, 1);
  ASSERT_TRUE(m.has_value() && *m);
  for (const StyleAxis& a : (*m)->axis) {
    EXPECT_EQ(a.standard_width, 24);
    EXPECT_EQ(a.edge_distance_threshold, 4);
    EXPECT_EQ(a.width_count, 0u);
  }
  EXPECT_TRUE((*m)->axis[1].blues.empty());
  // A Latin glyph of a TrueType font whose style has no blue zones stays
  // unhinted.
  auto plain = load(face, 1, load_flag::NoHinting);
  auto hinted = load(face, 1, load_flag::ForceAutohint);
  ASSERT_TRUE(plain && hinted);
  ASSERT_EQ(plain->outline->points.size(), hinted->outline->points.size());
  for (std::size_t i = 0; i < plain->outline->points.size(); ++i) {
    EXPECT_NEAR(hinted->outline->points[i].x, plain->outline->points[i].x, 1);
    EXPECT_EQ(hinted->outline->points[i].y, plain->outline->points[i].y);
  }
}

TEST(AutohintGlobals, HebrewTopZoneSearchesLongFlats) {
  // The Hebrew top string carries the long property: dalet's bump, 30 units
  // wide at 700, gives way to the wide flat top at 600 just below it.
  FaceTables face = testing::open_sfnt(testing::made_font("autohint_zones.ttf"), 16);
  autohint_diagnostic_word() = 0;
  auto m = compute_style_metrics(*face.shared_state, 24);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->axis[1].blues.size(), 1u);
  const BlueZone& z = m->axis[1].blues[0];
  EXPECT_TRUE(z.flags & blue_flag::Top);
  EXPECT_EQ(z.ref.org, 600);
  EXPECT_EQ(z.shoot.org, 600);
  EXPECT_TRUE(autohint_diagnostic_word() & 0x20);
}

TEST(AutohintGlobals, CjkZonesOfDroidSansFallback) {
  // The ideographs' style measures its zones on real samples; its glyphs
  // hint on both axes, light mode included.
  FaceTables face = open_system_sfnt("truetype/droid/DroidSansFallbackFull.ttf", 18);
  auto m = style_metrics_for_glyph(face, 17096);  // U+7530
  ASSERT_TRUE(m.has_value() && *m);
  EXPECT_EQ((*m)->style, 58);
  EXPECT_TRUE((*m)->cjk);
  EXPECT_EQ((*m)->axis[1].blues.size(), 2u);  // the top and the bottom string
  EXPECT_GT((*m)->axis[0].width_count, 0u);
  auto plain = load(face, 17096, load_flag::NoHinting);
  auto light = load(face, 17096, load_flag::ForceAutohint | load_flag::TargetLight);
  ASSERT_TRUE(plain && light);
  bool x_moved = false;
  for (std::size_t i = 0; i < plain->outline->points.size(); ++i) {
    x_moved |= std::abs(light->outline->points[i].x - plain->outline->points[i].x) > 1;
  }
  EXPECT_TRUE(x_moved);
  for (std::uint32_t g = 7200; g < 7400; ++g) {
    for (LoadFlags f : {load_flag::ForceAutohint, load_flag::ForceAutohint | load_flag::TargetMono}) {
      auto r = load(face, g, f | load_flag::Render);
      ASSERT_TRUE(r.has_value()) << g;
      EXPECT_EQ(r->advance[0] % 64, 0) << g;
    }
  }
}

TEST(AutohintLoad, VerticalLayoutMetricsAreOnTheGrid) {
  FaceTables face = open_system_sfnt(kDejaVu, 15);
  for (std::uint32_t g : {0u, 3u, 36u, 68u}) {
    auto r = load(face, g, load_flag::ForceAutohint | load_flag::VerticalLayout);
    ASSERT_TRUE(r.has_value()) << g;
    EXPECT_EQ(r->metrics[7] % 64, 0) << g;  // vertical advance
    EXPECT_EQ(r->metrics[5] % 64, 0) << g;  // vertical bearing x
    EXPECT_EQ(r->metrics[6] % 64, 0) << g;  // vertical bearing y
    EXPECT_EQ(r->advance[0], 0);
    EXPECT_GT(r->advance[1], 0);
  }
}

TEST(AutohintLoad, Type1GlyphsAutohinted) {
  FaceTables face = testing::open_any(testing::made_font("NimbusSans-Regular.pfb"), 14);
  const std::uint16_t n = face.parsed_tables ? face.parsed_tables->maxp.num_glyphs : 0;
  ASSERT_GT(n, 0);
  for (std::uint16_t g = 0; g < std::min<std::uint16_t>(n, 60); ++g) {
    for (LoadFlags f : {load_flag::ForceAutohint, load_flag::ForceAutohint | load_flag::TargetLight}) {
      auto r = load(face, g, f | load_flag::Render);
      ASSERT_TRUE(r.has_value()) << g << " " << r.error().display();
      EXPECT_EQ(r->advance[0] % 64, 0) << g;
    }
  }
  // The bearings between the hinted and the unhinted outline: the scaled
  // unhinted left bearing from the charstring's points, and two corrections
  // in whole pixels, of at most a few pixels.
  ASSERT_TRUE(face.type1);
  int corrected = 0;
  for (std::uint16_t g = 1; g < std::min<std::uint16_t>(n, 120); ++g) {
    auto cs = run_type1_charstring(*face.type1, g);
    ASSERT_TRUE(cs.has_value());
    auto r = load_type1_glyph_autohinted(face, g, 0);
    ASSERT_TRUE(r.has_value()) << g;
    if (cs->points.empty()) {
      EXPECT_EQ(r->bearing_corrections, (std::array<std::int32_t, 3>{})) << g;
      continue;
    }
    std::int32_t x_min = cs->points[0].x;
    for (const Type1Point& p : cs->points) x_min = std::min<std::int32_t>(x_min, p.x);
    const auto& c = r->bearing_corrections;
    EXPECT_EQ(c[0], mul_fix(x_min, face.parsed_tables->x_scale)) << g;
    for (int i : {1, 2}) {
      EXPECT_EQ(c[i] % 64, 0) << g;
      EXPECT_LE(std::abs(c[i]), 3 * 64) << g;
    }
    corrected += c[1] != 0 || c[2] != 0;
  }
  EXPECT_GT(corrected, 0);
}

TEST(AutohintMetrics, WidthMerging) {
  struct Case {
    std::vector<std::int32_t> in, out;
  };
  const Case cases[] = {{{50, 51, 80}, {50, 80}}, {{50, 80, 81}, {50, 80, 27}}, {{80, 50, 51}, {50, 80}}, {{7}, {7}}};
  for (const Case& c : cases) {
    std::array<StemWidth, 16> w{};
    for (std::size_t i = 0; i < c.in.size(); ++i) w[i].org = c.in[i];
    auto count = static_cast<std::uint32_t>(c.in.size());
    sort_and_merge_widths(count, w, 20);
    std::vector<std::int32_t> got;
    for (std::uint32_t i = 0; i < count; ++i) got.push_back(w[i].org);
    EXPECT_EQ(got, c.out);
  }
}

TEST(AutohintMetrics, ZoneActivation) {
  StyleMetrics m;
  m.units_per_em = 2048;
  BlueZone near_zone, far_zone;
  near_zone.ref.org = 1000;
  near_zone.shoot.org = 1010;  // 20/64 px above its reference at two 64ths a unit
  near_zone.flags = blue_flag::Top;
  far_zone.ref.org = 0;
  far_zone.shoot.org = -26;  // 52/64 px (0.8 px) below
  m.axis[1].blues = {near_zone, far_zone};
  scale_style_metrics(m, 0x20000, 0x20000, 0, 0);
  const BlueZone& z = m.axis[1].blues[0];
  EXPECT_TRUE(z.flags & blue_flag::Active);
  EXPECT_EQ(z.ref.cur, 2000);
  EXPECT_EQ(z.ref.fit, 1984);
  EXPECT_EQ(z.shoot.fit, 1984);  // within half a pixel: on the reference
  EXPECT_FALSE(m.axis[1].blues[1].flags & blue_flag::Active);
}

// Two linked edges of one stem on the horizontal axis, hinted without an
// anchor, keep their width (no stem adjustment) and are centred.
std::pair<std::int32_t, std::int32_t> place_stem(std::int32_t left, std::int32_t right) {
  GlyphHints h;
  StyleMetrics m;
  m.units_per_em = 2048;
  h.metrics = &m;
  h.hint_flags = 0;
  AxisHints& ax = h.axes[0];
  ax.edges.resize(2);
  ax.edges[0].opos = ax.edges[0].pos = left;
  ax.edges[1].opos = ax.edges[1].pos = right;
  ax.edges[0].link = 1;
  ax.edges[1].link = 0;
  latin_hint_edges(h, 0, 16);
  return {ax.edges[0].pos, ax.edges[1].pos};
}

TEST(AutohintEdges, StemCentring) {
  auto [a, b] = place_stem(100, 164);  // a 64 stem sits on a pixel
  EXPECT_EQ(a % 64, 0);
  EXPECT_EQ(b - a, 64);
  auto [c, d] = place_stem(100, 180);  // an 80 stem: centre 26 above a grid line
  EXPECT_EQ(d - c, 80);
  EXPECT_EQ((c + d) / 2 - 128, 26);
  auto [e, f] = place_stem(60, 140);  // centre 100: 128 - 38 is nearer than 128 + 26
  EXPECT_EQ((e + f) / 2, 128 - 38);
}

TEST(AutohintEdges, StemWidths) {
  const std::array<StemWidth, 1> seventy{StemWidth{35, 70, 70}};
  struct Case {
    std::uint32_t flags;
    int axis;
    std::int32_t ppem, distance, base_delta;
    std::uint8_t stem_flags;
    bool widths;
    std::int32_t want;
  };
  const Case cases[] = {
      {hint_switch::StemAdjust, 0, 20, 230, 40, 0, false, 192},   // half the same-signed delta at ppem 20
      {hint_switch::StemAdjust, 0, 20, 230, -40, 0, false, 256},  // an opposite delta is not subtracted
      {hint_switch::StemAdjust, 0, 5, 230, 40, 0, false, 192},    // below ppem 10 the whole delta
      {hint_switch::StemAdjust, 0, 30, 230, 40, 0, false, 256},   // from ppem 30 none
      {hint_switch::StemAdjust | hint_switch::VerticalSnap, 1, 16, 72, 0, 0, true, 64},
      {hint_switch::StemAdjust | hint_switch::HorizontalSnap | hint_switch::Mono, 0, 16, 100, 0, 0, false, 128},
      {hint_switch::StemAdjust, 1, 16, 100, 0, edge_flag::Serif, false, 100},  // a short serif keeps its width
      {0, 0, 16, 77, 0, 0, false, 77},                                         // no stem adjustment
      {hint_switch::StemAdjust, 0, 16, -100, 0, 0, false, -118},               // the sign is kept (100 -> 118)
  };
  for (const Case& c : cases) {
    StemContext ctx;
    ctx.hint_flags = c.flags;
    ctx.ppem = c.ppem;
    ctx.axis = c.axis;
    if (c.widths) ctx.widths = seventy;
    EXPECT_EQ(compute_stem_width(ctx, c.distance, c.base_delta, 0, c.stem_flags), c.want) << c.distance;
  }
}

// Edges of the horizontal axis with their links and serifs, hinted without
// stem adjustment; returns their positions.
std::vector<std::int32_t> hint_edges(std::vector<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>> rows) {
  GlyphHints h;
  StyleMetrics m;
  m.units_per_em = 2048;
  h.metrics = &m;
  AxisHints& ax = h.axes[0];
  for (auto [opos, link, serif] : rows) {
    Edge e;
    e.opos = e.pos = opos;
    e.link = link;
    e.serif = serif;
    ax.edges.push_back(e);
  }
  latin_hint_edges(h, 0, 16);
  std::vector<std::int32_t> out;
  for (const Edge& e : ax.edges) out.push_back(e.pos);
  return out;
}

TEST(AutohintEdges, SerifsAndThreeStems) {
  // An edge 60 from its serif edge, nothing between: it keeps that distance.
  auto serif = hint_edges({{100, 1, kNoIndex}, {300, 0, kNoIndex}, {360, kNoIndex, 1}});
  EXPECT_EQ(serif[2] - serif[1], 60);
  // Three stems whose middle one is centred within 8: equal spacing.
  auto three = hint_edges({{100, 1, kNoIndex}, {164, 0, kNoIndex}, {300, 3, kNoIndex}, {364, 2, kNoIndex},
                           {505, 5, kNoIndex}, {569, 4, kNoIndex}});
  EXPECT_EQ(three[4] - three[2], three[2] - three[0]);
  EXPECT_EQ(three[5] - three[4], 64);
}

TEST(AutohintSegments, MoreThanAThousandSegmentsGiveNone) {
  // 501 squares: two vertical and two horizontal runs each.
  std::vector<GlyphPoint> pts;
  std::vector<std::uint16_t> ends;
  for (int i = 0; i < 501; ++i) {
    const int x = i * 40;
    for (auto [px, py] : {std::pair{x, 0}, std::pair{x, 500}, std::pair{x + 20, 500}, std::pair{x + 20, 0}}) {
      pts.push_back({px, py, 1, 1});
    }
    ends.push_back(static_cast<std::uint16_t>(pts.size() - 1));
  }
  std::vector<OutlinePoint> scaled;
  for (const GlyphPoint& p : pts) scaled.push_back({p.x, p.y, 1});
  GlyphHints h;
  h.load(HintSource{pts, ends, false}, scaled, {}, 2048, 0);
  compute_segments(h, 0);
  EXPECT_TRUE(h.axes[0].segments.empty());
  // 250 squares stay below the limit.
  pts.resize(250 * 4);
  ends.resize(250);
  scaled.resize(250 * 4);
  h.load(HintSource{pts, ends, false}, scaled, {}, 2048, 0);
  compute_segments(h, 0);
  EXPECT_EQ(h.axes[0].segments.size(), 500u);
}

TEST(AutohintAdjust, TableLookups) {
  // simple.ttf maps only "A" and "B": no table character reaches them, and
  // glyph 0 takes the flags of the first unmapped one (U+0021).
  FaceTables simple = testing::open_sfnt(testing::made_font("simple.ttf"), 16);
  EXPECT_EQ(find_adjustment(*simple.parsed_tables, 1), 0u);
  EXPECT_EQ(find_adjustment(*simple.parsed_tables, 0), 0x1001u);
  FaceTables face = open_system_sfnt(kDejaVu, 16);
  const ParsedTables& t = *face.parsed_tables;
  const auto glyph_of = [&](std::uint32_t c) { return static_cast<std::uint16_t>(*cmap_lookup(t.cmap, c)); };
  EXPECT_EQ(find_adjustment(t, glyph_of(0x21)), 0x1001u);  // "!": never separated
  EXPECT_EQ(find_adjustment(t, glyph_of(0xF1)), 0x11u);    // n with tilde
  EXPECT_EQ(find_adjustment(t, glyph_of(0x51)), 0x200u);   // "Q": its tail ignored below the baseline
  // The per-glyph table of the style metrics gives the same answers.
  auto m = style_metrics_for_glyph(face, glyph_of(0x41));
  ASSERT_TRUE(m.has_value() && *m);
  for (std::uint32_t c : {0x21u, 0x41u, 0x51u, 0xC1u, 0xF1u, 0x1EA0u}) {
    const std::uint16_t g = glyph_of(c);
    EXPECT_EQ((*m)->adjustments[g], find_adjustment(t, g)) << c;
  }
}

TEST(AutohintAdjust, FlatTildeStretchesToOnePixel) {
  // A wave-less tilde 40/64 px high.
  std::vector<GlyphPoint> pts{{0, 0, 1, 1}, {0, 40, 1, 1}, {300, 40, 1, 1}, {300, 0, 1, 1}};
  std::vector<std::uint16_t> ends{3};
  std::vector<OutlinePoint> scaled{{0, 600, 1}, {0, 640, 1}, {300, 640, 1}, {300, 600, 1}};
  GlyphHints h;
  h.load(HintSource{pts, ends, false}, scaled, {}, 2048, 0);
  update_contour_extents(h);
  EXPECT_EQ(stretch_tilde(h, 0), 24);
  update_contour_extents(h);
  EXPECT_EQ(h.contour_y_max[0] - h.contour_y_min[0], 64);
  EXPECT_TRUE(h.points[0].flags & hint_point_flag::Tilde);
}

// DejaVuSans without its programs (fpgm, prep, cvt): a TrueType face that
// has glyph locations and nothing for the bytecode hinter.
std::vector<std::uint8_t> dejavu_without_programs() {
  const std::vector<std::uint8_t> b = testing::system_font(kDejaVu);
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(b[at] << 8 | b[at + 1]); };
  auto u32 = [&](std::size_t at) { return u16(at) << 16 | u16(at + 2); };
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> tables;
  for (std::uint32_t i = 0; i < u16(4); ++i) {
    const std::size_t rec = 12 + 16 * std::size_t{i};
    const std::string tag(b.begin() + static_cast<std::ptrdiff_t>(rec), b.begin() + static_cast<std::ptrdiff_t>(rec) + 4);
    if (tag == "fpgm" || tag == "prep" || tag == "cvt ") continue;
    const auto from = b.begin() + u32(rec + 8);
    tables.emplace_back(tag, std::vector<std::uint8_t>(from, from + u32(rec + 12)));
  }
  return testing::build_sfnt(tables);
}

// A grid-fitted load without a style, of a face without programs that has
// glyph locations, takes the glyph's auto-hinter style on the way: with the
// face's auto-hinter state gone, the default load still gives the glyphs the
// face's auto-hinter gives them (and not the unhinted outline).
TEST(AutohintLoad, GridFittedLoadWithoutAStyleTakesTheGlyphsStyleOnTheWay) {
  const std::vector<std::uint8_t> bytes = dejavu_without_programs();
  FaceTables face = testing::open_sfnt(bytes, 13);
  ASSERT_TRUE(face.parsed_tables && face.shared_state);
  ASSERT_TRUE(face.parsed_tables->fpgm.empty());
  FaceTables stateless = testing::open_sfnt(bytes, 13);
  stateless.shared_state.reset();
  for (std::uint32_t g : {0u, 36u, 43u, 82u, 131u}) {  // .notdef, "A", "H", "o", "Aacute"
    for (LoadFlags f : {load_flag::Render, load_flag::Render | load_flag::TargetMono}) {
      auto want = load(face, g, f);
      auto got = load(stateless, g, f);
      auto plain = load(face, g, f | load_flag::NoHinting);
      ASSERT_TRUE(want && got && plain) << g;
      ASSERT_TRUE(want->outline && got->outline && plain->outline) << g;
      EXPECT_EQ(got->outline->points, want->outline->points) << g << " flags " << f;
      EXPECT_EQ(got->metrics, want->metrics) << g << " flags " << f;
      ASSERT_TRUE(got->bitmap && want->bitmap);
      EXPECT_EQ(got->bitmap->buffer, want->bitmap->buffer) << g << " flags " << f;
      if (g == 43) {
        EXPECT_NE(got->outline->points, plain->outline->points);
      }
    }
  }
}

TEST(AutohintLoad, LightModeHintsOnlyVertically) {
  FaceTables face = open_system_sfnt(kDejaVu, 13);
  auto plain = load(face, 43, load_flag::NoHinting);  // "H"
  auto light = load(face, 43, load_flag::ForceAutohint | load_flag::TargetLight);
  auto normal = load(face, 43, load_flag::ForceAutohint);
  ASSERT_TRUE(plain && light && normal);
  ASSERT_EQ(plain->outline->points.size(), light->outline->points.size());
  bool y_moved = false, x_moved = false;
  for (std::size_t i = 0; i < plain->outline->points.size(); ++i) {
    EXPECT_NEAR(light->outline->points[i].x, plain->outline->points[i].x, 1) << i;
    y_moved |= light->outline->points[i].y != plain->outline->points[i].y;
    x_moved |= normal->outline->points[i].x != plain->outline->points[i].x;
  }
  EXPECT_TRUE(y_moved);
  EXPECT_TRUE(x_moved);
  // A composite ("Aacute") is hinted as one outline of all its points.
  auto composite_plain = load(face, 131, load_flag::NoHinting);
  auto composite = load(face, 131, load_flag::ForceAutohint);
  ASSERT_TRUE(composite_plain && composite);
  EXPECT_GT(composite->outline->points.size(), 11u);
  EXPECT_EQ(composite->outline->points.size(), composite_plain->outline->points.size());
  EXPECT_EQ(composite->outline->contours, composite_plain->outline->contours);
  // The face's no-horizontal-hinting option leaves x alone in every mode.
  face.shared_state->hinting_option = 1;
  auto optioned = load(face, 43, load_flag::ForceAutohint);
  ASSERT_TRUE(optioned);
  for (std::size_t i = 0; i < plain->outline->points.size(); ++i) {
    EXPECT_NEAR(optioned->outline->points[i].x, plain->outline->points[i].x, 1) << i;
    EXPECT_EQ(optioned->outline->points[i].y, normal->outline->points[i].y) << i;
  }
}

std::uint64_t digest_of(const std::string& rel, LoadFlags flags, std::uint32_t ppem, bool* all_ok) {
  FaceTables face = open_system_sfnt(rel, ppem);
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  const std::uint16_t n = face.parsed_tables->maxp.num_glyphs;
  for (std::uint16_t gi = 0; gi < n; ++gi) {
    auto g = load(face, gi, flags | load_flag::Render);
    if (!g) {
      *all_ok = false;
      continue;
    }
    if (g->advance[0] % 64 != 0) *all_ok = false;
    mix(static_cast<std::uint32_t>(g->advance[0]));
    if (g->bitmap) {
      for (std::uint8_t b : g->bitmap->buffer) mix(b);
    }
  }
  return h;
}

TEST(AutohintLoad, EveryGlyphLoadsAndIsDeterministicAcrossThreads) {
  struct Run {
    const char* font;
    LoadFlags flags;
    std::uint32_t ppem;
  };
  const Run runs[] = {{kDejaVu, load_flag::ForceAutohint, 16},
                      {kDejaVu, load_flag::ForceAutohint | load_flag::TargetMono, 12},
                      {kLiberation, load_flag::ForceAutohint | load_flag::TargetLight, 20},
                      {kNotoMono, load_flag::ForceAutohint, 9}};
  for (const Run& r : runs) {
    bool ok = true;
    const std::uint64_t serial = digest_of(r.font, r.flags, r.ppem, &ok);
    EXPECT_TRUE(ok) << r.font;
    std::uint64_t threaded[2] = {};
    bool oks[2] = {true, true};
    std::thread a([&] { threaded[0] = digest_of(r.font, r.flags, r.ppem, &oks[0]); });
    std::thread b([&] { threaded[1] = digest_of(r.font, r.flags, r.ppem, &oks[1]); });
    a.join();
    b.join();
    EXPECT_EQ(threaded[0], serial) << r.font;
    EXPECT_EQ(threaded[1], serial) << r.font;
  }
}

}  // namespace
}  // namespace mavrel::fontengine
