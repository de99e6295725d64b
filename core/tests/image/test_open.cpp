#include "image/open.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codecs/encode.hpp"
#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "image/image.hpp"

namespace mavrel::image {
namespace {

using codecs::ImageFormat;
using raster::DynamicImage;

// A 2 x 3 grey PNG written by our own encoder.
Bytes grey_png() {
  codecs::DecodedImage raster;
  raster.width = 2;
  raster.height = 3;
  raster.color_type = codecs::CodecColorType::L8;
  raster.layout = PixelLayout::L8;
  raster.pixels = {0, 10, 20, 30, 40, 50};
  auto bytes = codecs::encode_with_defaults(raster, ImageFormat::Png);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
}

void expect_unidentified(const CoreResult<CoreImage>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::UnidentifiedImageError);
  EXPECT_EQ(r.error().text(), "cannot identify image file 'memory'");
}

using Names = std::optional<std::vector<std::string>>;

TEST(OpenImage, UnreadableBytesAreUnidentified) {
  // An AVIF file type box is recognised, but the codecs cannot read AVIF.
  const Bytes avif = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0,
                      'm', 'i', 'f', '1', 'a', 'v', 'i', 'f'};
  const auto detected = codecs::detect_format(avif);
  ASSERT_TRUE(detected.has_value());
  ASSERT_EQ(*detected, ImageFormat::Avif);
  Bytes truncated = grey_png();
  truncated.resize(20);  // the signature and part of IHDR
  for (const Bytes& bytes : {Bytes{}, Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, avif, truncated}) {
    expect_unidentified(open_image_from_bytes(bytes, std::nullopt));
  }
}

TEST(OpenImage, FormatsListFiltersAfterInspection) {
  const Bytes png = grey_png();
  expect_unidentified(open_image_from_bytes(png, Names({"JPEG"})));
  expect_unidentified(open_image_from_bytes(png, Names(std::vector<std::string>{})));
  EXPECT_TRUE(open_image_from_bytes(png, Names({"png", "jpeg"})).has_value());
  EXPECT_TRUE(open_image_from_bytes(png, Names({"APNG"})).has_value());
  // A listed format never forces a decoder on other bytes.
  expect_unidentified(open_image_from_bytes(Bytes{1, 2, 3, 4}, Names({"png"})));

  // Names are resolved before the bytes are looked at.
  for (const Bytes& bytes : {png, Bytes{}}) {
    const auto r = open_image_from_bytes(bytes, Names({"png", "xyz", "nope"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::UnknownFormat);
    EXPECT_EQ(r.error().message(), "Unsupported format: xyz");
  }
}

TEST(OpenImage, OpenedPngAnswersFromItsHeaderAndDecodesOnce) {
  auto opened = open_image_from_bytes(grey_png(), std::nullopt);
  ASSERT_TRUE(opened.has_value());
  const auto* en = opened->get_if<CoreImage::Encoded>();
  ASSERT_NE(en, nullptr);
  ASSERT_NE(en->source, nullptr);
  EXPECT_EQ(en->format, ImageFormat::Png);
  EXPECT_EQ(en->source->format, ImageFormat::Png);
  EXPECT_EQ(en->source->length(), grey_png().size());
  ASSERT_TRUE(en->info.has_value());
  EXPECT_EQ(*en->info, *en->source->info);
  EXPECT_EQ(image_format_name(*opened), std::optional<std::string_view>("PNG"));

  EXPECT_EQ(*opened->size(), (ImageSize{2, 3}));
  EXPECT_EQ(*image_mode_name(*opened), "L");
  EXPECT_FALSE(en->source->decoded.is_filled());
  EXPECT_FALSE(en->cache->is_filled());

  const CoreImage copy = *opened;
  auto first = opened->pixels();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(en->source->decoded.is_filled());
  const auto samples = (*first)->as_bytes();
  EXPECT_EQ(Bytes(samples.begin(), samples.end()), (Bytes{0, 10, 20, 30, 40, 50}));
  // Later reads, of this record or its copies, get the same stored pixels.
  EXPECT_EQ(opened->pixels()->get(), first->get());
  EXPECT_EQ(copy.pixels()->get(), first->get());
}

TEST(OpenImage, FormatNamesFoldAsciiCase) {
  struct Case {
    const char* name;
    ImageFormat format;
  };
  const Case cases[] = {{"jpg", ImageFormat::Jpeg},   {"JPG", ImageFormat::Jpeg},  {"Jfif", ImageFormat::Jpeg},
                        {"jpe", ImageFormat::Jpeg},   {"apng", ImageFormat::Png},  {"GIF", ImageFormat::Gif},
                        {"bmp", ImageFormat::Bmp},    {"WebP", ImageFormat::WebP}, {"Tiff", ImageFormat::Tiff},
                        {"tif", ImageFormat::Tiff},   {"cur", ImageFormat::Ico},   {"ICO", ImageFormat::Ico},
                        {"AVIFS", ImageFormat::Avif}, {"avif", ImageFormat::Avif}};
  for (const Case& c : cases) {
    const auto r = format_from_name(c.name);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.format) << c.name;
  }
  for (const char* bad : {"jpeg2000", "TGA", "", ".png", "png "}) {
    const auto r = format_from_name(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::UnknownFormat);
    EXPECT_EQ(r.error().message(), std::string("Unsupported format: ") + bad);
  }
}

TEST(OpenImage, ReportedFormatNames) {
  auto img = CoreImage::create("RGB", 1, 1, 0);
  EXPECT_EQ(image_format_name(*img), std::nullopt);
  const char* names[] = {"JPEG", "PNG", "GIF", "BMP", "WEBP", "TIFF", "ICO", "AVIF"};
  for (std::uint8_t b = 0; b < 8; ++b) {
    img->get_if<CoreImage::Native>()->format = static_cast<ImageFormat>(b);
    EXPECT_EQ(image_format_name(*img), std::optional<std::string_view>(names[b]));
  }
}

TEST(OpenImage, OpenArguments) {
  struct Case {
    OpenModeArg mode;
    OpenFormatsArg formats;
    const char* error;  // nullptr: accepted
    CoreError::Kind kind = CoreError::Kind::ValueError;
  };
  const std::vector<std::string> names = {"PNG", "png"};
  const Case cases[] = {
      {std::monostate{}, std::monostate{}, nullptr},
      {std::string("r"), names, nullptr},
      {std::string("rb"), std::monostate{}, "bad mode 'rb'"},
      {std::string(""), std::monostate{}, "bad mode ''"},
      {NonTextMode{"1"}, std::monostate{}, "bad mode 1"},
      // The mode is checked before the formats.
      {std::string("w"), InvalidFormats{}, "bad mode 'w'"},
      {std::string("r"), InvalidFormats{}, "formats must be a list or tuple", CoreError::Kind::TypeError},
  };
  for (const Case& c : cases) {
    const auto r = validate_open_args(c.mode, c.formats);
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
      if (std::holds_alternative<std::monostate>(c.formats)) {
        EXPECT_FALSE(r->has_value());
      } else {
        EXPECT_EQ(**r, names);
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

CoreImage indexed_image(Bytes indices, std::uint32_t w, std::uint32_t h, Bytes palette, Bytes alpha) {
  CoreImage::Indexed ix;
  ix.indices = *raster::L8Buffer::from_raw(w, h, {indices.begin(), indices.end()});
  ix.palette = std::move(palette);
  ix.palette_alpha = std::move(alpha);
  ix.cache = compute::new_materialized_cache();
  return CoreImage(std::move(ix));
}

TEST(PrepareSave, PaletteImagesPadTheirPaletteTo768Bytes) {
  const auto raster = prepare_save_raster(indexed_image({0, 1, 1, 0}, 2, 2, {1, 2, 3, 4, 5, 6}, {7}));
  ASSERT_TRUE(raster.has_value());
  EXPECT_EQ(raster->color_type, codecs::CodecColorType::L8);
  EXPECT_EQ(raster->layout, PixelLayout::P8);
  EXPECT_EQ(raster->pixels, (Bytes{0, 1, 1, 0}));
  EXPECT_EQ(raster->width, 2u);
  EXPECT_EQ(raster->height, 2u);
  ASSERT_TRUE(raster->palette.has_value());
  Bytes expected(768, 0);
  for (int i = 0; i < 6; ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(raster->palette->rgb, expected);
  EXPECT_EQ(raster->palette->alpha, Bytes{7});
}

TEST(PrepareSave, RefusedPalettes) {
  for (const auto& [rgb, alpha] : {std::pair{Bytes(771, 0), Bytes{}}, std::pair{Bytes(768, 0), Bytes(257, 0)}}) {
    const auto r = prepare_save_raster(indexed_image({0}, 1, 1, rgb, alpha));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ImageError);
    EXPECT_EQ(r.error().codec_error().kind(), codecs::CodecError::Kind::Parameter);
  }
  // A native record named "P" without a palette.
  CoreImage::Native n;
  n.mode = "P";
  n.pixels = std::make_shared<const DynamicImage>(raster::from_pixel_l8(1, 1, 0));
  const auto r = prepare_save_raster(CoreImage(std::move(n)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::PaletteError);
  EXPECT_EQ(r.error().message(), "P-mode pipeline has no retained palette");
}

TEST(PrepareSave, NativePaletteRecordKeepsItsTables) {
  CoreImage::Native n;
  n.mode = "P";
  n.palette = Bytes{9, 8, 7};
  n.palette_alpha = Bytes{0};
  n.pixels = std::make_shared<const DynamicImage>(raster::from_pixel_la8(2, 1, 3, 200));
  const auto r = prepare_save_raster(CoreImage(std::move(n)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->layout, PixelLayout::P8);
  EXPECT_EQ(r->pixels, (Bytes{3, 3}));  // grey of the stored samples
  EXPECT_EQ(r->palette->rgb.size(), 768u);
  EXPECT_EQ(r->palette->rgb[0], 9);
  EXPECT_EQ(r->palette->alpha, Bytes{0});
}

TEST(PrepareSave, DirectImagesGoOutWithTheirStorage) {
  struct Case {
    const char* mode;
    codecs::CodecColorType type;
    std::size_t bytes_per_pixel;
  };
  const Case cases[] = {{"L", codecs::CodecColorType::L8, 1},      {"1", codecs::CodecColorType::L8, 1},
                        {"LA", codecs::CodecColorType::La8, 2},    {"RGB", codecs::CodecColorType::Rgb8, 3},
                        {"LAB", codecs::CodecColorType::Rgb8, 3},  {"RGBA", codecs::CodecColorType::Rgba8, 4},
                        {"CMYK", codecs::CodecColorType::Rgba8, 4}, {"I", codecs::CodecColorType::Rgba8, 4},
                        {"F", codecs::CodecColorType::Rgba8, 4},   {"I;16", codecs::CodecColorType::L16, 2}};
  for (const Case& c : cases) {
    auto img = CoreImage::create(c.mode, 3, 2, 0x04030201);
    ASSERT_TRUE(img.has_value()) << c.mode;
    const auto r = prepare_save_raster(*img);
    ASSERT_TRUE(r.has_value()) << c.mode;
    EXPECT_EQ(r->color_type, c.type) << c.mode;
    EXPECT_EQ(static_cast<int>(r->layout), static_cast<int>(c.type) + 2) << c.mode;
    EXPECT_EQ(r->pixel_bytes().size(), 6 * c.bytes_per_pixel) << c.mode;
    EXPECT_FALSE(r->palette.has_value());
    const auto stored = (*img->pixels())->as_bytes();
    // Lent, not copied.
    EXPECT_EQ(r->pixel_bytes().data(), stored.data()) << c.mode;
    EXPECT_EQ(r->pixel_bytes().size(), stored.size()) << c.mode;
  }
  // Float storage: four bytes per sample, layout Rgb32F.
  CoreImage::Native f;
  f.pixels = std::make_shared<const DynamicImage>(*raster::Rgb32FBuffer::from_raw(1, 1, {0.5f, 1.0f, 0.0f}));
  f.layout = PixelLayout::Rgb32F;
  const auto r = prepare_save_raster(CoreImage(std::move(f)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->color_type, codecs::CodecColorType::Rgb32F);
  EXPECT_EQ(r->layout, PixelLayout::Rgb32F);
  EXPECT_EQ(r->pixel_bytes().size(), 12u);
}

TEST(PrepareSave, OpenedFileRoundTrips) {
  auto opened = open_image_from_bytes(grey_png(), std::nullopt);
  ASSERT_TRUE(opened.has_value());
  const auto r = prepare_save_raster(*opened);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Bytes(r->pixel_bytes().begin(), r->pixel_bytes().end()), (Bytes{0, 10, 20, 30, 40, 50}));
  const auto again = codecs::encode_with_defaults(*r, ImageFormat::Png);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, grey_png());
}

// The layout a save plans from an image's record alone is the layout of the
// raster the save then makes, so size limits are met on the right numbers.
TEST(PrepareSave, PlannedLayoutIsTheRastersLayout) {
  std::vector<std::pair<std::string, CoreImage>> images;
  for (const char* mode : {"L", "1", "LA", "RGB", "LAB", "RGBA", "CMYK", "I", "F", "I;16", "P", "PA", "HSV"}) {
    auto img = CoreImage::create(mode, 3, 2, 0x04030201);
    ASSERT_TRUE(img.has_value()) << mode;
    images.emplace_back(mode, std::move(*img));
  }
  images.emplace_back("indexed", indexed_image({0, 1, 1, 0}, 2, 2, {1, 2, 3}, {}));
  CoreImage::Native p;
  p.mode = "P";
  p.palette = Bytes{9, 8, 7};
  p.pixels = std::make_shared<const DynamicImage>(raster::from_pixel_la8(2, 1, 3, 200));
  images.emplace_back("native P", CoreImage(std::move(p)));
  auto png = open_image_from_bytes(grey_png(), std::nullopt);
  ASSERT_TRUE(png.has_value());
  images.emplace_back("opened PNG", std::move(*png));
  codecs::DecodedImage cmyk;
  cmyk.width = 1;
  cmyk.height = 1;
  cmyk.color_type = codecs::CodecColorType::Cmyk8;
  cmyk.layout = PixelLayout::Cmyk8;
  cmyk.pixels = {1, 2, 3, 4};
  const auto tiff = codecs::encode_with_defaults(cmyk, ImageFormat::Tiff);
  ASSERT_TRUE(tiff.has_value());
  auto opened_cmyk = open_image_from_bytes(Bytes(tiff->begin(), tiff->end()), std::nullopt);
  ASSERT_TRUE(opened_cmyk.has_value());
  images.emplace_back("opened CMYK TIFF", std::move(*opened_cmyk));

  // Lazy images plan from the mode their operations give.
  const std::size_t direct = images.size();
  for (std::size_t i = 0; i < direct; ++i) {
    images.emplace_back(images[i].first + " mirrored", images[i].second.apply_op(compute::ImageOp::Mirror{}));
    images.emplace_back(images[i].first + " inverted", images[i].second.apply_op(compute::ImageOp::Invert{}));
  }
  CoreImage::Native floats;
  floats.pixels = std::make_shared<const DynamicImage>(*raster::Rgb32FBuffer::from_raw(1, 1, {0.5f, 1.0f, 0.0f}));
  floats.layout = PixelLayout::Rgb32F;
  images.emplace_back("float", CoreImage(std::move(floats)));
  const CoreImage float_image = images.back().second;
  const std::pair<const char*, compute::ImageOp> float_ops[] = {
      {"mirrored", compute::ImageOp::Mirror{}},     {"inverted", compute::ImageOp::Invert{}},
      {"grey", compute::ImageOp::Grayscale{}},      {"equalized", compute::ImageOp::Equalize{}},
      {"blurred", compute::ImageOp::GaussianBlur{2.0f}},
  };
  for (const auto& [op_name, op] : float_ops) {
    images.emplace_back(std::string("float ") + op_name, float_image.apply_op(op));
  }

  for (const auto& [name, img] : images) {
    const auto planned = planned_save_layout(img);
    const auto raster = prepare_save_raster(img);
    ASSERT_TRUE(raster.has_value()) << name;
    // Operations on float samples may keep them or give bytes: not planned.
    if (name.starts_with("float ")) {
      EXPECT_FALSE(planned.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(planned.has_value()) << name;
    EXPECT_EQ(static_cast<int>(*planned), static_cast<int>(raster->layout)) << name;
  }

  // A native "P" record without a palette is refused, so nothing is planned.
  CoreImage::Native bare;
  bare.mode = "P";
  bare.pixels = std::make_shared<const DynamicImage>(raster::from_pixel_l8(1, 1, 0));
  EXPECT_FALSE(planned_save_layout(CoreImage(std::move(bare))).has_value());
}

TEST(PrepareSave, ModesAFormatCannotHold) {
  struct Case {
    const char* format;
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"PNG", "F", "cannot write mode F as PNG"},     {"png", "CMYK", "cannot write mode CMYK as PNG"},
      {"BMP", "CMYK", "cannot write mode CMYK as BMP"}, {"Bmp", "F", "cannot write mode F as BMP"},
      {"bmp", "I", "cannot write mode I as BMP"},     {"APNG", "F", nullptr},
      {"PNG", "I", nullptr},                          {"PNG", "RGB", nullptr},
      {"JPEG", "F", nullptr},                         {"TIFF", "CMYK", nullptr},
  };
  for (const Case& c : cases) {
    const auto r = check_save_mode(c.format, c.mode);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.format << " " << c.mode;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::OsError);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace mavrel::image
