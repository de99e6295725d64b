// The BMP writer: the bytes of small files, colour tables, refusals, the
// size limits, checkpoints, and round trips through the reader.
#include <gtest/gtest.h>

#include "bmp/bmp_test_support.hpp"
#include "codecs/bmp/decode.hpp"
#include "codecs/bmp/encode.hpp"
#include "frontend_test_support.hpp"

namespace {

using namespace bmptest;
using frontendtest::raster;
using mavrel::codecs::CodecOperation;
using mavrel::codecs::IndexedPalette;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::bmp::BmpOutputSink;
using mavrel::codecs::bmp::bmp_file_size;
using mavrel::codecs::bmp::decode_bmp;
using mavrel::codecs::bmp::encode_bmp_with_limits;
using mavrel::codecs::bmp::encode_bmp_without_limits;
using mavrel::codecs::bmp::write_bmp;
using mavrel::codecs::bmp::write_bmp_into;
using K = CodecFault::Kind;

Bytes encoded(const DecodedImage& image) {
  auto bytes = encode_bmp_without_limits(image);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().debug();
  return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
}

TEST(BmpEncode, OneRgbPixel) {
  const Bytes file = encoded(raster(PixelLayout::Rgb8, 1, 1, {10, 20, 30}));
  Bytes expect = {'B', 'M'};
  for (std::uint32_t v : {58u, 0u, 54u, 40u, 1u, 1u}) put32(expect, v);
  put16(expect, 1);
  put16(expect, 24);
  for (std::uint32_t v : {0u, 4u, 3780u, 3780u, 0u, 0u}) put32(expect, v);
  expect.insert(expect.end(), {0x1E, 0x14, 0x0A, 0x00});
  EXPECT_EQ(file, expect);
}

TEST(BmpEncode, GreyGetsA256EntryRamp) {
  const Bytes file = encoded(raster(PixelLayout::L8, 3, 1, {0, 128, 255}));
  ASSERT_EQ(file.size(), 1082u);
  EXPECT_EQ(get32(file, 2), 1082u);
  EXPECT_EQ(get32(file, 10), 54u + 1024);
  EXPECT_EQ(get16(file, 28), 8);
  EXPECT_EQ(get32(file, 46), 256u);
  EXPECT_EQ(get32(file, 50), 256u);
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(get32(file, 54 + 4 * i), rgb_entry(i, i, i)) << i;
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0, 128, 255, 0}));
}

TEST(BmpEncode, PackedGreyWritesOneBitRowsBottomUp) {
  const Bytes file = encoded(raster(PixelLayout::L1, 3, 2, {0xA0, 0x40}));
  ASSERT_EQ(file.size(), 70u);
  EXPECT_EQ(get32(file, 10), 62u);
  EXPECT_EQ(get16(file, 28), 1);
  EXPECT_EQ(get32(file, 46), 2u);
  EXPECT_EQ(get32(file, 54), 0u);
  EXPECT_EQ(get32(file, 58), 0xFFFFFFu);
  EXPECT_EQ(Bytes(file.begin() + 62, file.end()), (Bytes{0x40, 0, 0, 0, 0xA0, 0, 0, 0}));
}

TEST(BmpEncode, IndexedRastersWriteTheirPaletteOrAGreyRamp) {
  DecodedImage p8 = raster(PixelLayout::P8, 2, 1, {3, 1});
  p8.palette = *IndexedPalette::create({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {});
  const Bytes with_palette = encoded(p8);
  EXPECT_EQ(get32(with_palette, 46), 4u);
  EXPECT_EQ(get32(with_palette, 50), 4u);
  EXPECT_EQ(get32(with_palette, 10), 54u + 16);
  EXPECT_EQ(get32(with_palette, 54), rgb_entry(1, 2, 3));
  EXPECT_EQ(get32(with_palette, 54 + 12), rgb_entry(10, 11, 12));
  EXPECT_EQ(with_palette.size(), 54u + 16 + 4);

  p8.palette.reset();
  const Bytes without = encoded(p8);
  EXPECT_EQ(get32(without, 46), 256u);
  EXPECT_EQ(get32(without, 54 + 4 * 200), rgb_entry(200, 200, 200));
}

TEST(BmpEncode, RgbaKeepsItsAlphaIn32Bits) {
  const Bytes file = encoded(raster(PixelLayout::Rgba8, 1, 1, {1, 2, 3, 4}));
  EXPECT_EQ(get16(file, 28), 32);
  EXPECT_EQ(get32(file, 30), 0u);
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{3, 2, 1, 4}));
}

TEST(BmpEncode, RefusedLayoutsAndInvalidRasters) {
  auto la = encode_bmp_without_limits(raster(PixelLayout::La8, 1, 1, {1, 2}));
  ASSERT_FALSE(la.has_value());
  EXPECT_EQ(la.error().kind(), K::Unsupported);
  EXPECT_EQ(la.error().message(), "BMP cannot encode mode La8");

  auto l16 = encode_bmp_without_limits(raster(PixelLayout::L16, 1, 1, {1, 2}));
  ASSERT_FALSE(l16.has_value());
  EXPECT_EQ(l16.error().message(), "BMP cannot encode mode L16");

  // An invalid raster of a refused layout reports the validation first.
  auto bad_la = encode_bmp_without_limits(raster(PixelLayout::La8, 2, 1, {1, 2}));
  ASSERT_FALSE(bad_la.has_value());
  EXPECT_EQ(bad_la.error().kind(), K::Dimensions);
  EXPECT_EQ(bad_la.error().message(), "decoded dimensions and pixel byte length do not agree");
}

// Sizes are checked before the raster (which here holds no pixels at all).
TEST(BmpEncode, ContainerLimitsComeFirst) {
  for (auto [w, h] : {std::pair{1u << 31, 1u}, std::pair{1u, 1u << 31}, std::pair{32768u, 32768u}}) {
    auto out = encode_bmp_without_limits(raster(PixelLayout::Rgba8, w, h, {}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), K::Dimensions);
    EXPECT_EQ(out.error().message(), "BMP dimensions or file size exceed the container limits") << w << "x" << h;
  }
  // 16383 x 16384 x 4 bytes and the header stay below 2^32.
  auto fits = encode_bmp_without_limits(raster(PixelLayout::Rgba8, 16383, 16384, {}));
  ASSERT_FALSE(fits.has_value());
  EXPECT_EQ(fits.error().message(), "decoded dimensions and pixel byte length do not agree");
}

// The reader takes sides of at most 16384 pixels: the writer refuses wider
// or taller rasters before anything else of them is looked at, and writes
// those it takes so that they read back.
TEST(BmpEncode, SidesTheReaderRefusesAreNotWritten) {
  for (auto [w, h] : {std::pair{16385u, 1u}, std::pair{1u, 16385u}, std::pair{16u, 32768u}}) {
    for (PixelLayout layout : {PixelLayout::L8, PixelLayout::L1, PixelLayout::Rgba8}) {
      auto out = encode_bmp_without_limits(raster(layout, w, h, {}));
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), K::Dimensions);
      EXPECT_EQ(out.error().message(), "BMP width and height must be at most 16384 pixels") << w << "x" << h;
    }
  }
  Bytes wide(16384 * 2);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint8_t>(i * 7);
  const DecodedImage widest = raster(PixelLayout::L8, 16384, 2, wide);
  auto back = decode_bmp(encoded(widest), nullptr);
  ASSERT_TRUE(back.has_value()) << back.error().debug();
  EXPECT_EQ(*back, widest);
}

TEST(BmpEncode, OutputLimitOfTheSink) {
  const DecodedImage image = raster(PixelLayout::Rgb8, 1, 1, {10, 20, 30});
  mavrel::support::FileBytes out;
  BmpOutputSink sink{out, 57, CodecOperation::StillEncode};
  auto written = write_bmp(image, nullptr, sink);
  ASSERT_FALSE(written.has_value());
  ASSERT_EQ(written.error().kind(), K::LimitExceeded);
  EXPECT_EQ(written.error().limit_error()->fmt(),
            "Bmp StillEncode exceeded EncodedOutputBytes limit: observed 58, maximum 57");
  EXPECT_TRUE(out.empty());

  BmpOutputSink roomy{out, 58, CodecOperation::StillEncode};
  auto ok = write_bmp(image, nullptr, roomy);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 58u);
  EXPECT_EQ(out.size(), 58u);
}

// Work: entry, before the header, the table, two per row and one at every
// 1,024th pixel of a row. The bytes are the same with and without a
// controller.
TEST(BmpEncode, WorkIsChargedPerRowAndPerKilopixel) {
  Bytes pixels(2100 * 2);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  const DecodedImage image = raster(PixelLayout::L8, 2100, 2, pixels);
  const std::uint64_t expected = 1 + 1 + 1 + 2 * (2 + 2);
  auto controller = LimitsController::create(expected, LimitResource::EncodeWorkUnits);
  auto with = encode_bmp_with_limits(image, *controller);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(controller->counter(), expected);
  EXPECT_EQ(*with, encoded(image));

  auto short_by_one = LimitsController::create(expected - 1, LimitResource::EncodeWorkUnits);
  auto failed = encode_bmp_with_limits(image, *short_by_one);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), K::WorkBudgetExceeded);
}

// Large images without a controller convert their rows on the pool straight
// into the output; with one, row by row. Both give the same bytes, padding
// included (701 pixels: rows of 2103 and 701 bytes padded to 2104 and 704).
TEST(BmpEncode, PooledRowsGiveTheRowByRowBytes) {
  constexpr std::uint32_t W = 701, H = 400;  // above the pool's 262,144 pixels
  for (const PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::L8, PixelLayout::L1}) {
    SCOPED_TRACE(mavrel::codecs::layout_name(layout));
    const std::size_t row = layout == PixelLayout::L1 ? (W + 7) / 8 : std::size_t{W} * layout_bytes_per_pixel(layout);
    Bytes pixels(row * H);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 701);
    if (layout == PixelLayout::L1) {
      for (std::uint32_t y = 0; y < H; ++y) pixels[y * row + row - 1] &= 0xF8;  // 701 = 87 x 8 + 5
    }
    const DecodedImage image = raster(layout, W, H, pixels);
    auto budget = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
    auto serial = encode_bmp_with_limits(image, *budget);
    ASSERT_TRUE(serial.has_value()) << serial.error().debug();
    EXPECT_EQ(encoded(image), *serial);
  }
}

// Every width from 1 to 40 pixels (the byte swaps work on groups of 8
// pixels, the rest pixel by pixel) and one long row: each stored pixel is
// its source pixel with red and blue exchanged, and the padding is zero.
TEST(BmpEncode, StoredPixelsSwapRedAndBlueAtEveryWidth) {
  for (const PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8}) {
    const std::size_t bpp = layout_bytes_per_pixel(layout);
    std::vector<std::uint32_t> widths;
    for (std::uint32_t w = 1; w <= 40; ++w) widths.push_back(w);
    widths.push_back(1031);
    for (const std::uint32_t w : widths) {
      SCOPED_TRACE(std::string(mavrel::codecs::layout_name(layout)) + " width " + std::to_string(w));
      constexpr std::uint32_t H = 3;
      Bytes pixels(std::size_t{w} * H * bpp);
      for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 29 + 11);
      const Bytes file = encoded(raster(layout, w, H, pixels));
      const std::size_t stride = (w * bpp + 3) / 4 * 4;
      ASSERT_EQ(file.size(), 54 + stride * H);
      for (std::uint32_t y = 0; y < H; ++y) {
        const std::uint8_t* stored = file.data() + 54 + stride * (H - 1 - y);
        const std::uint8_t* source = pixels.data() + std::size_t{w} * bpp * y;
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::uint8_t* s = source + bpp * x;
          const std::uint8_t* f = stored + bpp * x;
          ASSERT_EQ(Bytes(f, f + bpp), bpp == 3 ? Bytes({s[2], s[1], s[0]}) : Bytes({s[2], s[1], s[0], s[3]}))
              << "pixel " << x << " of row " << y;
        }
        for (std::size_t i = w * bpp; i < stride; ++i) ASSERT_EQ(stored[i], 0) << "padding of row " << y;
      }
    }
  }
}

// The writer into given storage: the file's size first, then the same
// bytes as the encoder's vector, every byte written over storage that held
// other values (row padding included), in every layout, small and pooled.
TEST(BmpEncode, WritingIntoGivenStorageGivesTheEncodersBytes) {
  std::vector<DecodedImage> images;
  images.push_back(raster(PixelLayout::L1, 3, 2, {0xA0, 0x40}));
  images.push_back(raster(PixelLayout::L8, 3, 1, {0, 128, 255}));
  images.push_back(raster(PixelLayout::Rgb8, 5, 2, Bytes(30, 9)));
  images.push_back(raster(PixelLayout::Rgba8, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
  DecodedImage p8 = raster(PixelLayout::P8, 2, 1, {3, 1});
  p8.palette = *IndexedPalette::create({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {});
  images.push_back(p8);
  constexpr std::uint32_t W = 701, H = 400;  // above the pool's 262,144 pixels
  for (const PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::L8}) {
    Bytes pixels(std::size_t{W} * H * layout_bytes_per_pixel(layout));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 701);
    images.push_back(raster(layout, W, H, pixels));
  }
  for (const DecodedImage& image : images) {
    SCOPED_TRACE(std::string(mavrel::codecs::layout_name(image.layout)) + " " + std::to_string(image.width));
    const Bytes expect = encoded(image);
    auto size = bmp_file_size(image);
    ASSERT_TRUE(size.has_value()) << size.error().debug();
    ASSERT_EQ(*size, expect.size());
    for (const std::uint8_t fill : {0x00, 0xA5}) {
      Bytes out(expect.size(), fill);
      auto wrote = write_bmp_into(image, out);
      ASSERT_TRUE(wrote.has_value()) << wrote.error().debug();
      EXPECT_EQ(out, expect);
    }
  }
}

// The size and the writer into storage refuse what the encoder refuses,
// with the same faults, and write nothing then.
TEST(BmpEncode, SizeAndWriterIntoStorageRefuseAsTheEncoder) {
  const DecodedImage cases[] = {
      raster(PixelLayout::La8, 1, 1, {1, 2}),
      raster(PixelLayout::La8, 2, 1, {1, 2}),
      raster(PixelLayout::Rgba8, 32768, 32768, {}),
      raster(PixelLayout::L8, 16385, 1, Bytes(16385)),
  };
  for (const DecodedImage& image : cases) {
    auto encoded_result = encode_bmp_without_limits(image);
    ASSERT_FALSE(encoded_result.has_value());
    auto size = bmp_file_size(image);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().kind(), encoded_result.error().kind());
    EXPECT_EQ(size.error().message(), encoded_result.error().message());
    Bytes out(64, 0x5A);
    auto wrote = write_bmp_into(image, out);
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().message(), encoded_result.error().message());
    EXPECT_EQ(out, Bytes(64, 0x5A));
  }
}

TEST(BmpEncode, RoundTripsThroughTheReader) {
  DecodedImage p8 = raster(PixelLayout::P8, 5, 3, {0, 1, 2, 1, 0, 2, 2, 2, 1, 1, 0, 0, 0, 1, 2});
  p8.palette = *IndexedPalette::create({200, 0, 0, 0, 200, 0, 0, 0, 200}, {});
  Bytes rgb(7 * 3 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 11);
  Bytes grey(9 * 4);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 5);
  // Two entries, black and white: an 8-bit file that stays indexed.
  DecodedImage two = raster(PixelLayout::P8, 4, 2, {1, 0, 0, 1, 1, 1, 0, 0});
  two.palette = *IndexedPalette::create({0, 0, 0, 255, 255, 255}, {});
  const std::vector<DecodedImage> images = {
      raster(PixelLayout::L1, 11, 3, {0xFF, 0xE0, 0x12, 0x20, 0x80, 0x00}),
      raster(PixelLayout::L8, 9, 4, grey),
      p8,
      two,
      raster(PixelLayout::Rgb8, 7, 3, rgb),
  };
  for (const DecodedImage& image : images) {
    SCOPED_TRACE(mavrel::codecs::layout_name(image.layout));
    auto back = decode_bmp(encoded(image), nullptr);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(*back, image);
  }
}

}  // namespace
