/*
 * Holds the vector versions of the row kernels to their scalar versions, and the scalar versions
 * to byte formulas or worked examples. It covers the masked blend, the alpha composite, the blend
 * by a factor, and the interleaving and extraction of bands. Vector versions are compared byte for
 * byte, over whole input ranges where these are small enough and over row lengths that leave a
 * tail. Kernels that the processor cannot run are left out, so what a run covers depends on the
 * machine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "raster/band_rows.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel::compute::pool_cpu;
using namespace mavrel::raster;

namespace {

// Repeatable bytes: the same seed gives the same row, so a failure can be reproduced, while
// different seeds keep source, destination and mask apart.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t s = seed * 2654435761u + 1u;
  for (auto& b : v) {
    // The arithmetic wraps modulo 2^32 by design. The top byte is taken because the low bits of
    // such a generator repeat after short periods.
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

// Lengths around the vector steps of every kernel.
constexpr std::size_t LENGTHS[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 127, 128, 129, 1001};

}  // namespace

TEST(BlendRows, MaskedByteFormula) {
  // (255 × 128 + 0 × 127 + 127) / 255 = 32767 / 255, which is 128 in integer division.
  EXPECT_EQ(blend_masked_byte(255, 0, 128), 128);
  EXPECT_EQ(blend_masked_byte(200, 100, 0), 100);
  EXPECT_EQ(blend_masked_byte(200, 100, 255), 200);
  // The source is added whole and only the destination is scaled by 255 minus the mask, so the sum
  // can pass 255 and wraps: 300 - 256 = 44.
  EXPECT_EQ(blend_premultiplied_byte(200, 100, 0), 44);  // (200 + 100) mod 256
  EXPECT_EQ(blend_premultiplied_byte(200, 100, 255), 200);
}

// The vector twins of the masked blend this processor runs, with their tier.
std::vector<std::pair<mavrel::support::SimdTier, BlendMaskRow>> vector_mask_twins() {
  std::vector<std::pair<mavrel::support::SimdTier, BlendMaskRow>> out;
  // The detected tier is the upper bound because a kernel for a higher one could use instructions
  // this processor lacks. Tiers without a kernel of their own hold a null pointer and are skipped.
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const auto tier = static_cast<mavrel::support::SimdTier>(t);
    if (BlendMaskRow f = blend_mask_row_twins().at(tier)) out.emplace_back(tier, f);
  }
  return out;
}

// Every (s, d, m) through every twin, straight and premultiplied: the vector
// division by 255 is exact over the whole range of the blend's sum, and the
// premultiplied sum wraps as the reference's.
TEST(BlendRows, MaskRowTwinsAgreeOnEveryTriple) {
  // 65536 is 256 × 256, one entry for each pair of source and destination byte. With the 256
  // weights of the loop below, that makes 16,777,216 triples for each of the two blends.
  std::vector<std::uint8_t> s(65536), d(65536), m(65536), a(65536), b(65536);
  for (std::size_t i = 0; i < 65536; ++i) {
    s[i] = static_cast<std::uint8_t>(i & 255);
    d[i] = static_cast<std::uint8_t>(i >> 8);
  }
  for (bool premultiplied : {false, true}) {
    for (int w = 0; w < 256; ++w) {
      std::fill(m.begin(), m.end(), static_cast<std::uint8_t>(w));
      blend_mask_row_scalar(s.data(), d.data(), m.data(), a.data(), 65536, 1, premultiplied);
      // Spot check of the scalar row itself. 4099 is 16 × 256 + 3, so each step raises the source
      // byte by 3 (modulo 256) and the destination byte by 16, and 16 pairs per weight are tested.
      for (std::size_t i = 0; i < 65536; i += 4099) {
        ASSERT_EQ(a[i], premultiplied ? blend_premultiplied_byte(s[i], d[i], static_cast<std::uint8_t>(w))
                                      : (s[i] * w + d[i] * (255 - w) + 127) / 255);
      }
      for (const auto& [tier, twin] : vector_mask_twins()) {
        twin(s.data(), d.data(), m.data(), b.data(), 65536, 1, premultiplied);
        ASSERT_EQ(a, b) << "tier " << mavrel::support::tier_name(tier) << ", weight " << w << ", premultiplied "
                        << premultiplied;
      }
    }
  }
}

// Each channel count and lengths around every twin's step (the padded last
// step, AVX-512's masked one), also written over the destination.
TEST(BlendRows, MaskRowTwinsAgreePerChannelCount) {
  for (bool premultiplied : {false, true}) {
    for (std::size_t c = 1; c <= 4; ++c) {
      for (std::size_t n : LENGTHS) {
        // The mask holds one weight per pixel, not per byte, so its length is `n`, and byte `i` is
        // checked against m[i / c].
        const auto s = noise(n * c, 1), d = noise(n * c, 2), m = noise(n, 3);
        std::vector<std::uint8_t> a(n * c);
        blend_mask_row_scalar(s.data(), d.data(), m.data(), a.data(), n, c, premultiplied);
        for (std::size_t i = 0; i < n * c; ++i) {
          ASSERT_EQ(a[i], premultiplied ? blend_premultiplied_byte(s[i], d[i], m[i / c])
                                        : blend_masked_byte(s[i], d[i], m[i / c]));
        }
        for (const auto& [tier, twin] : vector_mask_twins()) {
          // Guard bytes past the row stay as they were.
          std::vector<std::uint8_t> b(n * c + 64, 0xA5), in_place = d;
          twin(s.data(), d.data(), m.data(), b.data(), n, c, premultiplied);
          EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n * c)), a)
              << mavrel::support::tier_name(tier) << ": " << c << " channels, " << n << " pixels";
          EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(n * c), b.end()),
                    std::vector<std::uint8_t>(64, 0xA5))
              << mavrel::support::tier_name(tier) << " wrote past the row";
          // Output and destination are the same row here. A kernel that wrote a step before
          // reading all of its destination bytes would blend its own output.
          twin(s.data(), in_place.data(), m.data(), in_place.data(), n, c, premultiplied);
          EXPECT_EQ(in_place, a) << mavrel::support::tier_name(tier) << ": written over the destination";
        }
      }
    }
  }
}

TEST(BlendRows, AlphaCompositeExamples) {
  const std::uint8_t src[] = {255, 0, 0, 128, 9, 9, 9, 0, 10, 20, 30, 255, 40, 50, 60, 128};
  // The first pixel is half red over opaque blue: red is 255 × 128 / 255 = 128, blue is 255 × 127
  // / 255 = 127, and the alpha stays 255.
  const std::uint8_t dst[] = {0, 0, 255, 255, 1, 2, 3, 4, 200, 200, 200, 7, 0, 0, 0, 0};
  std::uint8_t out[16];
  alpha_composite_row_scalar(src, dst, out, 4, 4);
  const std::uint8_t expected[] = {128, 0, 127, 255,  // the documented example
                                   1,   2, 3,   4,    // transparent source: destination kept
                                   10,  20, 30, 255,  // opaque source: its colour, alpha 255
                                   40,  50, 60, 128};  // over transparent: colour kept, alpha 128
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 16), std::vector<std::uint8_t>(expected, expected + 16));
  // The same rule with one colour channel: 255 at alpha 128 over an opaque 0 gives 128, and the
  // result is opaque.
  const std::uint8_t la_src[] = {255, 128}, la_dst[] = {0, 255};
  std::uint8_t la_out[2];
  alpha_composite_row_scalar(la_src, la_dst, la_out, 1, 2);
  EXPECT_EQ(la_out[0], 128);
  EXPECT_EQ(la_out[1], 255);
}

// Every pair of alphas, with colour bytes that sweep the range: the vector
// quotient with its correction step equals the integer division.
TEST(BlendRows, AlphaCompositeTwinsAgreeOnEveryAlphaPair) {
  if (!has_avx2_blend_rows()) GTEST_SKIP() << "no AVX2 on this CPU";
  const std::size_t n = 65536;
  std::vector<std::uint8_t> s = noise(4 * n, 4), d = noise(4 * n, 5);
  // The alphas run through all 65536 pairs. One colour byte of each row is tied to the index, and
  // the others keep their noise.
  for (std::size_t i = 0; i < n; ++i) {
    s[4 * i + 3] = static_cast<std::uint8_t>(i & 255);
    d[4 * i + 3] = static_cast<std::uint8_t>(i >> 8);
    s[4 * i] = static_cast<std::uint8_t>(i);
    d[4 * i + 1] = static_cast<std::uint8_t>(255 - (i & 255));
  }
  std::vector<std::uint8_t> a(4 * n), b(4 * n);
  alpha_composite_row_scalar(s.data(), d.data(), a.data(), n, 4);
  alpha_composite_row_avx2(s.data(), d.data(), b.data(), n, 4);
  EXPECT_EQ(a, b);
  // Short rows reuse the start of the same buffers. With two channels the bytes are simply read as
  // pairs, so other values serve as alpha.
  for (std::size_t len : LENGTHS) {
    for (std::size_t c : {std::size_t{2}, std::size_t{4}}) {
      std::vector<std::uint8_t> x(len * c), y(len * c);
      alpha_composite_row_scalar(s.data(), d.data(), x.data(), len, c);
      alpha_composite_row_avx2(s.data(), d.data(), y.data(), len, c);
      EXPECT_EQ(x, y) << len << " pixels of " << c;
    }
  }
}

TEST(BlendRows, FactorBlendExamplesAndTwins) {
  EXPECT_EQ(blend_factor_byte(0, 255, 0.5f), 127);  // 127.5 truncated
  // 100 + 2 × (200 - 100) = 300 is clamped to 255. The factor may lie outside 0..1, which
  // extrapolates beyond either image.
  EXPECT_EQ(blend_factor_byte(100, 200, 2.0f), 255);
  EXPECT_EQ(blend_factor_byte(100, 200, -1.0f), 0);
  EXPECT_EQ(blend_factor_byte(100, 200, std::numeric_limits<float>::quiet_NaN()), 0);
  // 128 + f (63 − 128) with f = 16,519,105 × 2^-48 is 128 − 2^-18 − 2^-48:
  // one rounding gives the float below 128 (byte 127), while a double sum
  // rounded to nearest lands on the midpoint 128 − 2^-18 and ties up to 128.
  const float tie = std::ldexp(16519105.0f, -48);
  EXPECT_EQ(blend_factor_byte(128, 63, tie), 127);
  const float factors[] = {0.0f, 0.5f, 1.0f, 0.3f, -0.7f, 1.9f, 1e30f, tie, -tie, std::ldexp(1.0f, -126),
                           std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                           0.99999994f, 1.00000012f, 1.0f / 3.0f};
  std::vector<std::uint8_t> a(65536), b(65536);
  for (std::size_t i = 0; i < 65536; ++i) {
    a[i] = static_cast<std::uint8_t>(i & 255);
    b[i] = static_cast<std::uint8_t>(i >> 8);
  }
  const auto& twins = blend_factor_row_twins();
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const BlendFactorRow twin = twins.at(static_cast<mavrel::support::SimdTier>(t));
    if (twin == nullptr) continue;
    SCOPED_TRACE(std::string(mavrel::support::tier_name(static_cast<mavrel::support::SimdTier>(t))));
    for (float f : factors) {
      for (std::size_t n : {std::size_t{65536}, std::size_t{65}, std::size_t{33}, std::size_t{31}, std::size_t{17},
                            std::size_t{15}, std::size_t{1}, std::size_t{0}}) {
        // Both rows start with the same filler and have four bytes more than the kernel may write.
        // Comparing them whole thus also catches a write past `n`, including one at `n` = 0.
        std::vector<std::uint8_t> x(n + 4, 0xEE), y(n + 4, 0xEE);
        blend_factor_row_scalar(a.data(), b.data(), x.data(), n, f);
        twin(a.data(), b.data(), y.data(), n, f);
        EXPECT_EQ(x, y) << "factor " << f << ", " << n << " bytes";
      }
    }
    // In the buffers above, the pair (128, 63) sits at index 63 × 256 + 128 = 16256, which only
    // the longest row reaches. A row of one byte puts the same rounding case through the kernel's
    // handling of short rows.
    std::uint8_t one = 0;
    const std::uint8_t x = 128, y = 63;
    twin(&x, &y, &one, 1, tie);
    EXPECT_EQ(one, 127);
  }
}

TEST(BandRows, InterleaveAndExtractTwinsAgree) {
  for (std::size_t c = 2; c <= 4; ++c) {
    for (std::size_t n : LENGTHS) {
      std::vector<std::vector<std::uint8_t>> planes;
      // Four slots for at most four planes; those from `c` on stay null.
      const std::uint8_t* ptr[4] = {};
      for (std::size_t k = 0; k < c; ++k) {
        planes.push_back(noise(n, static_cast<std::uint32_t>(10 + k)));
        // The pointer stays valid when `planes` grows, because moving a vector keeps its heap
        // buffer.
        ptr[k] = planes.back().data();
      }
      std::vector<std::uint8_t> a(n * c), b(n * c);
      interleave_row_scalar(ptr, c, a.data(), n);
      // With three planes, byte 7 is plane 7 % 3 = 1 at pixel 7 / 3 = 2.
      for (std::size_t i = 0; i < n * c; ++i) ASSERT_EQ(a[i], planes[i % c][i / c]);
      for (std::size_t k = 0; k < c; ++k) {
        std::vector<std::uint8_t> x(n), y(n);
        extract_row_scalar(a.data(), c, k, x.data(), n);
        // Extraction must undo the interleave, so the original plane is the reference for both the
        // scalar and the AVX2 version.
        EXPECT_EQ(x, planes[k]);
        if (has_avx2_band_rows()) {
          extract_row_avx2(a.data(), c, k, y.data(), n);
          EXPECT_EQ(y, planes[k]) << "band " << k << " of " << c << ", " << n << " pixels";
        }
      }
      if (has_avx2_band_rows()) {
        interleave_row_avx2(ptr, c, b.data(), n);
        EXPECT_EQ(a, b) << c << " planes, " << n << " pixels";
      }
    }
  }
}
