#include <gtest/gtest.h>

#include "support/simd_targets.hpp"

using namespace mavrel::support;

namespace {

int twin_scalar() { return 0; }
int twin_sse41() { return 2; }
int twin_avx2() { return 3; }

}  // namespace

TEST(SimdTargets, TierNamesRoundTrip) {
  // The cast relies on the tiers being numbered without gaps from 0 up to Avx512Icl.
  for (int t = 0; t <= static_cast<int>(SimdTier::Avx512Icl); ++t) {
    const auto tier = static_cast<SimdTier>(t);
    EXPECT_EQ(parse_tier(tier_name(tier)), tier) << tier_name(tier);
  }
  EXPECT_EQ(parse_tier("avx3"), std::nullopt);
}

TEST(SimdTargets, PickTakesTheWidestTwinUnderTheLimit) {
  const Twins<int (*)()> twins{.scalar = twin_scalar, .sse41 = twin_sse41, .avx2 = twin_avx2};
  struct Case {
    SimdTier limit;
    int result;
    SimdTier tier;
  };
  // With no twin at the limit, the pick falls to the next lower one and reports that twin's tier:
  // a limit of Sse2 gives Scalar, and Avx512Icl gives Avx2.
  for (const Case& c : {Case{SimdTier::Scalar, 0, SimdTier::Scalar}, Case{SimdTier::Sse2, 0, SimdTier::Scalar},
                        Case{SimdTier::Sse41, 2, SimdTier::Sse41}, Case{SimdTier::Avx2, 3, SimdTier::Avx2},
                        Case{SimdTier::Avx512Icl, 3, SimdTier::Avx2}}) {
    const auto p = twins.pick_up_to(c.limit);
    EXPECT_EQ(p.fn(), c.result) << tier_name(c.limit);
    EXPECT_EQ(p.tier, c.tier) << tier_name(c.limit);
  }
}

TEST(SimdTargets, CapLowersTheActiveTierForItsScope) {
  const SimdTier detected = detected_tier();
  EXPECT_LE(active_tier(), detected);
  {
    ScopedTierCap cap(SimdTier::Scalar);
    EXPECT_EQ(active_tier(), SimdTier::Scalar);
    const Twins<int (*)()> twins{.scalar = twin_scalar, .avx2 = twin_avx2};
    EXPECT_FALSE(twins.pick().vector());
  }
  {
    // A cap above the processor never raises the tier past what it runs.
    ScopedTierCap cap(SimdTier::Avx512Icl);
    // This also needs the Scalar cap to have ended with its block.
    EXPECT_EQ(active_tier(), detected);
  }
#if MAVREL_X86_64
  EXPECT_GE(detected, SimdTier::Sse2);
#endif
}
