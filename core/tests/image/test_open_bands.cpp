#include <gtest/gtest.h>

#include "compute/materialized.hpp"
#include "image/bands.hpp"
#include "image/front/lazy.hpp"
#include "raster/buffer.hpp"

namespace mavrel::image {
namespace {

using raster::DynamicImage;
using BandNames = std::vector<std::string>;

CoreImage native(std::optional<std::string> mode, DynamicImage pixels) {
  CoreImage::Native n;
  n.mode = std::move(mode);
  n.layout = layout_of(pixels.tag());
  n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  return CoreImage(std::move(n));
}

CoreImage made(const char* mode, std::uint32_t w = 2, std::uint32_t h = 2, std::uint32_t colour = 0) {
  auto img = CoreImage::create(mode, w, h, colour);
  EXPECT_TRUE(img.has_value()) << mode;
  return std::move(*img);
}

const compute::ImageOp& last_op(const CoreImage& image) {
  const auto* p = image.get_if<CoreImage::Pipeline>();
  EXPECT_NE(p, nullptr);
  return *p->ops->op;
}

TEST(Bands, NamesByMode) {
  struct Case {
    const char* mode;
    BandNames bands;
  };
  const Case cases[] = {{"1", {"1"}},
                        {"L", {"L"}},
                        {"P", {"P"}},
                        {"I", {"I"}},
                        {"F", {"F"}},
                        {"I;16", {"I"}},
                        {"I;16B", {"I"}},
                        {"I;16N", {"I"}},
                        {"LA", {"L", "A"}},
                        {"La", {"L", "a"}},
                        {"PA", {"P", "A"}},
                        {"RGB", {"R", "G", "B"}},
                        {"LAB", {"L", "A", "B"}},
                        {"HSV", {"H", "S", "V"}},
                        {"YCbCr", {"Y", "Cb", "Cr"}},
                        {"RGBA", {"R", "G", "B", "A"}},
                        {"RGBa", {"R", "G", "B", "a"}},
                        {"RGBX", {"R", "G", "B", "X"}},
                        {"CMYK", {"C", "M", "Y", "K"}}};
  for (const Case& c : cases) EXPECT_EQ(*getbands(made(c.mode)), c.bands) << c.mode;
  EXPECT_EQ(*getbands(native(std::string("XYZ"), raster::from_pixel_l8(1, 1, 0))), BandNames{});
  EXPECT_EQ(*getbands(native(std::string("rgb"), raster::from_pixel_rgb8(1, 1, 0, 0, 0))), BandNames{});
}

TEST(Bands, ExtractRefusesScalarModesAndBandsPastTheStorage) {
  struct Case {
    const char* mode;
    std::uint32_t band;
    const char* error;
  };
  const Case cases[] = {{"F", 0, "image has wrong mode"},     {"F", 7, "image has wrong mode"},
                        {"I", 0, "image has wrong mode"},     {"RGB", 3, "band index out of range"},
                        {"P", 1, "band index out of range"},  {"L", 1, "band index out of range"},
                        {"RGBA", 4, "band index out of range"}, {"LA", 4294967295u, "band index out of range"}};
  for (const Case& c : cases) {
    const auto r = extract_band(made(c.mode), c.band);
    ASSERT_FALSE(r.has_value()) << c.mode << " " << c.band;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), c.error) << c.mode << " " << c.band;
  }
}

TEST(Bands, ExtractOfPaletteImageIsTheImageWithoutFormat) {
  CoreImage p = made("P", 2, 1, 0x030201);
  p.get_if<CoreImage::Indexed>()->format = codecs::ImageFormat::Gif;
  const auto r = extract_band(p, 0);
  ASSERT_TRUE(r.has_value());
  const auto* ix = r->get_if<CoreImage::Indexed>();
  ASSERT_NE(ix, nullptr);
  EXPECT_FALSE(ix->format.has_value());
  EXPECT_EQ(ix->palette, (Bytes{1, 2, 3}));
  EXPECT_EQ(p.get_if<CoreImage::Indexed>()->format, codecs::ImageFormat::Gif);  // the source is kept
}

// Disabled until the ExtractBand and PutAlphaData CPU executors exist: the pixels of these lazy
// images cannot be computed before then.
TEST(Bands, DISABLED_ExtractAppendsTheOperation) {
  const CoreImage rgb = native(std::nullopt, raster::from_pixel_rgb8(2, 1, 10, 20, 30));
  const auto r = extract_band(rgb, 1);
  ASSERT_TRUE(r.has_value());
  const auto* op = last_op(*r).get_if<compute::ImageOp::ExtractBand>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->band, 1);
  const auto px = r->pixels();
  ASSERT_TRUE(px.has_value()) << px.error().text();
  const auto bytes = (*px)->as_bytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{20, 20}));
}

TEST(Bands, PutAlphaRefusals) {
  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {{"HSV", "conversion from HSV to RGBA not supported"},
                        {"YCbCr", "conversion from YCbCr to RGBA not supported"},
                        {"I;16", "conversion from I;16 to LA not supported"},
                        {"F", "conversion from F to LA not supported"},
                        {"1", "conversion from 1 to LA not supported"},
                        {"La", "unsupported putalpha mode: La"},
                        {"LAB", "unsupported putalpha mode: LAB"}};
  const CoreImage alpha = made("L", 2, 2, 9);
  for (const Case& c : cases) {
    CoreImage img = made(c.mode);
    const auto r = putalpha(img, alpha);
    ASSERT_FALSE(r.has_value()) << c.mode;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_NE(img.get_if<CoreImage::Native>(), nullptr) << "image changed for " << c.mode;
  }
}

TEST(Bands, PutAlphaChecksTheAlphaModeBeforeTheSize) {
  CoreImage img = made("RGB", 2, 2);
  const auto bad_mode = putalpha(img, made("RGB", 5, 5));
  ASSERT_FALSE(bad_mode.has_value());
  EXPECT_EQ(bad_mode.error().message(), "illegal image mode");
  const auto bad_size = putalpha(img, made("L", 2, 3));
  ASSERT_FALSE(bad_size.has_value());
  EXPECT_EQ(bad_size.error().message(), "images do not match");
  EXPECT_NE(img.get_if<CoreImage::Native>(), nullptr);
}

TEST(Bands, DISABLED_PutAlphaGivesALazyImageWithAlpha) {
  struct Case {
    const char* mode;
    PixelMode code;
    const char* result;
  };
  const Case cases[] = {{"CMYK", PixelMode::CMYK, "RGBA"}, {"L", PixelMode::L, "LA"},
                        {"RGB", PixelMode::RGB, "RGBA"},   {"RGBA", PixelMode::RGBA, "RGBA"},
                        {"P", PixelMode::P, "PA"}};
  for (const Case& c : cases) {
    CoreImage img = made(c.mode, 2, 1, 0x11223344);
    const CoreImage alpha = made("1", 2, 1, 255);
    ASSERT_TRUE(putalpha(img, alpha).has_value()) << c.mode;
    const auto* op = last_op(img).get_if<compute::ImageOp::PutAlphaData>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->source_mode, c.code);
    ASSERT_NE(op->alpha_band, nullptr);
    EXPECT_EQ(op->alpha_band->tag(), raster::DynamicTag::ImageLuma8);
    const auto mode = image_mode_name(img);
    ASSERT_TRUE(mode.has_value()) << c.mode;
    EXPECT_EQ(*mode, c.result) << c.mode;
  }
  CoreImage grey = native(std::nullopt, raster::from_pixel_l8(2, 1, 50));
  ASSERT_TRUE(putalpha(grey, native(std::nullopt, raster::from_pixel_l8(2, 1, 77))).has_value());
  const auto px = grey.pixels();
  ASSERT_TRUE(px.has_value()) << px.error().text();
  const auto bytes = (*px)->as_bytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{50, 77, 50, 77}));
}

DynamicImage bytes_image(std::size_t channels, std::uint32_t w, std::uint32_t h, Bytes b) {
  return raster::raw_bytes_to_image(w, h, {b.begin(), b.end()}, channels, true).value();
}

std::string error_of(const CoreResult<Bytes>& r) { return r ? "no error" : r.error().message(); }

TEST(BandSamples, OneBandOrAll) {
  const CoreImage rgb = native(std::nullopt, bytes_image(3, 2, 1, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(getband(rgb, 1).value(), (Bytes{2, 5}));
  EXPECT_EQ(getband(rgb, std::nullopt).value(), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(error_of(getband(rgb, 3)), "band index out of range");
  EXPECT_EQ(error_of(getband(rgb, -1)), "band index out of range");
  const CoreImage la = native(std::nullopt, bytes_image(2, 2, 1, {1, 9, 2, 8}));
  EXPECT_EQ(getband(la, 1).value(), (Bytes{9, 8}));
  // "LAB" hands out its a and b bands as signed bytes.
  const CoreImage lab = native("LAB", bytes_image(3, 1, 1, {50, 128, 0}));
  EXPECT_EQ(getband(lab, 0).value(), Bytes{50});
  EXPECT_EQ(getband(lab, 1).value(), Bytes{0});
  EXPECT_EQ(getband(lab, 2).value(), Bytes{128});
  EXPECT_EQ(getband(lab, std::nullopt).value(), (Bytes{50, 0, 128}));
  // 16-bit grey is limited at 255 by the 8-bit conversion.
  raster::L16Buffer g = raster::L16Buffer::uninit(2, 1);
  g.samples_mut()[0] = 7;
  g.samples_mut()[1] = 4000;
  const CoreImage i16 = native("I;16", DynamicImage(std::move(g)));
  EXPECT_EQ(getband(i16, 0).value(), (Bytes{7, 255}));
  EXPECT_EQ(getband(i16, std::nullopt).value(), (Bytes{7, 255}));
  // "I" yields the lowest byte of each sample for band 0.
  const CoreImage i32 = native("I", bytes_image(4, 1, 1, {0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(getband(i32, 0).value(), Bytes{0x78});
  EXPECT_EQ(getband(native(std::nullopt, bytes_image(1, 0, 0, {})), std::nullopt).value(), Bytes{});
}

TEST(BandSamples, SplitComputesLazyImages) {
  auto grey = CoreImage::create("L", 2, 2, 10);
  ASSERT_TRUE(grey.has_value());
  const CoreImage lazy = grey->apply_op(compute::ImageOp(compute::ImageOp::Invert{}));
  auto copy = split_bands(lazy);
  ASSERT_TRUE(copy.has_value());
  ASSERT_NE(copy->get_if<CoreImage::Native>(), nullptr);
  EXPECT_EQ(copy->pixels().value()->as_bytes()[0], 245);
  auto p = CoreImage::create("P", 2, 2, 0x00ff00);
  auto p_copy = split_bands(*p);
  ASSERT_NE(p_copy->get_if<CoreImage::Indexed>(), nullptr);
}

TEST(BandSamples, PutAlphaValueModes) {
  const CoreImage rgb = native(std::nullopt, bytes_image(3, 1, 1, {1, 2, 3}));
  CoreImage with_alpha = rgb;
  ASSERT_TRUE(putalpha_value(with_alpha, 77).has_value());
  EXPECT_EQ(image_mode_name(with_alpha).value(), "RGBA");
  EXPECT_EQ(with_alpha.pixels().value()->as_bytes()[3], 77);
  struct Case {
    const char* mode;
    const char* message;
  };
  for (const Case& c : {Case{"HSV", "conversion from HSV to RGBA not supported"},
                        Case{"I", "conversion from I to LA not supported"},
                        Case{"LAB", "unsupported putalpha mode: LAB"}}) {
    auto img = CoreImage::create(c.mode, 1, 1, 0);
    ASSERT_TRUE(img.has_value());
    auto done = putalpha_value(*img, 1);
    ASSERT_FALSE(done.has_value()) << c.mode;
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_EQ(img->get_if<CoreImage::Pipeline>(), nullptr) << "left as it was";
  }
}

}  // namespace
}  // namespace mavrel::image
