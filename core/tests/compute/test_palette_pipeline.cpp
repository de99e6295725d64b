/*
 * Checks when a pipeline may work directly on palette indices and when it must first turn them
 * into colours. The builders make images in the forms a palette can arrive in: an indexed buffer,
 * native pixels with a mode name, and an opened file known only by its header. The first tests ask
 * the predicates about those images and about single operations. The PaletteExecution tests then
 * run whole pipelines and compare output bytes, which shows whether an operation saw indices or
 * colours.
 */
#include "compute/dispatch/palette_pipeline.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "image/image.hpp"

namespace mavrel::compute {
namespace {

using image::Bytes;
using image::CoreImage;
using image::PixelMode;
using raster::DynamicImage;
using raster::DynamicTag;
using F = ResampleFilter;

// The buffer result is dereferenced unchecked, so the number of indices must fit w and h. An empty
// alpha table stands for an image without transparency.
CoreImage indexed(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> indices, Bytes palette,
                  Bytes alpha = {}) {
  CoreImage::Indexed ix;
  ix.indices = *raster::L8Buffer::from_raw(w, h, {indices.begin(), indices.end()});
  ix.palette = std::move(palette);
  ix.palette_alpha = std::move(alpha);
  ix.cache = new_materialized_cache();
  return CoreImage(std::move(ix));
}

CoreImage native(DynamicImage pixels, std::optional<std::string> mode, std::optional<Bytes> palette = std::nullopt) {
  CoreImage::Native n;
  // The layout has to be taken before the next line moves the pixels away.
  n.layout = image::layout_of(pixels.tag());
  n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  n.mode = std::move(mode);
  n.palette = std::move(palette);
  return CoreImage(std::move(n));
}

// Carries header information but no source bytes, so it suits questions that the P8 layout can
// answer, not ones that need pixels.
CoreImage opened_p8() {
  CoreImage::Encoded e;
  codecs::CoreImageInfo info;
  info.layout = image::PixelLayout::P8;
  info.width = 2;
  info.height = 2;
  e.info = info;
  e.cache = new_materialized_cache();
  return CoreImage(std::move(e));
}

SharedImage shared(CoreImage image) { return std::make_shared<const CoreImage>(std::move(image)); }

std::vector<std::uint8_t> bytes_of(const DynamicImage& image) {
  const auto b = image.as_bytes();
  return {b.begin(), b.end()};
}

// Two RGB entries: index 0 is (10, 11, 12) and index 1 is (20, 21, 22). The expected bytes further
// down follow from these.
const Bytes PALETTE = {10, 11, 12, 20, 21, 22};

TEST(PalettePipeline, PaletteSources) {
  EXPECT_TRUE(is_palette_source(indexed(1, 1, {0}, PALETTE)));
  EXPECT_TRUE(is_palette_source(opened_p8()));
  EXPECT_TRUE(is_palette_source(native(raster::from_pixel_la8(1, 1, 0, 0), "PA")));
  EXPECT_TRUE(is_palette_source(native(raster::from_pixel_l8(1, 1, 0), "P")));
  // The same one-byte pixels count as indices only when the mode says "P". Without a name they are
  // ordinary luma, just as two-byte pixels need "PA" and not "La".
  EXPECT_FALSE(is_palette_source(native(raster::from_pixel_l8(1, 1, 0), std::nullopt)));
  EXPECT_FALSE(is_palette_source(native(raster::from_pixel_la8(1, 1, 0, 0), "La")));
  EXPECT_EQ(palette_mode(opened_p8()), "P");
  EXPECT_EQ(palette_mode(native(raster::from_pixel_la8(1, 1, 0, 0), "PA")), "PA");
  EXPECT_EQ(palette_mode(native(raster::from_pixel_l8(1, 1, 0), "L")), std::nullopt);
}

TEST(PalettePipeline, OperationsThatKeepThePalette) {
  const CoreImage p = indexed(2, 2, {0, 1, 1, 0}, PALETTE);
  const CoreImage pa = native(raster::from_pixel_la8(2, 2, 0, 255), "PA", PALETTE);
  const CoreImage opened = opened_p8();

  ImageOp::Rotate rotate_fill;
  rotate_fill.fillcolor = 0;
  ImageOp::Transform affine_level;
  affine_level.fill_level = 3;
  ImageOp::Transform affine_colour;
  // The two differ only in their first member, 1 against 0, and that alone decides whether a "P"
  // image keeps its palette in the table below.
  ImageOp::PutPixel level{1, 0, 0, 3};
  ImageOp::PutPixel colour{0, 0, 0, 3};
  ImageOp::PutData put_p;
  put_p.data_mode = PixelMode::P;
  ImageOp::Filter3x3 filter;
  ImageOp::Fit fit;
  fit.resample = F::Bicubic;

  // Each row refers to its image instead of copying it, so p, pa and opened must outlive the
  // table.
  const struct {
    const char* label;
    const CoreImage& image;
    ImageOp op;
    bool keeps;
  } cases[] = {
      {"Crop", p, ImageOp::Crop{0, 0, 1, 1}, true},
      {"Mirror", p, ImageOp::Mirror{}, true},
      {"Eval", p, ImageOp::Eval{}, true},
      {"DrawPoint", p, ImageOp::DrawPoint{}, true},
      {"Nearest resize", p, ImageOp::Resize{F::Nearest, 4, 4}, true},
      {"Bilinear resize", p, ImageOp::Resize{F::Bilinear, 4, 4}, false},
      {"Bilinear resize of PA", pa, ImageOp::Resize{F::Bilinear, 4, 4}, true},
      {"Filter3x3 of P", p, filter, false},
      {"Filter3x3 of PA", pa, filter, true},
      {"PutPixel of a level", p, level, true},
      {"PutPixel of a colour", p, colour, false},
      {"PutPixel of a colour on PA", pa, colour, true},
      {"PutData of indices", p, put_p, true},
      {"Rotate without fill", p, ImageOp::Rotate{}, true},
      {"Rotate with a fill on P (by its mode)", p, rotate_fill, true},
      {"Rotate with a fill on an opened P8 image", opened, rotate_fill, false},
      {"Affine nearest transform with a fill level", opened, affine_level, true},
      {"Affine transform without a fill level", opened, affine_colour, false},
      {"Fit of P", p, fit, true},
      {"Invert", p, ImageOp::Invert{}, false},
      {"Convert", pa, ImageOp::Convert{}, false},
      {"GaussianBlur", pa, ImageOp::GaussianBlur{}, false},
      {"Composite with a P operand", p, ImageOp::CompositeModule{false, shared(indexed(1, 1, {0}, PALETTE)), nullptr},
       true},
      {"Composite with an RGB operand", p,
       ImageOp::CompositeModule{false, shared(native(raster::from_pixel_rgb8(1, 1, 0, 0, 0), std::nullopt)), nullptr},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(op_keeps_palette(c.image, c.op), c.keeps) << c.label;
}

class PaletteExecution : public ::testing::Test {
 protected:
  // Loads the parent's pixels first and hands a loading error back unchanged. The mode, palette
  // and alpha arguments belong to the lazy image, not to the parent, and leaving them out makes
  // the pipeline rely on what the parent carries.
  static CoreResult<SharedPixels> run(const CoreImage& parent, std::vector<ImageOp> ops,
                                      std::optional<std::string> mode = std::nullopt,
                                      std::optional<Bytes> palette = std::nullopt,
                                      std::optional<Bytes> alpha = std::nullopt) {
    auto pixels = parent.pixels();
    if (!pixels) return pixels;
    return execute_pipeline(parent, *pixels, ops, mode, PipelineRoute{}, palette, alpha);
  }
};

TEST_F(PaletteExecution, OperationsThatKeepThePaletteRunOnTheIndices) {
  const CoreImage p = indexed(2, 1, {0, 1}, PALETTE);
  auto out = run(p, {ImageOp::Mirror{}}, "P", PALETTE);
  ASSERT_TRUE(out) << out.error().text();
  // A luma tag with the bytes 1, 0 proves that the indices themselves were swapped. Expanded
  // output would hold six bytes.
  EXPECT_EQ((*out)->tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(bytes_of(**out), (std::vector<std::uint8_t>{1, 0}));
}

TEST_F(PaletteExecution, OtherOperationsRunOnTheExpandedColours) {
  const CoreImage p = indexed(2, 1, {0, 1}, PALETTE);
  auto rgb = run(p, {ImageOp::Invert{}});
  ASSERT_TRUE(rgb) << rgb.error().text();
  EXPECT_EQ((*rgb)->tag(), DynamicTag::ImageRgb8);
  // Each palette colour is inverted on its own: 255 - 10 = 245 for the first byte of index 0, and
  // 255 - 20 = 235 for index 1.
  EXPECT_EQ(bytes_of(**rgb), (std::vector<std::uint8_t>{245, 244, 243, 235, 234, 233}));

  // The lazy image's own palette wins over the parent's.
  auto own = run(p, {ImageOp::Invert{}}, std::nullopt, Bytes{0, 0, 0, 255, 255, 255});
  ASSERT_TRUE(own);
  // Index 0 is black in this palette and inverts to white. With the parent's palette the first
  // byte would be 245.
  EXPECT_EQ(bytes_of(**own), (std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0}));

  // An alpha table makes the expansion RGBA.
  const CoreImage with_alpha = indexed(2, 1, {0, 1}, PALETTE, {7});
  auto rgba = run(with_alpha, {ImageOp::Mirror{}, ImageOp::Invert{}});
  ASSERT_TRUE(rgba);
  EXPECT_EQ((*rgba)->tag(), DynamicTag::ImageRgba8);

  // "PA" indices are expanded with each pixel's own alpha into RGBA.
  const CoreImage pa = native(*raster::La8Buffer::from_raw(2, 1, {1, 9, 0, 8}), "PA", PALETTE);
  auto pa_out = run(pa, {ImageOp::Mirror{}, ImageOp::Invert{}});
  ASSERT_TRUE(pa_out) << pa_out.error().text();
  ASSERT_EQ((*pa_out)->tag(), DynamicTag::ImageRgba8);
  const auto pa_bytes = bytes_of(**pa_out);
  EXPECT_EQ(std::vector<std::uint8_t>(pa_bytes.begin(), pa_bytes.begin() + 3), (std::vector<std::uint8_t>{245, 244, 243}));
  EXPECT_EQ(std::vector<std::uint8_t>(pa_bytes.begin() + 4, pa_bytes.begin() + 7),
            (std::vector<std::uint8_t>{235, 234, 233}));
}

TEST_F(PaletteExecution, WithoutAPaletteTheIndicesAreAPlainImage) {
  const CoreImage p = native(*raster::L8Buffer::from_raw(2, 1, {0, 1}), "P");
  auto out = run(p, {ImageOp::Invert{}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out)->tag(), DynamicTag::ImageLuma8);
  // With nothing to expand through, the index values are inverted as grey levels: 255 - 0 and 255
  // - 1.
  EXPECT_EQ(bytes_of(**out), (std::vector<std::uint8_t>{255, 254}));
}

TEST_F(PaletteExecution, OtherImagesRunWithTheirModeName) {
  const CoreImage l = native(*raster::L8Buffer::from_raw(2, 1, {0, 1}), std::nullopt);
  auto out = run(l, {ImageOp::Invert{}});
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes_of(**out), (std::vector<std::uint8_t>{255, 254}));
}

}  // namespace
}  // namespace mavrel::compute
