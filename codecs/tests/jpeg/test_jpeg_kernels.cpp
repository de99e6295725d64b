// Tests of the JPEG sample kernels and of upsampling and output assembly.
// The vector kernels are compared with their scalar reference forms on
// random and extreme inputs; fixed expectations come from the integer
// formulas worked out independently.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "codecs/jpeg/decode/upsample.hpp"
#include "codecs/jpeg/kernels.hpp"
#include "jpeg/jpeg_test_support.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;
using Block = std::array<std::int32_t, 64>;

// The kernel transforms in place, with ws as its work area, so the block it is handed ends up
// holding samples instead of coefficients. Taking b by value keeps the caller's block intact,
// which lets the tests feed one input to several forms in turn.
Block idct_vector(Block b) {
  Block ws{};
  jpeg_idct_islow(b, ws);
  return b;
}

// The reference side of the comparisons: same calling shape as idct_vector, so the two results can
// be compared as whole blocks.
Block idct_scalar(Block b) {
  Block ws{};
  jpeg_idct_islow_scalar(b, ws);
  return b;
}

// Runs the form that writes bytes straight into an image plane. The stride of 11 leaves three
// guard bytes after each row of eight, filled with 0xEE beforehand; the samples are widened back
// into a Block so that they compare directly with the other two forms.
Block idct_plane(const Block& b) {
  std::uint8_t out[8 * 11];
  std::fill(std::begin(out), std::end(out), 0xEE);
  jpeg_idct_islow_to_plane(b.data(), out, 11);
  Block r{};
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 8; ++x) r[y * 8 + x] = out[y * 11 + x];
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void and this one returns the block.
    for (std::size_t x = 8; x < 11; ++x) EXPECT_EQ(out[y * 11 + x], 0xEE) << "wrote outside the block";
  }
  return r;
}

TEST(JpegIdct, DcOnlyBlocks) {
  Block b{};
  // A lone DC coefficient spreads evenly with a gain of one eighth, and the level shift adds 128:
  // 8 / 8 + 128 = 129 in all 64 places.
  b[0] = 8;
  const Block out = idct_vector(b);
  for (std::int32_t v : out) EXPECT_EQ(v, 129);
  EXPECT_EQ(jpeg_dc_only_sample(8), 129);
  // The flat-block shortcut equals the full transform for every DC value,
  // the wrap-around of huge ones included.
  const std::int32_t dcs[] = {0,
                              -1,
                              1,
                              4,
                              -4,
                              5,
                              -5,
                              1016,
                              -1024,
                              2000,
                              -2000,
                              65535,
                              -65536,
                              1 << 20,
                              -(1 << 20),
                              123456789,
                              -987654321,
                              std::numeric_limits<std::int32_t>::max(),
                              std::numeric_limits<std::int32_t>::min()};
  // Two links per value: the scalar transform must be flat and equal to the shortcut, then the
  // vector transform must equal the scalar one. The list holds halves (4 / 8 and -4 / 8), both
  // ends of the sample range (1016 gives 127 + 128 = 255, -1024 gives -128 + 128 = 0), values that
  // clamp, such as 2000, and the limits of the 32-bit type.
  for (std::int32_t d : dcs) {
    Block dc{};
    dc[0] = d;
    const Block full = idct_scalar(dc);
    for (std::int32_t v : full) ASSERT_EQ(v, jpeg_dc_only_sample(d)) << d;
    EXPECT_EQ(idct_vector(dc), full) << d;
  }
}

TEST(JpegIdct, SaturatesNearThe32BitLimits) {
  // Expected samples worked out from the formulas with saturating additions
  // and wrapping products (wrapping additions give other samples for each).
  const std::pair<Block, Block> cases[] = {
      {{2147483647, 2147483647, 0, 0, 0, 0, 0, 0, 2147483647, -2147483648, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0,          0,          0, 0, 0, 0, 0, 0, 0,          0,           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0,          0,          0, 0, 0, 0, 0, 0, 0,          0,           0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0,   0,   0, 0, 255, 255, 255, 255, 0,   0,   0,   0,   255, 255, 255, 255, 0, 0, 0,   0,   255, 255,
        255, 255, 0, 0, 0,   0,   255, 255, 255, 255, 255, 255, 255, 255, 0,   0,   0, 0, 255, 255, 255, 255,
        0,   0,   0, 0, 255, 255, 255, 255, 0,   0,   0,   0,   255, 255, 255, 255, 0, 0, 0,   0}},
      {{0,          2147483646,  12345678,    2147483646,  -98765432,   12345678,    -98765432,   12345678,
        12345678,   0,           2147483647,  -98765432,   -2147483647, -98765432,   -2147483648, 12345678,
        2147483647, -2147483648, 2147483647,  2147483646,  -2147483647, -98765432,   -2147483648, -2147483647,
        0,          2147483647,  0,           -2147483648, 2147483647,  12345678,    -2147483648, -2147483647,
        2147483646, -2147483648, -98765432,   -98765432,   -2147483647, -2147483648, -98765432,   -98765432,
        2147483647, -2147483648, 0,           0,           -2147483647, -2147483648, -2147483648, 2147483647,
        -98765432,  2147483647,  -2147483648, -98765432,   -2147483648, -2147483648, -98765432,   -2147483648,
        2147483646, 2147483646,  -2147483648, 0,           12345678,    12345678,    -2147483648, -2147483648},
       {0, 0, 0,   255, 255, 255, 128, 0, 0,   0,   255, 255, 255, 255, 0,   255, 255, 0,   255, 0,   0, 255,
        0, 0, 0,   255, 255, 0,   0,   0, 255, 255, 0,   255, 0,   255, 255, 0,   255, 0,   255, 255, 0, 0,
        0, 0, 255, 255, 0,   128, 0,   0, 255, 255, 255, 0,   0,   255, 255, 0,   255, 255, 255, 0}},
      {{-222806,  558779,   204635,  -958104, 466364,  691668,  -352506, -437458, 57931,  -775361, 343322,
        215415,   -1034387, 368666,  -771658, 251481,  441875,  235150,  967815,  275956, -273581, 969800,
        933393,   -309875,  -809497, 25928,   -952671, 451491,  647156,  -972796, 708112, 487313,  530014,
        -1010499, 850698,   -852589, -289745, -224305, -549368, -16414,  890053,  395866, 439534,  3749,
        892756,   -595370,  491980,  192366,  -894933, 767459,  -666140, -174134, 380593, 472385,  -426999,
        377317,   107694,   -662393, 261935,  280179,  235598,  -304181, -720598, -424179},
       {0,   255, 255, 255, 255, 255, 0,   0, 0,   128, 0, 255, 255, 0, 255, 0, 255, 255, 0,   0, 255, 255,
        255, 255, 255, 255, 0,   0,   0,   0, 0,   0,   0, 255, 0,   0, 255, 0, 255, 255, 0,   0, 0,   0,
        255, 128, 255, 255, 0,   255, 255, 0, 255, 255, 0, 0,   0,   0, 0,   0, 0,   255, 128, 0}},
      {{40000, -40000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0,     0,      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0,   0,   255, 255, 255, 255, 255, 255, 0,   0,   255, 255, 255, 255, 255, 255, 0,   0,   255, 255, 255, 255,
        255, 255, 0,   0,   255, 255, 255, 255, 255, 255, 0,   0,   255, 255, 255, 255, 255, 255, 0,   0,   255, 255,
        255, 255, 255, 255, 0,   0,   255, 255, 255, 255, 255, 255, 0,   0,   255, 255, 255, 255, 255, 255}}};
  // Each pair is input, then expected samples. All three forms are held against the fixed block
  // and not just against each other, so a mistake they had in common would still show. In the last
  // pair only the first row has coefficients, which is why its eight output rows are equal.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(idct_scalar(in), want);
    EXPECT_EQ(idct_vector(in), want);
    EXPECT_EQ(idct_plane(in), want);
  }
}

TEST(JpegIdct, VectorMatchesScalar) {
  // A fixed seed makes each trial number name the same block on every run, so a reported failure
  // can be repeated. The shape cycles with the trial number, which gives each of the five input
  // ranges 4000 blocks.
  std::mt19937 rng(99);
  for (int trial = 0; trial < 20000; ++trial) {
    Block b{};
    const int shape = trial % 5;
    for (std::size_t i = 0; i < 64; ++i) {
      switch (shape) {
        case 0:
          // The modulo is taken on the unsigned random value before the cast and the subtraction,
          // which gives -1024 to 1023 without a negative remainder.
          b[i] = static_cast<std::int32_t>(rng() % 2048) - 1024;
          break;  // typical range
        case 1:
          // Three coefficients in four are zero and the rest span the full signed 16-bit range, so
          // zero and extreme values meet in the same block.
          b[i] = rng() % 4 == 0 ? static_cast<std::int32_t>(rng() % 65536) - 32768 : 0;
          break;  // 16-bit edge
        case 2:
          b[i] = static_cast<std::int32_t>(rng() % 131072) - 65536;
          break;  // beyond 16 bits
        case 3:
          b[i] = static_cast<std::int32_t>(rng());
          break;  // anything
        default:
          // The first ten entries are the whole first row plus b[8] and b[9]; rows 2 to 7 stay
          // zero.
          b[i] = i < 10 ? static_cast<std::int32_t>(rng() % 8192) - 4096 : 0;
          break;  // sparse
      }
    }
    const Block want = idct_scalar(b);
    ASSERT_EQ(idct_vector(b), want) << "trial " << trial;
    ASSERT_EQ(idct_plane(b), want) << "trial " << trial;
  }
}

// The paired transform of AVX2 processors: each of the two blocks gets the
// scalar result, whichever range the other one has (a block outside the
// paired form's range sends both to the single-block form), into planes of
// different strides, without writing beside the blocks.
TEST(JpegIdct, PairMatchesScalar) {
  // The test calls the AVX2 function directly, and its instructions would fault on a processor
  // without them, so the check has to come before the first call.
  if (!jpeg_row_kernels_use_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(1234);
  // Shapes 0 and 1 stay within -1024 to 1023, dense or limited to the first twelve entries. Shapes
  // 2 and 3 bring in wide values: sparse 16-bit ones, or small numbers with about one arbitrary
  // 32-bit value in eight.
  auto random_block = [&](int shape) {
    Block b{};
    for (std::size_t i = 0; i < 64; ++i) {
      switch (shape) {
        case 0:
          b[i] = static_cast<std::int32_t>(rng() % 2048) - 1024;
          break;
        case 1:
          b[i] = i < 12 ? static_cast<std::int32_t>(rng() % 2048) - 1024 : 0;
          break;
        case 2:
          b[i] = rng() % 4 == 0 ? static_cast<std::int32_t>(rng() % 65536) - 32768 : 0;
          break;
        default:
          b[i] = rng() % 8 == 0 ? static_cast<std::int32_t>(rng()) : static_cast<std::int32_t>(rng() % 64) - 32;
          break;
      }
    }
    return b;
  };
  for (int trial = 0; trial < 20000; ++trial) {
    // Every seventh trial gives block a a wide shape and every eleventh gives block b one. Trial 7
    // therefore pairs wide with ordinary, trial 11 the reverse, trial 77 has both wide, and most
    // trials have neither, so each mix of ranges occurs.
    const int sa = trial % 7 == 0 ? 2 + static_cast<int>(rng() % 2) : static_cast<int>(rng() % 2);
    const int sb = trial % 11 == 0 ? 2 + static_cast<int>(rng() % 2) : static_cast<int>(rng() % 2);
    const Block a = random_block(sa), b = random_block(sb);
    // The kernel gets copies, and a and b stay as the originals for the scalar form and for the
    // check at the end that the coefficients were left alone.
    alignas(16) std::int32_t ca[64], cb[64];
    std::copy(a.begin(), a.end(), ca);
    std::copy(b.begin(), b.end(), cb);
    // Different strides for the two planes, 13 and 9, would expose a kernel that used one stride
    // for both. They leave five and one guard bytes per row.
    std::uint8_t pa[8 * 13], pb[8 * 9];
    std::fill(std::begin(pa), std::end(pa), 0xEE);
    std::fill(std::begin(pb), std::end(pb), 0xEE);
    jpeg_idct_islow_to_plane_pair_avx2(ca, pa, 13, cb, pb, 9);
    const Block wa = idct_scalar(a), wb = idct_scalar(b);
    for (std::size_t y = 0; y < 8; ++y) {
      for (std::size_t x = 0; x < 8; ++x) {
        ASSERT_EQ(pa[y * 13 + x], wa[y * 8 + x]) << "trial " << trial << " a " << y << "," << x;
        ASSERT_EQ(pb[y * 9 + x], wb[y * 8 + x]) << "trial " << trial << " b " << y << "," << x;
      }
      for (std::size_t x = 8; x < 13; ++x) ASSERT_EQ(pa[y * 13 + x], 0xEE);
      if (y < 7) {
        ASSERT_EQ(pb[y * 9 + 8], 0xEE);
      }
    }
    // Unlike jpeg_idct_islow, which overwrites its block, the paired form has to leave its
    // coefficients unchanged.
    ASSERT_TRUE(std::equal(a.begin(), a.end(), ca)) << "input changed";
    ASSERT_TRUE(std::equal(b.begin(), b.end(), cb)) << "input changed";
  }
}

TEST(JpegColor, SpotValues) {
  const Bytes y = {255, 0, 128, 76};
  const Bytes cb = {128, 128, 128, 85};
  const Bytes cr = {255, 128, 0, 255};
  Bytes out(12, 0);
  convert_jpeg_color_rows(y, cb, cr, out);
  // 255 + ((91881 * 127 + 32768) >> 16) = 433 before clamping.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{255, 164, 255}));
  // Neutral chroma (128, 128) adds nothing, so luma 0 gives black.
  EXPECT_EQ(Bytes(out.begin() + 3, out.begin() + 6), (Bytes{0, 0, 0}));
  // Cr = 0 lies 128 below neutral: red is 128 - 179, clamped to 0, green is 128 + 91 = 219, and
  // blue depends on Cb alone and stays 128.
  EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 9), (Bytes{0, 219, 128}));
  // Close to pure red: 76 + 178 = 254, while green comes out near 0.1 and blue near -0.2, so both
  // end at 0.
  EXPECT_EQ(Bytes(out.begin() + 9, out.end()), (Bytes{254, 0, 0}));
}

// The number of pixels is the smallest of the three input lengths and of the whole pixels that fit
// the output; bytes after that are not touched.
TEST(JpegColor, ShortestRowDecides) {
  const Bytes y(20, 100), cb(7, 90), cr(30, 200);
  Bytes out(60, 0xAB);
  convert_jpeg_color_rows(y, cb, cr, out);
  // The shortest row is cb with 7 samples, so 7 * 3 = 21 bytes are written and index 21 is the
  // first that must keep its fill.
  for (std::size_t i = 21; i < 60; ++i) EXPECT_EQ(out[i], 0xAB) << i;
  Bytes small(10, 0xAB);  // room for three pixels only
  // Ten bytes hold three whole pixels and one spare byte. The spare must not receive the red of a
  // fourth pixel.
  convert_jpeg_color_rows(y, Bytes(20, 128), Bytes(20, 128), small);
  EXPECT_EQ(small[9], 0xAB);
  // Blue of the third pixel, equal to its luma because the chroma is neutral here.
  EXPECT_EQ(small[8], 100);
}

TEST(JpegColor, VectorMatchesScalar) {
  std::mt19937 rng(3);
  // Starting at zero covers the empty row, and going one by one up to 70 covers each remainder a
  // vector loop can leave for its tail.
  for (std::size_t n = 0; n <= 70; ++n) {
    Bytes y(n), cb(n), cr(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = static_cast<std::uint8_t>(rng());
      // Every third Cb and every fifth Cr is forced to an end of the range: Cb is 0 at index 0 and
      // 255 at index 3, Cr is 255 at index 0 and 0 at index 5. Index 0 thus combines opposite
      // extremes, which random bytes would seldom do.
      cb[i] = static_cast<std::uint8_t>(i % 3 == 0 ? (i % 2 ? 255 : 0) : rng());
      cr[i] = static_cast<std::uint8_t>(i % 5 == 0 ? (i % 2 ? 0 : 255) : rng());
    }
    // Five bytes beyond the span given to the kernels carry the same fill in both buffers, so
    // comparing the whole buffers also catches a write past the end.
    Bytes a(3 * n + 5, 0x11), b(3 * n + 5, 0x11);
    convert_jpeg_color_rows(y, cb, cr, std::span<std::uint8_t>(a).first(3 * n));
    convert_jpeg_color_rows_scalar(y, cb, cr, std::span<std::uint8_t>(b).first(3 * n));
    ASSERT_EQ(a, b) << n;
  }
  // Every (Cb, Cr) pair at a few luma values.
  Bytes y(256 * 256), cb(256 * 256), cr(256 * 256);
  // The index itself is the pair: the low byte is Cb and the high byte is Cr, so 0x1234 stands for
  // Cb 0x34 and Cr 0x12, and 65536 pixels cover every combination once.
  for (std::size_t i = 0; i < y.size(); ++i) {
    cb[i] = static_cast<std::uint8_t>(i & 255);
    cr[i] = static_cast<std::uint8_t>(i >> 8);
  }
  for (int luma : {0, 1, 77, 128, 200, 254, 255}) {
    std::fill(y.begin(), y.end(), static_cast<std::uint8_t>(luma));
    Bytes a(3 * y.size()), b(3 * y.size());
    convert_jpeg_color_rows(y, cb, cr, a);
    convert_jpeg_color_rows_scalar(y, cb, cr, b);
    ASSERT_EQ(a, b) << luma;
  }
}

// The AVX2 twin on its own: whole groups of 32, the same bytes as the scalar
// form, nothing written past them.
TEST(JpegColor, Avx2TwinMatchesScalar) {
  if (!jpeg_row_kernels_use_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(33);
  for (std::size_t n = 0; n <= 100; ++n) {
    Bytes y(n), cb(n), cr(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = static_cast<std::uint8_t>(rng());
      cb[i] = static_cast<std::uint8_t>(i % 3 == 0 ? (i % 2 ? 255 : 0) : rng());
      cr[i] = static_cast<std::uint8_t>(i % 5 == 0 ? (i % 2 ? 0 : 255) : rng());
    }
    Bytes a(3 * n + 5, 0x11), b(3 * n + 5, 0x11);
    // The function reports how many pixels it converted, rounded down to a multiple of 32: 100
    // gives 96 and 31 gives 0. The rest is left to the caller.
    const std::size_t done = convert_jpeg_color_rows_avx2(y, cb, cr, std::span<std::uint8_t>(a).first(3 * n));
    ASSERT_EQ(done, n / 32 * 32) << n;
    // Luma is cut to the converted count so that the scalar form stops at the same pixel. Both
    // buffers then keep their 0x11 fill from there on, and equality also proves that the AVX2 form
    // wrote nothing more.
    convert_jpeg_color_rows_scalar(Bytes(y.begin(), y.begin() + done), cb, cr, std::span<std::uint8_t>(b));
    ASSERT_EQ(a, b) << n;
  }
  Bytes y(256 * 256), cb(256 * 256), cr(256 * 256);
  for (std::size_t i = 0; i < y.size(); ++i) {
    cb[i] = static_cast<std::uint8_t>(i & 255);
    cr[i] = static_cast<std::uint8_t>(i >> 8);
  }
  for (int luma : {0, 1, 77, 128, 200, 254, 255}) {
    std::fill(y.begin(), y.end(), static_cast<std::uint8_t>(luma));
    Bytes a(3 * y.size()), b(3 * y.size());
    // 65536 is a multiple of 32, so no remainder is left and the whole plane must be reported as
    // done.
    ASSERT_EQ(convert_jpeg_color_rows_avx2(y, cb, cr, a), y.size());
    convert_jpeg_color_rows_scalar(y, cb, cr, b);
    ASSERT_EQ(a, b) << luma;
  }
}

// The arguments are samples, width, height, then the horizontal and vertical factors. For 2x1 the
// outer samples are copied and the inner ones weigh the nearer input three to one, with rounding
// terms 2 and 1 in turn: from 10 and 20 come (30 + 20 + 2) >> 2 = 13 and (60 + 10 + 1) >> 2 = 17.
TEST(JpegUpsample, Filters) {
  EXPECT_EQ(upsample_jpeg_component(Bytes{10, 20}, 2, 1, 2, 1), (Bytes{10, 13, 17, 20}));
  EXPECT_EQ(upsample_jpeg_component(Bytes{10, 20, 30}, 3, 1, 2, 1), (Bytes{10, 13, 17, 23, 27, 30}));
  EXPECT_EQ(upsample_jpeg_component(Bytes{77}, 1, 1, 2, 1), (Bytes{77, 77}));
  EXPECT_EQ(upsample_jpeg_component(Bytes{100}, 1, 1, 2, 2), (Bytes{100, 100, 100, 100}));
  // 2x2 of one row 0, 160: column sums 4 x the samples.
  EXPECT_EQ(upsample_jpeg_component(Bytes{0, 160}, 2, 1, 2, 2), (Bytes{0, 40, 120, 160, 0, 40, 120, 160}));
  // 2x2 of one column 0 / 160: the upper output row of input row 1 weighs
  // row 1 three times and row 0 once.
  EXPECT_EQ(upsample_jpeg_component(Bytes{0, 160}, 1, 2, 2, 2), (Bytes{0, 0, 40, 40, 120, 120, 160, 160}));
  EXPECT_EQ(upsample_jpeg_component(Bytes{1, 2, 3, 4}, 2, 2, 1, 1), (Bytes{1, 2, 3, 4}));
  // (1, 2) and (4, 1) replicate.
  EXPECT_EQ(upsample_jpeg_component(Bytes{5, 6}, 2, 1, 1, 2), (Bytes{5, 6, 5, 6}));
  // Factors other than 2x1 and 2x2 repeat samples without blending, even when the horizontal
  // factor is a multiple of two.
  EXPECT_EQ(upsample_jpeg_component(Bytes{5, 6}, 2, 1, 4, 1), (Bytes{5, 5, 5, 5, 6, 6, 6, 6}));
  EXPECT_EQ(upsample_jpeg_component(Bytes{5, 6}, 1, 2, 3, 2), (Bytes{5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6}));
}

// The triangle filters written out sample by sample, for any width.
Bytes reference_upsample(const Bytes& in, std::size_t w, std::size_t h, std::uint32_t fh, std::uint32_t fv) {
  // Holds for the factor pairs (2, 1) and (2, 2) only: the code below halves x whatever fh is, and
  // treats everything that is not 2x1 as 2x2.
  Bytes out(w * fh * h * fv);
  for (std::size_t y = 0; y < h * fv; ++y) {
    for (std::size_t x = 0; x < w * fh; ++x) {
      const std::size_t sx = x / 2;
      const bool right = x % 2 == 1;
      // An odd output column leans towards the input sample on its right, an even one towards its
      // left, clamped at the edges. With w = 3, column 3 blends samples 1 and 2, and column 4
      // blends samples 2 and 1.
      const std::size_t nx = right ? std::min(sx + 1, w - 1) : (sx == 0 ? 0 : sx - 1);
      int v = 0;
      if (fh == 2 && fv == 1) {
        const int s = in[y * w + sx], t = in[y * w + nx];
        v = (x == 0 || x == 2 * w - 1) ? s : (3 * s + t + (right ? 2 : 1)) >> 2;
      } else {
        const std::size_t sy = y / 2;
        const std::size_t ny = y % 2 == 1 ? std::min(sy + 1, h - 1) : (sy == 0 ? 0 : sy - 1);
        // Vertical step first: the nearer row counts three times and the farther row once. With a
        // single row both are the same, so the sum is four times the sample, at most 1020.
        auto colsum = [&](std::size_t cx) { return 3 * in[sy * w + cx] + in[ny * w + cx]; };
        const int c = colsum(sx);
        if (x == 0) {
          v = (4 * c + 8) >> 4;
        } else if (x == 2 * w - 1) {
          v = (4 * c + 7) >> 4;
        } else {
          // The weights add up to 16 over both directions. The rounding term alternates between 8
          // on the left half and 7 on the right. The largest result is (4 * 1020 + 8) >> 4 = 255,
          // so the cast to a byte loses nothing.
          v = (3 * c + colsum(nx) + (right ? 7 : 8)) >> 4;
        }
      }
      out[y * w * fh + x] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

TEST(JpegUpsample, VectorRowsMatchTheFormulas) {
  std::mt19937 rng(8);
  for (std::size_t w = 1; w <= 40; ++w) {
    for (std::size_t h : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      Bytes in(w * h);
      // A quarter of the samples are forced to 255, to keep the sums near their maximum.
      for (auto& v : in) v = static_cast<std::uint8_t>(rng() % 4 == 0 ? 255 : rng());
      ASSERT_EQ(upsample_jpeg_component(in, w, h, 2, 1), reference_upsample(in, w, h, 2, 1)) << w << "x" << h;
      ASSERT_EQ(upsample_jpeg_component(in, w, h, 2, 2), reference_upsample(in, w, h, 2, 2)) << w << "x" << h;
    }
  }
}

// Both row kernels of the 2x2 filter (SSE2 and, where the processor has it,
// AVX2) against the formula, at widths around their steps of 8 and 16.
TEST(JpegUpsample, RowKernelsMatchTheFormula) {
  std::mt19937 rng(21);
  for (std::size_t w = 1; w <= 80; ++w) {
    for (int trial = 0; trial < 4; ++trial) {
      Bytes n(w), f(w);
      for (std::size_t i = 0; i < w; ++i) {
        // Trial 0 sets both rows to 255 for the largest sums; trial 1 zeroes the far row under a
        // random near row, so a swap of the two rows would change the result; the other trials are
        // fully random.
        n[i] = static_cast<std::uint8_t>(trial == 0 ? 255 : rng());
        f[i] = static_cast<std::uint8_t>(trial == 0 ? 255 : trial == 1 ? 0 : rng());
      }
      Bytes want(2 * w);
      auto cs = [&](std::size_t i) { return 3 * n[i] + f[i]; };
      for (std::size_t x = 0; x < 2 * w; ++x) {
        const std::size_t i = x / 2;
        const std::size_t j = x % 2 == 0 ? (i == 0 ? 0 : i - 1) : std::min(i + 1, w - 1);
        want[x] = static_cast<std::uint8_t>((3 * cs(i) + cs(j) + (x % 2 == 0 ? 8 : 7)) >> 4);
      }
      // Scratch space for one column sum per input sample. Both kernels are given the same buffer,
      // so the second one starts with the contents the first one left.
      std::vector<std::uint16_t> colsum(w);
      Bytes got(2 * w + 8, 0xEE);
      upsample_jpeg_row_h2v2(n.data(), f.data(), w, colsum.data(), got.data());
      ASSERT_EQ(Bytes(got.begin(), got.begin() + 2 * w), want) << "SSE2 width " << w;
      EXPECT_EQ(got[2 * w], 0xEE) << w;
      // Leaves just the AVX2 half out; the SSE2 checks above still run at each width, which
      // skipping the whole test would lose.
      if (!jpeg_row_kernels_use_avx2()) continue;
      Bytes got2(2 * w + 8, 0xEE);
      upsample_jpeg_row_h2v2_avx2(n.data(), f.data(), w, colsum.data(), got2.data());
      ASSERT_EQ(Bytes(got2.begin(), got2.begin() + 2 * w), want) << "AVX2 width " << w;
      EXPECT_EQ(got2[2 * w], 0xEE) << w;
    }
  }
}

// Width 2 out of a stride of 3 drops the third byte of each row: 3, 6 and 9 do not appear. Zero
// rows give an empty result and not a failure.
TEST(JpegUpsample, CopyPlaneRows) {
  const Bytes plane = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(copy_plane_rows(plane, 3, 2, 3), (Bytes{1, 2, 4, 5, 7, 8}));
  EXPECT_EQ(copy_plane_rows(plane, 3, 3, 0), Bytes{});
  // Four rows of stride 3 reach beyond the nine bytes of the plane.
  EXPECT_THROW(copy_plane_rows(plane, 3, 2, 4), InvariantFailure);
  // A row wider than the stride would run into the next row.
  EXPECT_THROW(copy_plane_rows(plane, 3, 4, 1), InvariantFailure);
}

// The row count is derived from the buffer, so the sample count has to be a multiple of the
// stride.
JpegPlane plane_of(const Bytes& samples, std::size_t stride, std::uint8_t h, std::uint8_t v) {
  return {samples, stride, samples.size() / stride, h, v};
}

TEST(JpegAssemble, ColourFromSubsampledChroma) {
  // 3x2 image, 4:2:0: luma plane 16x16 (one MCU), chroma 8x8.
  Bytes y(256), cb(64, 128), cr(64, 128);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i);
  // Two image rows at 4:2:0 own a single chroma row. If the padding row of 128 below it entered
  // the filter, the first column sum would be 3 * 255 + 128 = 893 instead of 4 * 255 = 1020 and
  // the second output row would differ.
  cr[0] = 255;
  cr[1] = 0;
  const JpegPlane planes[3] = {plane_of(y, 16, 2, 2), plane_of(cb, 8, 1, 1), plane_of(cr, 8, 1, 1)};
  const DecodedImage img = assemble_jpeg_raster(planes, 3, 2, 2, 2, JpegOutputKind::YCbCr);
  EXPECT_EQ(img.layout, PixelLayout::Rgb8);
  EXPECT_EQ(img.color_type, CodecColorType::Rgb8);
  ASSERT_EQ(img.pixels.size(), 18u);
  // Chroma is 2x1 here; upsampled Cr row: 255, 191, 64, 0 for both rows.
  const Bytes up = upsample_jpeg_component(Bytes{255, 0}, 2, 1, 2, 2);
  Bytes want(18);
  for (std::size_t row = 0; row < 2; ++row) {
    const Bytes yrow(y.begin() + static_cast<std::ptrdiff_t>(row * 16),
                     y.begin() + static_cast<std::ptrdiff_t>(row * 16 + 3));
    // The upsampled row has four samples for an image three pixels wide; the last one is dropped.
    const Bytes crow(up.begin() + static_cast<std::ptrdiff_t>(row * 4),
                     up.begin() + static_cast<std::ptrdiff_t>(row * 4 + 3));
    convert_jpeg_color_rows_scalar(yrow, Bytes(3, 128), crow, std::span<std::uint8_t>(want).subspan(row * 9, 9));
  }
  EXPECT_EQ(img.pixels, want);
}

TEST(JpegAssemble, LumaWithoutTheLargestFactors) {
  // Y sampled 1x1 while both chroma planes carry 2x2: every plane is brought
  // to full size with its own ratios and no read leaves a plane.
  Bytes y(64, 0), cb(256, 128), cr(256, 128);
  for (std::size_t i = 0; i < 64; ++i) y[i] = static_cast<std::uint8_t>(4 * i);
  const JpegPlane planes[3] = {plane_of(y, 8, 1, 1), plane_of(cb, 16, 2, 2), plane_of(cr, 16, 2, 2)};
  const DecodedImage img = assemble_jpeg_raster(planes, 16, 16, 2, 2, JpegOutputKind::YCbCr);
  ASSERT_EQ(img.pixels.size(), 16u * 16 * 3);
  const Bytes up = upsample_jpeg_component(y, 8, 8, 2, 2);
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(img.pixels[3 * i], up[i]) << i;  // neutral chroma: R = G = B = Y
    ASSERT_EQ(img.pixels[3 * i + 2], up[i]) << i;
  }
}

TEST(JpegAssemble, FactorsThatDoNotDivideStayInsideThePlanes) {
  // Y 4x4 and Cb 3x3: ratio 1 for a plane only three quarters wide. The
  // pixels that plane cannot reach keep the zero fill.
  Bytes y(32 * 32, 50), cb(24 * 24, 128), cr(32 * 32, 128);
  const JpegPlane planes[3] = {plane_of(y, 32, 4, 4), plane_of(cb, 24, 3, 3), plane_of(cr, 32, 4, 4)};
  const DecodedImage img = assemble_jpeg_raster(planes, 30, 30, 4, 4, JpegOutputKind::YCbCr);
  ASSERT_EQ(img.pixels.size(), 30u * 30 * 3);
  EXPECT_EQ(img.pixels[0], 50);
  // Column 23 is the last one the 24-wide Cb plane reaches; column 24 is the first that keeps the
  // fill.
  EXPECT_EQ(img.pixels[3 * 23], 50);
  EXPECT_EQ(img.pixels[3 * 24], 0);
  EXPECT_EQ(img.pixels[3 * (29 * 30 + 29)], 0);
  // Four components with such factors: nearest samples clamped to the plane.
  const JpegPlane cmyk[4] = {plane_of(y, 32, 4, 4), plane_of(cb, 24, 3, 3), plane_of(cr, 32, 4, 4),
                             plane_of(cb, 24, 3, 3)};
  const DecodedImage c = assemble_jpeg_raster(cmyk, 30, 30, 4, 4, JpegOutputKind::Cmyk);
  EXPECT_EQ(c.pixels.size(), 30u * 30 * 4);
}

TEST(JpegAssemble, RgbGreyAndCmyk) {
  const Bytes r(64, 10), g(64, 20), b(64, 30);
  const JpegPlane rgb[3] = {plane_of(r, 8, 1, 1), plane_of(g, 8, 1, 1), plane_of(b, 8, 1, 1)};
  const DecodedImage a = assemble_jpeg_raster(rgb, 2, 1, 1, 1, JpegOutputKind::Rgb);
  // With the Rgb kind the three planes are interleaved as they are, with no colour conversion.
  EXPECT_EQ(a.pixels, (Bytes{10, 20, 30, 10, 20, 30}));

  Bytes grey(64);
  for (std::size_t i = 0; i < 64; ++i) grey[i] = static_cast<std::uint8_t>(i);
  const JpegPlane one[1] = {plane_of(grey, 8, 1, 1)};
  const DecodedImage gimg = assemble_jpeg_raster(one, 3, 2, 1, 1, JpegOutputKind::Grey);
  EXPECT_EQ(gimg.layout, PixelLayout::L8);
  // The second image row starts at sample 8, the plane's stride, and not at 3, the image's width.
  EXPECT_EQ(gimg.pixels, (Bytes{0, 1, 2, 8, 9, 10}));

  // CMYK: nearest sample of a 2x2-subsampled K plane.
  Bytes k(64, 0);
  k[0] = 7;
  k[1] = 9;
  const Bytes full(256, 100);
  const JpegPlane four[4] = {plane_of(full, 16, 2, 2), plane_of(full, 16, 2, 2), plane_of(full, 16, 2, 2),
                             plane_of(k, 8, 1, 1)};
  const DecodedImage plain = assemble_jpeg_raster(four, 3, 1, 2, 2, JpegOutputKind::Cmyk);
  EXPECT_EQ(plain.layout, PixelLayout::Cmyk8);
  // K is at half resolution: pixels 0 and 1 both take k[0] = 7 and pixel 2 takes k[1] = 9, with no
  // blending between them.
  EXPECT_EQ(plain.pixels, (Bytes{100, 100, 100, 7, 100, 100, 100, 7, 100, 100, 100, 9}));
  const DecodedImage inverted = assemble_jpeg_raster(four, 3, 1, 2, 2, JpegOutputKind::CmykInverted);
  // Inversion subtracts all four channels from 255, K included: 100 becomes 155, 7 becomes 248 and
  // 9 becomes 246.
  EXPECT_EQ(inverted.pixels, (Bytes{155, 155, 155, 248, 155, 155, 155, 248, 155, 155, 155, 246}));
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
