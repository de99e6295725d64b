/*
 * Runs quantize_image end to end on tiny in-memory images and checks the errors, palette bytes,
 * optional alpha table and index bytes that come back. Images are built over raster buffers,
 * passed in with a colour count, a k-means setting and a method number, and the result is read
 * through two helpers. A successful result is a Pipeline node that holds the palette, with a
 * Native parent that holds one index byte per pixel. The tests therefore assert success first and
 * only then look inside the result.
 */
#include "ops/convert/quantize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/convert/helpers.hpp"
#include "ops/quantize/nearest.hpp"

namespace mavrel::ops::quantize {
namespace {

using image::Bytes;
using image::CoreImage;
using convert::quantize_image;
using raster::DynamicImage;

// Callers pass w * h * 3 bytes. The mode is a label laid over the same RGB8 storage, so two images
// with equal bytes can still take different routes through the quantizer.
CoreImage rgb_image(std::uint32_t w, std::uint32_t h, Bytes samples, std::optional<std::string> mode = std::nullopt) {
  auto buffer = raster::Rgb8Buffer::from_raw(w, h, {samples.begin(), samples.end()});
  EXPECT_TRUE(buffer.has_value());
  return convert::image_from_buffer(DynamicImage(std::move(*buffer)), std::move(mode));
}

// Four bytes per pixel. The mode has no default here because the callers use this storage for
// CMYK, where the fourth byte is not meant as alpha.
CoreImage rgba_image(std::uint32_t w, std::uint32_t h, Bytes samples, std::optional<std::string> mode) {
  auto buffer = raster::Rgba8Buffer::from_raw(w, h, {samples.begin(), samples.end()});
  EXPECT_TRUE(buffer.has_value());
  return convert::image_from_buffer(DynamicImage(std::move(*buffer)), std::move(mode));
}

// The indices sit one level below the result, in the pixels of the Native parent. They are copied
// out so that they compare directly with a Bytes literal.
Bytes indices_of(const CoreImage& img) {
  const auto* p = img.get_if<CoreImage::Pipeline>();
  EXPECT_NE(p, nullptr);
  const auto* parent = p->parent->get_if<CoreImage::Native>();
  EXPECT_NE(parent, nullptr);
  const auto bytes = parent->pixels->as_bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// The reference points into img, so the image must outlive it, and img must already be known to
// hold a Pipeline node.
const CoreImage::Pipeline& pipeline_of(const CoreImage& img) { return *img.get_if<CoreImage::Pipeline>(); }

const char* const RGBA_MESSAGE =
    "Fast Octree (method == 2) and the external quantizer (method == 3) are the only valid methods for quantizing "
    "RGBA images";
const char* const DEPENDENCY_MESSAGE = "dependency required by this method was not enabled at compile time";

TEST(QuantizeEntry, Errors) {
  const CoreImage rgb = rgb_image(1, 1, {1, 2, 3});
  const CoreImage cmyk = rgba_image(1, 1, {1, 2, 3, 4}, "CMYK");
  struct Case {
    const char* name;
    const CoreImage* image;
    std::uint32_t colours;
    std::int32_t method;
    const char* message;
  };
  // The "colours first" row would also break the RGBA method rule, so its message proves that the
  // colour count is checked before the method. Method 3 on CMYK passes the RGBA rule and fails
  // later, on the dependency.
  const Case cases[] = {
      {"colours 0", &rgb, 0, 0, "bad number of colors"},
      {"colours 257", &rgb, 257, 2, "bad number of colors"},
      {"colours first", &cmyk, 0, 0, "bad number of colors"},
      {"rgb method 3", &rgb, 256, 3, DEPENDENCY_MESSAGE},
      {"cmyk method 0", &cmyk, 256, 0, RGBA_MESSAGE},
      {"cmyk method 1", &cmyk, 256, 1, RGBA_MESSAGE},
      {"cmyk method 3", &cmyk, 256, 3, DEPENDENCY_MESSAGE},
  };
  for (const Case& c : cases) {
    const auto r = quantize_image(*c.image, c.colours, 0, c.method);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Both ends of the accepted range, 1 and 256, must work; the table above covers the values just
  // outside it.
  for (std::uint32_t colours : {1u, 256u}) EXPECT_TRUE(quantize_image(rgb, colours, 0, 0)) << colours;
}

TEST(QuantizeEntry, BlackAndWhiteByMedianCut) {
  const CoreImage img = rgb_image(3, 1, {0, 0, 0, 255, 255, 255, 0, 0, 0});
  const auto r = quantize_image(img, 256, 0, 0);
  ASSERT_TRUE(r);
  const auto& p = pipeline_of(*r);
  EXPECT_EQ(p.mode, "P");
  // White takes entry 0 and black entry 1. The other 254 entries repeat black, so zero-filling the
  // array leaves just the first three bytes to set.
  Bytes expected(256 * 3, 0);
  expected[0] = expected[1] = expected[2] = 255;
  EXPECT_EQ(p.palette, expected);
  EXPECT_FALSE(p.palette_alpha.has_value());
  EXPECT_EQ(indices_of(*r), (Bytes{1, 0, 1}));
  // The parent is labelled "P" as well but carries no palette of its own; the colours are found on
  // the Pipeline node alone.
  const auto* parent = p.parent->get_if<CoreImage::Native>();
  EXPECT_EQ(parent->mode, "P");
  EXPECT_FALSE(parent->palette.has_value());
  EXPECT_EQ(parent->pixels->width(), 3u);
  EXPECT_EQ(p.ops->count, 0u);
  EXPECT_FALSE(p.requested_backend.has_value());
}

TEST(QuantizeEntry, UnknownMethodsAreMedianCut) {
  // Four distinct colours must share three entries, so the quantizer has to merge some. That makes
  // equal output a real sign that the same algorithm ran.
  const CoreImage img = rgb_image(2, 2, {0, 0, 0, 255, 255, 255, 10, 200, 30, 90, 90, 90});
  const auto base = quantize_image(img, 3, 0, 0);
  ASSERT_TRUE(base);
  for (std::int32_t method : {7, -1}) {
    const auto r = quantize_image(img, 3, 0, method);
    ASSERT_TRUE(r);
    EXPECT_EQ(pipeline_of(*r).palette, pipeline_of(*base).palette);
    EXPECT_EQ(indices_of(*r), indices_of(*base));
  }
}

TEST(QuantizeEntry, UniformImageGivesIdenticalEntries) {
  const CoreImage img = rgb_image(2, 1, {4, 5, 6, 4, 5, 6});
  for (std::int32_t method : {0, 1}) {
    const auto r = quantize_image(img, 5, 0, method);
    ASSERT_TRUE(r);
    Bytes expected;
    // One distinct colour still fills all five requested entries, giving 15 palette bytes, and
    // both pixels use the first of the equal entries.
    for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {4, 5, 6});
    EXPECT_EQ(pipeline_of(*r).palette, expected) << method;
    EXPECT_EQ(indices_of(*r), (Bytes{0, 0})) << method;
  }
}

TEST(QuantizeEntry, EmptyImages) {
  const CoreImage img = rgb_image(0, 4, {});
  struct Case {
    std::int32_t method;
    Bytes palette;
  };
  // With no pixels, methods 0 and 1 return a single black entry instead of 256, while method 2
  // returns no entries.
  const Case cases[] = {{0, {0, 0, 0}}, {1, {0, 0, 0}}, {2, {}}};
  for (const Case& c : cases) {
    const auto r = quantize_image(img, 256, 0, c.method);
    ASSERT_TRUE(r) << c.method;
    EXPECT_EQ(pipeline_of(*r).palette, c.palette) << c.method;
    EXPECT_TRUE(indices_of(*r).empty());
    // The 0 x 4 shape must survive even though there are no index bytes to show it.
    EXPECT_EQ(pipeline_of(*r).parent->get_if<CoreImage::Native>()->pixels->height(), 4u);
  }
}

TEST(QuantizeEntry, OctreePaths) {
  // Stored as RGBA8: alpha on, with a palette alpha table.
  const CoreImage cmyk = rgba_image(2, 1, {1, 2, 3, 4, 200, 0, 0, 0}, "CMYK");
  // Four entries come back as 4 alpha bytes and 12 colour bytes, because the alpha is split off
  // into its own table.
  const auto r = quantize_image(cmyk, 4, 0, 2);
  ASSERT_TRUE(r);
  ASSERT_TRUE(pipeline_of(*r).palette_alpha.has_value());
  EXPECT_EQ(pipeline_of(*r).palette_alpha->size(), 4u);
  EXPECT_EQ(pipeline_of(*r).palette->size(), 12u);

  // Grey goes through RGBA without alpha: no alpha table.
  auto grey = convert::image_from_buffer(DynamicImage(raster::from_pixel_l8(3, 3, 77)), std::nullopt);
  const auto g = quantize_image(grey, 256, 0, 2);
  ASSERT_TRUE(g);
  EXPECT_FALSE(pipeline_of(*g).palette_alpha.has_value());
  EXPECT_EQ(pipeline_of(*g).palette->size(), 256u * 3);
  EXPECT_EQ(Bytes(pipeline_of(*g).palette->begin(), pipeline_of(*g).palette->begin() + 3), (Bytes{77, 77, 77}));
  EXPECT_EQ(indices_of(*g), Bytes(9, 0));

  // Plain RGB through its own samples gives the same as the RGBA route.
  const CoreImage rgb = rgb_image(2, 1, {1, 2, 3, 200, 0, 0});
  // The bytes equal those of the plain RGB image and the label alone differs, so any difference in
  // the output would come from the route taken.
  const CoreImage hsv = rgb_image(2, 1, {1, 2, 3, 200, 0, 0}, "HSV");
  const auto a = quantize_image(rgb, 4, 0, 2);
  const auto b = quantize_image(hsv, 4, 0, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pipeline_of(*a).palette, pipeline_of(*b).palette);
  EXPECT_EQ(indices_of(*a), indices_of(*b));
}

TEST(QuantizeEntry, KmeansRefinesMedianCut) {
  Bytes samples;
  // Red climbs from 0 to 252 in steps of 4 while green falls from 255 to 3, which gives 64
  // distinct colours along a line, far more than the four entries asked for.
  for (int i = 0; i < 64; ++i) samples.insert(samples.end(), {std::uint8_t(i * 4), std::uint8_t(255 - i * 4), 40});
  const CoreImage img = rgb_image(8, 8, samples);
  const auto plain = quantize_image(img, 4, 0, 0);
  const auto refined = quantize_image(img, 4, 1, 0);
  ASSERT_TRUE(plain && refined);
  EXPECT_EQ(pipeline_of(*plain).palette->size(), 12u);
  EXPECT_EQ(pipeline_of(*refined).palette->size(), 12u);
  // Refined: every pixel sits at its nearest entry of the returned palette.
  const auto& pal = *pipeline_of(*refined).palette;
  const auto idx = indices_of(*refined);
  for (std::size_t p = 0; p < 64; ++p) {
    const Color c{samples[3 * p], samples[3 * p + 1], samples[3 * p + 2]};
    auto entry = [&](std::size_t e) { return Color{pal[3 * e], pal[3 * e + 1], pal[3 * e + 2]}; };
    // Less-or-equal is used because two entries may be equally near, and either would then be a
    // valid choice.
    for (std::size_t e = 0; e < 4; ++e) EXPECT_LE(color_distance(c, entry(idx[p])), color_distance(c, entry(e)));
  }
}

}  // namespace
}  // namespace mavrel::ops::quantize
