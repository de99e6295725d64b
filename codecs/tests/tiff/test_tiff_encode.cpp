// The TIFF writer: file layout, refusals, and round trips through the decoder.
#include <gtest/gtest.h>

#include <random>

#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/directory.hpp"
#include "codecs/tiff/encode.hpp"
#include "codecs/tiff/lzw.hpp"
#include "tiff/tiff_test_support.hpp"

namespace {

using namespace mavrel::codecs;
using namespace mavrel::codecs::tiff;
using tifftest::Bytes;

// Builds a repeatable raster for the encoder tests. The layout and size must have a valid raster
// length, since the optional is dereferenced unchecked. In each 35 bytes, the first 5 are random
// and the rest climb by one every three bytes, so compressors meet both noise and short runs.
DecodedImage image_of(PixelLayout layout, std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  DecodedImage image;
  image.width = w;
  image.height = h;
  image.layout = layout;
  image.color_type = layout_color_type(layout);
  image.pixels.resize(static_cast<std::size_t>(*raster_byte_length(layout, w, h)));
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>((i / 5) % 7 == 0 ? rng() : i / 3);
  return image;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // The top byte is widened to unsigned first: a uint8_t promotes to int, and shifting a value of
  // 128 or more by 24 would reach the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

TiffDirectory encoded_directory(std::span<const std::uint8_t> file) {
  // The directory has to be found through bytes 4 to 7 of the header, because its place varies: it
  // starts at 8 in an uncompressed file but comes after the strip in a compressed one.
  auto dir = read_tiff_ifd(file, le32(file, 4), ByteOrder::LittleEndian);
  EXPECT_TRUE(dir.has_value());
  return std::move(*dir);
}

TEST(TiffEncode, TwoByOneRgbLayout) {
  const DecodedImage image = image_of(PixelLayout::Rgb8, 2, 1);
  auto file = encode_tiff(image, 2, 4, nullptr);
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  // An 8-byte header, then a directory of 2 + 10 * 12 + 4 = 126 bytes up to 134, three SHORT bit
  // depths up to 140, and 6 pixel bytes up to 146.
  ASSERT_EQ(file->size(), 146u);
  EXPECT_EQ(Bytes(file->begin(), file->begin() + 8), (Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}));
  EXPECT_EQ((*file)[8], 10);  // entries
  const TiffDirectory dir = encoded_directory(*file);
  EXPECT_EQ(dir.entries[2].tag, 258);
  EXPECT_EQ(dir.entries[2].value_offset, 134u);
  EXPECT_EQ(read_tiff_tag_values(dir, 258), (std::vector<std::uint64_t>{8, 8, 8}));
  EXPECT_EQ(read_tiff_tag_scalar(dir, 273), 140u);
  EXPECT_EQ(read_tiff_tag_scalar(dir, 279), 6u);
  EXPECT_EQ(tiff_field_type(dir, 256), TYPE_LONG);
  // No predictor tag, as the data is stored without differencing.
  EXPECT_FALSE(read_tiff_tag_scalar(dir, 317).has_value());
  EXPECT_EQ(Bytes(file->begin() + 140, file->end()), image.pixels);

  // Compression settings 0 and 4 give the same file.
  EXPECT_EQ(*encode_tiff(image, 2, 0, nullptr), *file);
}

TEST(TiffEncode, Refusals) {
  DecodedImage palette = image_of(PixelLayout::P8, 2, 2);
  // Index 0 is the one index that a single-color palette covers, so the raster itself is valid and
  // the refusal can come from the image mode alone.
  palette.pixels.assign(4, 0);
  palette.palette = IndexedPalette{{1, 2, 3}, {}};
  struct Case {
    const char* name;
    DecodedImage image;
    std::uint8_t predictor, compression;
    const char* error;
    CodecFault::Kind kind;
  };
  // Predictor 1 asks for differencing and 2 for none. The bilevel row is refused even with
  // compression 3, which does not difference its data, so the bit depth is checked whatever the
  // compression. The two 70000-pixel rows fail because their data is compressed.
  const Case cases[] = {
      {"P8", palette, 2, 0, "TIFF cannot encode this image mode", CodecFault::Kind::Unsupported},
      {"Rgb16", image_of(PixelLayout::Rgb16, 2, 2), 2, 0, "TIFF cannot encode this image mode",
       CodecFault::Kind::Unsupported},
      {"L1 with predictor", image_of(PixelLayout::L1, 9, 2), 1, 3,
       "TIFF horizontal prediction is incompatible with this bit depth", CodecFault::Kind::Unsupported},
      {"wide LZW", image_of(PixelLayout::L8, 70000, 1), 2, 1, "compressed TIFF width exceeds format limits",
       CodecFault::Kind::Dimensions},
      {"tall PackBits", image_of(PixelLayout::L1, 1, 70000), 2, 3, "compressed TIFF height exceeds format limits",
       CodecFault::Kind::Dimensions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = encode_tiff(c.image, c.predictor, c.compression, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().kind(), c.kind);
  }
  // The same wide image uncompressed is written.
  EXPECT_TRUE(encode_tiff(image_of(PixelLayout::L8, 70000, 1), 2, 0, nullptr).has_value());
  // A raster that fails validation keeps the validation's error.
  DecodedImage broken = image_of(PixelLayout::Rgb8, 2, 2);
  // One byte short of the 12 that a 2 by 2 RGB raster needs.
  broken.pixels.pop_back();
  auto invalid = encode_tiff(broken, 2, 0, nullptr);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), CodecFault::Kind::Dimensions);
}

TEST(TiffEncode, PredictorTagOnlyWhereDataIsDifferenced) {
  const DecodedImage image = image_of(PixelLayout::L16, 5, 3);
  for (std::uint8_t compression : {0, 1, 2, 3}) {
    SCOPED_TRACE(int{compression});
    auto file = encode_tiff(image, 1, compression, nullptr);
    ASSERT_TRUE(file.has_value());
    const TiffDirectory dir = encoded_directory(*file);
    const bool differenced = compression == 1 || compression == 2;
    // Setting 1 is stored in the file as tag value 2. For compressions 0 and 3 the request is
    // dropped without an error, and the tag must be left out too: a decoder that saw it would undo
    // differences that were never taken.
    EXPECT_EQ(read_tiff_tag_scalar(dir, 317), differenced ? std::optional<std::uint64_t>(2) : std::nullopt);
    auto back = decode_tiff(*file, nullptr);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(back->image.pixels, image.pixels);
  }
  // The LZW strip holds the 16-bit little-endian differences.
  auto lzw = encode_tiff(image, 1, 1, nullptr);
  const TiffDirectory dir = encoded_directory(*lzw);
  // The vector first serves just for its size, the coded length from tag 279. Below it is resized
  // to the raw raster, 5 * 3 * 2 = 30 bytes, to receive the decompressed data.
  Bytes strip(*read_tiff_tag_scalar(dir, 279));
  const auto at = static_cast<std::ptrdiff_t>(*read_tiff_tag_scalar(dir, 273));
  const Bytes coded(lzw->begin() + at, lzw->begin() + at + static_cast<std::ptrdiff_t>(strip.size()));
  strip.assign(image.pixels.size(), 0);
  ASSERT_TRUE(tiff_lzw_decompress(coded, strip, nullptr).has_value());
  const std::uint16_t first = image.pixels[0] | (image.pixels[1] << 8);
  const std::uint16_t second = image.pixels[2] | (image.pixels[3] << 8);
  // Differences wrap at 16 bits, hence the casts: going from 5 to 3 is stored as 0xFFFE. They are
  // taken between whole samples, not single bytes.
  EXPECT_EQ(static_cast<std::uint16_t>(strip[2] | (strip[3] << 8)), static_cast<std::uint16_t>(second - first));
}

TEST(TiffEncode, OddCompressedStripIsPadded) {
  // PackBits rows of distinct bytes are one literal packet: n + 1 bytes.
  struct Case {
    Bytes row;
    std::uint32_t ifd;
  };
  // The strip starts at 8 and the directory must begin at an even offset. One byte packs to 2,
  // giving 10; five pack to 6, giving 14; four pack to 5, which ends at 13 and needs one pad byte
  // to reach 14.
  const Case cases[] = {{{9}, 10}, {{1, 2, 3, 4, 5}, 14}, {{1, 2, 3, 4}, 14}};
  for (const Case& c : cases) {
    DecodedImage image = image_of(PixelLayout::L8, static_cast<std::uint32_t>(c.row.size()), 1);
    image.pixels = c.row;
    auto file = encode_tiff(image, 2, 3, nullptr);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(le32(*file, 4), c.ifd);
    // An even row length gives an odd packed length, so these are the padded cases, and the byte
    // before the directory is the pad.
    if (c.row.size() % 2 == 0) {
      EXPECT_EQ((*file)[c.ifd - 1], 0);
    }
  }
}

TEST(TiffEncode, EveryLayoutAndCompressionRoundTrips) {
  struct Want {
    PixelLayout layout;
    // Expected values of tags 338 and 339; empty means that the tag must be absent. The alpha
    // layouts get 338 = 2, and the 32-bit float and integer layouts get 339 = 3 and 2.
    std::optional<std::uint64_t> extra, format;
  };
  const Want layouts[] = {{PixelLayout::L1, {}, {}},    {PixelLayout::L8, {}, {}},  {PixelLayout::La8, 2, {}},
                          {PixelLayout::Rgb8, {}, {}},  {PixelLayout::Rgba8, 2, {}}, {PixelLayout::Cmyk8, {}, {}},
                          {PixelLayout::L16, {}, {}},   {PixelLayout::F32, {}, 3},   {PixelLayout::I32, {}, 2}};
  for (const Want& w : layouts) {
    for (std::uint8_t compression : {0, 1, 2, 3}) {
      for (std::uint8_t predictor : {1, 2}) {
        // Bilevel images refuse prediction, as the Refusals test shows.
        if (w.layout == PixelLayout::L1 && predictor == 1) continue;
        SCOPED_TRACE(::testing::Message() << layout_name(w.layout) << " c" << int{compression} << " p"
                                          << int{predictor});
        // A width of 37 leaves three spare bits in the last byte of a bilevel row. They are
        // compared as well, so they have to survive the round trip. The seed differs for each
        // compression and predictor pair.
        const DecodedImage image = image_of(w.layout, 37, 11, compression * 7 + predictor);
        auto file = encode_tiff(image, predictor, compression, nullptr);
        ASSERT_TRUE(file.has_value()) << file.error().debug();
        const TiffDirectory dir = encoded_directory(*file);
        EXPECT_EQ(read_tiff_tag_scalar(dir, 338), w.extra);
        EXPECT_EQ(read_tiff_tag_scalar(dir, 339), w.format);
        auto back = decode_tiff(*file, nullptr);
        ASSERT_TRUE(back.has_value()) << back.error().debug();
        EXPECT_EQ(back->image.layout, w.layout);
        EXPECT_TRUE(back->image.pixels == image.pixels);
        auto budget = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
        // Running under a controller must not change the output, so the bytes are compared with
        // those of the call without one.
        EXPECT_EQ(*encode_tiff(image, predictor, compression, &*budget), *file);
      }
    }
  }
}

TEST(TiffEncode, CancelledControllerWritesNothing) {
  auto controller = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
  controller->cancel();
  // The budget is the largest possible, so the error can come from the cancellation alone. It is
  // set before the call, and the encoder has to notice it without producing a file.
  auto got = encode_tiff(image_of(PixelLayout::Rgb8, 4, 4), 1, 1, &*controller);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::Cancelled);
}

}  // namespace
