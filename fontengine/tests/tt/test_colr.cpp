#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "font_files.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/tt/colr.hpp"
#include "sfnt_builder.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteWriter;

std::string line_text(const ColorLine& line) {
  std::string out = std::to_string(line.extend) + ":";
  for (std::size_t i = 0; i < line.stops.size(); ++i) {
    const ColorStop& s = line.stops[i];
    out += (i ? "/" : "") + std::to_string(s.stop_offset >> 2) + "," + std::to_string(s.palette_index) + "," +
           std::to_string(s.alpha);
  }
  return out;
}

std::string fu(std::int32_t v) { return std::to_string(v >> 16); }

// The paint graph as the terms of the fontTools dump (fonts_reference.py).
std::string paint_text(const PaintRef& p) {
  if (!p) return "nothing";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PaintColrLayers>) {
          std::string out = "L[";
          for (std::size_t i = 0; i < v.layers.size(); ++i) out += (i ? " " : "") + paint_text(v.layers[i]);
          return out + "]";
        } else if constexpr (std::is_same_v<T, PaintSolid>) {
          return "S(" + std::to_string(v.palette_index) + "," + std::to_string(v.alpha) + ")";
        } else if constexpr (std::is_same_v<T, PaintLinearGradient>) {
          return "LG(" + line_text(v.color_line) + ";" + fu(v.x0) + "," + fu(v.y0) + "," + fu(v.x1) + "," + fu(v.y1) +
                 "," + fu(v.x2) + "," + fu(v.y2) + ")";
        } else if constexpr (std::is_same_v<T, PaintRadialGradient>) {
          return "RG(" + line_text(v.color_line) + ";" + fu(v.x0) + "," + fu(v.y0) + "," +
                 std::to_string(static_cast<std::uint32_t>(v.r0) >> 16) + "," + fu(v.x1) + "," + fu(v.y1) + "," +
                 std::to_string(static_cast<std::uint32_t>(v.r1) >> 16) + ")";
        } else if constexpr (std::is_same_v<T, PaintSweepGradient>) {
          return "SG(" + line_text(v.color_line) + ";" + fu(v.center_x) + "," + fu(v.center_y) + "," +
                 std::to_string(v.start_angle >> 2) + "," + std::to_string(v.end_angle >> 2) + ")";
        } else if constexpr (std::is_same_v<T, PaintGlyph>) {
          return "G(" + std::to_string(v.glyph_id) + ";" + paint_text(v.child) + ")";
        } else if constexpr (std::is_same_v<T, PaintColrGlyph>) {
          return "CG(" + std::to_string(v.glyph_id) + ")";
        } else if constexpr (std::is_same_v<T, PaintTransform>) {
          return "T(" + std::to_string(v.xx) + "," + std::to_string(v.yx) + "," + std::to_string(v.xy) + "," +
                 std::to_string(v.yy) + "," + std::to_string(v.dx) + "," + std::to_string(v.dy) + ";" +
                 paint_text(v.child) + ")";
        } else if constexpr (std::is_same_v<T, PaintTranslate>) {
          return "TR(" + fu(v.dx) + "," + fu(v.dy) + ";" + paint_text(v.child) + ")";
        } else if constexpr (std::is_same_v<T, PaintScale>) {
          return "SC(" + std::to_string(v.scale_x >> 2) + "," + std::to_string(v.scale_y >> 2) + "," + fu(v.center_x) +
                 "," + fu(v.center_y) + ";" + paint_text(v.child) + ")";
        } else if constexpr (std::is_same_v<T, PaintRotate>) {
          return "RO(" + std::to_string(v.angle >> 2) + "," + fu(v.center_x) + "," + fu(v.center_y) + ";" +
                 paint_text(v.child) + ")";
        } else if constexpr (std::is_same_v<T, PaintSkew>) {
          return "SK(" + std::to_string(v.x_skew_angle >> 2) + "," + std::to_string(v.y_skew_angle >> 2) + "," +
                 fu(v.center_x) + "," + fu(v.center_y) + ";" + paint_text(v.child) + ")";
        } else if constexpr (std::is_same_v<T, PaintComposite>) {
          return "C(" + std::to_string(v.mode) + ";" + paint_text(v.source) + ";" + paint_text(v.backdrop) + ")";
        } else if constexpr (std::is_same_v<T, UnsupportedPaint>) {
          return "U(" + std::to_string(v.format) + ")";
        } else if constexpr (std::is_same_v<T, TruncatedTransform>) {
          return "TT(" + std::to_string(v.format) + ";" + paint_text(v.child) + ")";
        } else if constexpr (std::is_same_v<T, CompositeWithoutBackdrop>) {
          return "CW(" + std::to_string(v.mode) + ";" + paint_text(v.source) + ")";
        } else if constexpr (std::is_same_v<T, GradientWithoutGeometry>) {
          return "GW(" + std::to_string(v.format) + ";" + line_text(v.color_line) + ")";
        } else {
          static_assert(std::is_same_v<T, TruncatedSkew>);
          return "TS(" + std::to_string(v.format) + "," + (v.x_skew_angle ? std::to_string(*v.x_skew_angle >> 2) : "-") +
                 "," + (v.y_skew_angle ? std::to_string(*v.y_skew_angle >> 2) : "-") + ";" + paint_text(v.child) + ")";
        }
      },
      p->value);
}

TEST(ColrV1, MadeFontMatchesFontTools) {
  const auto bytes = testing::made_font("colr.ttf");
  auto dir = read_offset_table(bytes, 0);
  ASSERT_TRUE(dir.has_value());
  const auto table = find_table(*dir, bytes, make_tag("COLR"));
  ASSERT_TRUE(table.has_value());
  auto colr = parse_colr_v1(*table, 0);
  ASSERT_TRUE(colr.has_value());
  std::istringstream in(testing::reference_dump("colr.colr.txt"));
  std::size_t bases = 0, clips = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "base") {
      std::uint32_t gid = 0;
      std::string paint;
      f >> gid;
      std::getline(f >> std::ws, paint);
      ASSERT_TRUE(colr->base_glyph_paints.count(gid)) << gid;
      EXPECT_EQ(paint_text(colr->base_glyph_paints.at(gid)), paint);
      ++bases;
    } else {
      std::uint32_t gid = 0;
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      f >> gid >> x0 >> y0 >> x1 >> y1;
      bool found = false;
      for (const ClipRecord& c : colr->clips) {
        if (c.start_glyph <= gid && gid <= c.end_glyph) {
          EXPECT_EQ(std::vector<int>({c.x_min, c.y_min, c.x_max, c.y_max}), std::vector<int>({x0, y0, x1, y1}));
          found = true;
        }
      }
      EXPECT_TRUE(found) << line;
      ++clips;
    }
  }
  EXPECT_EQ(bases, colr->base_glyph_paints.size());
  EXPECT_EQ(clips, 2u);
  EXPECT_FALSE(colr->variation_store.has_value());
}

// A version 1 COLR table: header, then a BaseGlyphList of `bases` (glyph,
// offset of its paint inside `paints`), a LayerList of layer offsets, and the
// paint bytes.
struct ColrBuilder {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> bases;
  std::vector<std::uint32_t> layers;  // offsets inside `paints`
  ByteWriter paints;
  std::vector<std::uint8_t> clip_list;  // raw, placed after the paints

  std::vector<std::uint8_t> build() const {
    ByteWriter w;
    const std::uint32_t base_at = 34;
    const std::uint32_t layer_at = base_at + 4 + 6 * static_cast<std::uint32_t>(bases.size());
    const std::uint32_t paints_at = layer_at + 4 + 4 * static_cast<std::uint32_t>(layers.size());
    const std::uint32_t clip_at = clip_list.empty() ? 0 : paints_at + static_cast<std::uint32_t>(paints.size());
    w.u16(1).u16(0).u32(0).u32(0).u16(0).u32(base_at).u32(layers.empty() ? 0 : layer_at).u32(clip_at).u32(0).u32(0);
    w.u32(static_cast<std::uint32_t>(bases.size()));
    for (auto [g, off] : bases) w.u16(g).u32(paints_at - base_at + off);
    w.u32(static_cast<std::uint32_t>(layers.size()));
    for (std::uint32_t off : layers) w.u32(paints_at - layer_at + off);
    w.bytes(paints.b);
    w.bytes(clip_list);
    return w.b;
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(paints.size()); }
};

std::optional<ColrV1Table> parse(const ColrBuilder& b) { return parse_colr_v1(b.build(), 0); }

TEST(ColrV1, HeaderAndListFailures) {
  ColrBuilder b;
  b.bases = {{1, 0}};
  b.paints.u8(2).u16(3).u16(0x4000);
  EXPECT_TRUE(parse(b).has_value());
  auto v0 = b.build();
  v0[1] = 0;
  EXPECT_FALSE(parse_colr_v1(v0, 0).has_value());
  auto no_base = b.build();
  no_base[14] = no_base[15] = no_base[16] = no_base[17] = 0;
  EXPECT_FALSE(parse_colr_v1(no_base, 0).has_value());
  EXPECT_FALSE(parse_colr_v1(std::vector<std::uint8_t>(25, 0), 0).has_value());
  // A ClipBox of format 3.
  ColrBuilder clipped = b;
  clipped.clip_list = ByteWriter().u8(1).u32(1).u16(1).u16(1).u24(12).u8(3).zeros(8).b;
  EXPECT_FALSE(parse(clipped).has_value());
  clipped.clip_list = ByteWriter().u8(1).u32(1).u16(1).u16(4).u24(12).u8(2).i16(-1).i16(-2).i16(3).i16(4).u32(77).b;
  auto c = parse(clipped);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->clips.size(), 1u);
  EXPECT_EQ(c->clips[0], (ClipRecord{1, 4, -1, -2, 3, 4, 77u}));
}

TEST(ColrV1, FallbackNodes) {
  ColrBuilder b;
  const std::uint32_t solid = b.here();
  b.paints.u8(2).u16(3).u16(0x4000);
  const std::uint32_t var_solid = b.here();
  b.paints.u8(3).u16(3).u16(0x4000).u32(0);
  const std::uint32_t bad_line = b.here();
  b.paints.u8(4).u24(16).zeros(12).u8(3).u16(0);  // a colour line with extend 3
  const std::uint32_t var_linear = b.here();
  b.paints.u8(5).u24(20).i16(1).i16(2).i16(3).i16(4).i16(5).i16(6).u32(9);
  b.paints.u8(0).u16(1).f2dot14(0.5).u16(7).f2dot14(1.0).u32(11);
  const std::uint32_t glyph = b.here();
  b.paints.u8(10).u24(static_cast<std::uint32_t>(0 - 0)).u16(5);  // child offset 0: nothing
  std::vector<std::uint8_t> tail_translate = ByteWriter().u8(14).u24(4).i16(7).b;  // cut after dx
  b.bases = {{1, solid}, {2, var_solid}, {3, bad_line}, {4, var_linear}, {5, glyph}, {1, var_solid}, {6, 60000}};
  auto c = parse(b);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(1)), "U(3)");  // the later record for glyph 1 wins
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(3)), "U(4)");
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(4)), "LG(0:8192,7,16384;1,2,3,4,5,6)");
  const auto& lg = std::get<PaintLinearGradient>(c->base_glyph_paints.at(4)->value);
  EXPECT_EQ(lg.var_index_base, 9u);
  EXPECT_EQ(lg.color_line.is_variable, 1);
  EXPECT_EQ(lg.color_line.stops[0].var_index_base, 11u);
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(5)), "U(10)");
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(6)), "U(255)");

  // A translate at the very end of the table whose child offset (1) points
  // into its own offset field: a format 0 node; dx and dy are cut.
  ColrBuilder t5;
  t5.paints.u8(2).u16(1).u16(2);
  t5.paints.u8(14).u24(1);
  t5.bases = {{1, 5}};
  auto c5 = parse(t5);
  ASSERT_TRUE(c5.has_value());
  EXPECT_EQ(paint_text(c5->base_glyph_paints.at(1)), "TT(14;U(0))");
}

TEST(ColrV1, CutGeometryAndBackdrops) {
  ColrBuilder b;
  const std::uint32_t composite = b.here();
  b.paints.u8(32).u24(8).u8(5).u24(0);  // no backdrop
  b.paints.u8(2).u16(1).u16(2);
  const std::uint32_t composite_far = b.here();
  b.paints.u8(32).u24(8).u8(5).u24(60000);  // backdrop outside the table
  b.paints.u8(2).u16(1).u16(2);
  b.bases = {{1, composite}, {2, composite_far}};
  const std::uint32_t skew = b.here();
  b.paints.u8(28).u24(12).i16(0x1000).i16(0x800).zeros(4);  // full skew, then its child
  b.paints.u8(2).u16(3).u16(4);
  b.bases.push_back({3, skew});
  const std::uint32_t radial = b.here();
  b.paints.u8(6).u24(6).i16(1).u8(1).u16(0).u16(0);  // colour line at +6 (extend 1, no stops)
  b.bases.push_back({4, radial});
  auto c = parse(b);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(1)), "CW(5;S(1,2))");
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(2)), "CW(5;S(1,2))");
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(3)), "SK(4096,2048,0,0;S(3,4))");
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(4)), "GW(6;1:)");  // 11 of its 16 bytes
  // The same skew with its centre cut off (format 30 at the end of the table).
  ColrBuilder s30;
  s30.paints.u8(2).u16(3).u16(4);
  s30.paints.u8(30).u24(0).i16(5).i16(6).i16(7);
  s30.bases = {{1, 5}};
  auto bytes = s30.build();
  // Point the child back to the solid is impossible (forward only): give it
  // a colour glyph child placed inside the cut centre.
  bytes.resize(bytes.size() - 6);
  ByteWriter tail;
  tail.u8(30).u24(4).u8(11).u16(9).i16(0);  // child CG(9) at +4 overlapping the angles
  const std::size_t at = bytes.size() - 4;
  bytes.resize(at);
  bytes.insert(bytes.end(), tail.b.begin(), tail.b.end());
  bytes[34 + 4 + 2] = 0;
  bytes[34 + 4 + 3] = 0;
  bytes[34 + 4 + 4] = static_cast<std::uint8_t>((at - 34) >> 8);
  bytes[34 + 4 + 5] = static_cast<std::uint8_t>(at - 34);
  auto cs = parse_colr_v1(bytes, 0);
  ASSERT_TRUE(cs.has_value());
  EXPECT_EQ(paint_text(cs->base_glyph_paints.at(1)).substr(0, 6), "TS(30,");
}

TEST(ColrV1, TruncatedTranslateKeepsItsChild) {
  // The table ends one byte into dy: TruncatedTransform with the child.
  ColrBuilder b;
  b.paints.u8(2).u16(1).u16(2);  // the child
  b.bases = {{1, 5}};
  auto bytes = b.build();
  // Append a translate whose child points back? Offsets only look forward,
  // so write the translate before its child by hand at the end of the table.
  const std::size_t at = bytes.size();
  ByteWriter tail;
  tail.u8(14).u24(6).i16(9).u8(0);  // dx 9, half of dy
  bytes.insert(bytes.end(), tail.b.begin(), tail.b.end());
  // Point glyph 1 at the translate (offset from the BaseGlyphList at 34).
  bytes[34 + 4 + 2] = 0;
  bytes[34 + 4 + 3] = 0;
  bytes[34 + 4 + 4] = static_cast<std::uint8_t>((at - 34) >> 8);
  bytes[34 + 4 + 5] = static_cast<std::uint8_t>(at - 34);
  // The child (+6) is the last byte, a format 0 node; dy is cut.
  auto c = parse_colr_v1(bytes, 0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(1)), "TT(14;U(0))");
  // A PaintColrGlyph child right after the offset; dx is its bytes, dy cut.
  bytes.resize(at);
  ByteWriter tail2;
  tail2.u8(14).u24(4).u8(11).u16(3);
  bytes.insert(bytes.end(), tail2.b.begin(), tail2.b.end());
  c = parse_colr_v1(bytes, 0);
  ASSERT_TRUE(c.has_value());
  const PaintRef& p = c->base_glyph_paints.at(1);
  ASSERT_TRUE(std::holds_alternative<TruncatedTransform>(p->value));
  EXPECT_EQ(paint_text(std::get<TruncatedTransform>(p->value).child), "CG(3)");
}

TEST(ColrV1, LayerDepthBound) {
  // 34 PaintColrLayers, each holding the next as its one layer, then a solid.
  ColrBuilder b;
  for (std::uint32_t i = 0; i < 34; ++i) {
    b.layers.push_back(b.here() + 6);  // layer i is paint i + 1
    b.paints.u8(1).u8(1).u32(i);
  }
  b.paints.u8(2).u16(1).u16(2);
  b.bases = {{1, 0}};
  auto c = parse(b);
  ASSERT_TRUE(c.has_value());
  // Levels 0..31 stay layers; the one reached at depth 32 decodes its
  // layer at depth 33, which yields nothing: it is U(1).
  std::string expected = "U(1)";
  for (int i = 0; i < 32; ++i) expected = "L[" + expected + "]";
  EXPECT_EQ(paint_text(c->base_glyph_paints.at(1)), expected);
}

TEST(ColrV1, SharedPaintsAreDecodedOnce) {
  // 40 composites, each using the next as both source and backdrop: a tree
  // of 2^40 nodes as written, one node per offset here.
  ColrBuilder b;
  for (int i = 0; i < 31; ++i) b.paints.u8(32).u24(8).u8(3).u24(8);
  b.paints.u8(2).u16(4).u16(5);
  b.bases = {{1, 0}};
  const auto start = std::chrono::steady_clock::now();
  auto c = parse(b);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(c.has_value());
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  const auto& top = std::get<PaintComposite>(c->base_glyph_paints.at(1)->value);
  EXPECT_EQ(top.source, top.backdrop);
  EXPECT_EQ(top.mode, 3);
}

TEST(ColrV1, SingleChildChainsAreBounded) {
  const auto chain = [](int links) {
    ColrBuilder b;
    for (int i = 0; i < links; ++i) b.paints.u8(14).u24(8).i16(1).i16(2);
    b.paints.u8(2).u16(4).u16(5);
    b.bases = {{1, 0}};
    auto c = parse(b);
    return c ? paint_text(c->base_glyph_paints.at(1)) : "absent";
  };
  EXPECT_EQ(chain(2), "TR(1,2;TR(1,2;S(4,5)))");
  EXPECT_EQ(chain(static_cast<int>(kColrMaxChain)).substr(0, 3), "TR(");
  EXPECT_EQ(chain(static_cast<int>(kColrMaxChain) + 1), "U(255)");
  EXPECT_EQ(chain(100000), "U(255)");
}

TEST(ColrV1, ReadOffset24) {
  const std::vector<std::uint8_t> t{0, 0, 0, 5, 9, 9, 9};
  EXPECT_EQ(read_offset24(t, 1, 0), 6u);
  EXPECT_EQ(read_offset24(t, 0, 0), std::nullopt);   // offset 0: none
  EXPECT_EQ(read_offset24(t, 2, 0), std::nullopt);   // past the table
  EXPECT_EQ(read_offset24(t, 5, 0), std::nullopt);   // the field itself is cut
}

}  // namespace
}  // namespace mavrel::fontengine
