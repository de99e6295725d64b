// Backward references of the lossless encoder: distance codes, prefix
// coding, match lengths and the greedy parse.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "codecs/webp/native/distance_map.hpp"
#include "codecs/webp/native/encoder/backward_refs.hpp"

namespace mavrel::codecs::webp {
namespace {

TEST(WebpBackwardRefs, DistanceCodes) {
  // 1999 pixels back in rows of 1000: one column right, two rows up.
  const std::uint64_t code = distance_to_plane_code(1000, 1999);
  ASSERT_GE(code, 1u);
  ASSERT_LE(code, 120u);
  EXPECT_EQ(VP8L_DISTANCE_MAP[code - 1][0], -1);
  EXPECT_EQ(VP8L_DISTANCE_MAP[code - 1][1], 2);
  EXPECT_EQ(distance_to_plane_code(1, 1), 1u);  // the pixel above: the map's first pair
  EXPECT_EQ(distance_to_plane_code(1000, 500), 620u);

  // Every short code maps back to its distance as a reader computes it.
  for (std::uint32_t width : {1u, 2u, 3u, 9u, 16u, 1000u}) {
    for (std::uint64_t d = 1; d < 3000; ++d) {
      const std::uint64_t c = distance_to_plane_code(width, d);
      if (c > 120) {
        EXPECT_EQ(c, d + 120);
        continue;
      }
      const std::int64_t back = VP8L_DISTANCE_MAP[c - 1][0] + std::int64_t{VP8L_DISTANCE_MAP[c - 1][1]} * width;
      ASSERT_EQ(back, static_cast<std::int64_t>(d)) << "width " << width << " distance " << d;
    }
  }
}

TEST(WebpBackwardRefs, PrefixCodingRoundTrips) {
  EXPECT_EQ(prefix_encode(1), (PrefixCoded{0, 0, 0}));
  EXPECT_EQ(prefix_encode(4), (PrefixCoded{3, 0, 0}));
  EXPECT_EQ(prefix_encode(5), (PrefixCoded{4, 1, 0}));
  EXPECT_EQ(prefix_encode(4095).code, 23u);
  EXPECT_EQ(prefix_encode(std::uint64_t{1} << 20).code, 39u);
  for (std::uint64_t v = 1; v < 70000; ++v) {
    const PrefixCoded p = prefix_encode(v);
    const std::uint64_t back =
        p.code < 4 ? p.code + 1 : ((std::uint64_t{2} + (p.code & 1)) << ((p.code - 2) >> 1)) + p.extra_value + 1;
    ASSERT_EQ(p.extra_bits, p.code < 4 ? 0 : (p.code - 2) >> 1);
    ASSERT_EQ(back, v);
  }
}

TEST(WebpBackwardRefs, MatchLength) {
  std::vector<std::uint32_t> px(700, 5);
  px[650] = 6;
  EXPECT_EQ(*find_match_length(px, 1, 0, 0, nullptr), 0u);
  EXPECT_EQ(*find_match_length(px, 300, 0, 300, nullptr), 300u);
  EXPECT_EQ(*find_match_length(px, 400, 100, 300, nullptr), 250u);  // stops at pixel 650
  auto controller = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::NoBudget);
  EXPECT_EQ(*find_match_length(px, 300, 0, 300, &*controller), 300u);
  EXPECT_EQ(controller->counter(), 1u);
}

TEST(WebpBackwardRefs, GreedyParse) {
  BackwardRefs out;
  const std::vector<std::uint32_t> one = {7};
  ASSERT_TRUE(backward_refs_lz77(one, HashChain(1), nullptr, out).has_value());
  EXPECT_EQ(out, (BackwardRefs{BackwardRef::literal(7)}));

  // No match of 4 or more: literals only.
  std::vector<std::uint32_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  HashChain short_matches(px.size(), HashChainEntry{1, 3});
  ASSERT_TRUE(backward_refs_lz77(px, short_matches, nullptr, out).has_value());
  EXPECT_EQ(out.size(), px.size());

  // A copy of 4 that nothing in the look-ahead out-reaches stays whole.
  HashChain chain(px.size());
  chain[2] = {2, 4};
  ASSERT_TRUE(backward_refs_lz77(px, chain, nullptr, out).has_value());
  EXPECT_EQ(out, (BackwardRefs{BackwardRef::literal(1), BackwardRef::literal(2), BackwardRef::copy(2, 4),
                               BackwardRef::literal(7), BackwardRef::literal(8), BackwardRef::literal(9),
                               BackwardRef::literal(10)}));

  // A look-ahead match reaching farther shortens the copy to end where it starts.
  chain[4] = {1, 5};
  ASSERT_TRUE(backward_refs_lz77(px, chain, nullptr, out).has_value());
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[2], BackwardRef::copy(2, 2));
  EXPECT_EQ(out[3], BackwardRef::copy(1, 5));

  // The next pixel's match runs to the end: pixel i goes out as a literal.
  // That copy's own look-ahead stops at the last pixel (its reach is the
  // end), so it ends one pixel short.
  HashChain to_end(px.size());
  to_end[3] = {3, 4};
  to_end[4] = {1, 6};
  ASSERT_TRUE(backward_refs_lz77(px, to_end, nullptr, out).has_value());
  EXPECT_EQ(out, (BackwardRefs{BackwardRef::literal(1), BackwardRef::literal(2), BackwardRef::literal(3),
                               BackwardRef::literal(4), BackwardRef::copy(1, 5), BackwardRef::literal(10)}));
}

}  // namespace
}  // namespace mavrel::codecs::webp
