/*
 * Checks the size, placement and mode arithmetic that the GPU host does ahead of a dispatch.
 * Tables of literal cases pin the edges: empty results, refusals, rounding and non-finite input.
 * Two randomized tests then take records from random_geometry_ops and compare gpu_op_output_size
 * with independent answers, first the planner's planned_size_after and then the size of the image
 * that run_cpu_op really produces. The generators have fixed seeds, and the tests share no state,
 * so they can run in any order.
 */
#include "compute/pool_gpu/host/geometry.hpp"

#include <gtest/gtest.h>

#include <random>

#include "compute/engine/planner.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using Size = std::optional<ImageSize>;

Size sz(std::uint32_t w, std::uint32_t h) { return ImageSize{w, h}; }

ImageOp rotate_op(double angle, bool expand) {
  ImageOp::Rotate r;
  r.angle = angle;
  r.expand = expand;
  return ImageOp(r);
}

// An empty optional means that the operation has no size, which differs from a size with a zero
// side. CropBorder 3 takes 6 from each side, so 6x10 gives 0x4, while 5x10 would go below zero and
// has no size. Contain 1000x1 scales 1x1000 by 1/1000, and the width 0.001 rounds to 0. Reduce
// treats factor 0 as leaving the side alone and rounds up: 10 by 3 gives 4.
TEST(GpuGeometry, OutputSizeCases) {
  const struct {
    ImageOp op;
    std::uint32_t w, h;
    Size expected;
  } cases[] = {
      {ImageOp(ImageOp::CropBorder{3}), 6, 10, sz(0, 4)},
      {ImageOp(ImageOp::CropBorder{3}), 5, 10, std::nullopt},
      {ImageOp(ImageOp::CropBorder{0x80000000u}), 6, 10, std::nullopt},  // negative as i32
      {ImageOp(ImageOp::Contain{F::Bicubic, 1000, 1}), 1, 1000, sz(0, 1)},
      {ImageOp(ImageOp::Cover{F::Bicubic, 1, 1000}), 1000, 1, sz(1000000, 1000)},
      {rotate_op(90.0, true), 4, 2, sz(2, 4)},
      {rotate_op(90.0, false), 4, 2, sz(4, 2)},
      {rotate_op(std::nan(""), false), 4, 2, sz(4, 2)},
      {rotate_op(std::nan(""), true), 4, 2, std::nullopt},
      {ImageOp(ImageOp::Scale{F::Bilinear, 0.5}), 5, 7, sz(2, 4)},  // 2.5 and 3.5 round to even
      {ImageOp(ImageOp::Scale{F::Bilinear, 1e-9}), 100, 100, sz(1, 1)},
      {ImageOp(ImageOp::Scale{F::Bilinear, 1e10}), 100, 100, std::nullopt},
      {ImageOp(ImageOp::Pad{F::Bilinear, std::nullopt, 100, 100, {0.5, 0.5}}), 100, 50, sz(100, 100)},
      {ImageOp(ImageOp::Crop{3, 1, 3, 4}), 10, 10, sz(0, 3)},
      {ImageOp(ImageOp::Crop{4, 1, 3, 4}), 10, 10, std::nullopt},
      {ImageOp(ImageOp::Transpose{TransposeMethod::Rotate180}), 3, 7, sz(3, 7)},
      {ImageOp(ImageOp::Transpose{TransposeMethod::Transpose}), 3, 7, sz(7, 3)},
      {ImageOp(ImageOp::Reduce{0, 3}), 10, 10, sz(10, 4)},
      {ImageOp(ImageOp::Thumbnail{F::Bicubic, 200, 50}), 100, 100, sz(100, 50)},
      {ImageOp(ImageOp::Thumbnail{F::Bicubic, 0, 50}), 100, 100, std::nullopt},
      {ImageOp(ImageOp::Expand{-1, 0}), 4, 4, std::nullopt},
      {ImageOp(ImageOp::Expand{0x7FFFFFFF, 0}), 4, 4, std::nullopt},  // the sum leaves 32 bits
      {ImageOp(ImageOp::Expand{2, 0}), 4, 5, sz(8, 9)},
      {ImageOp(ImageOp::Fit{F::Bicubic, 0, 7, 0.0, {0.5, 0.5}}), 4, 5, sz(0, 7)},
      {ImageOp(ImageOp::Invert{}), 4, 5, std::nullopt},  // not a geometry kind
      {gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, 9, 8, {1, 0, 0, 0, 1, 0}), 4, 5, sz(9, 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_op_output_size(c.op, c.w, c.h), c.expected) << c.op.name() << " " << c.w << "x" << c.h;
  }
}

// The size comes from the operand image, 7x3, and not from the 100x100 passed in. Once the operand
// is gone there is nothing to take a size from, so the result is empty even though width and
// height are known.
TEST(GpuGeometry, CompositeModuleTakesItsOperandSize) {
  ImageOp::CompositeModule c;
  c.image = pool_cpu_test::shared_native(pool_cpu_test::zeroed(raster::DynamicTag::ImageRgb8, 7, 3));
  c.mask = pool_cpu_test::shared_native(pool_cpu_test::zeroed(raster::DynamicTag::ImageLuma8, 7, 3));
  EXPECT_EQ(gpu_op_output_size(ImageOp(c), 100, 100), sz(7, 3));
  c.image.reset();
  EXPECT_EQ(gpu_op_output_size(ImageOp(c), 100, 100), std::nullopt);
}

// The expected values are width, height, x and y. A 100x50 image in a 100x100 box leaves 50 free
// rows, and centering 0.5 puts it at y 25. Centering 2.0 is held to 1.0: of 50 free columns x
// becomes 50, not 100. A NaN centering gives offset 0 instead of a refusal.
TEST(GpuGeometry, PadPlacement) {
  const auto pad = [](std::uint32_t w, std::uint32_t h, double cx, double cy) {
    return ImageOp(ImageOp::Pad{F::Bilinear, std::nullopt, w, h, {cx, cy}});
  };
  EXPECT_EQ(pad_contain_geometry(pad(100, 100, 0.5, 0.5), 100, 50), (PadContainGeometry{100, 50, 0, 25}));
  EXPECT_EQ(pad_contain_geometry(pad(100, 100, 2.0, 1.0), 50, 100), (PadContainGeometry{50, 100, 50, 0}));
  EXPECT_EQ(pad_contain_geometry(pad(100, 100, std::nan(""), 0.5), 50, 100), (PadContainGeometry{50, 100, 0, 0}));
  EXPECT_EQ(pad_contain_geometry(pad(1000, 1, 0.5, 0.5), 1, 1000), std::nullopt);  // a contained side of 0
  EXPECT_EQ(pad_contain_geometry(pad(0, 5, 0.5, 0.5), 5, 5), std::nullopt);
  EXPECT_EQ(pad_contain_geometry(ImageOp(ImageOp::Invert{}), 5, 5), std::nullopt);
}

// A turn by 90 degrees swaps the sides, so without expand it qualifies only for a square: 4x3
// fails and 4x4 passes. A half turn keeps the sides and passes for 4x3 too. The angle must match
// exactly, as 180.0001 shows, and the mode can still rule the turn out, as LAB does for 270 with
// expand.
TEST(GpuGeometry, QuarterTurns) {
  const struct {
    double angle;
    bool expand;
    std::uint32_t w, h;
    ModeName mode;
    bool expected;
  } cases[] = {
      {90.0, false, 4, 3, std::nullopt, false}, {90.0, true, 4, 3, std::nullopt, true},
      {90.0, false, 4, 4, "L", true},           {180.0, false, 4, 3, "RGB", true},
      {-180.0, false, 4, 3, "I;16N", true},     {180.0001, false, 4, 3, std::nullopt, false},
      {270.0, true, 4, 3, "LAB", false},        {-90.0, true, 5, 2, "RGBa", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rotate_is_right_angle(rotate_op(c.angle, c.expand), c.mode, c.w, c.h), c.expected) << c.angle;
  }
  // An explicit centre rules out the right-angle path even for a half turn of a square image.
  ImageOp::Rotate centred;
  centred.angle = 180.0;
  centred.center = std::array<double, 2>{1.0, 1.0};
  EXPECT_FALSE(rotate_is_right_angle(ImageOp(centred), std::nullopt, 4, 4));
  EXPECT_FALSE(rotate_is_right_angle(ImageOp(ImageOp::Invert{}), std::nullopt, 4, 4));
}

TEST(GpuGeometry, RotateGeometryIsTheCpuExecutors) {
  // 400 degrees: the executor turns by the angle modulo 360.
  const auto g = rotate_output_geometry(400.0, true, std::nullopt, std::nullopt, 30, 20);
  ASSERT_TRUE(g);
  // Passes 40 degrees, since 400 modulo 360 is 40. The comparisons below are exact, without a
  // tolerance, so both sides have to do the same floating-point steps.
  const auto k = pool_cpu::rotate_coefficients(30, 20, 40.0, true, std::nullopt, std::nullopt);
  EXPECT_EQ(g->width, k.width);
  EXPECT_EQ(g->height, k.height);
  EXPECT_EQ(g->a, k.a);
  EXPECT_EQ(g->c, k.c);
  EXPECT_EQ(g->f, k.f);
  EXPECT_FALSE(rotate_output_geometry(std::numeric_limits<double>::infinity(), false, std::nullopt, std::nullopt, 3, 3));
}

TEST(GpuGeometry, AxisTables) {
  // Four outputs over ten inputs step by 2.5, with centres at 1.25, 3.75, 6.25 and 8.75, which
  // truncate to 1, 3, 6 and 8. Each output reads one sample, so the counts are 1 and the offsets
  // into the weights rise by one.
  const auto nearest = gpu_axis_coefficients_fixed(4, 10, F::Nearest);
  EXPECT_EQ(nearest->starts, (std::vector<std::uint64_t>{1, 3, 6, 8}));
  EXPECT_EQ(nearest->counts, (std::vector<std::uint64_t>{1, 1, 1, 1}));
  EXPECT_EQ(nearest->offsets, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(nearest->weights, (std::vector<std::int64_t>(4, 4194304)));
  EXPECT_TRUE(gpu_axis_coefficients_fixed(0, 10, F::Nearest)->starts.empty());
  EXPECT_TRUE(gpu_axis_coefficients_fixed(4, 0, F::Nearest)->weights.empty());
  // Other filters are the CPU's cached tables themselves.
  EXPECT_EQ(gpu_axis_coefficients_fixed(7, 19, F::Lanczos), precompute_coefficients_fixed(7, 19, F::Lanczos));
}

TEST(GpuGeometry, ModeCodes) {
  const struct {
    ImageOp op;
    std::uint32_t in, out;
  } cases[] = {
      {ImageOp(ImageOp::Convert{image::ImageMode::F, DitherCode::NotApplicable, nullptr}), 0, 8},
      {ImageOp(ImageOp::Convert{image::ImageMode::P, DitherCode::None, nullptr}), 3, 3},
      {ImageOp(ImageOp::ConvertLab{}), 0, 2},
      {ImageOp(ImageOp::Grayscale{}), 3, 0},
      {ImageOp(ImageOp::EffectNoise{1.0}), 3, 0},
      {ImageOp(ImageOp::Color3DLut{{2, 2, 2}, 3, image::PixelMode::RGB, image::PixelMode::CMYK, nullptr}), 2, 4},
      {ImageOp(ImageOp::Color3DLut{{2, 2, 2}, 3, image::PixelMode::RGB, image::PixelMode::L, nullptr}), 2, 2},
      {ImageOp(ImageOp::Invert{}), 6, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(op_output_mode_code(c.in, c.op), c.out) << c.op.name();
  // CompositeModule counts as a geometry change because its result takes the operand's size; Paste
  // does not.
  EXPECT_TRUE(op_changes_geometry(ImageOpKind::CompositeModule));
  EXPECT_FALSE(op_changes_geometry(ImageOpKind::Paste));
}

// One record of every geometry kind with random parameters.
std::vector<ImageOp> random_geometry_ops(std::mt19937& rng) {
  std::uniform_int_distribution<std::uint32_t> side(1, 300);
  // Starts at 0, unlike side, so that zero crop offsets, borders and reduce factors turn up as
  // well.
  std::uniform_int_distribution<std::uint32_t> small(0, 9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const F filter = static_cast<F>(small(rng) % 6);
  std::vector<ImageOp> ops;
  ops.emplace_back(ImageOp::Resize{filter, side(rng), side(rng)});
  ops.emplace_back(ImageOp::ResizeBoxed{filter, side(rng), side(rng), {0, 0, 1, 1}});
  const std::uint32_t l = small(rng), t = small(rng);
  // Right and lower are built from left and upper plus at least 1, so the box itself is never
  // empty or reversed. It can still reach past the image.
  ops.emplace_back(ImageOp::Crop{l, t, l + side(rng), t + side(rng)});
  ops.push_back(rotate_op(unit(rng) * 720.0 - 360.0, small(rng) % 2 == 0));
  ops.emplace_back(ImageOp::Transpose{static_cast<TransposeMethod>(small(rng) % 7)});
  ops.emplace_back(ImageOp::Thumbnail{filter, side(rng), side(rng)});
  ops.emplace_back(ImageOp::Reduce{small(rng), small(rng)});
  ops.emplace_back(ImageOp::Contain{filter, side(rng), side(rng)});
  ops.emplace_back(ImageOp::Cover{filter, side(rng), side(rng)});
  ops.emplace_back(ImageOp::Pad{filter, std::nullopt, side(rng), side(rng), {unit(rng), unit(rng)}});
  // The added 0.01 keeps the factor above zero, in a range from 0.01 to 3.01.
  ops.emplace_back(ImageOp::Scale{filter, unit(rng) * 3.0 + 0.01});
  ops.emplace_back(ImageOp::Expand{static_cast<std::int32_t>(small(rng)), 0});
  ops.emplace_back(ImageOp::CropBorder{small(rng)});
  ops.push_back(gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, side(rng), side(rng),
                                            {1, 0, 0, 0, 1, 0}));
  return ops;
}

TEST(GpuGeometry, OutputSizeEqualsThePlannedSizeForRandomSizes) {
  std::mt19937 rng(49);
  std::uniform_int_distribution<std::uint32_t> side(1, 5000);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t w = side(rng);
    const std::uint32_t h = side(rng);
    for (const ImageOp& op : random_geometry_ops(rng)) {
      const auto planned = planned_size_after(ImageSize{w, h}, std::span<const ImageOp>(&op, 1));
      // Where the planner gives no size there is nothing to compare with, so the operation is
      // skipped.
      if (!planned) continue;
      EXPECT_EQ(gpu_op_output_size(op, w, h), planned) << op.name() << " on " << w << "x" << h;
    }
  }
}

TEST(GpuGeometry, OutputSizeIsTheCpuResultsSize) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> side(1, 40);
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t w = side(rng);
    const std::uint32_t h = side(rng);
    const auto image = pool_cpu_test::patterned(raster::DynamicTag::ImageRgb8, w, h, round + 1);
    for (const ImageOp& op : random_geometry_ops(rng)) {
      const auto size = gpu_op_output_size(op, w, h);
      // Bounds the work, because the CPU really renders each result. Cover of a 1x40 image with a
      // 300x300 box scales by 300 to 300x12000, or 3.6 million pixels, and is skipped. The product
      // is taken in 64 bits so that it cannot wrap.
      if (!size || std::uint64_t{size->width} * size->height > 1'000'000) continue;
      auto out = pool_cpu::run_cpu_op(op, image, "RGB");
      if (!out) continue;  // a size the CPU refuses (an empty crop, ...)
      EXPECT_EQ(*size, (ImageSize{out->width(), out->height()})) << op.name() << " on " << w << "x" << h;
    }
  }
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
