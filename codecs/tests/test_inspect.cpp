/*
 * Runs small in-memory images through inspect_image and compares either the whole record it
 * returns or the kind, text, stage, offset and identity of its error. Successful records are
 * judged against probe_record, the set of defaults a probe starts from, so that function is pinned
 * down by a test of its own. The size limit and the deep copy of a record are checked directly as
 * well.
 */
#include <gtest/gtest.h>

#include <string>

#include "codecs/inspect.hpp"
#include "frontend_test_support.hpp"

using namespace mavrel::codecs;
using frontendtest::Bytes;
using frontendtest::header_only_png;

// The limit is inclusive: 178,956,970 pixels pass and one more is refused. The refusal is a
// Dimensions error, not a Malformed one.
TEST(Inspect, PngDecompressionBombLimit) {
  auto at_limit = inspect_image(header_only_png(178'956'970, 1), ImageFormat::Png);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().fmt();
  EXPECT_EQ(at_limit->width, 178'956'970u);
  EXPECT_EQ(at_limit->height, 1u);

  auto over = inspect_image(header_only_png(178'956'971, 1), ImageFormat::Png);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), CodecError::Kind::Dimensions);
  EXPECT_EQ(over.error().fmt(),
            "invalid Png dimensions: inspect: PNG dimensions exceed Mavrel's decompression-bomb limit");
  EXPECT_EQ(over.error().stage(), CodecStage::Inspection);

  // The product counts, not each side.
  EXPECT_FALSE(inspect_image(header_only_png(89'478'486, 2), ImageFormat::Png).has_value());
  // 2 x 89,478,485 is exactly 178,956,970 and passes, while 89,478,486 x 2 is two pixels over.
  EXPECT_TRUE(inspect_image(header_only_png(2, 89'478'485), ImageFormat::Png).has_value());
  EXPECT_FALSE(exceeds_decompression_bomb_limit(178'956'970, 1));
  EXPECT_TRUE(exceeds_decompression_bomb_limit(178'956'971, 1));
  // The product of the two largest sides needs 64 bits. In 32-bit arithmetic it would wrap to 1
  // and slip under the limit.
  EXPECT_TRUE(exceeds_decompression_bomb_limit(0xFFFFFFFFu, 0xFFFFFFFFu));
}

TEST(Inspect, AvifIsRefusedUnlabelledWhateverTheBytes) {
  // Empty input, a PNG and filler bytes give the same answer, so the refusal depends on the
  // requested format and not on the data.
  for (const Bytes& data : {Bytes{}, header_only_png(1, 1), Bytes(64, 0xAB)}) {
    auto got = inspect_image(data, ImageFormat::Avif);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CodecError::Kind::FeatureDisabled);
    // Unlike the probe errors in the other tests, this text carries no "inspect:" label.
    EXPECT_EQ(got.error().fmt(), "codec feature `avif` is disabled for Avif");
  }
}

TEST(Inspect, ProbeFaultsAreLabelledAndConverted) {
  // A NeedMore fault becomes Malformed; an At wrapper gives offset and identity.
  auto short_png =
      inspect_image(Bytes(pngtest::signature().begin(), pngtest::signature().begin() + 7), ImageFormat::Png);
  ASSERT_FALSE(short_png.has_value());
  EXPECT_EQ(short_png.error().kind(), CodecError::Kind::Malformed);
  EXPECT_EQ(short_png.error().fmt(), "malformed Png image data: inspect: truncated PNG signature");
  EXPECT_EQ(short_png.error().format(), ImageFormat::Png);
  EXPECT_EQ(short_png.error().stage(), CodecStage::Inspection);
  // A signature cut to seven of its eight bytes is reported without a position.
  EXPECT_FALSE(short_png.error().offset().has_value());

  Bytes bad_crc = pngtest::cat({pngtest::signature(), pngtest::ihdr(2, 2, 8, 2),
                                pngtest::chunk("tEXt", pngtest::bytes_of("a\0b"), true), pngtest::iend()});
  auto crc = inspect_image(bad_crc, ImageFormat::Png);
  ASSERT_FALSE(crc.has_value());
  EXPECT_EQ(crc.error().fmt(), "malformed Png image data: inspect: PNG chunk CRC mismatch");
  // The offset is where the faulty chunk starts: 8 signature bytes plus 25 for IHDR (4 length, 4
  // type, 13 data, 4 CRC).
  EXPECT_EQ(crc.error().offset(), 33u);
  EXPECT_STREQ(crc.error().identity(), "png_chunk");

  // A start marker followed at once by an end marker: well-formed markers, but no scan between
  // them.
  auto jpeg = inspect_image(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, ImageFormat::Jpeg);
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error().fmt(), "malformed Jpeg image data: inspect: JPEG reached EOI or TEM before a scan");
  EXPECT_EQ(jpeg.error().format(), ImageFormat::Jpeg);
  EXPECT_EQ(jpeg.error().stage(), CodecStage::Inspection);
  EXPECT_EQ(jpeg.error().identity(), nullptr);
}

TEST(Inspect, PngRecordThroughTheDispatcher) {
  // A palette image with tRNS: palette, alpha cut to the entries, transparency.
  Bytes file =
      pngtest::cat({pngtest::signature(), pngtest::ihdr(3, 2, 4, 3), pngtest::chunk("PLTE", {1, 2, 3, 4, 5, 6}),
                    pngtest::chunk("tRNS", {9, 8, 7}), pngtest::chunk("IDAT", {}), pngtest::iend()});
  auto got = inspect_image(file, ImageFormat::Png);
  ASSERT_TRUE(got.has_value()) << got.error().fmt();
  // Starting from the defaults means the comparison below also covers the fields the probe should
  // leave alone.
  CoreImageInfo want = probe_record(ImageFormat::Png);
  // Six PLTE bytes make two colours, so the third tRNS value, 7, has no entry and is dropped.
  want.palette = IndexedPalette{{1, 2, 3, 4, 5, 6}, {9, 8}};
  want.transparency = AlphaKind::Unassociated;
  want.width = 3;
  want.height = 2;
  // The layout is P8 although the file stores 4 bits per sample; bit_depth keeps the stored value.
  want.layout = PixelLayout::P8;
  want.bit_depth = 4;
  EXPECT_EQ(*got, want);
  // `want` takes these values from probe_record, so the equality above would still hold if the
  // defaults changed. Here they are compared with fixed values.
  EXPECT_EQ(got->metadata, ImageMetadata{});
  EXPECT_FALSE(got->byte_order.has_value());
  EXPECT_FALSE(got->hotspot.has_value());
  EXPECT_EQ(got->frame_count, 1u);
  EXPECT_TRUE(got->complete);
  EXPECT_FALSE(got->animated);
}

TEST(Inspect, StartingRecord) {
  for (ImageFormat f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Tiff}) {
    const CoreImageInfo r = probe_record(f);
    EXPECT_EQ(r.format, f);
    EXPECT_FALSE(r.palette.has_value());
    EXPECT_EQ(r.metadata, ImageMetadata{});
    EXPECT_FALSE(r.byte_order.has_value());
    EXPECT_FALSE(r.transparency.has_value());
    EXPECT_EQ(r.frame_count, 1u);
    EXPECT_FALSE(r.hotspot.has_value());
    EXPECT_FALSE(r.animated);
    EXPECT_TRUE(r.complete);
  }
  // AVIF has no probe, and the lookup says so with a null pointer, which must be tested before it
  // is called.
  EXPECT_EQ(probe_for_format(ImageFormat::Avif), nullptr);
}

TEST(Inspect, CloneSharesNoVector) {
  CoreImageInfo record = probe_record(ImageFormat::Png);
  record.palette = IndexedPalette{{1, 2, 3, 4, 5, 6}, {7}};
  record.metadata.texts = std::vector<TextEntry>{{{'k'}, {'v'}, 0}};
  record.layout = PixelLayout::P8;
  const CoreImageInfo copy = record.clone();
  EXPECT_EQ(copy, record);
  // Equal contents would not reveal a shared buffer, so the addresses are compared too, once for
  // each vector in the record.
  EXPECT_NE(copy.palette->rgb.data(), record.palette->rgb.data());
  EXPECT_NE(copy.palette->alpha.data(), record.palette->alpha.data());
  EXPECT_NE(copy.metadata.texts->data(), record.metadata.texts->data());
  // Writing through the original must leave the copy with its old value, 1.
  record.palette->rgb[0] = 99;
  EXPECT_EQ(copy.palette->rgb[0], 1);
}
