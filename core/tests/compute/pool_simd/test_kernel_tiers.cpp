// The kernel families of the conversions, alpha, table, ramp, 3D table,
// sharpness and in-place steps through the SIMD executors at every tier the
// processor runs: the CPU back end's bytes at each, and a record that names
// what ran ("scalar" where the cap leaves no vector twin).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/pool_simd/simd_harness.hpp"
#include "image/image.hpp"
#include "support/simd_targets.hpp"

namespace {

using namespace simd_harness;
using mavrel::compute::ImageOp;
using mavrel::compute::SharedImage;
using mavrel::image::ImageMode;
using mavrel::image::PixelMode;
using mavrel::support::ScopedTierCap;
using mavrel::support::SimdTier;
namespace compute = mavrel::compute;

ImageOp eval_table(std::size_t bands) {
  std::vector<std::uint8_t> t(256 * bands);
  // The sum wraps modulo 256. As 37 is odd, a band's 256 entries are all different, and i / 256
  // shifts each band by one: entry 0 is 11 in the first band, 12 in the second and 13 in the
  // third. A lookup in the wrong band therefore gives a wrong byte.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 37 + 11 + i / 256);
  return ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(t))});
}

ImageOp bent_lut(PixelMode source, PixelMode target, std::uint32_t channels) {
  // Three different side lengths, so that mixing up two axes reads the wrong entries instead of
  // passing unnoticed.
  const std::array<std::uint32_t, 3> sides = {5, 4, 6};
  auto table = std::make_shared<std::vector<double>>();
  // Red runs fastest and blue slowest: node (r, g, b) starts at channels * (r + 5 * (g + 4 * b)).
  // With three channels, node (1, 2, 3) starts at 3 * 71 = 213.
  for (std::uint32_t b = 0; b < sides[2]; ++b) {
    for (std::uint32_t g = 0; g < sides[1]; ++g) {
      for (std::uint32_t r = 0; r < sides[0]; ++r) {
        const double x = r / 4.0, y = g / 3.0, z = b / 5.0;
        // The second output runs from -0.1 to 1.1, so both ends leave the 0 to 1 range. The square
        // makes the first output uneven between nodes, and the third mixes red with blue.
        table->insert(table->end(), {x * x, 1.2 * y - 0.1, (x + z) / 2});
        // The fourth output falls from 1 to 0 as blue rises, so it differs from the three colour
        // outputs.
        if (channels == 4) table->push_back(1.0 - z);
      }
    }
  }
  return ImageOp(ImageOp::Color3DLut{sides, channels, source, target, std::move(table)});
}

// The second image of the two-image steps. Callers pass the size of the first image but another
// seed, so an image is not combined with itself.
SharedImage operand(DynamicTag tag, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  return pool_cpu_test::shared_native(random_raster(tag, w, h, seed));
}

struct TierCase {
  std::string name;
  std::string layout;
  // Just the last operation's record is judged. The in-place rows put an Invert first so that the
  // step under test receives an intermediate result, not the caller's image.
  std::vector<ImageOp> ops;
  SimdTier from = SimdTier::Sse41;  // the narrowest vector twin of the family
  bool counts = true;               // false: the vector form counts nothing and keeps the entry's path
};

std::vector<TierCase> tier_cases(std::uint32_t w, std::uint32_t h) {
  // Built for the size under test because both PutAlphaData rows use it as the alpha band of an
  // image of that size.
  const auto grey_band = std::make_shared<const DynamicImage>(random_raster(DynamicTag::ImageLuma8, w, h, 77));
  return {
      {"RGB to RGBA", "RGB8/RGB", {convert_to(ImageMode::RGBA)}},
      {"RGBA to RGB", "RGBA8/RGBA", {convert_to(ImageMode::RGB)}},
      {"RGBX to RGB", "RGBA8/RGBX", {convert_to(ImageMode::RGB)}},
      {"L to RGB", "L8/L", {convert_to(ImageMode::RGB)}},
      {"L to LA", "L8/L", {convert_to(ImageMode::LA)}},
      {"LA to RGBA", "LA8/LA", {convert_to(ImageMode::RGBA)}},
      {"RGB to L", "RGB8/RGB", {convert_to(ImageMode::L)}},
      {"RGB to CMYK", "RGB8/RGB", {convert_to(ImageMode::CMYK)}},
      {"CMYK to RGB", "RGBA8/CMYK", {convert_to(ImageMode::RGB)}},
      {"L to I", "L8/L", {convert_to(ImageMode::I)}},
      {"RGB to F", "RGB8/RGB", {convert_to(ImageMode::F)}},
      {"RGB to HSV", "RGB8/RGB", {convert_to(ImageMode::HSV)}, SimdTier::Avx2},
      {"RGB to YCbCr", "RGB8/RGB", {convert_to(ImageMode::YCbCr)}, SimdTier::Avx2},
      {"Grayscale RGBA", "RGBA8/RGBA", {ImageOp(ImageOp::Grayscale{})}},
      {"Grayscale CMYK", "RGBA8/CMYK", {ImageOp(ImageOp::Grayscale{})}},
      {"PutAlpha into RGB", "RGB8/RGB", {ImageOp(ImageOp::PutAlpha{173, PixelMode::RGB})}},
      {"PutAlphaData into RGBA", "RGBA8/RGBA", {ImageOp(ImageOp::PutAlphaData{PixelMode::RGBA, grey_band})},
       SimdTier::Sse41, false},
      {"PutAlpha into LA", "LA8/LA", {ImageOp(ImageOp::PutAlpha{9, PixelMode::LA})}, SimdTier::Sse41, false},
      {"PutAlphaData into L", "L8/L", {ImageOp(ImageOp::PutAlphaData{PixelMode::L, grey_band})}},
      {"Colorize", "L8/L", {ImageOp(ImageOp::Colorize{{10, 20, 200}, {250, 240, 5}, 20, 100, 230, std::nullopt})}},
      {"Color3DLut RGB", "RGB8/RGB", {bent_lut(PixelMode::RGB, PixelMode::RGB, 3)}},
      {"Color3DLut RGBA", "RGBA8/RGBA", {bent_lut(PixelMode::RGBA, PixelMode::RGBA, 4)}},
      {"Sharpness", "RGB8/RGB", {ImageOp(ImageOp::Sharpness{2.5})}},
      {"Sharpness LA", "LA8/LA", {ImageOp(ImageOp::Sharpness{0.3})}},
      {"Eval RGB", "RGB8/RGB", {eval_table(3)}},
      {"Eval L", "L8/L", {eval_table(1)}},
      {"Brightness", "RGBA8/RGBA", {ImageOp(ImageOp::Brightness{1.3})}},
      {"Contrast", "RGB8/RGB", {ImageOp(ImageOp::Contrast{0.7})}},
      {"Autocontrast", "RGB8/RGB", {ImageOp(ImageOp::Autocontrast{2.0, nullptr})}},
      {"in-place Eval", "RGB8/RGB", {ImageOp(ImageOp::Invert{}), eval_table(3)}},
      {"in-place Add", "RGB8/RGB",
       {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Add{1.0, 0.0, operand(DynamicTag::ImageRgb8, w, h, 5)})}},
      {"in-place scaled Subtract", "RGBA8/RGBA",
       {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Subtract{0.6, 9.0, operand(DynamicTag::ImageRgba8, w, h, 6)})}},
  };
}

// At every tier up to the detected one, each case gives the bytes of the
// CPU back end (itself the same under the scalar cap), and the last
// operation's record says "scalar" below the family's narrowest vector twin
// and a vector path with its blocks from there on.
void check_tiers(std::uint32_t w, std::uint32_t h) {
  for (const TierCase& c : tier_cases(w, h)) {
    // Should the lookup come back empty, at(0) throws and the test fails instead of reading past
    // the end.
    const Layout l = layouts_named({c.layout}).at(0);
    const Mode mode = l.mode ? Mode(*l.mode) : Mode();
    const DynamicImage image = random_raster(l.tag, w, h, 3);
    // The reference is computed once, with no cap set here, and every tier below is compared with
    // it.
    auto cpu = compute::pool_cpu::run_cpu_pipeline(c.ops, image, mode);
    ASSERT_TRUE(cpu) << c.name << ": " << cpu.error().text();
    {
      // The inner block ends this cap before the tier loop sets its own.
      ScopedTierCap cap(SimdTier::Scalar);
      auto scalar_cpu = compute::pool_cpu::run_cpu_pipeline(c.ops, image, mode);
      ASSERT_TRUE(scalar_cpu) << c.name;
      EXPECT_EQ(*scalar_cpu, *cpu) << c.name << ": the CPU back end under the scalar cap";
    }
    // Walking the tiers as integers relies on the enumerators being consecutive from Scalar at 0
    // and ordered from narrow to wide; the comparison with c.from below needs the same order. The
    // detected tier itself is included.
    for (int t = 0; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
      const auto tier = static_cast<SimdTier>(t);
      ScopedTierCap cap(tier);
      TelemetryOn on;
      // Clears what earlier work left behind, so that the entry count below covers this run alone.
      compute::reset_operation_telemetry();
      auto simd = compute::pool_simd::run_simd_pipeline(c.ops, image, mode);
      const std::vector<EntryView> entries = entries_of(compute::take_pipeline_telemetry());
      const std::string at = c.name + " at " + std::string(mavrel::support::tier_name(tier));
      ASSERT_TRUE(simd) << at << ": " << simd.error().text();
      EXPECT_EQ(*simd, *cpu) << at << ": " << describe_difference(*cpu, *simd);
      ASSERT_EQ(entries.size(), c.ops.size()) << at;
      // The entry is found by operation name and the first match wins, so a case must not use its
      // last kind earlier in the list as well. The present rows use Invert just as a first step.
      const std::string last_name(compute::op_kind_name(c.ops.back().kind()));
      const auto last = std::find_if(entries.begin(), entries.end(),
                                     [&](const EntryView& e) { return e.operation == last_name; });
      ASSERT_NE(last, entries.end()) << at;
      // For example, "RGB to HSV" starts at Avx2, so at Sse41 it must still report "scalar" with
      // no blocks, while "RGB to RGBA" must already report a vector path there.
      if (tier < c.from) {
        EXPECT_EQ(last->path, "scalar") << at;
        EXPECT_EQ(last->vector_blocks, 0u) << at;
      } else if (!c.counts) {
        // At these tiers the record does not show that the vector form ran, so for such rows the
        // byte comparison above is the real check of the kernel.
        EXPECT_EQ(last->path, "scalar-control") << at;
        EXPECT_EQ(last->vector_blocks, 0u) << at;
      } else {
        // The two scalar names are excluded by hand, because either would mean that the record
        // reports no vector work.
        EXPECT_TRUE(simd_path(last->path) && last->path != "scalar" && last->path != "scalar-control")
            << at << ": " << last->path;
        EXPECT_GT(last->vector_blocks, 0u) << at;
      }
    }
  }
}

// A small image whose 37 pixel rows leave 5 pixels after two blocks of 16, so row ends are
// exercised.
TEST(SimdDifferentialTiers, EveryTierGivesTheCpuBytesAndSaysWhatRan) { check_tiers(37, 5); }

// The same checks on 273,000 pixels instead of 185, for work large enough to be shared out.
TEST(SimdDifferentialTiers, EveryTierOverThePool) { check_tiers(700, 390); }

}  // namespace
