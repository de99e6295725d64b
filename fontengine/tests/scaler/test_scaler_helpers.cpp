// The scaler's metric arithmetic: the ratio metric pair and the vertical
// layout metrics.
#include <gtest/gtest.h>

#include <vector>

#include "fontengine/scaler/helpers.hpp"

namespace mavrel::fontengine {
namespace {

TEST(ScalerHelpers, RatioMetricPair) {
  EXPECT_EQ(ratio_metric_pair(false, 1000, 800, 200, 100), MetricPair{});
  // q1 = 700/1000 in 16.16 = 45875, read as signed 16 bits: −19661.
  EXPECT_EQ(ratio_metric_pair(true, 1000, 800, 200, 100), (MetricPair{1, -300, 600}));
  EXPECT_EQ(ratio_metric_pair(true, 1000, 100, 200, 90), (MetricPair{1, 10, 0}));
  // b = 0: the quotient is 0x7FFFFFFF before the truncation; b × anything is 0.
  EXPECT_EQ(ratio_metric_pair(true, 0, 100, 50, 0), (MetricPair{1, 0, 0}));
}

TEST(ScalerHelpers, VerticalLayoutMetrics) {
  const std::vector<OutlinePoint> pts{{0, 0, 1}, {500, 700, 1}};
  VerticalLayoutInputs in;
  in.unscaled = pts;
  in.advance_width = 600;
  in.x_scale = in.y_scale = 0x10000;
  in.left_x = 0;
  in.top_y = 700;
  in.has_vertical_metrics = true;
  in.v = 900;
  in.t = -100;
  EXPECT_EQ(vertical_layout_metrics(in), (std::array<std::int32_t, 3>{-320, 192, 1024}));
  // CFF outlines without vertical metrics, centring off: the top on the
  // origin, the ascender minus the descender as the advance.
  in.has_vertical_metrics = false;
  in.cff_outlines = true;
  in.ascender = 800;
  in.descender = -200;
  EXPECT_EQ(vertical_layout_metrics(in), (std::array<std::int32_t, 3>{0, 0, 1024}));
  // Centring on: y += (g − base) / 2 − yMax = (1000 − 0) / 2 − 700.
  in.centring = true;
  EXPECT_EQ(vertical_layout_metrics(in), (std::array<std::int32_t, 3>{-320, 448, 1024}));
}

}  // namespace
}  // namespace mavrel::fontengine
