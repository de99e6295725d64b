/*
 * Checks two image operations: a lookup that sends each band's bytes through its own 256 entries,
 * and a colour cube that interpolates between table nodes along three axes. Small helpers build
 * the tables, the ops and the input images, and each test then compares result bytes, storage tags
 * or errors. Expected bytes are worked by hand, taken from identity tables that must change
 * nothing, or computed by plain_lut, a direct version of the interpolation. plain_lut calls
 * color_lut_fixed and color_lut_axis_scale itself, so an error in those two shows up in the tests
 * with literal numbers, not in the comparison with plain_lut.
 */
#include <gtest/gtest.h>

#include <memory>

#include "compute/pool_cpu/ops/effects.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

// Copies the table into a shared const vector held by the op, so callers can pass temporaries.
ExecutorResult eval(const DynamicImage& in, std::vector<std::uint8_t> table) {
  return op_effects_eval(in, ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(table)}), {});
}

// Tabulates f over the 256 byte values. Results outside a byte wrap mod 256: 3 * v + 5 at v = 84
// is 257 and is stored as 1, and 200 - v at v = 201 is stored as 255.
std::vector<std::uint8_t> band(auto f) {
  std::vector<std::uint8_t> b(256);
  for (int v = 0; v < 256; ++v) b[v] = static_cast<std::uint8_t>(f(v));
  return b;
}

// Joins the bands in order, so with 256-entry bands the entry for value v of band k sits at k *
// 256 + v.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> bands) {
  std::vector<std::uint8_t> t;
  for (const auto& b : bands) t.insert(t.end(), b.begin(), b.end());
  return t;
}

// One size serves all three axes. The table length is not checked against size and channels here,
// which lets Color3DLutErrors build ops whose table does not fit.
ImageOp lut_op(std::uint32_t size, std::uint32_t channels, std::vector<double> table, image::PixelMode source,
               image::PixelMode target) {
  ImageOp::Color3DLut p;
  p.size = {size, size, size};
  p.channels = channels;
  p.source_mode = source;
  p.target_mode = target;
  p.table = std::make_shared<const std::vector<double>>(std::move(table));
  return ImageOp(std::move(p));
}

// Node (r, g, b) holds r / (size - 1), g / (size - 1), b / (size - 1) (and
// `fourth` as a fourth value when given).
std::vector<double> identity_table(std::uint32_t size, std::optional<double> fourth = std::nullopt) {
  std::vector<double> t;
  // Red varies fastest and blue slowest, so node (r, g, b) is number (b * size + g) * size + r,
  // the same order plain_lut reads. The size must be at least 2, since size 1 would divide 0 by 0.
  for (std::uint32_t b = 0; b < size; ++b) {
    for (std::uint32_t g = 0; g < size; ++g) {
      for (std::uint32_t r = 0; r < size; ++r) {
        t.push_back(static_cast<double>(r) / (size - 1));
        t.push_back(static_cast<double>(g) / (size - 1));
        t.push_back(static_cast<double>(b) / (size - 1));
        if (fourth) t.push_back(*fourth);
      }
    }
  }
  return t;
}

// Every level in every channel: pixel x holds (x, 255 - x, (x * 7) mod 256).
DynamicImage levels_rgb() {
  std::vector<std::uint8_t> b;
  for (int x = 0; x < 256; ++x) {
    b.push_back(static_cast<std::uint8_t>(x));
    b.push_back(static_cast<std::uint8_t>(255 - x));
    // Wraps mod 256, as at x = 37, where 259 becomes 3. Because 7 is odd, the 256 products are all
    // different and this channel also meets every level once.
    b.push_back(static_cast<std::uint8_t>(x * 7));
  }
  return bytes_image(3, 256, 1, std::move(b));
}

}  // namespace

// --- Eval ---

TEST(PoolCpuEffects, EvalMapsEachBandThroughItsOwnTable) {
  const DynamicImage rgb = levels_rgb();
  auto r = eval(rgb, concat({band([](int v) { return v; }), band([](int v) { return 255 - v; }),
                             band([](int) { return 42; })}));
  // ASSERT ends the test on a failed result, before the lines below dereference it.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tag(), DynamicTag::ImageRgb8);
  for (std::size_t p = 0; p < 256; ++p) {
    EXPECT_EQ(r->as_bytes()[p * 3], rgb.as_bytes()[p * 3]);
    EXPECT_EQ(r->as_bytes()[p * 3 + 1], 255 - rgb.as_bytes()[p * 3 + 1]);
    EXPECT_EQ(r->as_bytes()[p * 3 + 2], 42);
  }
}

// The two bands use different functions, so swapped bands would show: the pixel (100, 200) gives
// 100 / 2 = 50 and 255 - 200 = 55.
TEST(PoolCpuEffects, EvalOfGreyAlphaUsesBandZeroForGreyAndBandOneForAlpha) {
  const DynamicImage la = bytes_image(2, 3, 1, {0, 10, 100, 200, 255, 255});
  auto r = eval(la, concat({band([](int v) { return v / 2; }), band([](int v) { return 255 - v; })}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag(), DynamicTag::ImageLumaA8);
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{0, 245, 50, 55, 127, 0}));
}

TEST(PoolCpuEffects, EvalProgressionShortcutGivesTheLookupBytes) {
  // Bands that are progressions mod 256 take the formula path, the others
  // the lookup; both must give table[v] exactly.
  const DynamicImage rgba = patterned(DynamicTag::ImageRgba8, 64, 16);
  // The first table has only progressions, with steps 1, 3, -1 and 0, two of them wrapping past a
  // byte. In the second, v * v has no constant step, so one band among three progressions needs
  // the lookup.
  const std::vector<std::vector<std::uint8_t>> tables = {
      concat({band([](int v) { return v; }), band([](int v) { return 3 * v + 5; }), band([](int v) { return 200 - v; }),
              band([](int) { return 9; })}),
      concat({band([](int v) { return v; }), band([](int v) { return v * v; }), band([](int v) { return v; }),
              band([](int v) { return v; })}),
  };
  for (const auto& table : tables) {
    auto r = eval(rgba, table);
    ASSERT_TRUE(r);
    for (std::size_t i = 0; i < rgba.as_bytes().size(); ++i) {
      // The sample's position mod 4 picks the band, and the sample value picks the entry inside
      // it.
      ASSERT_EQ(r->as_bytes()[i], table[(i % 4) * 256 + rgba.as_bytes()[i]]);
    }
  }
}

TEST(PoolCpuEffects, EvalFallbackPathsAndTheirStorage) {
  // 16-bit grey: the grey form (samples above 255 clamp) through band 0.
  const DynamicImage l16 = DynamicImage(raster::from_pixel_l16(2, 1, 300));
  // Both samples of 300 clamp to 255, and entry 255 of the table is 255 - 255 = 0.
  auto grey = eval(l16, band([](int v) { return 255 - v; }));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(bytes_of(*grey), (std::vector<std::uint8_t>{0, 0}));
  // An RGB image with a 1024-entry table takes the RGBA form; the fourth band
  // is dropped when the result comes back to RGB.
  const DynamicImage rgb = bytes_image(3, 1, 1, {1, 2, 3});
  // Each band adds a different offset, so the expected bytes 1 + 10, 2 + 20 and 3 + 30 also prove
  // the band order.
  auto four = eval(rgb, concat({band([](int v) { return v + 10; }), band([](int v) { return v + 20; }),
                                band([](int v) { return v + 30; }), band([](int) { return 0; })}));
  ASSERT_TRUE(four);
  EXPECT_EQ(bytes_of(*four), (std::vector<std::uint8_t>{11, 22, 33}));
  // 16-bit RGBA: the RGBA working copy comes back as 8-bit RGBA.
  auto wide = eval(DynamicImage(raster::Rgba16Buffer::zeroed(2, 2)),
                   concat({band([](int v) { return v + 1; }), band([](int v) { return v + 2; }),
                           band([](int v) { return v + 3; }), band([](int v) { return v + 4; })}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(wide->as_bytes()[0], 1);
  EXPECT_EQ(wide->as_bytes()[3], 4);  // alpha 0 through band 3
}

TEST(PoolCpuEffects, EvalRefusesTablesTooShortForItsPath) {
  // Three bands need 3 * 256 = 768 entries; 300 cover the first band and only part of the second.
  auto r = eval(levels_rgb(), std::vector<std::uint8_t>(300, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
  EXPECT_EQ(r.error().message(), "lookup table holds 300 entries, 768 needed");
  EXPECT_FALSE(eval(patterned(DynamicTag::ImageLuma8, 2, 2), std::vector<std::uint8_t>(100, 0)));
}

// --- Color3DLut ---

TEST(PoolCpuEffects, FixedPointConversionAndAxisScale) {
  // One unit is 255 * 64 = 16320, a byte value with six fraction bits. Results are held to the
  // signed 16-bit range: 3.0 would be 48960 and stops at 32767.
  EXPECT_EQ(color_lut_fixed(1.0), 16320);
  EXPECT_EQ(color_lut_fixed(0.0), 0);
  EXPECT_EQ(color_lut_fixed(3.0), 32767);
  EXPECT_EQ(color_lut_fixed(-3.0), -32768);
  EXPECT_EQ(color_lut_fixed(1.0 / 128), 128);    // 127.5 rounds away from zero
  EXPECT_EQ(color_lut_fixed(-1.0 / 128), -128);
  EXPECT_EQ(color_lut_fixed(std::nan("")), 0);
  // The scale is (size - 1) * 2^18 / 255 rounded down: 32 * 262144 / 255 = 32896.5 gives 32896.
  // Rounding down keeps level 255 just below the last node, so the node after it still exists.
  EXPECT_EQ(color_lut_axis_scale(33), 32896u);
  EXPECT_EQ(color_lut_axis_scale(2), 1028u);
  // Level 255 on a 33-node axis: node 31, weight 32,752 for node 32.
  const std::uint32_t t = 255u * 32896u;
  EXPECT_EQ(t >> 18, 31u);
  // The low 18 bits of t are the fraction between two nodes, and dropping three of them leaves a
  // 15-bit weight. Here the fraction is 262016, and 262016 / 8 = 32752.
  EXPECT_EQ((t >> 3) & 0x7FFF, 32752u);
}

TEST(PoolCpuEffects, IdentityTablesLeaveEveryLevelUnchanged) {
  const DynamicImage rgb = levels_rgb();
  const DynamicImage random = patterned(DynamicTag::ImageRgb8, 40, 40, 7);
  // Exact equality relies on the final rounding. With size 2, level 255 has weight 32767 and
  // interpolates to 16319, not 16320; adding 32 before the shift by 6 still gives 255, where a
  // plain shift would give 254.
  for (std::uint32_t size : {2u, 17u, 33u, 65u}) {
    const ImageOp op = lut_op(size, 3, identity_table(size), image::PixelMode::RGB, image::PixelMode::RGB);
    for (const DynamicImage* in : {&rgb, &random}) {
      auto r = op_effects_color_3d_lut(*in, op, "RGB");
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *in) << size;
    }
  }
}

TEST(PoolCpuEffects, Color3DLutAlphaAndTargetStorage) {
  const DynamicImage rgba = bytes_image(4, 2, 1, {10, 20, 30, 0, 40, 50, 60, 200});
  const auto table = identity_table(9);
  // Three channels, RGBA source and target: alpha kept.
  auto kept = op_effects_color_3d_lut(rgba, lut_op(9, 3, table, image::PixelMode::RGBA, image::PixelMode::RGBA), {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, rgba);
  // An RGB source gives alpha 255; a CMYK target is RGBA storage too, and a
  // CMYK source keeps its fourth byte.
  const DynamicImage rgb = bytes_image(3, 1, 1, {10, 20, 30});
  auto opaque = op_effects_color_3d_lut(rgb, lut_op(9, 3, table, image::PixelMode::RGB, image::PixelMode::RGBA), {});
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(bytes_of(*opaque), (std::vector<std::uint8_t>{10, 20, 30, 255}));
  auto cmyk = op_effects_color_3d_lut(rgba, lut_op(9, 3, table, image::PixelMode::CMYK, image::PixelMode::CMYK), {});
  ASSERT_TRUE(cmyk);
  EXPECT_EQ(*cmyk, rgba);
  // Four channels: the fourth value is interpolated into byte 3.
  auto fourth = op_effects_color_3d_lut(
      rgba, lut_op(9, 4, identity_table(9, 0.5), image::PixelMode::RGBA, image::PixelMode::RGBA), {});
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->as_bytes()[3], 128);  // 8160 in fixed point: (8160 + 32) >> 6
  EXPECT_EQ(fourth->as_bytes()[7], 128);
  // Target RGB drops the fourth byte.
  auto three = op_effects_color_3d_lut(rgba, lut_op(9, 3, table, image::PixelMode::RGBA, image::PixelMode::RGB), {});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(bytes_of(*three), (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60}));
}

TEST(PoolCpuEffects, Color3DLutSaturatesAndReadsOtherVariantsAsPixels) {
  // Every node 3.0 (saturating at 32,767) or -1.0.
  const DynamicImage rgb = levels_rgb();
  // 24 values fill the 2 * 2 * 2 nodes of three channels. All nodes are equal, so the weights do
  // not matter: (32767 + 32) >> 6 is 512, which must clamp to 255 and not wrap to 0.
  auto high = op_effects_color_3d_lut(rgb, lut_op(2, 3, std::vector<double>(24, 3.0), image::PixelMode::RGB,
                                                  image::PixelMode::RGB),
                                      {});
  ASSERT_TRUE(high);
  for (auto v : high->as_bytes()) ASSERT_EQ(v, 255);
  // The node value is -16320, so the result before clamping is negative and must end at 0.
  auto low = op_effects_color_3d_lut(rgb, lut_op(2, 3, std::vector<double>(24, -1.0), image::PixelMode::RGB,
                                                 image::PixelMode::RGB),
                                     {});
  ASSERT_TRUE(low);
  for (auto v : low->as_bytes()) ASSERT_EQ(v, 0);
  // A 16-bit grey source is read pixel by pixel, its samples scaled to 8 bits.
  const DynamicImage l16 = DynamicImage(raster::from_pixel_l16(1, 1, 1000));
  // 1000 / 257 is about 3.9, so the expected 4 requires rounding where a plain shift by 8 would
  // give 3. Eval treats 16-bit grey differently: there, samples above 255 clamp.
  auto grey = op_effects_color_3d_lut(l16, lut_op(5, 3, identity_table(5), image::PixelMode::L, image::PixelMode::RGB),
                                      {});
  ASSERT_TRUE(grey);
  EXPECT_EQ(bytes_of(*grey), (std::vector<std::uint8_t>{4, 4, 4}));
}

TEST(PoolCpuEffects, Color3DLutErrors) {
  const DynamicImage rgb = levels_rgb();
  // The table fits its size, so the target mode L is the only thing wrong with this op.
  auto bad_target =
      op_effects_color_3d_lut(rgb, lut_op(2, 3, identity_table(2), image::PixelMode::RGB, image::PixelMode::L), {});
  ASSERT_FALSE(bad_target);
  EXPECT_EQ(bad_target.error().kind(), CoreError::Kind::InternalError);
  EXPECT_EQ(bad_target.error().message(), "validated color3dlut target mode was not RGB, RGBA, or CMYK");
  // Tables that do not cover the nodes the interpolation reads.
  for (const ImageOp& op : {lut_op(3, 3, identity_table(2), image::PixelMode::RGB, image::PixelMode::RGB),
                            lut_op(1, 3, {0.0, 0.0, 0.0}, image::PixelMode::RGB, image::PixelMode::RGB),
                            lut_op(2, 5, std::vector<double>(40, 0.0), image::PixelMode::RGB, image::PixelMode::RGB)}) {
    auto r = op_effects_color_3d_lut(rgb, op, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
  }
}

TEST(PoolCpuEffects, Color3DLutRowsOnThePoolEqualRowsAlone) {
  // Large enough for the pool; every row is also mapped alone (a one-row
  // image runs on the calling thread) and must come out the same.
  std::vector<double> table = identity_table(17, 0.25);
  // Scales by 0.8 and adds 0, 0.1 or 0.2 in turn, which breaks the plain ramps but keeps values
  // within 0 to 1, so clamping does not hide differences between rows.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = table[i] * 0.8 + 0.1 * static_cast<double>(i % 3);
  const std::uint32_t w = 700, h = 400;
  for (const auto& [tag, source, target] :
       {std::tuple{DynamicTag::ImageRgb8, image::PixelMode::RGB, image::PixelMode::RGB},
        std::tuple{DynamicTag::ImageRgba8, image::PixelMode::RGBA, image::PixelMode::RGBA},
        std::tuple{DynamicTag::ImageLuma16, image::PixelMode::L, image::PixelMode::RGB}}) {
    const DynamicImage in = patterned(tag, w, h, 5);
    const ImageOp op = lut_op(17, 4, table, source, target);
    auto whole = op_effects_color_3d_lut(in, op, {});
    ASSERT_TRUE(whole);
    // Taken from the result because the target sets the pixel width: 700 * 3 = 2100 bytes for RGB
    // and 700 * 4 = 2800 for RGBA.
    const std::size_t row_bytes = whole->as_bytes().size() / h;
    // The first two rows, one from the middle and the last, so both ends of the image are covered.
    for (const std::uint32_t y : {0u, 1u, 199u, 399u}) {
      auto alone = op_effects_color_3d_lut(in.crop(0, y, w, 1), op, {});
      ASSERT_TRUE(alone);
      const auto got = whole->as_bytes().subspan(y * row_bytes, row_bytes);
      // The form with two end iterators also fails when the lengths differ.
      ASSERT_TRUE(std::equal(got.begin(), got.end(), alone->as_bytes().begin(), alone->as_bytes().end()))
          << "row " << y;
    }
  }
}

// The interpolation written out plainly: node values in 16320ths, the three
// axis weights in 15 bits, each step (p (32768 - w) + q w) >> 15.
std::vector<std::uint8_t> plain_lut(const std::vector<std::uint8_t>& rgba, std::uint32_t size, std::uint32_t channels,
                                    const std::vector<double>& table, std::size_t out_channels, bool keep_alpha) {
  // The two weights add up to 32768 and the node values fit 16 bits, so the sum stays within 2^30
  // and cannot overflow 32 bits. The result lies between p and q, so the cast to 16 bits loses
  // nothing.
  auto mix = [](std::int32_t p, std::int32_t q, std::int32_t w) {
    return static_cast<std::int32_t>(static_cast<std::int16_t>((p * (32768 - w) + q * w) >> 15));
  };
  const std::uint32_t scale = color_lut_axis_scale(size);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    std::uint32_t idx[3];
    std::int32_t wt[3];
    for (int a = 0; a < 3; ++a) {
      // Splits the scaled level as in FixedPointConversionAndAxisScale: the node index above bit
      // 18, the 15-bit weight below it.
      const std::uint32_t t = rgba[i + a] * scale;
      idx[a] = t >> 18;
      wt[a] = static_cast<std::int32_t>((t >> 3) & 0x7FFF);
    }
    auto node = [&](std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t c) -> std::int32_t {
      return color_lut_fixed(table[((std::size_t{b} * size + g) * size + r) * channels + c]);
    };
    // With four table channels and an RGB target the fourth value is not computed; with three
    // channels and an RGBA target the fourth byte is added after the loop.
    for (std::uint32_t c = 0; c < std::min<std::uint32_t>(channels, out_channels); ++c) {
      std::int32_t plane[2];
      for (std::uint32_t db = 0; db < 2; ++db) {
        const std::uint32_t b = idx[2] + db;
        // The order red, green, blue is part of the expected result: each mix rounds down, so
        // another order could change the last bits.
        plane[db] = mix(mix(node(idx[0], idx[1], b, c), node(idx[0] + 1, idx[1], b, c), wt[0]),
                        mix(node(idx[0], idx[1] + 1, b, c), node(idx[0] + 1, idx[1] + 1, b, c), wt[0]), wt[1]);
      }
      // Adding 32, half of 64, rounds to the nearest byte. The clamp is needed because table
      // values may lie outside 0 to 1.
      out.push_back(static_cast<std::uint8_t>(std::clamp((mix(plane[0], plane[1], wt[2]) + 32) >> 6, 0, 255)));
    }
    if (channels == 3 && out_channels == 4) out.push_back(keep_alpha ? rgba[i + 3] : 255);
  }
  return out;
}

TEST(PoolCpuEffects, Color3DLutMatchesThePlainInterpolation) {
  // A fixed seed makes each run use the same tables and pixels.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of this kind of generator repeat after short cycles, so the lowest eight are
    // dropped.
    return seed >> 8;
  };
  for (const std::uint32_t size : {2u, 5u, 33u}) {
    for (const std::uint32_t channels : {3u, 4u}) {
      std::vector<double> table(std::size_t{size} * size * size * channels);
      // Values run from -0.5 to 1.4995, or about 24471 in fixed point. That fits 16 bits, so it is
      // the final clamp to a byte that gets exercised at both ends.
      for (double& v : table) v = static_cast<double>(next() % 4000) / 2000.0 - 0.5;  // saturating ends too
      std::vector<std::uint8_t> rgba(64 * 48 * 4);
      for (auto& v : rgba) v = static_cast<std::uint8_t>(next());
      // The first 256 pixels set red and green to the pixel number, so every level from 0 to 255
      // occurs on those two axes whatever the generator yields.
      for (std::size_t i = 0; i < 256 * 4 && i < rgba.size(); i += 4) rgba[i] = rgba[i + 1] = static_cast<std::uint8_t>(i / 4);
      const DynamicImage in = bytes_image(4, 64, 48, rgba);
      for (const auto target : {image::PixelMode::RGB, image::PixelMode::RGBA}) {
        const std::size_t out_channels = target == image::PixelMode::RGB ? 3 : 4;
        auto got = op_effects_color_3d_lut(in, lut_op(size, channels, table, image::PixelMode::RGBA, target), {});
        ASSERT_TRUE(got);
        // keep_alpha is true because the source is RGBA; it matters only for three table channels
        // with an RGBA target.
        EXPECT_EQ(bytes_of(*got), plain_lut(rgba, size, channels, table, out_channels, true))
            << "size " << size << " channels " << channels << " out " << out_channels;
      }
    }
  }
}
