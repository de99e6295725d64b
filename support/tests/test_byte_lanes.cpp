// The byte lanes' groups of 12 bytes at every width: a store takes the
// first 12 bytes of each lane of each register and ignores the last four,
// whatever they hold, and a load puts every group back in its place.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A width's store: the four registers of W bytes at `from` (4 W bytes) as
// groups of 12 bytes at `to` (3 W bytes); its load: the groups at `from`
// (3 W bytes) as four registers at `to` (4 W bytes).
using GroupFn = void (*)(const std::uint8_t* from, std::uint8_t* to);

}  // namespace

#define GROUP_ENTRY(TRAIT, STORE, LOAD)                                                                                \
  namespace {                                                                                                          \
  void STORE(const std::uint8_t* regs, std::uint8_t* out) {                                                            \
    TRAIT::store12_4(out, TRAIT::load(regs), TRAIT::load(regs + TRAIT::W), TRAIT::load(regs + 2 * TRAIT::W),           \
                     TRAIT::load(regs + 3 * TRAIT::W));                                                                \
  }                                                                                                                    \
  void LOAD(const std::uint8_t* in, std::uint8_t* regs) {                                                              \
    TRAIT::R r[4];                                                                                                     \
    TRAIT::load12_4(in, r[0], r[1], r[2], r[3]);                                                                       \
    for (std::size_t k = 0; k < 4; ++k) TRAIT::store(regs + k * TRAIT::W, r[k]);                                       \
  }                                                                                                                    \
  }

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "support/byte_lanes_128.hpp"
GROUP_ENTRY(mavrel::support::Lanes128, store_128, load_128)
MAVREL_END_TARGET

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "support/byte_lanes_256.hpp"
GROUP_ENTRY(mavrel::support::Lanes256, store_256, load_256)
MAVREL_END_TARGET

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
// The library's undefined-register idiom inside the permutes.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "support/byte_lanes_512.hpp"
GROUP_ENTRY(mavrel::support::Lanes512, store_512, load_512)
MAVREL_END_TARGET

namespace {

using mavrel::support::SimdTier;

// Each width with its bytes a register and the tier it needs.
struct Width {
  std::size_t w;
  SimdTier tier;
  GroupFn store, load;
  const char* name;
};

const Width WIDTHS[] = {{16, SimdTier::Sse41, store_128, load_128, "128"},
                        {32, SimdTier::Avx2, store_256, load_256, "256"},
                        {64, SimdTier::Avx512, store_512, load_512, "512"}};

TEST(ByteLanes, TwelveByteGroupsIgnoreTheLastFourBytesOfEachLane) {
  for (const Width& v : WIDTHS) {
    if (v.tier > mavrel::support::detected_tier()) continue;
    const std::size_t lanes = v.w / 16;
    // Group g (of 4 L) holds bytes 12 g + i; lane j of register k holds
    // group L k + j, and its last four bytes are 0xEE.
    std::vector<std::uint8_t> regs(4 * v.w, 0xEE), groups(3 * v.w);
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t j = 0; j < lanes; ++j) {
        const std::size_t g = lanes * k + j;
        for (std::size_t i = 0; i < 12; ++i) {
          regs[k * v.w + 16 * j + i] = static_cast<std::uint8_t>(12 * g + i);
          groups[12 * g + i] = static_cast<std::uint8_t>(12 * g + i);
        }
      }
    }
    std::vector<std::uint8_t> out(3 * v.w + 16, 0x55);
    v.store(regs.data(), out.data());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 3 * v.w), groups) << v.name;
    for (std::size_t b = 3 * v.w; b < out.size(); ++b) EXPECT_EQ(out[b], 0x55) << v.name << " byte " << b;
    std::vector<std::uint8_t> back(4 * v.w);
    v.load(groups.data(), back.data());
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t j = 0; j < lanes; ++j) {
        EXPECT_EQ(std::memcmp(back.data() + k * v.w + 16 * j, regs.data() + k * v.w + 16 * j, 12), 0)
            << v.name << " register " << k << " lane " << j;
      }
    }
  }
}

}  // namespace
#endif
