// The encoder kernels: the vector forms equal the scalar reference forms bit
// for bit, and the reference forms give the values the formulas define.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "codecs/jpeg/encode/kernels.hpp"
#include "codecs/jpeg/encode/transform.hpp"
#include "jpeg/encode_test_support.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace encode_testing;

// Level-shifted samples for the four blocks of a group, in a few patterns
// that reach the extremes of the transform's range.
DctGroup sample_group(std::mt19937& rng, int pattern) {
  // The four blocks are interleaved: sample k of block j is at 4 * k + j, so four neighbouring
  // values are the same position in four blocks.
  DctGroup g;
  for (std::size_t k = 0; k < 64; ++k) {
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t r = k / 8, c = k % 8;
      std::int32_t v;
      // Adding j gives the four blocks of a group different patterns: pattern 3 yields cases 3, 4,
      // 0 and 1. A lane mix-up then changes the result instead of going unnoticed.
      switch ((pattern + static_cast<int>(j)) % 5) {
        case 0: v = static_cast<std::int32_t>(rng() % 256) - 128; break;
        case 1: v = ((r + c) % 2) ? 127 : -128; break;                 // checkerboard
        // Comparing the two conditions makes the top-left and bottom-right quadrants high and the
        // other two low.
        case 2: v = (r < 4) == (c < 4) ? 127 : -128; break;           // quadrants
        // Positions with odd r + c are low; of the rest, only columns 0, 3 and 6 are high.
        case 3: v = ((r ^ c) & 1) ? -128 : (c % 3 == 0 ? 127 : -128); break;
        default: v = (c == 3 || c == 4) ? -128 : 127; break;
      }
      g[4 * k + j] = v;
    }
  }
  return g;
}

// Ties three forms together: the vector group transform must equal the scalar group transform, and
// each lane of that must equal forward_dct_block on the block alone.
TEST(JpegEncodeKernels, ForwardDctVectorEqualsScalar) {
  std::mt19937 rng(1);
  for (int i = 0; i < 2000; ++i) {
    const DctGroup input = sample_group(rng, i);
    // The transforms work in place, so each needs its own copy, and input stays intact for the
    // single-block check.
    DctGroup a = input, b = input;
    forward_dct_x4(a);
    forward_dct_x4_scalar(b);
    ASSERT_EQ(a, b) << "group " << i;
    // Each lane is the single-block transform of that block.
    for (std::size_t j = 0; j < 4; ++j) {
      std::array<std::int32_t, 64> block;
      // Gathers lane j into a plain row-by-row block.
      for (std::size_t k = 0; k < 64; ++k) block[k] = input[4 * k + j];
      forward_dct_block(block);
      for (std::size_t k = 0; k < 64; ++k) ASSERT_EQ(block[k], b[4 * k + j]);
    }
  }
}

// A flat block has a DC term alone, so the expected output can be worked out by hand. The second
// half checks that no lane leaks into its neighbours.
TEST(JpegEncodeKernels, ForwardDctOfFlatBlocksAndLaneIndependence) {
  DctGroup g;
  for (std::size_t k = 0; k < 64; ++k) {
    g[4 * k + 0] = 127;
    g[4 * k + 1] = -128;
    g[4 * k + 2] = 0;
    // A ramp across the columns from -64 to 48, which gives lane 3 AC terms for the independence
    // check below.
    g[4 * k + 3] = static_cast<std::int32_t>(k % 8) * 16 - 64;
  }
  DctGroup first = g;
  forward_dct_x4(first);
  // The DC term is the plain sum of the 64 samples, 127 * 64 = 8128 and -128 * 64 = -8192. That is
  // 8 times the usual JPEG scaling, which the quantiser has to take into account.
  EXPECT_EQ(first[0], 8128);
  EXPECT_EQ(first[1], -8192);
  EXPECT_EQ(first[2], 0);
  for (std::size_t k = 1; k < 64; ++k) {
    EXPECT_EQ(first[4 * k + 0], 0);
    EXPECT_EQ(first[4 * k + 1], 0);
  }
  // g still holds untransformed samples, because the first transform ran on a copy. Lanes 0, 1 and
  // 3 therefore go in unchanged and must come out unchanged.
  for (std::size_t k = 0; k < 64; ++k) g[4 * k + 2] = static_cast<std::int32_t>(k) - 64;  // change block 2 only
  forward_dct_x4(g);
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(g[4 * k + 0], first[4 * k + 0]);
    EXPECT_EQ(g[4 * k + 1], first[4 * k + 1]);
    EXPECT_EQ(g[4 * k + 3], first[4 * k + 3]);
  }
}

TEST(JpegEncodeKernels, QuantiseVectorEqualsScalar) {
  std::mt19937 rng(2);
  // Low qualities give large divisors and 100 gives the smallest, so rounding is compared over the
  // whole span of steps.
  for (const std::uint8_t quality : {1, 10, 25, 50, 75, 90, 95, 100}) {
    for (const auto& table : build_quant_tables(quality, true)) {
      const QuantizerTable q = make_quantizer(table);
      const QuantizerX4 q4 = prepare_quantizer_x4(q);
      for (int i = 0; i < 300; ++i) {
        DctGroup g = sample_group(rng, i);
        forward_dct_x4(g);
        if (i % 3 == 0) {
          // Any value the transform can produce, including the extremes.
          for (auto& v : g) v = static_cast<std::int32_t>(rng() % 16385) - 8192;
        }
        CoefficientPacket a, b;
        quantize_group_x4(g, q4, a);
        quantize_group_x4_scalar(g, q, b);
        // The conversion to int matters in the message: a std::uint8_t would be printed as a
        // character.
        ASSERT_EQ(a, b) << "quality " << int(quality) << " group " << i;
      }
    }
  }
}

// The one-pass AVX2 transform of two groups against the scalar chain, with
// two different quantisers, on rows that reach the extremes of the range.
TEST(JpegEncodeKernels, TransformPairAvx2EqualsScalarChain) {
  if (!has_avx2_encoder_kernels()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(6);
  // Each group is 8 rows of 32 samples, which is four 8 x 8 blocks side by side.
  std::uint8_t data[2][8][32];
  const std::uint8_t* rows[2][8];
  for (const std::uint8_t quality : {1, 25, 50, 75, 95, 100}) {
    const QuantTableList tables = build_quant_tables(quality, true);
    // Each group has its own table, so a kernel that applied one quantiser to both groups, or
    // swapped them, would differ from the scalar result.
    const QuantizerTable q[2] = {make_quantizer(tables[0]), make_quantizer(tables[1])};
    const QuantizerX4 q4[2] = {prepare_quantizer_x4(q[0]), prepare_quantizer_x4(q[1])};
    for (int i = 0; i < 300; ++i) {
      for (int g = 0; g < 2; ++g) {
        for (int r = 0; r < 8; ++r) {
          for (int c = 0; c < 32; ++c) {
            // c / 8 is the block within the group. Neighbouring blocks get different patterns, and
            // group 1 starts one pattern further on than group 0.
            switch ((i + g + c / 8) % 4) {
              case 0: data[g][r][c] = static_cast<std::uint8_t>(rng()); break;
              case 1: data[g][r][c] = (r + c) % 2 ? 255 : 0; break;
              case 2: data[g][r][c] = (r < 4) == (c % 8 < 4) ? 255 : 0; break;
              default: data[g][r][c] = static_cast<std::uint8_t>(200 + (rng() % 56)); break;
            }
          }
          rows[g][r] = data[g][r];
        }
      }
      CoefficientPacket vector_out[2];
      transform_group_pair_avx2(rows[0], rows[1], q4[0], q4[1], vector_out[0], vector_out[1]);
      // The scalar side takes three separate steps, load with level shift, transform, quantise,
      // and each group is checked against its own quantiser.
      for (int g = 0; g < 2; ++g) {
        DctGroup group;
        load_block_group_scalar(rows[g], group);
        forward_dct_x4_scalar(group);
        CoefficientPacket expected;
        quantize_group_x4_scalar(group, q[g], expected);
        ASSERT_EQ(vector_out[g], expected) << "quality " << int(quality) << " case " << i << " group " << g;
      }
    }
  }
}

TEST(JpegEncodeKernels, ZigzagPacketVectorEqualsScalar) {
  std::mt19937 rng(7);
  CoefficientPacket packet;
  // Every element distinct: a value read from the wrong place shows.
  for (std::size_t i = 0; i < 256; ++i) packet[i] = static_cast<std::int16_t>(1000 * (i % 4) + i / 4 - 32768 * (i % 2));
  ZigzagPacket a, b;
  zigzag_packet(packet, a);
  zigzag_packet_scalar(packet, b);
  ASSERT_EQ(a.v, b.v);
  // Position 2 of the zig-zag order is natural element 8 (row 1, column 0).
  for (std::size_t j = 0; j < 4; ++j) {
    // The input interleaves four blocks, while the output stores them one after another, 64 values
    // each. Positions 0 and 63 are the same in both orders, so position 2 is the one that shows
    // the reordering.
    EXPECT_EQ(b.v[64 * j + 0], packet[j]);
    EXPECT_EQ(b.v[64 * j + 2], packet[4 * 8 + j]);
    EXPECT_EQ(b.v[64 * j + 63], packet[4 * 63 + j]);
  }
  for (int i = 0; i < 200; ++i) {
    // Random values over the full 16-bit range, signs included.
    for (auto& v : packet) v = static_cast<std::int16_t>(rng());
    zigzag_packet(packet, a);
    zigzag_packet_scalar(packet, b);
    ASSERT_EQ(a.v, b.v) << "packet " << i;
  }
}

TEST(JpegEncodeKernels, GroupAndBlockLoading) {
  std::mt19937 rng(3);
  std::uint8_t rows_data[8][32];
  const std::uint8_t* rows[8];
  for (int r = 0; r < 8; ++r) {
    for (auto& b : rows_data[r]) b = static_cast<std::uint8_t>(rng());
    rows[r] = rows_data[r];
  }
  DctGroup a, b;
  load_block_group(rows, a);
  load_block_group_scalar(rows, b);
  EXPECT_EQ(a, b);
  // Row 2, column 5 of block 3: the sample is at column 24 + 5 of the row, and its place in the
  // group is (8 * 2 + 5) * 4 + 3 = 87.
  EXPECT_EQ(b[(8 * 2 + 5) * 4 + 3], rows_data[2][24 + 5] - 128);

  // A 3 x 2 plane: column 2 repeats to the right, row 1 downwards.
  const Bytes small = {10, 20, 30, 40, 50, 60};
  std::array<std::int32_t, 64> block;
  load_level_shifted_block(block, small, 3, 2, 0, 0);
  for (std::size_t j = 0; j < 8; ++j) {
    for (std::size_t k = 0; k < 8; ++k) {
      // Clamping the coordinates to the last column and row states the edge rule: at j = 5, k = 6
      // the expected sample is small[1 * 3 + 2] = 60.
      const std::size_t x = std::min<std::size_t>(k, 2), y = std::min<std::size_t>(j, 1);
      ASSERT_EQ(block[8 * j + k], small[y * 3 + x] - 128);
    }
  }
  // A 16 x 16 plane: block (1, 1) is samples (8..15, 8..15).
  Bytes plane(256);
  // The value equals the sample's own index, so a wrong offset shows at once. The largest, 255,
  // still fits in a byte.
  for (std::size_t i = 0; i < 256; ++i) plane[i] = static_cast<std::uint8_t>(i);
  load_level_shifted_block(block, plane, 16, 16, 1, 1);
  EXPECT_EQ(block[0], 8 * 16 + 8 - 128);
  EXPECT_EQ(block[63], 15 * 16 + 15 - 128);
  // A 16 x 16 plane needs 256 samples. With only 10 the loader must throw rather than read past
  // the end.
  EXPECT_THROW(load_level_shifted_block(block, Bytes(10), 16, 16, 0, 0), InvariantFailure);
}

TEST(JpegEncodeKernels, ColourConversionValues) {
  // Expected values follow the JFIF formulas. Pure red is the edge case: Cr is 128 + 0.5 * 255 =
  // 255.5 and must come out as 255, as rounding up to 256 would wrap to 0 in a byte.
  const struct {
    std::uint8_t r, g, b, y, cb, cr;
  } cases[] = {{255, 255, 255, 255, 128, 128}, {0, 0, 0, 0, 128, 128},  {128, 128, 128, 128, 128, 128},
               {255, 0, 0, 76, 85, 255},       {0, 255, 0, 150, 44, 21}, {0, 0, 255, 29, 255, 107}};
  for (const auto& c : cases) {
    const YCbCr v = rgb_to_ycbcr_pixel(c.r, c.g, c.b);
    EXPECT_EQ(v.y, c.y);
    EXPECT_EQ(v.cb, c.cb);
    EXPECT_EQ(v.cr, c.cr);
    // The same pixel as a 1 x 1 image ties the plane conversion to the single-pixel function.
    const Bytes px = {c.r, c.g, c.b};
    const YCbCrPlanes p = rgb_to_ycbcr_planes(px, 1, 1);
    EXPECT_EQ(p.y[0], c.y);
    EXPECT_EQ(p.cb[0], c.cb);
    EXPECT_EQ(p.cr[0], c.cr);
  }
}

TEST(JpegEncodeKernels, PlaneConversionVectorEqualsScalar) {
  std::mt19937 rng(4);
  for (int i = 0; i < 200; ++i) {
    // Widths from 1 to 40 include many that are no multiple of a vector length, so the leftover
    // pixels at the end are exercised too.
    const std::uint64_t w = 1 + rng() % 40, h = 1 + rng() % 5;
    Bytes px(3 * w * h);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    if (i % 7 == 0) px.resize(px.size() - 3);  // one pixel short: its samples stay 0
    const YCbCrPlanes a = rgb_to_ycbcr_planes(px, w, h), b = rgb_to_ycbcr_planes_scalar(px, w, h);
    ASSERT_EQ(a.y, b.y);
    ASSERT_EQ(a.cb, b.cb);
    ASSERT_EQ(a.cr, b.cr);
    if (i % 7 == 0) {
      EXPECT_EQ(a.y.back(), 0);
      // Zero chroma proves that the sample was not written: a converted black pixel would have 128
      // here.
      EXPECT_EQ(a.cb.back(), 0);
    }
  }
  // Large images convert in pieces on the pool: the same planes, a short
  // input included.
  for (const std::uint64_t short_by : {0u, 5u}) {
    // Both sides are odd, so the pieces can't all be even in size and the last pixels of a row
    // need separate care.
    const std::uint64_t w = 1283, h = 917;
    Bytes px(3 * (w * h - short_by));
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    const YCbCrPlanes a = rgb_to_ycbcr_planes(px, w, h), b = rgb_to_ycbcr_planes_scalar(px, w, h);
    ASSERT_EQ(a.y, b.y);
    ASSERT_EQ(a.cb, b.cb);
    ASSERT_EQ(a.cr, b.cr);
  }
}

// Large planes are reduced in pieces of rows on the pool: the samples of the
// reducer's checked road (sample by sample, under a controller).
TEST(JpegEncodeKernels, LargePlaneReductionEqualsTheCheckedRoad) {
  std::mt19937 rng(11);
  const std::uint64_t w = 1283, h = 917;
  Bytes plane(w * h);
  for (auto& b : plane) b = static_cast<std::uint8_t>(rng());
  // h and v are the horizontal and vertical reduction factors; out_w and out_h are the size of the
  // reduced plane.
  struct Case {
    std::uint8_t h, v;
    std::uint64_t out_w, out_h;
  };
  // Output widths are padded to whole blocks of 8 but heights are not: for 1283 x 917 the 2 x 2
  // case gives 1298 / 16 * 8 = 648 by 459. The 1 x 1 case reduces nothing and only pads the width
  // to 1288.
  for (const Case& c : {Case{2, 2, (w + 15) / 16 * 8, (h + 1) / 2}, Case{2, 1, (w + 15) / 16 * 8, h},
                        Case{1, 1, (w + 7) / 8 * 8, h}}) {
    // The budget is the largest possible, so the controller selects the checked road without ever
    // stopping it.
    auto limits = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::EncodeWorkUnits);
    const auto pooled = downsample_plane(plane, w, h, c.out_w, c.out_h, c.h, c.v, nullptr);
    const auto checked = downsample_plane(plane, w, h, c.out_w, c.out_h, c.h, c.v, &*limits);
    ASSERT_TRUE(pooled && checked);
    EXPECT_EQ(*pooled, *checked) << int(c.h) << "x" << int(c.v);
  }
}

TEST(JpegEncodeKernels, TileConversionEqualsPlanesThenReduction) {
  std::mt19937 rng(5);
  for (int i = 0; i < 500; ++i) {
    Bytes px(96);
    // Odd rounds use any byte. Even rounds use only 0 and 255, which drives the conversion to its
    // extremes.
    for (auto& b : px) b = static_cast<std::uint8_t>(i % 2 ? rng() : (rng() % 2 ? 255 : 0));
    // A tile is 48 bytes: 16 luma samples for each of the two rows, then 8 Cb and 8 Cr.
    std::uint8_t a[48], b[48];
    rgb_to_ycbcr420_16x2(px.data(), px.data() + 48, a);
    rgb_to_ycbcr420_16x2_scalar(px.data(), px.data() + 48, b);
    ASSERT_TRUE(std::equal(a, a + 48, b));
    const YCbCrPlanes planes = rgb_to_ycbcr_planes_scalar(px, 16, 2);
    ASSERT_TRUE(std::equal(planes.y.begin(), planes.y.end(), b));
    Bytes cb(8), cr(8);
    // The 32 chroma samples of the full-size plane are split into the upper and lower row of 16,
    // which reduce to 8 outputs.
    downsample_rows_2x2_scalar(std::span(planes.cb).first(16), std::span(planes.cb).subspan(16), 8, cb, 0);
    downsample_rows_2x2_scalar(std::span(planes.cr).first(16), std::span(planes.cr).subspan(16), 8, cr, 0);
    ASSERT_TRUE(std::equal(cb.begin(), cb.end(), b + 32));
    ASSERT_TRUE(std::equal(cr.begin(), cr.end(), b + 40));
  }
}

// The AVX2 conversion of runs of tiles stores what the scalar tile gives,
// tile by tile, and nothing beyond the run.
TEST(JpegEncodeKernels, TileRowsAvx2EqualScalarTiles) {
  if (!has_avx2_encoder_kernels()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(8);
  for (const std::size_t tiles : {1, 2, 3, 7, 16}) {
    for (int i = 0; i < 40; ++i) {
      // One tile is 16 pixels wide, so it takes 48 bytes from each of the two rows.
      Bytes upper(48 * tiles), lower(48 * tiles);
      for (auto* row : {&upper, &lower}) {
        for (auto& b : *row) b = static_cast<std::uint8_t>(i % 3 == 0 ? (rng() % 2 ? 255 : 0) : rng());
      }
      // Each output has one spare byte after the run, preset to 0xA5, which shows a store that
      // goes too far.
      Bytes y0(16 * tiles + 1, 0xA5), y1(16 * tiles + 1, 0xA5), cb(8 * tiles + 1, 0xA5), cr(8 * tiles + 1, 0xA5);
      rgb_to_ycbcr420_rows_avx2(upper.data(), lower.data(), tiles, y0.data(), y1.data(), cb.data(), cr.data());
      for (std::size_t t = 0; t < tiles; ++t) {
        std::uint8_t e[48];
        rgb_to_ycbcr420_16x2_scalar(upper.data() + 48 * t, lower.data() + 48 * t, e);
        ASSERT_TRUE(std::equal(e, e + 16, y0.begin() + 16 * t)) << tiles << " tiles, tile " << t;
        ASSERT_TRUE(std::equal(e + 16, e + 32, y1.begin() + 16 * t)) << tiles << " tiles, tile " << t;
        ASSERT_TRUE(std::equal(e + 32, e + 40, cb.begin() + 8 * t)) << tiles << " tiles, tile " << t;
        ASSERT_TRUE(std::equal(e + 40, e + 48, cr.begin() + 8 * t)) << tiles << " tiles, tile " << t;
      }
      EXPECT_EQ(y0.back(), 0xA5);
      EXPECT_EQ(y1.back(), 0xA5);
      EXPECT_EQ(cb.back(), 0xA5);
      EXPECT_EQ(cr.back(), 0xA5);
    }
  }
}

TEST(JpegEncodeKernels, RowReductions) {
  // Four samples summing to 6: 1 at an even output, 2 at an odd one.
  const Bytes upper = {1, 2, 1, 2}, lower = {1, 2, 1, 2};
  Bytes out(8);
  // The rounding bias alternates between 1 and 2: (6 + 1) >> 2 = 1 and (6 + 2) >> 2 = 2. A
  // constant bias would make these two outputs equal.
  downsample_rows_2x2(upper, lower, 2, out, 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // Rows of 5 with 8 outputs: outputs 2 and above average column 4 with itself.
  const Bytes u5 = {0, 4, 8, 12, 200}, l5 = {0, 4, 8, 12, 100};
  downsample_rows_2x2(u5, l5, 8, out, 0);
  EXPECT_EQ(out[0], (0 + 4 + 0 + 4 + 1) >> 2);
  // Output 2 would need columns 4 and 5. Column 5 does not exist, so column 4 counts twice: 601 >>
  // 2 = 150.
  EXPECT_EQ(out[2], (200 + 200 + 100 + 100 + 1) >> 2);
  EXPECT_EQ(out[3], (600 + 2) >> 2);
  EXPECT_EQ(out[7], (600 + 2) >> 2);
  // The first call has a lower row shorter than the upper one. The second starts at offset 1, so 8
  // outputs would need 9 bytes where out has 8.
  EXPECT_THROW(downsample_rows_2x2(u5, Bytes(3), 8, out, 0), InvariantFailure);
  EXPECT_THROW(downsample_rows_2x2(u5, l5, 8, out, 1), InvariantFailure);
  Bytes untouched(8, 9);
  // A count of zero is valid and writes nothing, so the preset nines must survive.
  downsample_rows_2x2(u5, l5, 0, untouched, 0);
  EXPECT_EQ(untouched, Bytes(8, 9));

  std::mt19937 rng(6);
  for (int i = 0; i < 500; ++i) {
    // A count of up to 39 asks for up to 78 input columns, often more than length, so repeating
    // the last column is tested along with the plain case.
    const std::size_t length = 1 + rng() % 70, count = rng() % 40;
    Bytes a(length), b(length);
    for (auto& x : a) x = static_cast<std::uint8_t>(rng());
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    Bytes v1(count), s1(count), v2(count), s2(count);
    downsample_row_2x2(a.data(), b.data(), length, v1.data(), count);
    downsample_row_2x2_scalar(a.data(), b.data(), length, s1.data(), count);
    downsample_row_2x1(a.data(), length, v2.data(), count);
    downsample_row_2x1_scalar(a.data(), length, s2.data(), count);
    ASSERT_EQ(v1, s1);
    ASSERT_EQ(v2, s2);
    // The span form may fill whole groups of 8, so the buffer is rounded up: a count of 17 needs
    // 24 bytes, plus 3 for the offset. Comparing the whole buffers also covers the bytes before
    // the offset.
    const std::size_t n = (count + 7) / 8 * 8;
    Bytes r1(n + 3), r2(n + 3);
    downsample_rows_2x2(a, b, count, r1, 3);
    downsample_rows_2x2_scalar(a, b, count, r2, 3);
    ASSERT_EQ(r1, r2);
  }
}

TEST(JpegEncodeKernels, ReducedPlanesVectorEqualsScalar) {
  std::mt19937 rng(7);
  // Widths 1 to 48 cover every remainder of the 16-pixel tile three times, and heights 1 to 7
  // include odd ones, where the last row has no partner.
  for (std::uint64_t w = 1; w <= 48; ++w) {
    for (std::uint64_t h = 1; h <= 7; ++h) {
      Bytes px(3 * w * h);
      for (auto& b : px) b = static_cast<std::uint8_t>(rng());
      const YCbCrPlanes a = rgb_to_ycbcr420_planes(px, w, h), b = rgb_to_ycbcr420_planes_scalar(px, w, h);
      ASSERT_EQ(a.y, b.y) << w << "x" << h;
      ASSERT_EQ(a.cb, b.cb) << w << "x" << h;
      ASSERT_EQ(a.cr, b.cr) << w << "x" << h;
      // For 17 x 3 this is (32 / 16 * 8) * (4 / 2) = 32: the width is padded to whole chroma
      // blocks, the height only rounded up to a full pair.
      ASSERT_EQ(a.cb.size(), ((w + 15) / 16 * 8) * ((h + 1) / 2));
      // The same values as full-size planes reduced by the general reducer.
      const YCbCrPlanes full = rgb_to_ycbcr_planes(px, w, h);
      auto cb = downsample_plane(full.cb, w, h, (w + 15) / 16 * 8, (h + 1) / 2, 2, 2, nullptr);
      ASSERT_TRUE(cb.has_value());
      ASSERT_EQ(*cb, a.cb) << w << "x" << h;
    }
  }
  // 1 x 1: chroma rows of 8 equal samples, each the pixel's own chroma.
  const Bytes one = {200, 30, 90};
  const YCbCrPlanes p = rgb_to_ycbcr420_planes(one, 1, 1);
  const YCbCr v = rgb_to_ycbcr_pixel(200, 30, 90);
  // The alternating bias does not change equal samples: (4 * v + 1) >> 2 and (4 * v + 2) >> 2 are
  // both v.
  EXPECT_EQ(p.cb, Bytes(8, v.cb));
  EXPECT_EQ(p.cr, Bytes(8, v.cr));
  // A zero width must give empty planes rather than a failure, even though the height is not zero.
  EXPECT_TRUE(rgb_to_ycbcr420_planes({}, 0, 5).y.empty());
  // The fast path (width 32, height 2) and the general path (height 3, first
  // two rows equal) agree.
  Bytes px(3 * 32 * 3);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  const YCbCrPlanes fast = rgb_to_ycbcr420_planes(std::span(px).first(3 * 32 * 2), 32, 2);
  const YCbCrPlanes general = rgb_to_ycbcr420_planes(px, 32, 3);
  // The ranges have the length of the smaller image, so the third row of the general result, and
  // the chroma row made from it, are left out.
  EXPECT_TRUE(std::equal(fast.y.begin(), fast.y.end(), general.y.begin()));
  EXPECT_TRUE(std::equal(fast.cb.begin(), fast.cb.end(), general.cb.begin()));
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
