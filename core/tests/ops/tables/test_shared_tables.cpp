/*
 * Checks the lookup tables behind colour conversion: fixed-point YCbCr weights, three-plane
 * colorize ramps, and the 33-node grid used to turn RGB into LAB. The table tests compare chosen
 * entries with literal numbers, so a change in rounding or index order shows up as a wrong value.
 * The LAB tests go from the parts to the whole: first the mapping of a byte to a grid node, then
 * the grid contents, then whole images, and last the refusal of badly sized input.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "ops/tables/colorize_lut.hpp"
#include "ops/tables/lab.hpp"
#include "ops/tables/ycbcr_tables.hpp"

namespace {

using namespace mavrel::ops::tables;
using pool_cpu_test::bytes_image;
using pool_cpu_test::bytes_of;

TEST(SharedYcbcrTables, Entries) {
  // t is a local struct, yet the last check of this test expects its half member to have the same
  // address as that of a second call. That holds only while the member refers to storage outside
  // the struct, so turning it into a plain array member would break the test.
  const YcbcrTables t = ycbcr_tables();
  // This order must match the rows of expected, since k indexes both. The half row is the easiest
  // to verify by hand: 32 per step gives 128 × 32 = 4096 and 255 × 32 = 8160.
  const YcbcrTable* tables[] = {&t.y_r, &t.y_g, &t.y_b, &t.cb_r, &t.cb_g, &t.half, &t.cr_g, &t.cr_b};
  // Entries 1, 2, 128 and 255 of each table; truncation toward zero, so the
  // negative tables are not rounded down.
  const std::array<std::int32_t, 4> expected[] = {
      {19, 38, 2449, 4880},     {38, 75, 4809, 9580},     {7, 15, 934, 1860},   {-10, -21, -1381, -2753},
      {-20, -41, -2713, -5405}, {32, 64, 4096, 8160},     {-26, -53, -3429, -6832}, {-4, -9, -665, -1326},
  };
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ((*tables[k])[0], 0) << k;
    EXPECT_EQ((*tables[k])[1], expected[k][0]) << k;
    EXPECT_EQ((*tables[k])[2], expected[k][1]) << k;
    EXPECT_EQ((*tables[k])[128], expected[k][2]) << k;
    EXPECT_EQ((*tables[k])[255], expected[k][3]) << k;
  }
  EXPECT_EQ(&ycbcr_tables().half, &t.half);  // built once, shared
}

TEST(SharedColorizeLut, Ramps) {
  struct Case {
    Rgb8Triple black, white;
    std::optional<Rgb8Triple> mid;
    std::uint8_t bp, mp, wp;
    std::vector<std::pair<int, Rgb8Triple>> entries;  // grey level → (R, G, B)
  };
  // Rising ramps are cut down too: 0 to 10 over three levels gives ⌊10 / 3⌋ = 3, ⌊20 / 3⌋ = 6,
  // then 10. With a mid colour the first segment ends at mp, so level 64 of 127 gets ⌊200 × 64 /
  // 127⌋ = 100. Without one mp has no effect: the first row passes 17 and still expects a straight
  // ramp.
  const Case cases[] = {
      {{0, 0, 0}, {255, 255, 255}, std::nullopt, 0, 17, 255, {{0, {0, 0, 0}}, {128, {128, 128, 128}}, {255, {255, 255, 255}}}},
      {{255, 0, 0}, {0, 0, 255}, std::nullopt, 0, 0, 255, {{0, {255, 0, 0}}, {100, {155, 0, 100}}, {255, {0, 0, 255}}}},
      {{0, 0, 0}, {10, 10, 10}, std::nullopt, 0, 0, 3, {{0, {0, 0, 0}}, {1, {3, 3, 3}}, {2, {6, 6, 6}}, {3, {10, 10, 10}}}},
      // A falling ramp rounds down: 10 + ⌊−10 / 3⌋ = 6.
      {{10, 10, 10}, {0, 0, 0}, std::nullopt, 0, 0, 3, {{0, {10, 10, 10}}, {1, {6, 6, 6}}, {2, {3, 3, 3}}, {3, {0, 0, 0}}}},
      {{0, 0, 0}, {255, 255, 255}, Rgb8Triple{200, 100, 50}, 0, 127, 255,
       {{127, {200, 100, 50}}, {255, {255, 255, 255}}, {64, {100, 50, 25}}}},
      {{1, 2, 3}, {4, 5, 6}, Rgb8Triple{7, 8, 9}, 100, 100, 100, {{99, {1, 2, 3}}, {100, {4, 5, 6}}, {255, {4, 5, 6}}}},
      // Points out of order are accepted: below bp black, then straight to white.
      {{1, 2, 3}, {4, 5, 6}, std::nullopt, 200, 0, 100, {{199, {1, 2, 3}}, {200, {4, 5, 6}}}},
  };
  for (const Case& c : cases) {
    const ColorizeLut lut = build_colorize_lut(c.black, c.white, c.mid, c.bp, c.mp, c.wp);
    for (const auto& [i, rgb] : c.entries) {
      // The table is planar: 256 red values, then 256 green, then 256 blue, all indexed by the
      // same grey level.
      EXPECT_EQ(lut[i], rgb[0]) << i;
      EXPECT_EQ(lut[256 + i], rgb[1]) << i;
      EXPECT_EQ(lut[512 + i], rgb[2]) << i;
    }
  }
  // Identity ramp: every plane is 0..255.
  const ColorizeLut id = build_colorize_lut({0, 0, 0}, {255, 255, 255}, std::nullopt, 0, 0, 255);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(id[256 + i], i);
}

TEST(SharedLab, InputNodesAndGrid) {
  struct Node {
    std::uint8_t v, node;
    std::uint16_t fraction;
    std::uint8_t step;
  };
  // A byte is placed at v × 32 / 255 on the node axis, with the remainder in 1/65536 units. For
  // 254 that is 31 + 223/255, and 223/255 × 65536 = 57311.9 rounds to 57312. Byte 255 lands
  // exactly on node 32, which has no right-hand neighbour, so its step is 0 and a lookup stays
  // inside the grid.
  for (const Node& n : {Node{1, 0, 8224, 1}, Node{8, 1, 257, 1}, Node{128, 16, 4112, 1}, Node{254, 31, 57312, 1},
                        Node{255, 32, 0, 0}, Node{0, 0, 0, 1}}) {
    const LabInputNode got = lab_input_node(n.v);
    EXPECT_EQ(got.node, n.node) << int(n.v);
    EXPECT_EQ(got.fraction, n.fraction) << int(n.v);
    EXPECT_EQ(got.step, n.step) << int(n.v);
  }
  const auto grid = srgb_to_lab_grid();
  struct GridNode {
    std::size_t i, j, k;
    std::array<int, 3> lab;
  };
  // Evaluations of the grid rule may differ by one unit of the encoding.
  for (const GridNode& g : {GridNode{0, 0, 0, {0, 32896, 32896}}, GridNode{32, 32, 32, {65535, 32896, 32896}},
                            GridNode{32, 0, 0, {35579, 53665, 50858}}, GridNode{0, 32, 0, {57552, 12522, 53711}},
                            GridNode{0, 0, 32, {19376, 50446, 4104}}, GridNode{16, 16, 16, {34989, 32896, 32896}}}) {
    // Red varies slowest and blue fastest, with three values per node. White, at (32, 32, 32),
    // starts at 35936 × 3 = 107808. Grey nodes hold 32896 in both colour channels, which is the
    // zero point of the 16-bit encoding.
    const std::size_t at = ((g.i * 33 + g.j) * 33 + g.k) * 3;
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_LE(std::abs(int(grid[at + c]) - g.lab[c]), 1) << g.i << "," << g.j << "," << g.k << " channel " << c;
    }
  }
}

TEST(SharedLab, Pixels) {
  const std::vector<std::uint8_t> rgb = {0,   0, 0,   255, 255, 255, 128, 128, 128, 255, 0,  0, 0, 255,
                                         0,   0, 0,   255, 10,  20,  30,  200, 100, 50};
  // Lightness is stretched to 0..255, while the two colour channels are signed bytes without an
  // offset: green's 177 stands for −79, and blue's 144 for −112.
  const std::vector<std::uint8_t> lab = {0,   0,  0,   255, 0,   0,   137, 0,  0,  138, 81, 70, 224, 177,
                                         81,  75, 68,  144, 15,  254, 248, 138, 38, 46};
  auto out = rgb8_image_to_lab(bytes_image(3, 8, 1, rgb));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->tag(), mavrel::raster::DynamicTag::ImageRgb8);
  EXPECT_EQ(bytes_of(*out), lab);
  // Other storages are reduced to RGB first: alpha plays no part.
  auto rgba = rgb8_image_to_lab(bytes_image(4, 1, 1, {255, 0, 0, 0}));
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(bytes_of(*rgba), (std::vector<std::uint8_t>{138, 81, 70}));
  // Zero width is a valid image, not an error, and the height of 3 must survive the conversion.
  auto empty = rgb8_image_to_lab(pool_cpu_test::zeroed(mavrel::raster::DynamicTag::ImageRgb8, 0, 3));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->height(), 3u);
}

TEST(SharedLab, ShapeErrors) {
  const std::vector<std::uint8_t> ten(10, 0);
  // Three pixels need exactly 9 bytes, so ten are refused; surplus input is an error here.
  auto r = rgb8_bytes_to_lab(ten, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), mavrel::CoreError::Kind::InternalError);
  EXPECT_EQ(r.error().message(), "LAB conversion requires tightly packed RGB8 input");
  // 3 × 2^63 does not fit in 64 bits. The product has to be checked for overflow before it is
  // compared with the length, or the other message would appear.
  auto o = rgb8_bytes_to_lab(ten, std::uint64_t{1} << 63);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(), "LAB input size overflow");
}

}  // namespace
