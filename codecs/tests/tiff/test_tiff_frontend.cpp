// TIFF through the codec front end: detection, measurement, inspection,
// decoding and encoding by the format's row.
#include <gtest/gtest.h>

#include "codecs/encode.hpp"
#include "codecs/format.hpp"
#include "codecs/inspect.hpp"
#include "codecs/measure.hpp"
#include "codecs/operations.hpp"
#include "tiff/tiff_test_support.hpp"

namespace {

using namespace mavrel::codecs;
using tifftest::Bytes;

// The smallest image that still shows pixel order: two pixels with six different bytes, so a
// swapped channel or pixel would be seen.
DecodedImage rgb_2x1() {
  DecodedImage image;
  image.width = 2;
  image.height = 1;
  image.layout = PixelLayout::Rgb8;
  image.color_type = CodecColorType::Rgb8;
  image.pixels = {1, 2, 3, 4, 5, 6};
  return image;
}

TEST(TiffFrontEnd, SaveWithDefaultsThenOpen) {
  auto file = encode_with_defaults(rgb_2x1(), ImageFormat::Tiff);
  ASSERT_TRUE(file.has_value()) << file.error().fmt();
  EXPECT_EQ(file->size(), 146u);
  EXPECT_EQ(detect_format(*file), ImageFormat::Tiff);
  EXPECT_TRUE(measure_metadata_bytes(std::nullopt, *file, ImageFormat::Tiff, CodecOperation::Inspection).has_value());
  auto info = inspect_image(*file, ImageFormat::Tiff);
  ASSERT_TRUE(info.has_value()) << info.error().fmt();
  EXPECT_EQ(info->width, 2u);
  EXPECT_EQ(info->layout, PixelLayout::Rgb8);
  EXPECT_EQ(info->byte_order, ByteOrder::LittleEndian);

  // The directory ends at 134: the BitsPerSample array and the pixels after
  // it are trailing input of the first directory.
  const DecodeOutcome outcome = decode_image(*file, ImageFormat::Tiff, std::nullopt);
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(outcome.kind(), DecodeOutcome::Kind::DecodedConsumed);
  // Consumption is measured to the end of the directory, 8 + 126 = 134, although the pixels that
  // were decoded lie after it. The other 12 of the 146 bytes are reported as a diagnostic and do
  // not make the decode fail.
  EXPECT_EQ(outcome.consumed(), 134u);
  EXPECT_EQ(outcome.image().pixels, rgb_2x1().pixels);
  ASSERT_EQ(outcome.diagnostics().size(), 1u);
  EXPECT_STREQ(outcome.diagnostics()[0].identity, "trailing_input");
  EXPECT_EQ(outcome.diagnostics()[0].offset, 134u);

  // Here the format is found from the bytes instead of being passed in.
  const DecodeOutcome detected = decode_detected(*file);
  ASSERT_TRUE(detected.ok());
  EXPECT_EQ(detected.image().pixels, rgb_2x1().pixels);
}

TEST(TiffFrontEnd, OptionsAndRefusals) {
  for (TiffCompression c : {TiffCompression::Lzw, TiffCompression::Deflate, TiffCompression::PackBits}) {
    // Prediction is requested for each compression. PackBits accepts the request without
    // differencing its data, so the same options work for all three.
    const EncodeOptions options = TiffEncodeOptions{1, c};
    auto file = encode_with_controller(rgb_2x1(), ImageFormat::Tiff, options, EncodeLimits{});
    ASSERT_TRUE(file.has_value()) << file.error().fmt();
    const DecodeOutcome back = decode_image(*file, ImageFormat::Tiff, 1000);
    ASSERT_TRUE(back.ok()) << back.error().fmt();
    EXPECT_EQ(back.image().pixels, rgb_2x1().pixels);
  }
  DecodedImage indexed;
  indexed.width = 2;
  indexed.height = 1;
  indexed.layout = PixelLayout::P8;
  indexed.pixels = {0, 1};
  // Two colors cover indices 0 and 1, so the image is well formed and the refusal comes from the
  // writer not supporting the mode.
  indexed.palette = IndexedPalette{{0, 0, 0, 9, 9, 9}, {}};
  auto refused = encode_with_defaults(indexed, ImageFormat::Tiff);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fmt(), "unsupported Tiff: encode: TIFF cannot encode this image mode");
  EXPECT_EQ(refused.error().stage(), CodecStage::StillEncode);

  // The limit of 2 is too small even for this image, and the failure must surface as
  // LimitExceeded, not as an unsupported or malformed image.
  auto budget = encode_with_controller(rgb_2x1(), ImageFormat::Tiff, TiffEncodeOptions{}, EncodeLimits{{}, 2});
  ASSERT_FALSE(budget.has_value());
  EXPECT_EQ(budget.error().kind(), CodecError::Kind::LimitExceeded);

  // A big-endian header that points to offset 8, where one byte of the two-byte entry count is
  // left.
  const Bytes broken = {'M', 'M', 0, 42, 0, 0, 0, 8, 0};
  auto info = inspect_image(broken, ImageFormat::Tiff);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().fmt(), "malformed Tiff image data: inspect: TIFF directory entry count is truncated");
  const DecodeOutcome failed = decode_image(broken, ImageFormat::Tiff, std::nullopt);
  ASSERT_FALSE(failed.ok());
  // The same directory fault reaches both callers; the front end adds the operation's name,
  // inspect above and decode here.
  EXPECT_EQ(failed.error().fmt(), "malformed Tiff image data: decode: TIFF directory entry count is truncated");
  // The offset is where the directory starts, not the end of the input at 9.
  EXPECT_EQ(failed.error().offset(), 8u);
  EXPECT_STREQ(failed.error().identity(), "tiff_ifd");
}

}  // namespace
