// The native-layout sets of the vector kernels and the SIMD native copy.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compute/native_layout.hpp"
#include "compute/pool_simd/ops/enhance.hpp"
#include "compute/pool_simd/ops/frame.hpp"
#include "compute/pool_simd/simd_harness.hpp"

namespace {

using namespace simd_harness;
using mavrel::compute::LayoutSet;
using mavrel::compute::layout_channels;

TEST(SimdLayouts, SetsByStorageAndMode) {
  // An empty channels value means the set must refuse that storage and mode. An empty mode means
  // that no mode name is given at all.
  struct Case {
    LayoutSet set;
    DynamicTag tag;
    std::optional<std::string> mode;
    std::optional<std::uint32_t> channels;
  };
  // Rows repeat a layout under different sets to pin where the sets disagree: "I" on ImageRgba8 is
  // 4 for Geometry but refused by Strict. The number follows the bytes of a pixel, as "I;16B"
  // shows with 2 for its single 16-bit sample.
  const Case cases[] = {
      {LayoutSet::Geometry, DynamicTag::ImageRgba8, "I", 4},
      {LayoutSet::Strict, DynamicTag::ImageRgba8, "I", std::nullopt},
      {LayoutSet::Geometry, DynamicTag::ImageLumaA8, "PA", 2},
      {LayoutSet::Strict, DynamicTag::ImageLumaA8, "PA", std::nullopt},
      {LayoutSet::Strict, DynamicTag::ImageLumaA8, "LA", 2},
      {LayoutSet::Geometry, DynamicTag::ImageRgb8, "YCbCr", 3},
      {LayoutSet::Geometry, DynamicTag::ImageRgb8, "ycbcr", std::nullopt},  // exact names only
      {LayoutSet::Geometry, DynamicTag::ImageRgb8, "YCb", std::nullopt},
      {LayoutSet::Geometry, DynamicTag::ImageLuma16, "I;16", std::nullopt},
      {LayoutSet::Pad, DynamicTag::ImageRgba8, "RGBa", std::nullopt},
      {LayoutSet::Strict, DynamicTag::ImageRgba8, "RGBa", 4},
      {LayoutSet::Invert, DynamicTag::ImageRgb8, "HSV", std::nullopt},
      {LayoutSet::Invert, DynamicTag::ImageRgba8, "CMYK", 4},
      {LayoutSet::Lut, DynamicTag::ImageLumaA8, "PA", std::nullopt},
      {LayoutSet::Lut, DynamicTag::ImageLuma8, "P", 1},
      {LayoutSet::Enhance, DynamicTag::ImageRgb8, "HSV", 3},
      {LayoutSet::Saturation, DynamicTag::ImageRgb8, "HSV", std::nullopt},
      {LayoutSet::Sharpness, DynamicTag::ImageRgb8, "HSV", std::nullopt},
      {LayoutSet::Enhance, DynamicTag::ImageRgba8, "RGBa", std::nullopt},
      {LayoutSet::Grayscale, DynamicTag::ImageRgb8, "YCbCr", 3},
      {LayoutSet::Grayscale, DynamicTag::ImageRgb8, "HSV", std::nullopt},
      {LayoutSet::Grayscale, DynamicTag::ImageRgba8, "RGBa", 4},
      {LayoutSet::Rotate, DynamicTag::ImageLuma16, "I;16B", 2},
      {LayoutSet::Plain, DynamicTag::ImageRgba8, std::nullopt, 4},
      {LayoutSet::Plain, DynamicTag::ImageRgb32F, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Mode mode = c.mode ? Mode(*c.mode) : Mode();
    EXPECT_EQ(layout_channels(c.set, c.tag, mode), c.channels)
        << static_cast<int>(c.set) << " " << Layout{c.tag, c.mode}.label();
  }
  using mavrel::compute::pool_simd::sharpness_layout_channels;
  const auto rgba = sharpness_layout_channels(DynamicTag::ImageRgba8, std::nullopt);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->bytes_per_pixel, 4u);
  EXPECT_EQ(rgba->bands, 3u);  // alpha kept
  // The same four-byte storage as above, but in CMYK the fourth byte is a colour band, so all four
  // are sharpened.
  EXPECT_EQ(sharpness_layout_channels(DynamicTag::ImageRgba8, "CMYK")->bands, 4u);
  // Of the two bytes of LA just the grey one counts as a band.
  EXPECT_EQ(sharpness_layout_channels(DynamicTag::ImageLumaA8, "LA")->bands, 1u);
}

// The copy answers on two levels: an empty outer value means the layout is not taken, and a filled
// one holds either the image or an error. Telemetry is reset first so that the entries read at the
// end come from these calls alone.
TEST(SimdLayouts, NativeCopy) {
  using mavrel::compute::pool_simd::simd_native_copy;
  TelemetryOn on;
  mavrel::compute::reset_operation_telemetry();
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 5, 3, 1);
  // The span is open just around the copy, and the operation it names gives the copy an entry to
  // record into.
  mavrel::compute::push_route_span("Resize");
  auto copy = simd_native_copy(rgb, "RGB");
  mavrel::compute::pop_route_span();
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ(**copy, rgb);
  // 45 bytes: 3 blocks (the partial one counts) and 13 tail bytes.
  mavrel::compute::push_route_span("Resize");
  // A width of zero is a layout the copy accepts but a size it rejects, so the outer value is
  // present and the inner one is the error.
  auto empty = simd_native_copy(random_raster(DynamicTag::ImageLuma8, 0, 4, 1), std::nullopt);
  mavrel::compute::pop_route_span();
  ASSERT_TRUE(empty);
  ASSERT_FALSE(*empty);
  EXPECT_EQ(empty->error().kind(), mavrel::CoreError::Kind::DimensionError);
  // Refused layouts, tried outside a span: they must add nothing to the two entries counted below.
  EXPECT_FALSE(simd_native_copy(rgb, "LAB").has_value());
  EXPECT_FALSE(simd_native_copy(random_raster(DynamicTag::ImageLuma16, 2, 2, 1), std::nullopt).has_value());
  const std::vector<EntryView> entries = entries_of(mavrel::compute::take_pipeline_telemetry());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "native-copy");
  EXPECT_EQ(entries[0].vector_blocks, 3u);
  EXPECT_EQ(entries[0].scalar_tail, 13u);
  // The rejected empty image still leaves an entry with the copy's path, but with no blocks.
  EXPECT_EQ(entries[1].path, "native-copy");
  EXPECT_EQ(entries[1].vector_blocks, 0u);
}

}  // namespace
