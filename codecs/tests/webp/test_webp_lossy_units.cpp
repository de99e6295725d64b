// The lossy encoder's building blocks against their worked examples: gamma
// tables and YUV values, transforms, quantizer matrices and lambdas, rate
// tables, the boolean encoder, analysis, segmentation and the partitions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codecs/webp/encode/vp8/analysis.hpp"
#include "codecs/webp/encode/vp8/bool_encoder.hpp"
#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/dsp.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"
#include "codecs/webp/encode/vp8/macroblock.hpp"
#include "codecs/webp/encode/vp8/partition.hpp"
#include "codecs/webp/encode/vp8/probability.hpp"
#include "codecs/webp/encode/vp8/quant.hpp"
#include "codecs/webp/native/vp8_arithmetic_decoder.hpp"
#include "codecs/webp/native/vp8_tables.hpp"

namespace mavrel::codecs::webp::vp8enc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WebpLossyConversion, GammaTables) {
  // The two tables convert between 8-bit samples and a linear scale up to 4095. The checked values
  // fit a power of 0.8: 4095 * (128 / 255)^0.8 rounds to 2359.
  const GammaTables& g = gamma_tables();
  EXPECT_EQ(g.gamma_to_linear[0], 0);
  EXPECT_EQ(g.gamma_to_linear[1], 49);
  EXPECT_EQ(g.gamma_to_linear[128], 2359);
  EXPECT_EQ(g.gamma_to_linear[254], 4082);
  EXPECT_EQ(g.gamma_to_linear[255], 4095);
  // The way back has 33 points for 32 equal steps of the linear scale and fits the inverse power
  // 1.25: point 16 is 255 * 0.5^1.25, about 107.
  const int expected[33] = {0,   3,   8,   13,  19,  25,  31,  38,  45,  52,  60,  67,  75,  83,  91,  99, 107,
                            116, 124, 133, 142, 151, 160, 169, 178, 187, 197, 206, 216, 226, 235, 245, 255};
  for (int i = 0; i < 33; ++i) EXPECT_EQ(g.linear_to_gamma[i], expected[i]) << i;
}

// Runs the conversion without a controller and moves the planes out of the result. bpp is 3 for
// RGB and 4 for RGBA.
YuvPlanes convert(const Bytes& pixels, std::uint32_t w, std::uint32_t h, int bpp) {
  Checkpoints cp(nullptr);
  auto r = convert_to_yuv(pixels, w, h, bpp, cp);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(WebpLossyConversion, PrimariesAndGreys) {
  // Expected values are in the limited video range: black is 16 and white 235, and greys have
  // neutral chroma of 128.
  struct Case {
    std::uint8_t r, g, b, y, u, v;
  } cases[] = {{255, 0, 0, 82, 90, 240},    {0, 255, 0, 145, 54, 34},   {0, 0, 255, 41, 240, 110},
               {128, 128, 128, 126, 128, 128}, {0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 128, 128}};
  for (const Case& c : cases) {
    Bytes px;
    // Four equal pixels fill one chroma sample, so averaging cannot change the colour and u and v
    // belong to it alone.
    for (int i = 0; i < 4; ++i) px.insert(px.end(), {c.r, c.g, c.b});
    const YuvPlanes p = convert(px, 2, 2, 3);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.y[i], c.y);
    EXPECT_EQ(p.u[0], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(p.v[0], c.v);
  }
}

TEST(WebpLossyConversion, TransparentMembersDoNotCount) {
  // Two opaque red pixels and two transparent blue ones: the chroma of red.
  const Bytes px = {255, 0, 0, 255, 0, 0, 255, 0, 255, 0, 0, 255, 0, 0, 255, 0};
  const YuvPlanes p = convert(px, 2, 2, 4);
  // Equal to pure red in the test above. A plain average of the four pixels would pull both values
  // towards blue.
  EXPECT_EQ(p.u[0], 90);
  EXPECT_EQ(p.v[0], 240);
  // Wholly transparent: averaged like an opaque group.
  const Bytes clear = {0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0};
  // With a total alpha of zero there is nothing to weight by. The result must still be the blue
  // itself, 240 and 110.
  const YuvPlanes q = convert(clear, 2, 2, 4);
  EXPECT_EQ(q.u[0], 240);
  EXPECT_EQ(q.v[0], 110);
}

TEST(WebpLossyConversion, OddSidesRepeatTheLastPixel) {
  // 3x3: chroma (1, 1) comes from pixel (2, 2) alone.
  Bytes px(27, 0);
  // Byte 24 is (2 * 3 + 2) * 3, the red sample of the last pixel.
  px[24] = 255;  // pixel (2, 2) red, the rest black
  const YuvPlanes p = convert(px, 3, 3, 3);
  // Chroma sides round up, (3 + 1) / 2 = 2, so there are four samples and index 3 is the corner.
  ASSERT_EQ(p.u.size(), 4u);
  EXPECT_EQ(p.u[3], 90);
  EXPECT_EQ(p.v[3], 240);
  // The smallest picture: its one pixel has to supply all four members of the chroma group.
  const YuvPlanes one = convert(Bytes{0, 0, 255}, 1, 1, 3);
  EXPECT_EQ(one.y[0], 41);
  EXPECT_EQ(one.u[0], 240);
}

TEST(WebpLossySmoothing, BlocksAndRuns) {
  // 16x8: block 0 has one visible pixel of luma 200, block 1 is transparent.
  const std::uint32_t w = 24, h = 8;
  // Alpha is zero throughout until pixel 0 is made visible below. The 24 columns make three 8x8
  // blocks side by side.
  Bytes rgba(std::size_t{w} * h * 4, 0);
  YuvPlanes p;
  p.y.assign(w * h, 50);
  // Chroma is 12x4 here, so each luma block covers 4x4 chroma samples.
  p.u.assign(12 * 4, 60);
  p.v.assign(12 * 4, 70);
  rgba[3] = 255;
  p.y[0] = 200;
  p.y[8] = 11;  // block 1 (transparent): its top-left sample gives the fill of the run
  p.u[4] = 61;
  Checkpoints cp(nullptr);
  ASSERT_TRUE(smooth_transparent_areas(rgba, w, h, p, cp).has_value());
  // The hidden pixels of block 0 take the mean of its visible ones, here the single 200, which
  // hides the 50 they held.
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(p.y[y * w + x], 200);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 8; x < 24; ++x) EXPECT_EQ(p.y[y * w + x], 11) << x;  // blocks 1 and 2: one run
  // Sample 4 is the first chroma sample of block 1. Its 61 fills the run through column 11, over
  // the 60 that block 2 held.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 4; x < 12; ++x) EXPECT_EQ(p.u[y * 12 + x], 61);
  // A block with a visible pixel keeps its chroma; only its hidden luma changes.
  EXPECT_EQ(p.u[0], 60);
}

TEST(WebpLossySmoothing, MeanIsTruncatedAndAlphaOneIsVisible) {
  const std::uint32_t w = 7, h = 7;  // one partial block: smoothed, never flattened
  Bytes rgba(std::size_t{w} * h * 4, 0);
  YuvPlanes p;
  p.y.assign(w * h, 90);
  p.u.assign(16, 1);
  p.v.assign(16, 2);
  // An alpha of 1 counts fully: this pixel weighs as much in the mean as the next one with 255.
  rgba[3] = 1;
  p.y[0] = 10;
  rgba[4 + 3] = 255;
  p.y[1] = 11;
  Checkpoints cp(nullptr);
  ASSERT_TRUE(smooth_transparent_areas(rgba, w, h, p, cp).has_value());
  EXPECT_EQ(p.y[0], 10);
  EXPECT_EQ(p.y[1], 11);
  // The visible pixels are 10 and 11; their mean of 10.5 is cut to 10 and goes to the other 47
  // samples.
  for (std::size_t i = 2; i < p.y.size(); ++i) EXPECT_EQ(p.y[i], 10);
  EXPECT_EQ(p.u, std::vector<std::uint8_t>(16, 1));
}

TEST(WebpLossyTransforms, ForwardDct) {
  std::int16_t zero[16] = {}, out[16];
  forward_dct4x4(zero, out);
  // A zero residual still gives 1 at coefficient 1, a fixed effect of this integer transform and
  // not a sign of detail. Removing it would change the coefficients that reach the quantizer.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i == 1 ? 1 : 0) << i;
  for (int v : {-1, 5, 255}) {
    std::int16_t flat[16];
    for (auto& x : flat) x = static_cast<std::int16_t>(v);
    forward_dct4x4(flat, out);
    // For a flat block the first coefficient is half the sum of the sixteen samples: 16 * 255 / 2
    // = 2040. The 1 at coefficient 1 stays.
    EXPECT_EQ(out[0], 8 * v);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(out[i], i == 1 ? 1 : 0) << v << " " << i;
  }
}

TEST(WebpLossyTransforms, VectorDctEqualsScalar) {
  // A fixed seed makes a failure repeat with the same round number. The low bits of such a
  // generator are weak, so next drops eight of them.
  std::uint32_t state = 5;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    std::int16_t in[16], a[16], b[16];
    for (int i = 0; i < 16; ++i) {
      // The range -255 to 255 covers what a difference of two 8-bit samples can be.
      int v = static_cast<int>(next() % 511) - 255;
      if (round < 4) v = round % 2 ? 255 : -255;   // the extremes of a residual
      // Rounds 4 to 7 alternate the sign along each row, which drives the horizontal differences
      // to their largest size.
      if (round >= 4 && round < 8) v = (i + round) % 2 ? 255 : -255;
      in[i] = static_cast<std::int16_t>(v);
    }
    forward_dct4x4_scalar(in, a);
    forward_dct4x4_sse2(in, b);
    // Bit equality is needed, not closeness: the files must not depend on which version of the
    // transform runs.
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << round;
  }
}

TEST(WebpLossyTransforms, VectorSpectralSumEqualsScalar) {
  std::uint32_t state = 11;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  // A stride of 7 reads 4 columns in each of 4 rows, up to byte 24, so the array covers both
  // strides. The odd stride also gives rows that are not aligned.
  std::uint8_t block[6 * 7];
  for (int round = 0; round < 20000; ++round) {
    // Round 0 is all 0 and round 1 all 255. Rounds 2 and 3 mix the two extremes, and the later
    // rounds take any byte.
    for (auto& b : block) b = static_cast<std::uint8_t>(round < 2 ? 255 * round : (round < 4 ? 255 * (next() % 2) : next()));
    for (std::size_t stride : {std::size_t{4}, std::size_t{7}})
      ASSERT_EQ(spectral_sum4x4_scalar(block, stride), spectral_sum4x4_sse2(block, stride)) << round;
  }
}

TEST(WebpLossyTransforms, InverseAndHadamard) {
  std::uint8_t pred[16], rec[16];
  // Steps of 17 spread the prediction over the whole range, 0 to 255.
  for (int i = 0; i < 16; ++i) pred[i] = static_cast<std::uint8_t>(i * 17);
  std::int16_t coeffs[16] = {};
  inverse_dct4x4_add(pred, 4, coeffs, rec, 4);
  // No coefficients means the prediction is copied unchanged.
  EXPECT_EQ(std::memcmp(pred, rec, 16), 0);
  // A lone first coefficient adds (8 + 4) >> 3 = 1 to each sample. The last one is already 255 and
  // must clamp instead of wrapping to 0.
  coeffs[0] = 8;
  inverse_dct4x4_add(pred, 4, coeffs, rec, 4);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rec[i], std::min(255, pred[i] + 1));
  std::uint8_t flat[16];
  std::memset(flat, 3, 16);
  // In a flat block only the sum of the samples is left, 16 * 3 = 48, and its weight is 38, which
  // gives 1824.
  EXPECT_EQ(spectral_sum4x4(flat, 4), 38u * 16 * 3);
  std::memset(flat, 0, 16);
  EXPECT_EQ(spectral_sum4x4(flat, 4), 0u);
  // The Walsh-Hadamard pair brings sixteen equal DC terms back.
  std::int16_t dc[16], y2[16], back[16];
  for (auto& x : dc) x = 80;
  forward_wht4x4(dc, y2);
  // The forward transform halves the sum, 16 * 80 / 2 = 640, and the inverse gives (640 + 3) >> 3
  // = 80 at each position.
  EXPECT_EQ(y2[0], 640);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(y2[i], 0);
  inverse_wht4x4(y2, back);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(back[i], 80);
}

TEST(WebpLossyPredictors, EdgeRules) {
  std::uint8_t top[16], left[16], out[256];
  std::memset(top, 255, 16);
  std::memset(left, 7, 16);
  // Mode 0 averages the neighbours that exist. The two flags tell whether the top and left edges
  // do; with neither, the block is 128 whatever the arrays hold.
  predict_luma16(out, 0, top, left, 0, false, false);
  EXPECT_EQ(out[0], 128);
  predict_luma16(out, 0, top, left, 0, true, false);
  // With only the top edge present, the left values of 7 must not enter the average.
  EXPECT_EQ(out[255], 255);
  std::uint8_t t8[8], l8[8], c64[64];
  std::memset(t8, 250, 8);
  std::memset(l8, 250, 8);
  // Mode 1 adds top and left and subtracts the corner: 250 + 250 - 0 is clamped to 255, and 0 + 0
  // - 255 below to 0.
  predict_chroma8(c64, 1, t8, l8, 0, true, true);
  EXPECT_EQ(c64[9], 255);
  std::memset(t8, 0, 8);
  std::memset(l8, 0, 8);
  predict_chroma8(c64, 1, t8, l8, 255, true, true);
  EXPECT_EQ(c64[9], 0);
  std::uint8_t t4[8], l4[4], b[16];
  std::memset(t4, 127, 8);
  std::memset(l4, 129, 4);
  predict_luma4(b, 0, t4, l4, 127);
  // (4 * 127 + 4 * 129 + 4) >> 3 = 1028 >> 3 = 128, rounded once over all eight neighbours.
  EXPECT_EQ(b[0], 128);
  // T holds four samples above the block and four above to the right; the modes below read past
  // the fourth. The last argument is the corner.
  const std::uint8_t T[8] = {10, 20, 30, 40, 50, 60, 70, 80}, L[4] = {5, 15, 25, 35};
  predict_luma4(b, 2, T, L, 0);  // VE uses T4 in its last column
  // Works out as 162 >> 2 = 40; repeating T3 in place of T4 would give 38.
  EXPECT_EQ(b[3], (30 + 2 * 40 + 50 + 2) >> 2);
  predict_luma4(b, 3, T, L, 0);  // HE repeats L3
  // Works out as 132 >> 2 = 33.
  EXPECT_EQ(b[12], (25 + 2 * 35 + 35 + 2) >> 2);
  predict_luma4(b, 4, T, L, 0);  // RD row 0
  // The diagonal passes through the corner, so the first sample mixes L0, the corner and T0: 17 >>
  // 2 = 4.
  EXPECT_EQ(b[0], (5 + 2 * 0 + 10 + 2) >> 2);
  EXPECT_EQ(b[1], (0 + 2 * 10 + 20 + 2) >> 2);
  predict_luma4(b, 6, T, L, 0);  // LD: last sample AVG3(T6, T7, T7)
  // Works out as 312 >> 2 = 78.
  EXPECT_EQ(b[15], (70 + 2 * 80 + 80 + 2) >> 2);
}

TEST(WebpLossyQuant, SegmentMatrices) {
  const SegmentQuant q0 = build_segment_quant(0, 0, 0);
  // Step 0 is for the first coefficient and step 1 for the others. The first y2 step is twice the
  // y1 step; the other is 155 percent of it but at least 8, so 4 becomes 8 and not 6.
  EXPECT_EQ(q0.y1.step[0], 4);
  EXPECT_EQ(q0.y1.step[1], 4);
  EXPECT_EQ(q0.y2.step[0], 8);
  EXPECT_EQ(q0.y2.step[1], 8);
  EXPECT_EQ(q0.uv.step[0], 4);
  // The reciprocal is 2^17 / step, so quantizing multiplies instead of dividing: 131072 / 4 =
  // 32768.
  EXPECT_EQ(q0.y1.reciprocal[0], 32768);
  EXPECT_EQ(q0.y2.reciprocal[1], 16384);
  EXPECT_EQ(q0.y1.zero_threshold[0], 2u);
  EXPECT_EQ(q0.y2.zero_threshold[1], 4u);
  EXPECT_EQ(q0.uv.zero_threshold[1], 2u);
  // The order is that of the array below. Weights that would round to 0 at this fine step are held
  // at 1, so no term drops out of the mode scores.
  const std::uint32_t l0[7] = {1, 192, 1, 1, 6, 14, 16};
  const std::uint32_t got0[7] = {q0.intra4_lambda,   q0.intra16_lambda,       q0.chroma_lambda,
                                 q0.mode_lambda,     q0.spectral_lambda,      q0.intra4_trellis_lambda,
                                 q0.intra16_trellis_lambda};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got0[i], l0[i]) << i;

  const SegmentQuant q = build_segment_quant(127, 0, 0);
  EXPECT_EQ(q.y1.step[0], 157);
  EXPECT_EQ(q.y1.step[1], 284);
  EXPECT_EQ(q.y2.step[0], 314);
  EXPECT_EQ(q.y2.step[1], 440);
  // The first chroma step is capped at 132, where y1 has 157 at the same index.
  EXPECT_EQ(q.uv.step[0], 132);
  EXPECT_EQ(q.y1.zero_threshold[0], 98u);
  EXPECT_EQ(q.y1.zero_threshold[1], 162u);
  // Sharpening grows with the coefficient's position; the test checks the first three after the
  // DC.
  EXPECT_EQ(q.y1.sharpening[1], 4);
  EXPECT_EQ(q.y1.sharpening[2], 8);
  EXPECT_EQ(q.y1.sharpening[3], 12);
  // The values fit a mean step of (157 + 15 * 284 + 8) >> 4 = 276: 3 * 276 * 276 >> 7 = 1785 for
  // intra4 and 276 * 276 >> 7 = 595 for the mode weight. For y2 the mean is 432, and 3 * 432 * 432
  // = 559872.
  const std::uint32_t l127[7] = {1785, 559872, 3544, 595, 431, 66654, 46656};
  const std::uint32_t got[7] = {q.intra4_lambda, q.intra16_lambda,       q.chroma_lambda,          q.mode_lambda,
                                q.spectral_lambda, q.intra4_trellis_lambda, q.intra16_trellis_lambda};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], l127[i]) << i;
  // Index 127 plus 5 must be held at the end of the step table instead of reading past it.
  EXPECT_EQ(build_segment_quant(127, 5, 0).uv.step[0], 132);

  // The second argument shifts only the index of the first chroma step: 25 is the entry for index
  // 28, while y1 keeps 27.
  const SegmentQuant q30 = build_segment_quant(30, -2, 0);
  EXPECT_EQ(q30.y1.step[0], 27);
  EXPECT_EQ(q30.y1.step[1], 34);
  EXPECT_EQ(q30.y2.step[0], 54);
  EXPECT_EQ(q30.y2.step[1], 52);
  EXPECT_EQ(q30.uv.step[0], 25);
  EXPECT_EQ(q30.uv.step[1], 34);
  const std::uint32_t l30[7] = {27, 8112, 51, 9, 53, 1011, 676};
  const std::uint32_t got30[7] = {q30.intra4_lambda,   q30.intra16_lambda,       q30.chroma_lambda,
                                  q30.mode_lambda,     q30.spectral_lambda,      q30.intra4_trellis_lambda,
                                  q30.intra16_trellis_lambda};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got30[i], l30[i]) << i;
}

TEST(WebpLossyQuant, ThresholdAndSaturation) {
  const SegmentQuant q = build_segment_quant(30, 0, 0);
  const QuantMatrix& m = q.uv;  // no sharpening
  std::int16_t c[16] = {}, out[16];
  // The threshold is the largest magnitude that still becomes zero.
  c[1] = static_cast<std::int16_t>(m.zero_threshold[1]);
  EXPECT_FALSE(quantize_block(c, out, m));
  EXPECT_EQ(out[1], 0);
  // Set again in full, because quantize_block writes back to its input.
  c[1] = static_cast<std::int16_t>(m.zero_threshold[1] + 1);
  EXPECT_TRUE(quantize_block(c, out, m));
  EXPECT_EQ(out[1], 1);
  // The input now holds the level times the step, the value a decoder will rebuild.
  EXPECT_EQ(c[1], m.step[1]);
  const SegmentQuant fine = build_segment_quant(0, 0, 0);
  std::int16_t big[16] = {};
  // -32000 at step 4 would be level -8000, beyond the largest level of 2047.
  big[0] = -32000;
  std::int16_t t[16];
  // The trellis needs the untouched coefficient, and the call below overwrites big.
  std::memcpy(t, big, sizeof big);
  quantize_block(big, out, fine.y1);
  EXPECT_EQ(out[0], -2047);
  std::int16_t levels[16];
  // The last three arguments are the context, the block type and the trellis weight; 14 is the
  // intra4 trellis weight at index 0.
  trellis_quantize_block(t, levels, fine.y1, default_level_costs(), 0, 3, 14);
  EXPECT_EQ(levels[0], -2047);
  std::int16_t zero[16] = {}, zl[16];
  // zl starts out uninitialized, so the loop below also shows that all sixteen levels are written
  // for an empty block.
  EXPECT_FALSE(trellis_quantize_block(zero, zl, fine.y1, default_level_costs(), 1, 3, 14));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zl[i], 0);
  std::int16_t dc_only[16] = {100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  zl[0] = 0;
  trellis_quantize_block(dc_only, zl, fine.y1, default_level_costs(), 0, 0, 16);
  EXPECT_EQ(dc_only[0], 100);  // type 0 leaves coefficient 0 alone
}

TEST(WebpLossyQuant, VectorQuantizerEqualsScalar) {
  std::uint32_t state = 7;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  // The indices run from the finest to the coarsest step, and the chroma deltas of -2 and 6 make
  // the uv matrix differ from y1.
  for (int qi : {0, 1, 19, 60, 117, 127}) {
    const SegmentQuant q = build_segment_quant(qi, -2, 6);
    for (const QuantMatrix* m : {&q.y1, &q.y2, &q.uv}) {
      for (int round = 0; round < 500; ++round) {
        std::int16_t a[16], b[16], la[16], lb[16];
        for (int i = 0; i < 16; ++i) {
          // The ranges take turns: the full 16-bit span for overflow and clipping, 4096 for
          // ordinary levels, and 64 for values near the zero threshold.
          const int range = round % 3 == 0 ? 65536 : (round % 3 == 1 ? 4096 : 64);
          int v = static_cast<int>(next() % static_cast<std::uint32_t>(range)) - range / 2;
          // Round 0 puts the two 16-bit limits side by side. -32768 has no positive counterpart in
          // 16 bits, which a vector absolute value can get wrong.
          if (round == 0) v = i % 2 ? -32768 : 32767;
          // Two copies, because both versions write the rebuilt coefficients back, and these are
          // compared as well as the levels.
          a[i] = b[i] = static_cast<std::int16_t>(v);
        }
        const bool za = quantize_block_scalar(a, la, *m), zb = quantize_block_sse2(b, lb, *m);
        ASSERT_EQ(za, zb) << qi << " " << round;
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << qi << " " << round;
        ASSERT_EQ(std::memcmp(la, lb, sizeof la), 0) << qi << " " << round;
      }
    }
  }
}

TEST(WebpLossyCost, FixedTables) {
  // Costs are in 1/256 of a bit: an even chance costs 256, one whole bit, and a 1 at probability
  // 255 costs seven.
  EXPECT_EQ(bit0(128), 256u);
  EXPECT_EQ(bit1(128), 256u);
  EXPECT_EQ(bit0(255), 3u);
  EXPECT_EQ(bit1(255), 1792u);
  const auto& f = LEVEL_FIXED_COST;
  // The table holds only the part of a level's cost that does not depend on the token
  // probabilities. Levels 1 to 4 have just the sign, 256; level 5 adds 176 for the extra bit of
  // its category, 432 in all.
  const std::pair<int, int> cases[] = {{0, 0},    {1, 256},   {4, 256},   {5, 432},    {6, 618},   {7, 630},
                                       {8, 731},  {9, 640},   {10, 640},  {11, 828},   {67, 1727}, {2047, 7761}};
  for (auto [level, cost] : cases) EXPECT_EQ(f[static_cast<std::size_t>(level)], cost) << level;
  // The two zeros are the modes of the neighbouring sub-blocks. When both are 0, staying with mode
  // 0 costs 40 / 256 of a bit and any other mode at least four bits.
  const std::uint16_t row[10] = {40, 1151, 1723, 1874, 2103, 2019, 1628, 1777, 2226, 2137};
  for (int m = 0; m < 10; ++m) EXPECT_EQ(intra4_mode_costs()[0][0][m], row[m]) << m;
}

TEST(WebpLossyCost, ResidualCost) {
  TokenProbs flat;
  std::memset(flat, 128, sizeof flat);
  std::int16_t levels[16] = {};
  // An empty block pays a single end-of-block decision, one bit at probability 128.
  EXPECT_EQ(residual_cost(levels, 0, 3, 0, flat), 256u);
  const TokenProbs& P = VP8_DEFAULT_TOKEN_PROBS;
  // Type 0 starts at coefficient 1, as its first coefficient is coded elsewhere; type 3 starts at
  // 0.
  for (int first : {0, 1}) {
    const int type = first == 1 ? 0 : 3;
    std::int16_t one[16] = {};
    one[first] = 1;
    const std::uint8_t* p0 = P[type][VP8_BANDS[first]][2];
    // The terms in order: the block goes on, the level is not zero, the sign, the level is not
    // above 1, and an end of block at the next position, in context 1 because the last level was
    // 1.
    const std::uint32_t expected = bit1(p0[0]) + bit1(p0[1]) + 256 + bit0(p0[2]) + bit0(P[type][VP8_BANDS[first + 1]][1][0]);
    EXPECT_EQ(residual_cost(one, first, type, 2, P), expected);
  }
  std::int16_t last[16] = {};
  last[15] = -1;
  const std::uint32_t with_eob = residual_cost(last, 0, 3, 0, P);
  // Ending at position 15 pays no end-of-block bit: one more zero before it costs its own node only.
  std::uint32_t manual = bit1(P[3][0][0][0]);
  const std::uint8_t* cur = P[3][0][0];
  // After a zero no end of block can follow, so each of the fifteen zeros pays only node 1, and
  // the next position is read in context 0.
  for (int n = 0; n < 15; ++n) {
    manual += bit0(cur[1]);
    cur = P[3][VP8_BANDS[n + 1]][0];
  }
  // The false leaves out the end-of-block node, which cannot be coded after the last zero.
  manual += level_cost(1, cur, false);
  EXPECT_EQ(with_eob, manual);
  // 2047 lies in the highest category, so each node on its path through the tree takes the branch
  // for 1.
  EXPECT_EQ(level_cost(2047, P[3][1][0], false),
            LEVEL_FIXED_COST[2047] + bit1(P[3][1][0][1]) + bit1(P[3][1][0][2]) + bit1(P[3][1][0][3]) +
                bit1(P[3][1][0][6]) + bit1(P[3][1][0][8]) + bit1(P[3][1][0][10]));
}

// The precomputed level costs give exactly the costs of the token tree.
TEST(WebpLossyCost, PrecomputedCostsEqualTheTreeWalk) {
  TokenProbs probs;
  std::uint32_t state = 99;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 9;
  };
  for (auto& v : probs[0][0][0]) v = 1;  // touch one row before filling all
  std::uint8_t* flat = &probs[0][0][0][0];
  // Values run from 1 to 255; a probability of 0 is not valid.
  for (std::size_t i = 0; i < sizeof probs; ++i) flat[i] = static_cast<std::uint8_t>(1 + next() % 255);
  // The table is built from the probabilities as they stand now, so it has to come after the fill.
  const LevelCosts costs(probs);
  for (int round = 0; round < 3000; ++round) {
    std::int16_t levels[16] = {};
    // Up to 16 writes at random places. Some hit the same place or write a zero, so empty and
    // sparse blocks occur too.
    const int used = static_cast<int>(next() % 17);
    for (int i = 0; i < used; ++i) {
      // Three quarters of the levels are 0 to 4, the usual sizes; the rest go up to 2047.
      const int mag = next() % 4 == 0 ? static_cast<int>(next() % 2048) : static_cast<int>(next() % 5);
      levels[next() % 16] = static_cast<std::int16_t>(next() % 2 ? -mag : mag);
    }
    // levels[0] may hold a value when type 0 starts at 1, and both ways of counting must skip it.
    const int type = static_cast<int>(next() % 4), first = type == 0 ? 1 : 0, ctx = static_cast<int>(next() % 3);
    ASSERT_EQ(residual_cost(levels, first, type, ctx, costs), residual_cost(levels, first, type, ctx, probs)) << round;
  }
  // The levels sit on both sides of the borders between token categories: 4 and 5, 10 and 11, 34
  // and 35, 66 and 67.
  for (int l : {0, 1, 2, 4, 5, 10, 11, 34, 35, 66, 67, 68, 2047})
    for (int nz = 0; nz < 2; ++nz)
      EXPECT_EQ(costs.level(2, 3, 1, l, nz != 0), level_cost(l, probs[2][3][1], nz != 0)) << l;
}

TEST(WebpLossyBoolEncoder, StartStateSteps) {
  Vp8BoolEncoder e;
  e.put_bool(0, 128);
  // The first even split leaves 127, still large enough to go on without a shift, so the bit count
  // stays at -8.
  EXPECT_EQ(e.range(), 127);
  EXPECT_EQ(e.value(), 0);
  EXPECT_EQ(e.bit_count(), -8);
  e.put_bool(0, 128);
  // The second split leaves 63, which is scaled back to 127 by one shift, and the count moves to
  // -7.
  EXPECT_EQ(e.range(), 127);
  EXPECT_EQ(e.bit_count(), -7);
  Vp8BoolEncoder six;
  for (int b : {0, 0, 1, 1, 1, 1}) six.put_bool(b, 128);
  EXPECT_EQ(six.range(), 127);
  // From 0, each of the four 1 bits adds 64 and doubles: 128, 384, 896, 1920, which is 0x780. Five
  // shifts in all take the count from -8 to -3.
  EXPECT_EQ(six.value(), 0x780);
  EXPECT_EQ(six.bit_count(), -3);
  // Bits stay in value until a whole byte is complete.
  EXPECT_TRUE(six.output().empty());
  EXPECT_EQ(Vp8BoolEncoder().finish(), (Bytes{0x00, 0x00}));
}

TEST(WebpLossyBoolEncoder, DecoderReadsEveryBitBack) {
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  std::vector<std::pair<int, int>> bits;
  Vp8BoolEncoder e;
  for (int i = 0; i < 20000; ++i) {
    // The extremes 255 and 1 come up on purpose; the remaining draws can give 0, which is written
    // as probability 1 below.
    const int p = i % 7 == 0 ? 255 : (i % 11 == 0 ? 1 : static_cast<int>(next() % 256));
    // p is the chance of a 0 in 256ths, so the bit is 1 when the draw is at or above p.
    const int bit = static_cast<int>(next() % 256) >= p ? 1 : 0;  // mostly as the probability says
    bits.emplace_back(bit, p < 1 ? 1 : p);
    e.put_bool(bit, p < 1 ? 1 : p);
  }
  const Bytes out = e.finish();
  Vp8ArithmeticDecoder d;
  d.init(out);
  // The decoder must be given the same probabilities in the same order. One that differs would
  // spoil the bits after it.
  for (std::size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(d.read_bool(bits[i].second), bits[i].first) << i;
}

TEST(WebpLossyBoolEncoder, CarryTurnsHeldBytesToZero) {
  // A long run of 1 bits at a low probability of 0 keeps emitting 0xFF bytes
  // until a carry settles them; the decoder must read the same bits.
  Vp8BoolEncoder e;
  std::vector<int> bits;
  for (int i = 0; i < 3000; ++i) {
    // After 2990 likely bits come ten unlikely zeros, each cutting the interval to its smallest
    // part, so the end of the stream is tested as well.
    const int bit = i < 2990 ? 1 : 0;
    bits.push_back(bit);
    e.put_bool(bit, 1);
  }
  const Bytes out = e.finish();
  Vp8ArithmeticDecoder d;
  d.init(out);
  for (std::size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(d.read_bool(1), bits[i]) << i;
}

TEST(WebpLossyBoolEncoder, MeterBitRule) {
  auto c = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
  Checkpoints cp(&*c);
  Vp8WorkMeter meter(cp, 15);
  Vp8BoolEncoder e(&meter);
  // The array is indexed by the number of bits put so far, so it has one more entry than there are
  // bits.
  std::uint64_t seen[1025] = {};
  for (int i = 1; i <= 1024; ++i) {
    e.put_bool(0, 128);
    seen[i] = c->counter();
  }
  EXPECT_EQ(seen[7], 0u);
  EXPECT_EQ(seen[8], 1u);
  // Bit 8 charges one unit and bit 16 two more, which makes three.
  EXPECT_EQ(seen[16], 3u);
  // Bit 1024 charges eight units at once, as many as there are powers of two from 8 to 1024 that
  // divide it.
  EXPECT_EQ(seen[1024] - seen[1023], 8u);
}

TEST(WebpLossySegments, QuantizerIndicesAndStrengths) {
  AnalysisResult a;
  a.alpha[0] = -127;
  a.alpha[1] = 0;
  a.alpha[2] = 127;
  a.alpha[3] = 0;
  // A higher alpha gets a lower, finer index. The spread closes at both ends: quality 0 gives 127
  // and quality 100 gives 0 for each of the three alphas.
  const std::pair<int, std::array<int, 3>> table[] = {{0, {127, 127, 127}}, {25, {73, 57, 35}}, {50, {52, 38, 23}},
                                                      {75, {36, 26, 15}},   {80, {27, 19, 11}},  {90, {12, 9, 5}},
                                                      {100, {0, 0, 0}}};
  for (const auto& [q, expected] : table) {
    const SegmentParams p = set_segment_params(a, q);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(p.quant[n], expected[static_cast<std::size_t>(n)]) << q << " " << n;
    EXPECT_EQ(p.uv_dc_delta, -2);
  }
  // The pairs fit (m - 64) * 10 / 70, halved, each step cut toward zero: 100 gives 360 / 70 = 5,
  // then 2. The result is held between -4 and 6, which is why 200 gives 6.
  const std::pair<int, int> chroma[] = {{0, -4}, {30, -2}, {64, 0}, {78, 1}, {100, 2}, {200, 6}};
  for (auto [m, delta] : chroma) {
    a.mean_chroma = m;
    EXPECT_EQ(set_segment_params(a, 80).uv_ac_delta, delta) << m;
  }
}

TEST(WebpLossySegments, FilterStrengths) {
  // Quality chosen so that alpha 0 gives index 19 (quality 80), 60 and 127 via other qualities.
  AnalysisResult a;
  a.beta[0] = 0;
  a.beta[1] = 255;
  SegmentParams p = set_segment_params(a, 80);
  // The strengths below follow from this index, so the test stops here if it is wrong.
  ASSERT_EQ(p.quant[0], 19);
  // At the same index, a beta of 0 gets the stronger filter and a beta of 255 the weaker one.
  EXPECT_EQ(p.filter[0], 5);
  EXPECT_EQ(p.filter[1], 2);
  // 63 is the largest value that fits the six bits of the frame header.
  EXPECT_EQ(set_segment_params(a, 0).filter[0], 63);
  EXPECT_EQ(set_segment_params(a, 100).filter[0], 0);
}

TEST(WebpLossySegments, KMeans) {
  Checkpoints cp(nullptr);
  {
    AnalysisResult r;
    r.records.resize(10);
    std::uint32_t hist[256] = {};
    for (auto& rec : r.records) rec.susceptibility = 77;
    // The histogram must agree with the records: ten macroblocks, all with value 77.
    hist[77] = 10;
    assign_segments(hist, r, cp);
    for (int k = 0; k < 4; ++k) {
      // With a single value there is no spread to scale by, and alpha and beta stay at 0.
      EXPECT_EQ(r.alpha[k], 0);
      EXPECT_EQ(r.beta[k], 0);
    }
    for (auto& rec : r.records) EXPECT_EQ(rec.segment, 0);
    // Four equal segments then merge into one, which removes the need for a segment map.
    SegmentParams p = set_segment_params(r, 80);
    const auto map = simplify_segments(p);
    EXPECT_EQ(p.count, 1u);
    EXPECT_EQ(map, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  }
  {
    AnalysisResult r;
    r.records.resize(8);
    std::uint32_t hist[256] = {};
    for (std::size_t i = 0; i < 8; ++i) r.records[i].susceptibility = i % 2 ? 255 : 0;
    hist[0] = hist[255] = 4;
    assign_segments(hist, r, cp);
    // The middle centres attract no values and keep their places at 95 and 159, while the outer
    // two move to 0 and 255. Alpha is the distance from the rounded mean, (4 * 255 + 4) / 8 = 128:
    // 95 gives -33, 159 gives 31, and 0 gives -128, held at -127.
    const int alphas[4] = {-127, -33, 31, 127}, betas[4] = {0, 95, 159, 255};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(r.alpha[k], alphas[k]) << k;
      EXPECT_EQ(r.beta[k], betas[k]) << k;
    }
    EXPECT_EQ(r.records[0].segment, 0);
    EXPECT_EQ(r.records[1].segment, 3);
  }
}

TEST(WebpLossySegments, MergeKeepsTheFirstOfEqualPairs) {
  SegmentParams p;
  // Entries 0 and 2 have the same index and strength. A pair counts as equal only when both values
  // match.
  const std::uint8_t q[4] = {10, 20, 10, 30}, f[4] = {1, 2, 1, 3};
  std::memcpy(p.quant, q, 4);
  std::memcpy(p.filter, f, 4);
  const auto map = simplify_segments(p);
  // Old segment 2 now points to 0, and old segment 3 moves down to slot 2. The records' segment
  // numbers have to go through this map after a merge.
  EXPECT_EQ(map, (std::array<std::uint8_t, 4>{0, 1, 0, 2}));
  EXPECT_EQ(p.count, 3u);
  EXPECT_EQ(p.quant[2], 30);
  EXPECT_EQ(p.quant[3], 30);
  EXPECT_EQ(p.filter[3], 3);
}

std::vector<std::uint8_t> flat_plane(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST(WebpLossyAnalysis, FlatPicture) {
  const auto y = flat_plane(48 * 32, 128), u = flat_plane(24 * 16, 128), v = flat_plane(24 * 16, 128);
  // 48x32 is 3 by 2 macroblocks, with chroma at half size in both directions.
  const PaddedPlanes planes{y, u, v, 48, 32};
  Checkpoints cp(nullptr);
  auto r = analyze_vp8_macroblocks(planes, 80, 4, cp);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->records.size(), 6u);
  // Only the corner macroblock, which has neither a row above nor a column to its left, differs
  // from the rest.
  EXPECT_EQ(r->records[0].susceptibility, 252);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(r->records[i].susceptibility, 255) << i;
  for (const auto& rec : r->records) {
    EXPECT_EQ(rec.chroma_mode, 0);
    EXPECT_EQ(rec.intra4, 0);
  }
}

TEST(WebpLossyAnalysis, ZeroResidualHistogram) {
  std::uint8_t src[64], pred[64];
  std::memset(src, 9, 64);
  std::memset(pred, 9, 64);
  std::uint32_t bins[32] = {};
  add_area_histogram(src, pred, 8, bins);
  // The 8x8 area holds four 4x4 blocks, so 64 coefficients are counted, all in the lowest bin.
  EXPECT_EQ(bins[0], 64u);
  const HistogramSummary h = summarize_histogram(bins);
  EXPECT_EQ(h.last_nonzero, 0);
  // With nothing above bin 0 the raw value is 0, so a perfect prediction does not count as detail.
  EXPECT_EQ(histogram_raw_value(h), 0);
}

TEST(WebpLossyPartition, FirstPartitionOfAFlatMacroblock) {
  // A flat 16x16 (130, 130, 130): one segment, and the header as the decoder reads it.
  Bytes px;
  for (int i = 0; i < 256; ++i) px.insert(px.end(), {130, 130, 130});
  auto file = encode_vp8_simple(px, 16, 16, 80, 4, nullptr);
  ASSERT_TRUE(file.has_value());
  const auto& f = *file;
  const std::size_t first_size = (f[20] | f[21] << 8 | f[22] << 16) >> 5;
  Vp8ArithmeticDecoder d;
  // The first partition starts at 30: 20 bytes of container headers and 10 of plain frame header.
  d.init(std::span<const std::uint8_t>(f.data() + 30, first_size));
  // The boolean decoder has no positions to jump to. The reads must follow the header's order, and
  // one left out would shift the meaning of those after it.
  EXPECT_EQ(d.read_bool(128), 0);  // colour space
  EXPECT_EQ(d.read_bool(128), 0);  // clamping
  EXPECT_EQ(d.read_bool(128), 0);  // no segmentation: one segment
  EXPECT_EQ(d.read_bool(128), 0);  // normal filter
  std::uint32_t level = 0;
  // Header numbers come highest bit first: six bits for the level, three for the sharpness and
  // seven for the index.
  for (int i = 0; i < 6; ++i) level = level << 1 | static_cast<std::uint32_t>(d.read_bool(128));
  std::uint32_t sharp = 0;
  for (int i = 0; i < 3; ++i) sharp = sharp << 1 | static_cast<std::uint32_t>(d.read_bool(128));
  EXPECT_EQ(sharp, 0u);
  EXPECT_EQ(d.read_bool(128), 0);  // no deltas
  EXPECT_EQ(d.read_bool(128), 0);
  EXPECT_EQ(d.read_bool(128), 0);  // one token partition
  std::uint32_t qi = 0;
  for (int i = 0; i < 7; ++i) qi = qi << 1 | static_cast<std::uint32_t>(d.read_bool(128));
  // Quality 80 puts every index between 11 and 27 (alphas -127..127).
  EXPECT_GE(qi, 11u);
  EXPECT_LE(qi, 27u);
  // The lone segment's index and filter strength must reach the header unchanged. The value-free
  // analysis result relies on its defaults.
  AnalysisResult a;  // a lone flat macroblock: alpha 0, beta 0
  const SegmentParams expected = set_segment_params(a, 80);
  EXPECT_EQ(qi, expected.quant[0]);
  EXPECT_EQ(level, expected.filter[0]);
}

// Each word keeps the number of decisions in its upper 16 bits and the number of 1s in its lower
// 16. This adds up the upper halves over all types, bands, contexts and nodes.
std::uint64_t decisions(const TokenStats& st) {
  std::uint64_t n = 0;
  for (const auto& t : st)
    for (const auto& b : t)
      for (const auto& c : b)
        for (std::uint32_t w : c) n += w >> 16;
  return n;
}

TEST(WebpLossyTokenStats, RecordedDecisions) {
  struct Stats {
    TokenStats v;
  };
  auto fresh = [] {
    auto s = std::make_unique<Stats>();
    std::memset(s.get(), 0, sizeof(Stats));
    return s;
  };
  {
    auto s = fresh();
    const std::int16_t zero[16] = {};
    // The arguments after the levels are the first position, the type and the context. The result
    // is 0 because the block has no nonzero level.
    EXPECT_EQ(record_vp8_block_stats(s->v, zero, 1, 0, 2, false), 0);
    EXPECT_EQ(s->v[0][VP8_BANDS[1]][2][0], 0x10000u);  // one decision, a 0 (end of block)
    EXPECT_EQ(decisions(s->v), 1u);
  }
  {
    // Only position 15: 1 at node 0, fifteen zeros at node 1, then 1 and
    // "not above 1"; no end-of-block decision follows.
    auto s = fresh();
    std::int16_t last[16] = {};
    last[15] = -1;
    // The sign of the last level needs no entry, since it has no adaptive probability.
    EXPECT_EQ(record_vp8_block_stats(s->v, last, 0, 3, 0, false), 1);
    EXPECT_EQ(decisions(s->v), 18u);
  }
  for (bool at_least_3 : {false, true}) {
    // Level 100 goes through node 10 unless the method is 3 or more, where
    // node 9 records it instead.
    auto s = fresh();
    std::int16_t big[16] = {100};
    record_vp8_block_stats(s->v, big, 0, 2, 0, at_least_3);
    const std::uint32_t* n = s->v[2][0][0];
    // 0x10001 is one decision that came out as 1.
    EXPECT_EQ(n[10], at_least_3 ? 0u : 0x10001u);
    EXPECT_EQ(n[9], at_least_3 ? 0x10001u : 0u);
    EXPECT_EQ(n[8], 0x10001u);
  }
  {
    // Counts halve before they overflow 16 bits.
    auto s = fresh();
    const std::int16_t zero[16] = {};
    // 70000 decisions do not fit 16 bits, so at least one halving must happen on the way.
    for (int i = 0; i < 70000; ++i) record_vp8_block_stats(s->v, zero, 0, 3, 0, false);
    const std::uint32_t w = s->v[3][0][0][0];
    EXPECT_LE(w >> 16, 0xFFFFu);
    EXPECT_GT(w >> 16, 0x8000u - 1);
    // No 1 was recorded, so halving must not create one by letting a bit of the upper half slip
    // into the lower.
    EXPECT_EQ(w & 0xFFFF, 0u);
  }
}

TEST(WebpLossyTokenStats, UnusedNodesKeepTheirDefaults) {
  std::vector<MacroblockRecord> records(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    MacroblockRecord& r = records[i];
    // The three level arrays are cleared by hand so that each block is empty and only end-of-block
    // decisions are recorded.
    std::memset(r.luma_levels, 0, sizeof r.luma_levels);
    std::memset(r.dc_levels, 0, sizeof r.dc_levels);
    std::memset(r.chroma_levels, 0, sizeof r.chroma_levels);
    // The middle record has another luma mode, so both ways of walking a macroblock's blocks are
    // counted.
    r.luma_mode = i == 1 ? 4 : 0;
    r.x = i;
    r.y = 0;
  }
  Checkpoints cp(nullptr);
  auto probs = compute_vp8_token_probabilities(records, records.size(), 3, true, cp);
  ASSERT_TRUE(probs.has_value());
  // Only end-of-block decisions were seen: every other node keeps its default and is not sent.
  for (int t = 0; t < 4; ++t)
    for (int b = 0; b < 8; ++b)
      for (int c = 0; c < 3; ++c)
        for (int i = 1; i < 11; ++i) {
          EXPECT_EQ(probs->update_flags[t][b][c][i], 0);
          EXPECT_EQ(probs->probabilities[t][b][c][i], VP8_DEFAULT_TOKEN_PROBS[t][b][c][i]);
        }
}

// The controlled intra4 search: the same candidate as the plain one, and a
// fixed number of checkpoints (method 0, first pass, a sub-block whose
// preselected mode quantizes to zeros: 200 + 70 + 1).
TEST(WebpLossyIntra4, ControlledSearchCountsItsCheckpoints) {
  // The top edge has 20 samples: 16 above the macroblock and 4 to its right for the last sub-block
  // of the row.
  std::uint8_t source[256], top[20], left[16];
  std::memset(source, 128, sizeof source);
  // 127 above and 129 to the left are the values VP8 uses outside the picture. Around a source of
  // 128 they leave only tiny residuals, which quantize to zero.
  std::memset(top, 127, sizeof top);
  std::memset(left, 129, sizeof left);
  const SegmentQuant q = build_segment_quant(20, -2, 0);
  Intra4Inputs in{};
  in.source = source;
  in.top = top;
  in.left = left;
  in.corner = 127;
  in.segment = &q;
  in.costs = &default_level_costs();
  in.method = 0;
  Intra4Candidate plain, controlled;
  // A null pointer runs the search without checkpoints.
  search_intra4(in, plain, nullptr);
  auto c = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
  Checkpoints cp(&*c);
  search_intra4(in, controlled, &cp);
  EXPECT_EQ(c->counter(), 16u * 271);
  EXPECT_EQ(plain.nonzero, 0u);
  EXPECT_EQ(std::memcmp(plain.modes, controlled.modes, 16), 0);
  EXPECT_EQ(plain.score, controlled.score);
  EXPECT_GE(plain.mode_cost, 211u);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(plain.modes[k], 0) << k;

  // Method 4 and a textured source: every sub-block tries all ten modes;
  // the budget stops the search at the same checkpoint every time.
  for (int i = 0; i < 256; ++i) source[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 3));
  in.method = 4;
  auto unlimited = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
  Checkpoints all(&*unlimited);
  search_intra4(in, controlled, &all);
  search_intra4(in, plain, nullptr);
  EXPECT_EQ(std::memcmp(plain.levels, controlled.levels, sizeof plain.levels), 0);
  const std::uint64_t used = unlimited->counter();
  // A lower bound only: one unit per sub-block plus at least 68 for each of the ten modes, 10896
  // in all.
  EXPECT_GE(used, 16u * (1 + 10 * 68));
  auto limited = LimitsController::create(used / 2, LimitResource::EncodeWorkUnits);
  Checkpoints half(&*limited);
  search_intra4(in, controlled, &half);
  // The fault stays in the Checkpoints object, so a caller must ask it before using the candidate,
  // which may be incomplete after a stop.
  ASSERT_TRUE(half.failed());
  const CodecFault f = half.take_fault();
  EXPECT_EQ(f.kind(), CodecFault::Kind::WorkBudgetExceeded);
  // The search stops on the first unit over the limit, just as the whole-file encoder does.
  EXPECT_EQ(f.observed(), used / 2 + 1);
}

}  // namespace
}  // namespace mavrel::codecs::webp::vp8enc
