// The readers of the fixed-layout header tables: head, the hhea/vhea layout,
// maxp and the post header, over small tables written by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fontengine/tt/head.hpp"
#include "fontengine/tt/maxp.hpp"
#include "fontengine/tt/metrics_header.hpp"
#include "fontengine/tt/post.hpp"
#include "sfnt_builder.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteWriter;

TEST(HeadTableReader, EveryFieldInOrder) {
  ByteWriter w;
  w.u32(0x00010000).u32(0x00018000).u32(0x12345678).u32(0x5F0F3CF5).u16(0x000B).u16(2048);
  w.u32(0).u32(0xD5F0A1B2).u32(0xFFFFFFFF).u32(0xFFFFFFFE);  // created, modified (negative)
  w.i16(-100).i16(-200).i16(1100).i16(1900).u16(3).u16(9).i16(-2).i16(1).i16(0);
  ASSERT_EQ(w.size(), 54u);
  const auto h = parse_head(w.b);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->version, 0x00010000u);
  EXPECT_EQ(h->font_revision, 0x00018000u);
  EXPECT_EQ(h->checksum_adjustment, 0x12345678u);
  EXPECT_EQ(h->magic_number, 0x5F0F3CF5u);
  EXPECT_EQ(h->flags, 0x000B);
  EXPECT_EQ(h->units_per_em, 2048);
  EXPECT_EQ(h->created, std::int64_t{0xD5F0A1B2});
  EXPECT_EQ(h->modified, -2);
  EXPECT_EQ(h->x_min, -100);
  EXPECT_EQ(h->y_min, -200);
  EXPECT_EQ(h->x_max, 1100);
  EXPECT_EQ(h->y_max, 1900);
  EXPECT_EQ(h->mac_style, 3);
  EXPECT_EQ(h->lowest_rec_ppem, 9);
  EXPECT_EQ(h->font_direction_hint, -2);
  EXPECT_EQ(h->index_to_loc_format, 1);
  EXPECT_EQ(h->glyph_data_format, 0);
}

TEST(HeadTableReader, LengthIsTheOnlyCheck) {
  std::vector<std::uint8_t> head = testing::head_table(1000);
  head[0] = 0x02;      // version 2.0
  head[12] = 0;        // a broken magic number
  head.push_back(7);   // and a byte more than the layout
  const auto h = parse_head(head);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->version, 0x02010000u);
  EXPECT_EQ(h->magic_number, 0x000F3CF5u);
  EXPECT_EQ(h->units_per_em, 1000);
  head.resize(53);
  EXPECT_EQ(parse_head(head).error().display(), "Invalid TrueType font: head table too short (need 54 bytes)");
}

TEST(MetricsHeaderReader, BothTablesShareTheLayout) {
  ByteWriter w;
  w.u32(0x00011000).i16(900).i16(-300).i16(40).u16(1200).i16(-50).i16(-60).i16(1150).i16(1).i16(-2).i16(3);
  w.i16(4).i16(5).i16(6).i16(7).i16(0).u16(17);
  ASSERT_EQ(w.size(), 36u);
  for (const bool vertical : {false, true}) {
    const auto m = vertical ? parse_metrics_header(w.b, "vhea") : parse_metrics_header(w.b, "hhea");
    ASSERT_TRUE(m.has_value());
    const MetricsHeader want{0x00011000, 900, -300, 40, 1200, -50, -60, 1150, 1, -2, 3, {4, 5, 6, 7}, 0, 17};
    EXPECT_EQ(*m, want);
  }
  const std::vector<std::uint8_t> short_table(w.b.begin(), w.b.end() - 1);
  EXPECT_EQ(parse_metrics_header(short_table, "hhea").error().display(),
            "Invalid TrueType font: hhea table too short (need 36 bytes)");
  EXPECT_EQ(parse_metrics_header(short_table, "vhea").error().display(),
            "Invalid TrueType font: vhea table too short (need 36 bytes)");
}

TEST(MaxpReader, FieldsTheTableHolds) {
  // Version 1.0 with every field: read in order, 10 function definitions
  // raised to 64.
  ByteWriter v1;
  v1.u32(0x00010000).u16(7);
  for (int i = 0; i < 13; ++i) v1.u16(i == 7 ? 10 : 100 + i);
  auto m = read_maxp(v1.b);
  ASSERT_TRUE(m.has_value());
  const MaxpValues want{0x00010000, 7, 100, 101, 102, 103, 104, 105, 106, 64, 108, 109, 110, 111, 112};
  EXPECT_EQ(*m, want);
  // Cut inside max_storage: it and every later field read as 0; the raised
  // function definitions stay.
  m = read_maxp(std::vector<std::uint8_t>(v1.b.begin(), v1.b.begin() + 19));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->max_twilight_points, 105);
  EXPECT_EQ(m->max_storage, 0);
  EXPECT_EQ(m->max_function_defs, 64);
  EXPECT_EQ(m->max_component_depth, 0);
  // Version 0.5 with the fields of 1.0 behind it: read, never raised.
  std::vector<std::uint8_t> half = v1.b;
  half[1] = 0x00;
  half[2] = 0x50;
  m = read_maxp(half);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 0x00005000u);
  EXPECT_EQ(m->max_points, 100);
  EXPECT_EQ(m->max_function_defs, 10);
  // Face assembly keeps the version and the glyph count alone of it.
  EXPECT_EQ(parse_maxp(half).value(), (MaxpValues{.version = 0x00005000, .num_glyphs = 7}));
  EXPECT_FALSE(read_maxp(std::vector<std::uint8_t>(5, 0)).has_value());
}

TEST(PostHeaderReader, HeaderFields) {
  ByteWriter w;
  w.u32(0x00030000).i32(-12 << 16).i16(-100).i16(50).u32(1).u32(10).u32(20).u32(30).u32(40);
  const PostHeader want{0x00030000, -12 << 16, -100, 50, 1, 10, 20, 30, 40};
  EXPECT_EQ(read_post_header(w.b), want);
  // parse_post carries the same header.
  EXPECT_EQ(static_cast<const PostHeader&>(*parse_post(w.b)), want);
  // Fields past a short table read as 0.
  w.b.resize(18);
  EXPECT_EQ(read_post_header(w.b), (PostHeader{0x00030000, -12 << 16, -100, 50, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace mavrel::fontengine
