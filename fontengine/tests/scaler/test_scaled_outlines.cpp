// Unhinted outlines of every glyph of made TrueType, CFF and CFF2 fonts
// against the font-unit points fontTools reads from them, scaled here by the
// 16.16 rule: x' = x·x_scale − (xMin − lsb)·x_scale, y' = y·y_scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fontengine/api/load.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/glyph_cache.hpp"
#include "api/load_support.hpp"

namespace mavrel::fontengine {
namespace {

struct RefGlyph {
  std::vector<int> ends;
  std::vector<std::array<double, 2>> points;
  bool exact = true;  // no component scaled by a matrix
};

// ref/<stem>.glyf.txt: "index exact ends x,y,on;x,y,on;..." ('-' for none).
std::map<std::uint32_t, RefGlyph> read_glyf_dump(const std::string& name) {
  std::map<std::uint32_t, RefGlyph> out;
  std::istringstream in(testing::reference_dump(name));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::uint32_t gid;
    int exact;
    std::string ends, pts;
    l >> gid >> exact >> ends >> pts;
    RefGlyph g;
    g.exact = exact == 1;
    if (ends != "-") {
      std::istringstream e(ends);
      std::string v;
      while (std::getline(e, v, ',')) g.ends.push_back(std::stoi(v));
      std::istringstream p(pts);
      while (std::getline(p, v, ';')) {
        double x, y;
        int on;
        std::sscanf(v.c_str(), "%lf,%lf,%d", &x, &y, &on);
        g.points.push_back({x, y});
      }
    }
    out[gid] = g;
  }
  return out;
}

// ref/<label>.outlines.txt: "index advance|ends|x y tag x y tag ...".
std::map<std::uint32_t, RefGlyph> read_outline_dump(const std::string& name) {
  std::map<std::uint32_t, RefGlyph> out;
  std::istringstream in(testing::reference_dump(name));
  std::string line;
  while (std::getline(in, line)) {
    const auto bar1 = line.find('|');
    if (bar1 == std::string::npos) continue;  // a glyph fontTools cannot draw
    const auto bar2 = line.find('|', bar1 + 1);
    RefGlyph g;
    const std::uint32_t gid = static_cast<std::uint32_t>(std::stoul(line));
    std::istringstream e(line.substr(bar1 + 1, bar2 - bar1 - 1));
    int v;
    while (e >> v) g.ends.push_back(v);
    std::istringstream p(line.substr(bar2 + 1));
    double x, y;
    int tag;
    while (p >> x >> y >> tag) g.points.push_back({x, y});
    out[gid] = g;
  }
  return out;
}

// Levels of components above a glyph's points (0 for a simple glyph).
int nesting(const ParsedTables& t, std::uint16_t glyph, int guard = 0) {
  auto r = load_glyph_record(t, glyph);
  if (!r || !(*r)->composite || guard > 100) return 0;
  int deepest = 0;
  for (const GlyfComponent& c : (*r)->components) deepest = std::max(deepest, nesting(t, c.glyph, guard + 1));
  return deepest + 1;
}

void check_face(FaceTables& face, const std::string& what, const std::map<std::uint32_t, RefGlyph>& ref, bool truetype) {
  ASSERT_TRUE(face.parsed_tables);
  const ParsedTables& t = *face.parsed_tables;
  ASSERT_FALSE(ref.empty()) << what;
  for (const auto& [gid, want] : ref) {
    auto g = testing::load(face, gid, load_flag::NoHinting);
    ASSERT_TRUE(g.has_value()) << what << " glyph " << gid << ": " << g.error().display();
    const FontOutline& o = *g->outline;
    ASSERT_EQ(o.points.size(), want.points.size()) << what << " glyph " << gid;
    std::vector<int> ends(o.contours.begin(), o.contours.end());
    EXPECT_EQ(ends, want.ends) << what << " glyph " << gid;
    auto record = load_glyph_record(t, static_cast<std::uint16_t>(gid));
    ASSERT_TRUE(record.has_value());
    const int levels = (*record)->composite ? nesting(t, static_cast<std::uint16_t>(gid)) : 0;
    // The origin shift of the header's xMin and the recorded side bearing.
    const std::int64_t shift =
        truetype && !want.points.empty() ? std::int64_t{(*record)->x_min} - (*record)->lsb : 0;
    for (std::size_t i = 0; i < o.points.size(); ++i) {
      const double fx = want.points[i][0], fy = want.points[i][1];
      const bool whole = fx == std::floor(fx) && fy == std::floor(fy);
      const std::int64_t ex = std::int64_t{mul_fix(std::llround(fx), t.req_x_scale)} - mul_fix(shift, t.req_x_scale);
      const std::int64_t ey = mul_fix(std::llround(fy), t.req_y_scale);
      // Composites add separately scaled offsets and apply their matrices to
      // scaled points (two roundings more per level of nesting); a fractional
      // CFF point is scaled from the whole font unit the record keeps for it.
      const std::int64_t slack = !whole ? mul_fix(1, t.req_x_scale) + 1 : 2 * levels;
      ASSERT_NEAR(o.points[i].x, ex, slack) << what << " glyph " << gid << " point " << i;
      ASSERT_NEAR(o.points[i].y, ey, slack) << what << " glyph " << gid << " point " << i;
    }
  }
}

void check_font(const std::string& file, const std::map<std::uint32_t, RefGlyph>& ref, std::uint32_t ppem,
                bool truetype) {
  FaceTables face = testing::open_sfnt(testing::made_font(file), ppem);
  check_face(face, file + " at " + std::to_string(ppem), ref, truetype);
}

TEST(ScaledOutlines, MadeTrueTypeFonts) {
  for (std::uint32_t ppem : {9u, 20u, 37u}) {
    check_font("simple.ttf", read_glyf_dump("simple.glyf.txt"), ppem, true);
    check_font("composite.ttf", read_glyf_dump("composite.glyf.txt"), ppem, true);
  }
}

TEST(ScaledOutlines, MadeCffAndCff2Fonts) {
  for (std::uint32_t ppem : {9u, 20u, 37u}) {
    check_font("cffops.otf", read_outline_dump("cffops.outlines.txt"), ppem, false);
    check_font("cid-cff.otf", read_outline_dump("cid-cff.outlines.txt"), ppem, false);
    check_font("cff2.otf", read_outline_dump("cff2.0.outlines.txt"), ppem, false);
  }
}

TEST(ScaledOutlines, SystemFonts) {
  FaceTables dejavu = testing::open_system_sfnt("truetype/dejavu/DejaVuSans.ttf", 20);
  check_face(dejavu, "DejaVuSans", read_glyf_dump("DejaVuSans.glyf.txt"), true);
  FaceTables liberation = testing::open_system_sfnt("truetype/liberation2/LiberationSans-Regular.ttf", 13);
  check_face(liberation, "LiberationSans", read_glyf_dump("LiberationSans-Regular.glyf.txt"), true);
  FaceTables nimbus = testing::open_system_sfnt("opentype/urw-base35/NimbusSans-Regular.otf", 11);
  check_face(nimbus, "NimbusSans", read_outline_dump("NimbusSans-Regular.outlines.txt"), false);
}

}  // namespace
}  // namespace mavrel::fontengine
