#pragma once
// Font bytes made by hand for the tests: a big-endian byte writer, an SFNT
// file from a list of tables, and a minimal valid TrueType face to start
// from (two glyphs: an empty .notdef and a square).
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::fontengine::testing {

struct ByteWriter {
  std::vector<std::uint8_t> b;
  ByteWriter& u8(std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  ByteWriter& u16(std::uint32_t v) { return u8(v >> 8).u8(v); }
  ByteWriter& i16(std::int32_t v) { return u16(static_cast<std::uint32_t>(v) & 0xFFFF); }
  ByteWriter& u24(std::uint32_t v) { return u8(v >> 16).u8(v >> 8).u8(v); }
  ByteWriter& u32(std::uint32_t v) { return u16(v >> 16).u16(v); }
  ByteWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  ByteWriter& tag(const char* t) { return u8(t[0]).u8(t[1]).u8(t[2]).u8(t[3]); }
  ByteWriter& bytes(const std::vector<std::uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  ByteWriter& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // F2Dot14 from a double.
  ByteWriter& f2dot14(double v) { return i16(static_cast<std::int32_t>(v * 16384.0 + (v < 0 ? -0.5 : 0.5))); }
  // 16.16 from a double.
  ByteWriter& fixed(double v) { return i32(static_cast<std::int32_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5))); }
  std::size_t size() const { return b.size(); }
  void put_u16(std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
  }
  void put_u32(std::size_t at, std::uint32_t v) {
    put_u16(at, v >> 16);
    put_u16(at + 2, v);
  }
};

// An SFNT file: the tables in the given order, each 4-byte aligned.
inline std::vector<std::uint8_t> build_sfnt(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& tables,
                                            std::uint32_t version = 0x00010000) {
  ByteWriter w;
  w.u32(version).u16(static_cast<std::uint32_t>(tables.size())).u16(0).u16(0).u16(0);
  std::size_t offset = 12 + 16 * tables.size();
  std::vector<std::size_t> offsets;
  for (const auto& [tag, data] : tables) {
    offsets.push_back(offset);
    offset += (data.size() + 3) & ~std::size_t{3};
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    w.tag(tables[i].first.c_str()).u32(0).u32(static_cast<std::uint32_t>(offsets[i]))
        .u32(static_cast<std::uint32_t>(tables[i].second.size()));
  }
  for (const auto& [tag, data] : tables) {
    w.bytes(data);
    while (w.size() % 4 != 0) w.u8(0);
  }
  return w.b;
}

inline std::vector<std::uint8_t> head_table(std::uint32_t units_per_em = 1000, std::int16_t loc_format = 0,
                                            std::uint16_t mac_style = 0, std::uint16_t flags = 0) {
  ByteWriter w;
  w.u32(0x00010000).u32(0).u32(0).u32(0x5F0F3CF5).u16(flags).u16(units_per_em).zeros(16);
  w.i16(0).i16(0).i16(500).i16(700);  // box
  w.u16(mac_style).u16(8).i16(2).i16(loc_format).i16(0);
  return w.b;
}

inline std::vector<std::uint8_t> maxp_table(std::uint16_t num_glyphs) {
  ByteWriter w;
  w.u32(0x00005000).u16(num_glyphs);
  return w.b;
}

inline std::vector<std::uint8_t> hhea_table(std::uint16_t number_of_hmetrics, std::int16_t ascender = 800,
                                            std::int16_t descender = -200, std::int16_t line_gap = 0) {
  ByteWriter w;
  w.u32(0x00010000).i16(ascender).i16(descender).i16(line_gap).u16(600).zeros(22).u16(number_of_hmetrics);
  return w.b;
}

// A cmap with one format 4 subtable (3, 1) mapping 'A' to glyph 1.
inline std::vector<std::uint8_t> cmap_table_a_to_1() {
  ByteWriter w;
  w.u16(0).u16(1).u16(3).u16(1).u32(12);
  // format 4, two segments: 'A'..'A' delta 1 - 'A', and the terminal 0xFFFF.
  w.u16(4).u16(16 + 8 * 2).u16(0).u16(4).u16(4).u16(1).u16(0);
  w.u16('A').u16(0xFFFF).u16(0).u16('A').u16(0xFFFF).u16((1 - 'A') & 0xFFFF).u16(1).u16(0).u16(0);
  return w.b;
}

// The glyf and short-format loca of .notdef (empty) and a 500 x 700 square.
inline std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> glyf_loca_square() {
  ByteWriter g;
  g.i16(1).i16(0).i16(0).i16(500).i16(700);  // one contour, box
  g.u16(3).u16(0);                           // end point 3, no instructions
  g.u8(0x01).u8(0x01).u8(0x01).u8(0x01);     // flags: on curve, long deltas
  g.i16(0).i16(0).i16(500).i16(0);           // x: 0 0 500 500
  g.i16(0).i16(700).i16(0).i16(-700);        // y: 0 700 700 0
  while (g.size() % 2 != 0) g.u8(0);
  ByteWriter l;
  l.u16(0).u16(0).u16(static_cast<std::uint32_t>(g.size() / 2));
  return {g.b, l.b};
}

// The tables of a minimal valid face, by tag; tests change them and build.
inline std::map<std::string, std::vector<std::uint8_t>> minimal_tables() {
  std::map<std::string, std::vector<std::uint8_t>> t;
  const auto [glyf, loca] = glyf_loca_square();
  t["head"] = head_table();
  t["maxp"] = maxp_table(2);
  t["cmap"] = cmap_table_a_to_1();
  t["hhea"] = hhea_table(2);
  t["hmtx"] = ByteWriter().u16(500).i16(0).u16(600).i16(0).b;
  t["loca"] = loca;
  t["glyf"] = glyf;
  return t;
}

inline std::vector<std::uint8_t> build_sfnt(const std::map<std::string, std::vector<std::uint8_t>>& tables) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> list(tables.begin(), tables.end());
  return build_sfnt(list);
}

// The tables of a face hinted by its own programs: glyph 1 a square filling
// the em (1024 units) whose instructions are `glyph_program`, the font
// program, the control value program and `cvt_count` zero control values;
// maxp version 1.0 with 4 twilight points, storage and function slots, 2
// instruction definitions and 64 stack elements.
inline std::map<std::string, std::vector<std::uint8_t>> hinted_square_tables(
    const std::vector<std::uint8_t>& glyph_program, const std::vector<std::uint8_t>& font_program,
    const std::vector<std::uint8_t>& control_value_program = {}, std::size_t cvt_count = 1) {
  auto t = minimal_tables();
  t["head"] = head_table(1024, 0, 0, 0x0008);
  ByteWriter maxp;
  maxp.u32(0x00010000).u16(2).u16(4).u16(1).u16(0).u16(0).u16(2);
  maxp.u16(4).u16(4).u16(4).u16(2).u16(64).u16(static_cast<std::uint32_t>(glyph_program.size())).u16(0).u16(0);
  t["maxp"] = maxp.b;
  ByteWriter g;
  g.i16(1).i16(0).i16(0).i16(1024).i16(1024);
  g.u16(3).u16(static_cast<std::uint32_t>(glyph_program.size())).bytes(glyph_program);
  g.u8(0x01).u8(0x01).u8(0x01).u8(0x01);
  g.i16(0).i16(0).i16(1024).i16(0);
  g.i16(0).i16(1024).i16(0).i16(-1024);
  while (g.size() % 2 != 0) g.u8(0);
  t["glyf"] = g.b;
  t["loca"] = ByteWriter().u16(0).u16(0).u16(static_cast<std::uint32_t>(g.size() / 2)).b;
  t["hmtx"] = ByteWriter().u16(1024).i16(0).u16(1024).i16(0).b;
  t["fpgm"] = font_program;
  if (!control_value_program.empty()) t["prep"] = control_value_program;
  ByteWriter cvt;
  for (std::size_t i = 0; i < cvt_count; ++i) cvt.i16(0);
  t["cvt "] = cvt.b;
  return t;
}

}  // namespace mavrel::fontengine::testing
