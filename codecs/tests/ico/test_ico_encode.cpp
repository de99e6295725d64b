// The ICO writer: one PNG or DIB entry at the raster's size, the size rules,
// the DIB layout, refusals, and round trips through the reader.
#include <gtest/gtest.h>

#include "bmp/bmp_test_support.hpp"
#include "codecs/ico/decode.hpp"
#include "codecs/ico/encode.hpp"
#include "codecs/png/decode.hpp"
#include "frontend_test_support.hpp"

namespace {

using bmptest::Bytes;
using bmptest::get16;
using bmptest::get32;
using frontendtest::raster;
using mavrel::codecs::CodecFault;
using mavrel::codecs::DecodedImage;
using mavrel::codecs::IcoEncodeOptions;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::PixelLayout;
using mavrel::codecs::ico::assemble_ico_file;
using mavrel::codecs::ico::decode_ico_file;
using mavrel::codecs::ico::encode_ico;
using K = CodecFault::Kind;

// The odd step of 13 makes the bytes repeat only after 256 of them, so swapped channels or rows
// show up. Alpha varies too, which lets the tests see whether it is kept.
DecodedImage rgba(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return raster(PixelLayout::Rgba8, w, h, px);
}

// The opaque counterpart of rgba, three bytes to a pixel, with its own step so that neighbouring
// bytes differ.
DecodedImage rgb(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return raster(PixelLayout::Rgb8, w, h, px);
}

// Encodes without limits. A failure is reported here and gives an empty buffer, so the caller does
// not read a result that is absent.
Bytes encoded(const DecodedImage& image, IcoEncodeOptions options = {}) {
  auto out = encode_ico(image, options, nullptr);
  EXPECT_TRUE(out.has_value()) << out.error().debug();
  return out ? Bytes(out->begin(), out->end()) : Bytes{};
}

// With default options the file is a 6-byte header, one 16-byte directory entry and the PNG, which
// therefore starts at byte 22.
TEST(IcoEncode, DefaultEntryIsAPngAtOffset22) {
  const Bytes file = encoded(rgba(16, 16));
  // The 8 is the length of the PNG signature; the check also covers the fixed-index reads below.
  ASSERT_GT(file.size(), 22u + 8);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(file[6], 16);
  EXPECT_EQ(file[7], 16);
  EXPECT_EQ(file[8], 0);
  EXPECT_EQ(file[9], 0);
  EXPECT_EQ(get16(file, 10), 0);
  EXPECT_EQ(get16(file, 12), 32);
  // The entry's size is everything after the directory, so nothing may follow the PNG.
  EXPECT_EQ(get32(file, 14), file.size() - 22);
  EXPECT_EQ(get32(file, 18), 22u);
  const Bytes png(file.begin() + 22, file.end());
  auto inner = mavrel::codecs::png::decode_png(png, nullptr);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->image.pixels, rgba(16, 16).pixels);
}

TEST(IcoEncode, SizeRules) {
  const Bytes full = encoded(rgb(256, 256));
  // 256 does not fit in a byte and is written as 0, which the reader takes as 256.
  EXPECT_EQ(full[6], 0);
  EXPECT_EQ(full[7], 0);

  // Tried with no size list and with a list that names 257 x 10 exactly: a matching request does
  // not lift the limit, and the fault is the same for PNG and DIB entries.
  for (const IcoEncodeOptions& options : {IcoEncodeOptions{}, IcoEncodeOptions{{{257, 10}}, true}}) {
    auto wide = encode_ico(rgb(257, 10), options, nullptr);
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().kind(), K::Dimensions);
    EXPECT_EQ(wide.error().message(), "ICO entries cannot exceed 256 by 256 pixels");
  }
  // A listed size does not ask for scaling: it has to equal the raster's own size, as the 32 x 32
  // request below does.
  auto other = encode_ico(rgb(32, 32), IcoEncodeOptions{{{16, 16}}, false}, nullptr);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), K::Parameter);
  EXPECT_EQ(other.error().message(), "ICO sizes must contain exactly the source dimensions");
  EXPECT_TRUE(encode_ico(rgb(32, 32), IcoEncodeOptions{{{32, 32}}, false}, nullptr).has_value());
  // The first pair matches the raster, so it is the second pair alone that causes the refusal.
  auto two = encode_ico(rgb(32, 32), IcoEncodeOptions{{{32, 32}, {16, 16}}, false}, nullptr);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "ICO sizes must contain exactly one width-height pair");

  // Called directly with a width of 0. Written as it stands, that byte would read back as 256, so
  // the assembler has to refuse it.
  auto empty = assemble_ico_file(0, 5, Bytes{1}, 32, nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "ICO entry dimensions must be between 1 and 256");
}

TEST(IcoEncode, DibEntries) {
  const Bytes three_by_two = encoded(rgb(3, 2), IcoEncodeOptions{{}, true});
  EXPECT_EQ(get16(three_by_two, 12), 24);
  // 72 is a 40-byte header, two colour rows of 9 bytes padded to 12, and two mask rows of 1 byte
  // padded to 4: 40 + 24 + 8.
  EXPECT_EQ(get32(three_by_two, 14), 72u);
  ASSERT_EQ(three_by_two.size(), 22u + 72);
  EXPECT_EQ(get32(three_by_two, 22), 40u);
  EXPECT_EQ(get32(three_by_two, 22 + 4), 3u);
  // The header's height is 4 for two rows, since it counts the mask's rows as well; the image size
  // of 24 checked below covers the colour rows only.
  EXPECT_EQ(get32(three_by_two, 22 + 8), 4u);
  EXPECT_EQ(get16(three_by_two, 22 + 14), 24);
  EXPECT_EQ(get32(three_by_two, 22 + 20), 24u);
  EXPECT_EQ(get32(three_by_two, 22 + 24), 3780u);
  // The last raster row first, blue green red, padded; then the zero AND mask.
  const DecodedImage source = rgb(3, 2);
  // The second row starts after 3 pixels of 3 bytes.
  const std::uint8_t* last = source.pixels.data() + 9;
  // Pixel data starts at 22 + 40 = 62, and one padded row reaches to 74.
  const Bytes first_stored(three_by_two.begin() + 62, three_by_two.begin() + 74);
  EXPECT_EQ(first_stored, (Bytes{last[2], last[1], last[0], last[5], last[4], last[3], last[8], last[7], last[6], 0,
                                 0, 0}));
  EXPECT_EQ(Bytes(three_by_two.end() - 8, three_by_two.end()), Bytes(8, 0));

  const Bytes two_by_two = encoded(rgba(2, 2), IcoEncodeOptions{{}, true});
  EXPECT_EQ(get16(two_by_two, 12), 32);
  // 40 + 2 rows of 8 bytes = 56, so a 32-bit entry carries no AND mask; the reader takes alpha
  // from the pixels at this depth.
  EXPECT_EQ(get32(two_by_two, 14), 56u);
  const DecodedImage four = rgba(2, 2);
  // The first stored pixel is the first of the bottom row, which is 8 bytes into the raster.
  EXPECT_EQ(two_by_two[62 + 3], four.pixels[8 + 3]);  // alpha kept in the fourth byte

  auto grey = encode_ico(raster(PixelLayout::L8, 2, 2, {1, 2, 3, 4}), IcoEncodeOptions{{}, true}, nullptr);
  ASSERT_FALSE(grey.has_value());
  EXPECT_EQ(grey.error().kind(), K::Unsupported);
  EXPECT_EQ(grey.error().message(), "BMP-backed ICO cannot encode color type L8");
  // The same grey raster is accepted as a PNG, so the refusal belongs to the DIB path alone.
  EXPECT_TRUE(encode_ico(raster(PixelLayout::L8, 2, 2, {1, 2, 3, 4}), IcoEncodeOptions{}, nullptr).has_value());
}

TEST(IcoEncode, PngFaultsAreLabelled) {
  auto cmyk = encode_ico(raster(PixelLayout::Cmyk8, 1, 1, {1, 2, 3, 4}), IcoEncodeOptions{}, nullptr);
  ASSERT_FALSE(cmyk.has_value());
  // rfind with position 0 can only match at the start, so this tests for the prefix; the rest of
  // the message is left open.
  EXPECT_EQ(cmyk.error().message().rfind("embedded ICO PNG encode: ", 0), 0u) << cmyk.error().message();

  // 2 x 2 in Rgb8 needs 12 bytes and gets 11. The message has no PNG prefix, so the raster is
  // checked before it is handed to the embedded encoder.
  auto invalid = encode_ico(raster(PixelLayout::Rgb8, 2, 2, Bytes(11)), IcoEncodeOptions{}, nullptr);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), K::Dimensions);
  EXPECT_EQ(invalid.error().message(), "decoded dimensions and pixel byte length do not agree");
}

TEST(IcoEncode, RoundTripsThroughTheReader) {
  for (bool dib : {false, true}) {
    SCOPED_TRACE(dib ? "DIB" : "PNG");
    auto back = decode_ico_file(encoded(rgba(5, 3), IcoEncodeOptions{{}, dib}), nullptr);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(back->layout, PixelLayout::Rgba8);
    EXPECT_EQ(back->pixels, rgba(5, 3).pixels);

    // RGB comes back opaque RGBA from a DIB, RGB from a PNG.
    auto opaque = decode_ico_file(encoded(rgb(4, 3), IcoEncodeOptions{{}, dib}), nullptr);
    ASSERT_TRUE(opaque.has_value());
    // Both sides are widened to RGBA, so one comparison serves the two layouts that come back.
    EXPECT_EQ(bmptest::to_rgba(*opaque), bmptest::to_rgba(rgb(4, 3)));
  }
}

TEST(IcoEncode, CheckpointsAndSameBytes) {
  const DecodedImage image = rgb(3, 4);
  for (bool dib : {false, true}) {
    // A budget that cannot run out: counting the work must not change a byte of the output.
    auto controller = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
    auto with = encode_ico(image, IcoEncodeOptions{{}, dib}, &*controller);
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(*with, encoded(image, IcoEncodeOptions{{}, dib}));
    EXPECT_GT(controller->counter(), 4u);
  }
  // DIB: entry, validation, the payload stage, four rows, two after it, two in assembly.
  auto exact = LimitsController::create(11, LimitResource::EncodeWorkUnits);
  EXPECT_TRUE(encode_ico(image, IcoEncodeOptions{{}, true}, &*exact).has_value());
  // Ten units fall one short of 1 + 1 + 1 + 4 + 2 + 2 = 11, so the encode fails in assembly, after
  // the payload is done, and returns a fault instead of a file.
  auto short_by_one = LimitsController::create(10, LimitResource::EncodeWorkUnits);
  auto failed = encode_ico(image, IcoEncodeOptions{{}, true}, &*short_by_one);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), K::WorkBudgetExceeded);
}

}  // namespace
