/*
 * Checks the Overlay, HardLight and SoftLight blends at three levels: chosen sample pairs, whole
 * 256 × 256 lookup tables against integer formulas, and complete images. The image test reads its
 * expected samples from the lookup tables, so it relies on the table test to establish the rule
 * itself. A last test hands an executor the record of another operation and expects an error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compute/pool_cpu/ops/chops_blend.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

struct Pair {
  std::uint8_t a, b, expected;
};

// Runs one sample pair through the full executor on one-pixel grey images, so the result covers
// the record and the operand order as well as the table.
std::uint8_t blend_one(CpuExecutor exec, ImageOp (*record)(SharedImage), std::uint8_t a, std::uint8_t b) {
  const DynamicImage first = grey_row({a});
  auto r = exec(first, record(shared_native(grey_row({b}))), std::nullopt);
  if (!r) throw std::runtime_error(r.error().text());
  return r->as_bytes()[0];
}

ImageOp overlay(SharedImage s) { return ImageOp(ImageOp::Overlay{std::move(s)}); }
ImageOp hard_light(SharedImage s) { return ImageOp(ImageOp::HardLight{std::move(s)}); }
ImageOp soft_light(SharedImage s) { return ImageOp(ImageOp::SoftLight{std::move(s)}); }

}  // namespace

TEST(PoolCpuChopsBlend, TablesGiveTheirRulesValues) {
  // Overlay picks its branch by the first sample: (100, 200) is 20000 / 127 = 157, while (200,
  // 100) is 255 - 55 * 155 / 127 = 255 - 67 = 188. HardLight gives the same two values with the
  // operands swapped.
  for (const Pair& p : {Pair{100, 200, 157}, Pair{200, 100, 188}, Pair{128, 0, 0}, Pair{127, 255, 255},
                        Pair{64, 64, 32}}) {
    EXPECT_EQ(blend_one(op_chops_overlay, overlay, p.a, p.b), p.expected) << int(p.a) << "," << int(p.b);
  }
  for (const Pair& p : {Pair{100, 200, 188}, Pair{200, 100, 157}, Pair{0, 255, 255}}) {
    EXPECT_EQ(blend_one(op_chops_hard_light, hard_light, p.a, p.b), p.expected) << int(p.a) << "," << int(p.b);
  }
  for (const Pair& p : {Pair{100, 200, 134}, Pair{200, 100, 190}, Pair{128, 128, 127}, Pair{128, 0, 64}}) {
    EXPECT_EQ(blend_one(op_chops_soft_light, soft_light, p.a, p.b), p.expected) << int(p.a) << "," << int(p.b);
  }
}

TEST(PoolCpuChopsBlend, WholeTablesFollowTheIntegerRules) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      // Both branches stay within 0 to 255, so the unsigned subtraction cannot wrap. They meet at
      // the switch: a = 127 and a = 128 both give b.
      const unsigned ov = a < 128 ? a * b / 127 : 255 - (255 - a) * (255 - b) / 127;
      // Each division truncates on its own, so merging the terms could change results. For (100,
      // 200) they are 47 and 87, together 134.
      const unsigned sl = (255 - a) * a * b / 65536 + a * (255 - (255 - a) * (255 - b) / 255) / 255;
      ASSERT_EQ(overlay_lut()[a * 256 + b], ov);
      // Indexed with b as the row: the HardLight table is the Overlay table transposed.
      ASSERT_EQ(hard_light_lut()[b * 256 + a], ov);
      ASSERT_EQ(soft_light_lut()[a * 256 + b], sl);
      ASSERT_LE(sl, 255u);
    }
  }
  for (unsigned b = 0; b < 256; ++b) {
    // Both terms have the factor a, so a = 0 gives 0. At a = 255 the first term vanishes and the
    // second is 255 * 255 / 255.
    EXPECT_EQ(soft_light_lut()[0 * 256 + b], 0);
    EXPECT_EQ(soft_light_lut()[255 * 256 + b], 255);
  }
}

TEST(PoolCpuChopsBlend, CommonAreaEveryChannelAndRowParallelRuns) {
  // 4 × 3 over 2 × 5: the top-left 2 × 3 of each.
  const DynamicImage a = patterned(DynamicTag::ImageRgba8, 4, 3, 1);
  const DynamicImage b = patterned(DynamicTag::ImageRgba8, 2, 5, 2);
  // The record consumes its image, and `b` is read again for the expected values, hence the clone.
  auto r = op_chops_overlay(a, overlay(shared_native(b.clone())), std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->width(), 2u);
  ASSERT_EQ(r->height(), 3u);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 2; ++x) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(r->get_pixel(x, y)[c], overlay_lut()[a.get_pixel(x, y)[c] * 256 + b.get_pixel(x, y)[c]]);
      }
    }
  }
  // Above the parallel threshold the rows run on the pool: same rule.
  const DynamicImage big_a = patterned(DynamicTag::ImageRgb8, 512, 512, 3);
  const DynamicImage big_b = patterned(DynamicTag::ImageRgb8, 512, 512, 4);
  auto big = op_chops_soft_light(big_a, soft_light(shared_native(big_b.clone())), std::nullopt);
  ASSERT_TRUE(big);
  const auto x = big_a.as_bytes(), y = big_b.as_bytes(), out = big->as_bytes();
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], soft_light_lut()[x[i] * 256 + y[i]]);
}

TEST(PoolCpuChopsBlend, WrongRecordsAreRefused) {
  const DynamicImage in = grey_row({1});
  // The mismatch must come back as an error result, with a message naming the op that the executor
  // expects.
  auto r = op_chops_hard_light(in, overlay(shared_native(grey_row({2}))), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected HardLight op");
}
