// The binding and grid rules of one batch dispatch.
#include <gtest/gtest.h>

#include "compute/pool_gpu/run/bind_groups.hpp"

namespace {

using namespace mavrel::compute::pool_gpu;
using R = BindRole;

// Copies only the first count entries out of the role storage, so slots past the count never reach
// the comparison. The vector equality in the tests then checks length and binding order together.
std::vector<BindRole> roles(std::string_view name, std::uint32_t count, bool b0 = false, bool b1 = false, bool ac = false) {
  const BindingRoles r = binding_roles(name, count, b0, b1, ac);
  return {r.roles.begin(), r.roles.begin() + r.count};
}

TEST(GpuBindGroups, NamedAndDefaultLayouts) {
  // The expected order matters as much as the set: position in the vector is the binding slot.
  // With four bindings the roles still differ by name and flags, as this case, the remap, Eval and
  // Multiply show.
  EXPECT_EQ(roles("__internal_resize_h", 4, false, true), (std::vector<R>{R::Current, R::Other, R::Params, R::Coefficients}));
  EXPECT_EQ(roles("__internal_equalize_lut", 3), (std::vector<R>{R::Histogram, R::Lut, R::Params}));
  EXPECT_EQ(roles("__internal_histogram_clear", 3), (std::vector<R>{R::Current, R::Histogram, R::Params}));
  EXPECT_EQ(roles("__internal_histogram_remap", 4, false, true), (std::vector<R>{R::Current, R::Other, R::Params, R::Lut}));
  EXPECT_EQ(roles("__internal_equalize_histogram", 4), (std::vector<R>{R::Current, R::Aux2, R::Histogram, R::Params}));
  EXPECT_EQ(roles("Constant", 2, true), (std::vector<R>{R::Other, R::Params}));
  EXPECT_EQ(roles("AlphaComposite", 3, false, false, true), (std::vector<R>{R::Aux1, R::Current, R::Params}));
  EXPECT_EQ(roles("Invert", 3), (std::vector<R>{R::Current, R::Other, R::Params}));
  EXPECT_EQ(roles("Eval", 4, false, true), (std::vector<R>{R::Current, R::Other, R::Params, R::Aux3}));
  // Without a special name or flag, extra inputs go between Current and Other, and Params stays
  // last: three bindings add no Aux role, four add Aux1, five add Aux1 and Aux2.
  EXPECT_EQ(roles("Multiply", 4), (std::vector<R>{R::Current, R::Aux1, R::Other, R::Params}));
  EXPECT_EQ(roles("Paste", 5), (std::vector<R>{R::Current, R::Aux1, R::Aux2, R::Other, R::Params}));
  EXPECT_TRUE(is_horizontal_resize_variant("__internal_resize_h_pad_luma_packed"));
  EXPECT_FALSE(is_horizontal_resize_variant("__internal_resize_v"));
}

TEST(GpuBindGroups, Grids) {
  const PlanGrids none;
  // Dereferences the result unchecked, so use it only with sizes that must yield a grid.
  auto gather = [&](std::uint32_t w, std::uint32_t h) { return *dispatch_grid("__internal_equalize_histogram", w, h, w, h, none, 65535); };
  EXPECT_EQ(gather(1024, 1024), (WorkgroupGrid{256, 1}));  // 1,048,576 pixels
  // One pixel past 256 * 4,096 would round up to 257 groups; the expected 256 pins the cap.
  EXPECT_EQ(gather(1048577, 1), (WorkgroupGrid{256, 1}));
  EXPECT_EQ(gather(64, 64), (WorkgroupGrid{1, 1}));        // 4,096 pixels
  // The horizontal pass takes its width from the output and its height from the source: 33 / 16
  // and 40 / 16 both round up to 3. Using the output height of 20 would give 2.
  EXPECT_EQ(*dispatch_grid("__internal_resize_h", 100, 40, 33, 20, none, 65535), (WorkgroupGrid{3, 3}));
  EXPECT_EQ(*dispatch_grid("__internal_resize_v", 33, 40, 33, 20, none, 65535), (WorkgroupGrid{3, 2}));
  EXPECT_EQ(*dispatch_grid("Invert", 17, 33, 17, 33, none, 65535), (WorkgroupGrid{2, 3}));
  // The table pass ignores image size; 16-pixel tiles over 500 x 500 would give 32 x 32.
  EXPECT_EQ(*dispatch_grid("__internal_autocontrast_lut", 500, 500, 500, 500, none, 65535), (WorkgroupGrid{1, 1}));
  PlanGrids rgb;
  // An 8 x 8 image cannot lead to 7 x 2 by tiling, so a match shows the grid came from the plan.
  rgb.packed_rgb = WorkgroupGrid{7, 2};
  EXPECT_EQ(*dispatch_grid("__internal_point_rgb_packed", 8, 8, 8, 8, rgb, 65535), (WorkgroupGrid{7, 2}));
  struct Missing {
    const char* variant;
    const char* text;
  };
  const Missing cases[] = {
      {"__internal_point_rgb_packed", "packed-RGB point shader has no checked output plan"},
      {"__internal_transform_rgb_nearest_packed", "packed-RGB Transform shader has no checked output plan"},
      {"__internal_transform_l_nearest_packed", "packed-L Transform shader has no checked output plan"},
      {"__internal_transform_la_nearest_packed", "packed-LA Transform shader has no checked output plan"},
      {"__internal_resize_h_cover_native_packed", "packed native-L Cover intermediate has no dispatch plan"},
      {"__internal_resize_v_cover_native_packed", "packed native-L Cover output has no dispatch plan"},
  };
  for (const Missing& m : cases) {
    auto g = dispatch_grid(m.variant, 8, 8, 8, 8, none, 65535);
    // Must stop the test here, since error() is meaningful only when no grid was returned.
    ASSERT_FALSE(g) << m.variant;
    EXPECT_EQ(g.error().kind(), mavrel::CoreError::Kind::InternalError);
    EXPECT_EQ(g.error().message(), m.text);
  }
  // A limit check that fails returns its error.
  EXPECT_FALSE(dispatch_grid("__internal_point_luma_packed", 65536 * 256, 8, 65536 * 256, 8, none, 65535));
}

TEST(GpuBindGroups, WhichDispatchesProduceAnImage) {
  // The kept cases match layouts above that bind no Other role, while the remap binds Other and so
  // replaces the current image.
  EXPECT_TRUE(dispatch_keeps_current_image("AlphaComposite", true));
  EXPECT_TRUE(dispatch_keeps_current_image("__internal_histogram_clear", false));
  EXPECT_TRUE(dispatch_keeps_current_image("__internal_equalize_lut", false));
  EXPECT_FALSE(dispatch_keeps_current_image("__internal_histogram_remap", false));
  EXPECT_FALSE(dispatch_keeps_current_image("__internal_blur_h", false));
}

}  // namespace
