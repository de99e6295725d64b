/*
 * Checks the size and layout gates for a batch's main image and for the auxiliary inputs that go
 * with its operations. The primary check looks at the source, the storage type and the size an
 * operation would produce. The auxiliary checks compare one operation with descriptors of its
 * extra images, and a list check applies such rules with one entry per operation. Polarity differs
 * between them: functions ending in unsafe return true to refuse, those about fitting or validity
 * return true to accept.
 */
#include "compute/pool_gpu/plan/dimension_checks.hpp"

#include <gtest/gtest.h>

#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using raster::DynamicTag;

// True means refused. Sizes sit on both sides of the limit: 4096 x 4096 passes and one more column
// does not.
TEST(GpuDimensionChecks, PrimaryDimensions) {
  const auto l = [](std::uint32_t w, std::uint32_t h) { return pool_cpu_test::zeroed(DynamicTag::ImageLuma8, w, h); };
  const std::vector<ImageOp> invert{ImageOp(ImageOp::Invert{})};
  EXPECT_TRUE(primary_dimensions_unsafe(invert, l(4097, 4096), "L"));
  EXPECT_FALSE(primary_dimensions_unsafe(invert, l(4096, 4096), "L"));
  // An empty batch is held to the same limit, so the source is checked even when no operation
  // runs.
  EXPECT_TRUE(primary_dimensions_unsafe({}, l(4097, 4096), "L"));
  EXPECT_FALSE(primary_dimensions_unsafe({}, l(4096, 4096), "L"));
  // An image with a zero side is refused here; such images have their own check, tested at the
  // end.
  EXPECT_TRUE(primary_dimensions_unsafe(invert, l(0, 5), "L"));
  // The source is small, so the refusal comes from the 5000 x 5000 result. The 500 x 500 twin
  // below passes.
  EXPECT_TRUE(primary_dimensions_unsafe(std::vector<ImageOp>{ImageOp(ImageOp::Resize{F::Bilinear, 5000, 5000})},
                                        l(100, 100), "L"));
  EXPECT_FALSE(primary_dimensions_unsafe(std::vector<ImageOp>{ImageOp(ImageOp::Resize{F::Bilinear, 500, 500})},
                                         l(100, 100), "L"));
  // A huge target is refused before any table is built.
  EXPECT_TRUE(primary_dimensions_unsafe(
      std::vector<ImageOp>{ImageOp(ImageOp::Resize{F::Lanczos, 4294967295u, 4294967295u})}, l(100, 100), "L"));
}

// Some operations are refused on certain storage types or with arguments outside the image,
// whatever its size.
TEST(GpuDimensionChecks, StorageRules) {
  // At 8 x 8 the last valid coordinate is 7, which is why the PutPixel row with an 8 is unsafe and
  // the one with 7, 7 is not.
  const auto img = [](DynamicTag t) { return pool_cpu_test::zeroed(t, 8, 8); };
  const struct {
    const char* name;
    ImageOp op;
    DynamicTag tag;
    bool unsafe;
  } cases[] = {
      {"Autocontrast LA", ImageOp(ImageOp::Autocontrast{0.0, nullptr}), DynamicTag::ImageLumaA8, true},
      {"Autocontrast RGB", ImageOp(ImageOp::Autocontrast{0.0, nullptr}), DynamicTag::ImageRgb8, false},
      {"Colorize RGB", ImageOp(ImageOp::Colorize{}), DynamicTag::ImageRgb8, true},
      {"AlphaComposite RGB", ImageOp(ImageOp::AlphaComposite{}), DynamicTag::ImageRgb8, true},
      {"Posterize RGB", ImageOp(ImageOp::Posterize{4}), DynamicTag::ImageRgb8, false},
      {"Posterize RGBA", ImageOp(ImageOp::Posterize{4}), DynamicTag::ImageRgba8, true},
      {"PutPixel at the edge", ImageOp(ImageOp::PutPixel{0, 8, 0, 1}), DynamicTag::ImageLuma8, true},
      {"PutPixel inside", ImageOp(ImageOp::PutPixel{0, 7, 7, 1}), DynamicTag::ImageLuma8, false},
      {"PutAlpha CMYK on RGBA", ImageOp(ImageOp::PutAlpha{9, image::PixelMode::CMYK}), DynamicTag::ImageRgba8, false},
      {"PutAlpha CMYK on RGB", ImageOp(ImageOp::PutAlpha{9, image::PixelMode::CMYK}), DynamicTag::ImageRgb8, true},
      {"ExtractBand 3 of RGB", ImageOp(ImageOp::ExtractBand{3}), DynamicTag::ImageRgb8, true},
      {"a 16-bit colour storage", ImageOp(ImageOp::Invert{}), DynamicTag::ImageRgb16, true},
      {"one Paste on 16-bit grey", ImageOp(ImageOp::Paste{}), DynamicTag::ImageLuma16, false},
  };
  // The mode is nullopt in this loop, so the storage tag has to carry the decision.
  for (const auto& c : cases) {
    EXPECT_EQ(primary_dimensions_unsafe(std::vector<ImageOp>{c.op}, img(c.tag), std::nullopt), c.unsafe) << c.name;
  }
  // An Eval needs a table of its storage's length.
  ImageOp::Eval eval{std::make_shared<const std::vector<std::uint8_t>>(512, 0)};
  // 512 entries are 2 * 256, one run of 256 per byte channel: too long for one-channel storage and
  // right for the two channels below.
  EXPECT_TRUE(primary_dimensions_unsafe(std::vector<ImageOp>{ImageOp(eval)}, img(DynamicTag::ImageLuma8), "L"));
  EXPECT_FALSE(primary_dimensions_unsafe(std::vector<ImageOp>{ImageOp(eval)}, img(DynamicTag::ImageLumaA8), "LA"));
}

// Sizes and layouts are judged by separate functions, so an input has to satisfy both.
TEST(GpuDimensionChecks, AuxiliaryFits) {
  // A descriptor carries just a tag and a size, so the rules can be tested without allocating
  // pixels.
  const auto info = [](DynamicTag t, std::uint32_t w, std::uint32_t h) { return AuxImageInfo{t, w, h}; };
  ImageOp::Merge merge;
  merge.target = image::ImageMode::RGB;
  merge.mode = "RGB";
  const auto band = *pool_cpu_test::shared_native(pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 2, 2));
  merge.bands = std::make_shared<const std::vector<image::CoreImage>>(std::vector{band, band, band});
  EXPECT_TRUE(aux_sizes_fit_op(ImageOp(merge), info(DynamicTag::ImageLuma8, 8, 1), std::nullopt, 2, 2));
  // 4 x 2 holds the same 8 samples as the accepted 8 x 1 row, so the shape counts and not just the
  // total.
  EXPECT_FALSE(aux_sizes_fit_op(ImageOp(merge), info(DynamicTag::ImageLuma8, 4, 2), std::nullopt, 2, 2));

  ImageOp::Paste paste{};
  paste.width = 3;
  paste.height = 2;
  EXPECT_TRUE(aux_layouts_fit_op(ImageOp(paste), 3, info(DynamicTag::ImageRgb8, 3, 2), std::nullopt, "RGBA"));
  // Patch and operation are unchanged from the line above; the mode "RGBX" alone causes the
  // refusal.
  EXPECT_FALSE(aux_layouts_fit_op(ImageOp(paste), 3, info(DynamicTag::ImageRgb8, 3, 2), std::nullopt, "RGBX"));
  // The same paste object is changed here, so the checks before this line see it without a mask
  // and those after it with one.
  paste.mask = std::make_shared<const image::CoreImage>(image::CoreImage::Native{});
  EXPECT_FALSE(aux_layouts_fit_op(ImageOp(paste), 3, info(DynamicTag::ImageRgb8, 3, 2),
                                  info(DynamicTag::ImageLuma8, 3, 2), "RGBA"));
  // Patch and mask match the 3 x 2 paste region, not the 9 x 9 image.
  EXPECT_TRUE(aux_sizes_fit_op(ImageOp(paste), info(DynamicTag::ImageRgb8, 3, 2), info(DynamicTag::ImageLuma8, 3, 2),
                               9, 9));
  // The operation has a mask but no descriptor for it was given, so the sizes cannot fit.
  EXPECT_FALSE(aux_sizes_fit_op(ImageOp(paste), info(DynamicTag::ImageRgb8, 3, 2), std::nullopt, 9, 9));

  EXPECT_TRUE(aux_sizes_fit_op(ImageOp(ImageOp::ConvertLab{}), info(DynamicTag::ImageRgba8, 71874, 1), std::nullopt,
                               5, 5));
  // The spread map is a single row with one entry per pixel: 4 * 3 = 12.
  EXPECT_TRUE(aux_sizes_fit_op(ImageOp(ImageOp::EffectSpread{2}), info(DynamicTag::ImageRgba8, 12, 1), std::nullopt,
                               4, 3));
  // With a zero width there are no pixels to move, so a missing map is accepted.
  EXPECT_TRUE(aux_sizes_fit_op(ImageOp(ImageOp::EffectSpread{2}), std::nullopt, std::nullopt, 0, 3));
  EXPECT_FALSE(aux_sizes_fit_op(ImageOp(ImageOp::Invert{}), info(DynamicTag::ImageRgb8, 4, 4), std::nullopt, 5, 5));
}

TEST(GpuDimensionChecks, AuxiliaryList) {
  const auto image = pool_cpu_test::zeroed(DynamicTag::ImageRgb8, 4, 4);
  const auto operand = pool_cpu_test::shared_native(pool_cpu_test::zeroed(DynamicTag::ImageRgb8, 4, 4));
  const std::vector<ImageOp> ops{ImageOp(ImageOp::Multiply{operand})};
  GpuAuxInputs entry;
  // Taken from the operand itself, so the entry describes the same image the Multiply refers to.
  entry.second = *operand->pixels();
  EXPECT_FALSE(aux_dimensions_unsafe(ops, image, std::vector<GpuAuxInputs>{entry}, "RGB"));
  EXPECT_TRUE(aux_dimensions_unsafe(ops, image, {}, "RGB"));  // one entry per operation
  GpuAuxInputs wrong;
  // The size is right but the layout has one channel instead of three, so matching dimensions
  // alone are not enough.
  wrong.second = std::make_shared<const raster::DynamicImage>(pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 4, 4));
  EXPECT_TRUE(aux_dimensions_unsafe(ops, image, std::vector<GpuAuxInputs>{wrong}, "RGB"));
  // A pending noise map counts with the size it will have.
  GpuAuxInputs noise;
  // No image is set in this entry; the 4 x 4 of the pending map stands in for it and matches the
  // source.
  noise.pending = PendingEffectMap{PendingEffectMap::Kind::Noise, 4, 4, 1.0, 0};
  EXPECT_FALSE(aux_dimensions_unsafe(std::vector<ImageOp>{ImageOp(ImageOp::EffectNoise{1.0})}, image,
                                     std::vector<GpuAuxInputs>{noise}, "RGB"));
}

// Inputs are still compared when the source has no pixels, so a mismatched operand is not let
// through just because there is nothing to compute.
TEST(GpuDimensionChecks, EmptyImageInputs) {
  const auto empty = pool_cpu_test::zeroed(DynamicTag::ImageRgb8, 0, 5);
  const auto add = [](std::uint32_t w, std::uint32_t h) {
    GpuAuxInputs e;
    e.second = std::make_shared<const raster::DynamicImage>(pool_cpu_test::zeroed(DynamicTag::ImageRgb8, w, h));
    return std::vector<GpuAuxInputs>{e};
  };
  const std::vector<ImageOp> ops{ImageOp(ImageOp::Add{1.0, 0.0, nullptr})};
  EXPECT_TRUE(empty_image_inputs_valid(ops, empty, add(0, 5)));
  // Both sizes hold zero pixels, yet 5 x 0 is refused against 0 x 5: the sides must match, not the
  // pixel count.
  EXPECT_FALSE(empty_image_inputs_valid(ops, empty, add(5, 0)));
  // The Add needs its operand entry even on an empty image; without operations, as below, an empty
  // list is valid.
  EXPECT_FALSE(empty_image_inputs_valid(ops, empty, {}));
  EXPECT_TRUE(empty_image_inputs_valid({}, empty, {}));
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
