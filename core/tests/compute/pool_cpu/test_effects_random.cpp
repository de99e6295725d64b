/*
 * Checks the noise and spread effects, which draw from one random generator shared by the whole
 * process. A test puts that generator in its initial state, runs an effect through its pixel-level
 * function or its executor, and compares the output with fixed values. Reading the state
 * afterwards counts the draws: n draws from the initial state leave it equal to
 * effect_rng_jump_factor(n). The fixed bytes hold for the first drawing call after a reset, so
 * another drawing call put in between would shift them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "compute/effect_rng.hpp"
#include "compute/pool_cpu/ops/effects_random.hpp"
#include "pool_cpu_fixtures.hpp"
#include "raster/buffer.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

// Puts the process's generator in the state a fresh process starts with.
void fresh_generator() {
  auto lock = lock_effect_rng();
  // A failed assertion leaves this helper alone, not the test that called it.
  ASSERT_TRUE(lock);
  lock->set_state(EFFECT_RNG_INITIAL_STATE);
}

// The temporary lock is released at the end of the expression, so an effect can take it in the
// next statement.
std::uint32_t generator_state() { return lock_effect_rng()->state(); }

ImageOp noise_op(double sigma) { return ImageOp(ImageOp::EffectNoise{sigma}); }
// The record holds a signed distance, so 2^31 would turn negative here; distances that large go
// straight to effect_spread().
ImageOp spread(std::uint32_t d) { return ImageOp(ImageOp::EffectSpread{static_cast<std::int32_t>(d)}); }

}  // namespace

TEST(PoolCpuEffectsRandom, NoiseFromAFreshGeneratorGivesItsKnownBytesAndDraws) {
  fresh_generator();
  const DynamicImage out = ok_image(op_effects_effect_noise(zeroed(DynamicTag::ImageRgb16, 8, 1), noise_op(30.0),
                                                            std::nullopt));
  // The source is 16-bit RGB and the result 8-bit grey: the output takes its size from the source,
  // not its storage.
  EXPECT_EQ(out.tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{176, 133, 118, 133, 56, 108, 122, 105}));
  // Eight pixels take 11 pairs and four pixels take 5, so the number of draws is not a fixed
  // multiple of the pixel count.
  EXPECT_EQ(generator_state(), effect_rng_jump_factor(22));  // 11 pairs
  // The same state, any sigma, another shape of the same pixel count: the
  // same draws in row-major order.
  fresh_generator();
  auto bytes = effect_noise(4, 2, 30.0);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), bytes_of(out));
  fresh_generator();
  bytes = effect_noise(4, 1, 0.0);
  ASSERT_TRUE(bytes);
  // Sigma 0 leaves the middle value 128 everywhere, yet the draws are still made.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), std::vector<std::uint8_t>(4, 128));
  EXPECT_EQ(generator_state(), effect_rng_jump_factor(10));
}

TEST(PoolCpuEffectsRandom, NoiseOfUnusualSigmas) {
  struct Case {
    double sigma;
    bool (*check)(std::uint8_t);
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), [](std::uint8_t v) { return v == 0; }},
      {1e300, [](std::uint8_t v) { return v == 0 || v == 255; }},  // infinite in single precision
      {1e-60, [](std::uint8_t v) { return v == 128; }},            // zero in single precision
  };
  for (const Case& c : cases) {
    fresh_generator();
    auto bytes = effect_noise(64, 1, c.sigma);
    ASSERT_TRUE(bytes);
    for (std::uint8_t v : *bytes) EXPECT_TRUE(c.check(v)) << c.sigma << " gave " << int(v);
  }
  fresh_generator();
  auto empty = effect_noise(0, 9, 5.0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // With no pixels nothing is drawn.
  EXPECT_EQ(generator_state(), EFFECT_RNG_INITIAL_STATE);
}

TEST(PoolCpuEffectsRandom, NoiseThatCannotBeAllocatedLeavesTheGeneratorUsable) {
  // No array of (2^32 - 1)^2 bytes can exist: the allocation fails before
  // the lock is taken, so the generator is neither poisoned nor advanced.
  fresh_generator();
  const std::uint32_t side = std::numeric_limits<std::uint32_t>::max();
  // The product is about 1.8e19, which still fits in 64 unsigned bits, so the size asked for is
  // huge and not a small wrapped one.
  EXPECT_ANY_THROW((void)effect_noise(side, side, 1.0));
  // Locked by hand and not through generator_state(), so that a refused lock reports its error
  // text before it is dereferenced.
  auto lock = lock_effect_rng();
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(lock->state(), EFFECT_RNG_INITIAL_STATE);
}

TEST(PoolCpuEffectsRandom, SpreadMapFromAFreshGenerator) {
  fresh_generator();
  auto map = effect_spread(3, 2, 3);
  ASSERT_TRUE(map);
  // Entry i is the row-major index of the pixel that output i copies. It is no permutation: source
  // 5 is used three times, sources 1 and 2 not at all. Six pixels at two draws each make the 12
  // below.
  EXPECT_EQ(*map, (std::vector<std::uint32_t>{0, 5, 5, 3, 5, 4}));
  EXPECT_EQ(generator_state(), effect_rng_jump_factor(12));
  // The executor moves whole pixels by the map.
  fresh_generator();
  const DynamicImage in = bytes_image(2, 3, 2, {0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15});
  EXPECT_EQ(bytes_of(ok_image(op_effects_effect_spread(in, spread(3), std::nullopt))),
            (std::vector<std::uint8_t>{0, 10, 5, 15, 5, 15, 3, 13, 5, 15, 4, 14}));
}

TEST(PoolCpuEffectsRandom, SpreadDistanceZeroAndOne) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 3, 2);
  fresh_generator();
  EXPECT_EQ(ok_image(op_effects_effect_spread(in, spread(0), std::nullopt)), in);
  // Distance 0 draws nothing, so the distance 1 call below still starts from the initial state
  // without another reset.
  EXPECT_EQ(generator_state(), EFFECT_RNG_INITIAL_STATE);
  // Distance 1 changes nothing and still draws two values per pixel, on the
  // copy shortcut and through the map alike.
  EXPECT_EQ(ok_image(op_effects_effect_spread(in, spread(1), std::nullopt)), in);
  EXPECT_EQ(generator_state(), effect_rng_jump_factor(12));
  fresh_generator();
  auto map = effect_spread(3, 2, 1);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(generator_state(), effect_rng_jump_factor(12));
  // Wide storage keeps its own variant only at distance 0.
  const DynamicImage wide = patterned(DynamicTag::ImageRgba16, 3, 2);
  EXPECT_EQ(ok_image(op_effects_effect_spread(wide, spread(0), std::nullopt)), wide);
}

TEST(PoolCpuEffectsRandom, SpreadOfWideStorageGivesEightBitPixelsExceptForSixteenBitGrey) {
  // 16-bit grey moves its own samples by the map.
  raster::L16Buffer l16 = raster::L16Buffer::zeroed(3, 2);
  // The thousands digit names the source pixel, and the added 300 puts even sample 0 above 255, so
  // a pass through 8 bits would show.
  for (std::uint16_t i = 0; i < 6; ++i) l16.samples_mut()[i] = static_cast<std::uint16_t>(1000 * i + 300);
  fresh_generator();
  const DynamicImage grey = ok_image(op_effects_effect_spread(DynamicImage(std::move(l16)), spread(3), "I;16"));
  ASSERT_EQ(grey.tag(), DynamicTag::ImageLuma16);
  const auto moved = grey.get_if<raster::L16Buffer>()->samples();
  EXPECT_EQ(std::vector<std::uint16_t>(moved.begin(), moved.end()),
            (std::vector<std::uint16_t>{300, 5300, 5300, 3300, 5300, 4300}));  // the map {0, 5, 5, 3, 5, 4}
  raster::La16Buffer la16 = raster::La16Buffer::zeroed(1, 1);
  la16.samples_mut()[0] = 65535;
  // This is 871, between 3 × 257 and 4 × 257, and comes out as 3. In a 1 × 1 image the pixel can
  // come from nowhere but itself, so no reset is needed before the call.
  la16.samples_mut()[1] = 257 * 3 + 100;
  const DynamicImage la = ok_image(op_effects_effect_spread(DynamicImage(std::move(la16)), spread(4), std::nullopt));
  EXPECT_EQ(la.tag(), DynamicTag::ImageLumaA8);
  EXPECT_EQ(bytes_of(la), (std::vector<std::uint8_t>{255, 3}));
  const DynamicImage f = ok_image(op_effects_effect_spread(patterned(DynamicTag::ImageRgb32F, 4, 4), spread(2), "F"));
  EXPECT_EQ(f.tag(), DynamicTag::ImageRgba8);
}

TEST(PoolCpuEffectsRandom, SpreadRefusesSidesOfTwoToTheThirtyFirst) {
  const std::uint32_t big = std::uint32_t{1} << 31;
  struct Case {
    std::uint32_t w, h, d;
    const char* message;
  };
  // The second case has both a bad distance and a bad width and reports the distance, which fixes
  // the order of the checks. The generator must be untouched after a refusal.
  for (const Case& c : {Case{1, 1, big, "effect_spread distance is too large"},
                        Case{big, 1, big, "effect_spread distance is too large"},
                        Case{big, 1, 3, "effect_spread width is too large"},
                        Case{1, big, 3, "effect_spread height is too large"}}) {
    fresh_generator();
    auto r = effect_spread(c.w, c.h, c.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(generator_state(), EFFECT_RNG_INITIAL_STATE);
  }
  // An empty image is never checked.
  EXPECT_TRUE(effect_spread(0, big, big));
}

TEST(PoolCpuEffectsRandom, WrongRecordsAreRefused) {
  const DynamicImage in = grey_row({1});
  // Each executor is handed the other's record.
  auto a = op_effects_effect_noise(in, spread(2), std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "expected EffectNoise op");
  auto b = op_effects_effect_spread(in, noise_op(2), std::nullopt);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "expected EffectSpread op");
}
