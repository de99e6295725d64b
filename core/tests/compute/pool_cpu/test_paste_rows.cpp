// The paste row twins against the scalar twin and the rules written out:
// repacks between RGB and RGBA with and without weights, and the 16-bit grey
// blend over every weight and every destination sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/paste_rows.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel::compute::pool_cpu;
using mavrel::support::SimdTier;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeatable noise from a linear congruential generator: the same seed gives the same row. The top
// byte is taken because the low bits of such a generator repeat after a few steps.
Bytes row_noise(std::size_t n, std::uint32_t seed) {
  Bytes v(n);
  std::uint32_t s = seed * 2654435761u + 1u;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

// Collects the versions of a row function that this machine can run. Tiers above the detected one
// are left out, as their instructions may not exist here, and so are tiers for which no function
// is registered.
template <class Fn>
std::vector<std::pair<SimdTier, Fn>> paste_twins(const mavrel::support::Twins<Fn>& twins) {
  std::vector<std::pair<SimdTier, Fn>> out;
  for (int t = 0; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const auto tier = static_cast<SimdTier>(t);
    if (Fn f = twins.at(tier)) out.emplace_back(tier, f);
  }
  return out;
}

std::string tier_label(SimdTier t) { return std::string(mavrel::support::tier_name(t)); }

// Around every twin's step (16, 32, 64 pixels) and across the 256-pixel
// pieces the vector twins blend at a time.
constexpr std::size_t PASTE_ROW_LENGTHS[] = {0,  1,  2,  3,  4,  5,  7,  8,  15, 16,  17,  31,  32,  33,  47,
                                   48, 63, 64, 65, 70, 95, 96, 127, 128, 129, 255, 256, 257, 300, 1001};

// The repack written out: a-byte source pixels as b-byte destination pixels
// (alpha 255 added or dropped), blended through one weight a pixel.
Bytes repack_reference(const Bytes& src, const Bytes& dst, const Bytes* mask, std::size_t n, std::size_t a,
                       std::size_t b, bool premultiplied) {
  Bytes out(n * b);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < b; ++k) {
      // The source's own fourth byte is never read. A fourth byte arises only for a four-byte
      // destination, and is then 255 whatever the source was.
      const std::uint8_t s = k < 3 ? src[a * i + k] : 255;
      const std::uint8_t d = dst[b * i + k];
      if (mask == nullptr) {
        out[b * i + k] = s;
      } else {
        const std::uint8_t m = (*mask)[i];
        out[b * i + k] = premultiplied ? blend_premultiplied_byte(s, d, m) : blend_masked_byte(s, d, m);
      }
    }
  }
  return out;
}

// The row functions of one repack, with the bytes per pixel of its source and its destination; the
// buffers of the test are sized from these two.
struct RepackCase {
  const char* name;
  const mavrel::support::Twins<RepackPasteRow>& twins;
  std::size_t a, b;
};

}  // namespace

TEST(PasteRows, RepackTwinsMatchTheRuleAtEveryLength) {
  const RepackCase cases[] = {{"RGBA into RGB", rgba_into_rgb_row_twins(), 4, 3},
                              {"RGB into RGBA", rgb_into_rgba_row_twins(), 3, 4}};
  for (const RepackCase& c : cases) {
    for (std::size_t n : PASTE_ROW_LENGTHS) {
      const Bytes src = row_noise(n * c.a, 1), dst = row_noise(n * c.b, 2), mask = row_noise(n, 3);
      // Rule 0 passes no mask, rule 1 blends straight and rule 2 premultiplied. The flag stays
      // false without a mask, where there is nothing to weight.
      for (int rule = 0; rule < 3; ++rule) {
        const Bytes* m = rule == 0 ? nullptr : &mask;
        const bool premultiplied = rule == 2;
        const Bytes expected = repack_reference(src, dst, m, n, c.a, c.b, premultiplied);
        for (const auto& [tier, twin] : paste_twins(c.twins)) {
          const std::string what = std::string(c.name) + " " + tier_label(tier) + ", " + std::to_string(n) +
                                   " pixels, rule " + std::to_string(rule);
          // The 64 extra bytes are a guard: a vector store that runs past the last pixel changes
          // the 0xA5 filling.
          Bytes out(n * c.b + 64, 0xA5);
          twin(src.data(), dst.data(), m ? m->data() : nullptr, out.data(), n, premultiplied);
          EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n * c.b)), expected) << what;
          EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(n * c.b), out.end()), Bytes(64, 0xA5))
              << what << ": wrote past the row";
          // The destination row is also the output here, so a twin must load each piece before it
          // stores over it. One that writes ahead of its reading blends with its own results.
          Bytes in_place = dst;
          twin(src.data(), in_place.data(), m ? m->data() : nullptr, in_place.data(), n, premultiplied);
          EXPECT_EQ(in_place, expected) << what << ": written over the destination";
        }
      }
    }
  }
}

// Source alpha never reaches an RGB destination, even with alpha 0; an RGB
// source pastes alpha 255, blended with the destination's like a colour.
TEST(PasteRows, AlphaBytesOfTheRepacks) {
  const Bytes rgba = {10, 20, 30, 0, 40, 50, 60, 128};
  const Bytes rgb_dst = {1, 2, 3, 4, 5, 6};
  const Bytes rgb = {10, 20, 30, 40, 50, 60};
  const Bytes rgba_dst = {1, 2, 3, 0, 4, 5, 6, 100};
  // Weight 128 for the first pixel: red is (10 * 128 + 1 * 127 + 127) / 255 = 6.
  const Bytes half = {128, 0};
  for (const auto& [tier, twin] : paste_twins(rgba_into_rgb_row_twins())) {
    Bytes out(6);
    // No mask is passed, so the first pixel's colours arrive in full in spite of its alpha of 0.
    twin(rgba.data(), rgb_dst.data(), nullptr, out.data(), 2, false);
    EXPECT_EQ(out, (Bytes{10, 20, 30, 40, 50, 60})) << tier_label(tier);
  }
  for (const auto& [tier, twin] : paste_twins(rgb_into_rgba_row_twins())) {
    Bytes out(8);
    twin(rgb.data(), rgba_dst.data(), half.data(), out.data(), 2, false);
    // (255 · 128 + 0 · 127 + 127) / 255 = 128; weight 0 keeps the destination.
    EXPECT_EQ(out, (Bytes{6, 11, 17, 128, 4, 5, 6, 100})) << tier_label(tier);
  }
}

// Every weight against every destination sample (the source a fixed
// scramble of both), by each rule: the widened products and the division by
// 255 with its correction step give the integer rule's samples, the
// premultiplied sum wrapping at 65,536.
TEST(PasteRows, Luma16TwinsMatchTheRuleOnEveryWeightAndSample) {
  // One pixel for each 16-bit value, so the index of a pixel is also its destination sample.
  const std::size_t n = 65536;
  std::vector<std::uint16_t> src(n);
  Bytes dst(2 * n), mask(n), expected(2 * n), out(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<std::uint16_t>(i);
    // The row functions take destination and output as bytes, with samples in the machine's own
    // byte order.
    std::memcpy(&dst[2 * i], &d, 2);
  }
  const Luma16Rule rules[] = {Luma16Rule::Straight, Luma16Rule::Premultiplied, Luma16Rule::Bilevel};
  for (int w = 0; w < 256; ++w) {
    std::fill(mask.begin(), mask.end(), static_cast<std::uint8_t>(w));
    // The factor is odd, so modulo 65,536 each source value turns up once for every weight; the
    // added term shifts the pairing with the destination from one weight to the next.
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<std::uint16_t>(i * 40503u + static_cast<unsigned>(w) * 977u);
    for (Luma16Rule rule : rules) {
      luma16_paste_row_scalar(src.data(), dst.data(), mask.data(), expected.data(), n, rule);
      // The scalar twin is held to the formula at every 997th sample and the vector twins to the
      // scalar twin at all of them, which ties both to the rule without evaluating it over 16
      // million times for each rule.
      for (std::size_t i = 0; i < n; i += 997) {
        const std::uint32_t s = src[i], d = static_cast<std::uint32_t>(i), m = static_cast<std::uint32_t>(w);
        std::uint16_t e = 0;
        std::memcpy(&e, &expected[2 * i], 2);
        // The straight sum is at most 65,535 * 255 + 127 and fits in 32 bits. The premultiplied
        // one can pass 65,535: source 65,535 over 1000 at weight 0 gives 66,535, kept as 999.
        const std::uint32_t want = rule == Luma16Rule::Bilevel        ? (m != 0 ? s : d)
                                   : rule == Luma16Rule::Premultiplied ? (s + (d * (255 - m) + 127) / 255) & 0xFFFF
                                                                       : (s * m + d * (255 - m) + 127) / 255;
        ASSERT_EQ(e, want) << "weight " << w << ", sample " << i;
      }
      for (const auto& [tier, twin] : paste_twins(luma16_paste_row_twins())) {
        // The scalar twin produced the expected row, so comparing it with itself would show
        // nothing.
        if (tier == SimdTier::Scalar) continue;
        twin(src.data(), dst.data(), mask.data(), out.data(), n, rule);
        ASSERT_EQ(out, expected) << tier_label(tier) << ", weight " << w << ", rule " << static_cast<int>(rule);
      }
    }
  }
}

TEST(PasteRows, Luma16TwinsAtEveryLengthAndUnalignedRows) {
  for (std::size_t n : PASTE_ROW_LENGTHS) {
    // The source is a vector of samples and stays aligned for them; only destination and output
    // are moved to odd addresses.
    std::vector<std::uint16_t> src(n);
    const Bytes noise_src = row_noise(2 * n, 4);
    std::memcpy(src.data(), noise_src.data(), 2 * n);
    // The destination and output rows start one byte into their buffers.
    const Bytes dst = row_noise(2 * n + 1, 5), mask = row_noise(n, 6);
    for (Luma16Rule rule : {Luma16Rule::Straight, Luma16Rule::Premultiplied, Luma16Rule::Bilevel}) {
      Bytes expected(2 * n + 1);
      luma16_paste_row_scalar(src.data(), dst.data() + 1, mask.data(), expected.data() + 1, n, rule);
      for (const auto& [tier, twin] : paste_twins(luma16_paste_row_twins())) {
        // One byte to skip, the 2 * n bytes of the row, then 64 guard bytes. The skipped byte
        // differs from the one in expected, so the comparisons start after it.
        Bytes out(2 * n + 65, 0xA5);
        twin(src.data(), dst.data() + 1, mask.data(), out.data() + 1, n, rule);
        EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 1 + static_cast<std::ptrdiff_t>(2 * n)),
                  Bytes(expected.begin() + 1, expected.end()))
            << tier_label(tier) << ", " << n << " samples";
        EXPECT_EQ(Bytes(out.begin() + 1 + static_cast<std::ptrdiff_t>(2 * n), out.end()), Bytes(64, 0xA5))
            << tier_label(tier) << ": wrote past the row";
        // In place and unaligned together: loads and stores share one odd address, and the tail of
        // a row must not be blended twice.
        Bytes in_place = dst;
        twin(src.data(), in_place.data() + 1, mask.data(), in_place.data() + 1, n, rule);
        EXPECT_EQ(Bytes(in_place.begin() + 1, in_place.end()), Bytes(expected.begin() + 1, expected.end()))
            << tier_label(tier) << ": written over the destination";
      }
    }
  }
}
