// BMP and ICO through the codec front end: detection to inspection, the
// decode operation (labels, validation, no consumed length), and saving with
// the default options.
#include <gtest/gtest.h>

#include "bmp/bmp_test_support.hpp"
#include "codecs/encode.hpp"
#include "codecs/inspect.hpp"
#include "codecs/operations.hpp"
#include "frontend_test_support.hpp"

namespace {

using namespace bmptest;
using frontendtest::raster;
using mavrel::codecs::CodecError;
using mavrel::codecs::CodecStage;
using mavrel::codecs::DecodeOutcome;
using mavrel::codecs::decode_detected;
using mavrel::codecs::decode_image;
using mavrel::codecs::encode_with_defaults;
using mavrel::codecs::ImageFormat;
using mavrel::codecs::inspect_image;

TEST(BmpFrontEnd, InspectionLabelsItsFaults) {
  // The signature takes bytes 0 and 1, so the 32-bit field after it starts at offset 2 with a
  // single byte left. The fault reports where that field begins, not where the data ends.
  auto bmp = inspect_image(Bytes{'B', 'M', 1}, ImageFormat::Bmp);
  ASSERT_FALSE(bmp.has_value());
  EXPECT_EQ(bmp.error().fmt(), "malformed Bmp image data: inspect: truncated BMP 32-bit field");
  EXPECT_EQ(bmp.error().stage(), CodecStage::Inspection);
  EXPECT_EQ(bmp.error().offset(), 2u);
  EXPECT_EQ(std::string(bmp.error().identity()), "bmp_field");

  // Six bytes are a complete ICO header (reserved 0, type 1, count 1), but the 16-byte directory
  // entry that the count promises is absent.
  auto ico = inspect_image(Bytes{0, 0, 1, 0, 1, 0}, ImageFormat::Ico);
  ASSERT_FALSE(ico.has_value());
  EXPECT_EQ(ico.error().fmt(), "malformed Ico image data: inspect: truncated ICO directory");
  EXPECT_EQ(std::string(ico.error().identity()), "ico_directory");
}

TEST(BmpFrontEnd, DecodeOperation) {
  BmpParams s;
  s.width = 2, s.height = 1, s.bits = 24;
  // Two BGR pixels fill 6 bytes and two zeros pad the row to a multiple of four. Decoding swaps
  // each triple, so 1, 2, 3 comes out as 3, 2, 1.
  s.pixels = {1, 2, 3, 4, 5, 6, 0, 0};
  Bytes file = bmp_file(s);
  file.insert(file.end(), 10, 0);  // trailing bytes are not reported: no consumed length
  const DecodeOutcome outcome = decode_detected(file);
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(outcome.kind(), DecodeOutcome::Kind::Decoded);
  EXPECT_EQ(outcome.format(), ImageFormat::Bmp);
  EXPECT_TRUE(outcome.diagnostics().empty());
  EXPECT_EQ(outcome.image().pixels, (Bytes{3, 2, 1, 6, 5, 4}));

  // Pixel data starts at 14 + 40 = 54, so 60 bytes keep all six colour bytes and lose just the row
  // padding. The reader still wants the full 8-byte row, and the fault points at the start of the
  // pixels.
  file.resize(60);
  const DecodeOutcome cut = decode_image(file, ImageFormat::Bmp, std::nullopt);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().fmt(), "malformed Bmp image data: decode: truncated BMP pixel data");
  EXPECT_EQ(cut.error().offset(), 54u);
  EXPECT_EQ(std::string(cut.error().identity()), "bmp_pixels");

  // The decoded raster is validated: a run-length index past a 2-entry table.
  BmpParams rle;
  rle.width = 2, rle.height = 1, rle.bits = 8, rle.compression = 1, rle.colours_used = 2;
  rle.table = {rgb_entry(1, 2, 3), rgb_entry(4, 5, 6)};
  // One run: two pixels of index 7, while the table holds indices 0 and 1. The message lacks the
  // "malformed Bmp" prefix seen above because the finished raster is rejected, not the stream.
  rle.pixels = {2, 7};
  const DecodeOutcome invalid = decode_image(bmp_file(rle), ImageFormat::Bmp, std::nullopt);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().fmt(), "invalid image parameter: palette index is outside the retained palette");
}

TEST(BmpFrontEnd, IconsAndCursorsDecode) {
  icotest::Dib d;
  d.width = 1, d.rows = 1, d.bits = 24;
  d.xor_rows = {{9, 8, 7}};
  d.and_rows = {{0}};
  icotest::Entry e;
  e.width_byte = e.height_byte = 1;
  // The same two fields have a different meaning per file type: a cursor reads them as the hotspot
  // (4, 5), an icon as planes and bit count. The icon below must still decode its 24-bit DIB
  // although the entry says 5.
  e.field4 = 4, e.field6 = 5;
  e.payload = icotest::dib_payload(d);
  const DecodeOutcome cursor = decode_detected(icotest::ico_file(2, {e}));
  ASSERT_TRUE(cursor.ok()) << cursor.error().fmt();
  EXPECT_EQ(cursor.kind(), DecodeOutcome::Kind::Decoded);
  EXPECT_EQ(cursor.format(), ImageFormat::Ico);
  EXPECT_EQ(cursor.image().hotspot, (mavrel::codecs::Hotspot{4, 5}));
  EXPECT_EQ(cursor.image().pixels, (Bytes{7, 8, 9}));

  const Bytes icon_file = icotest::ico_file(1, {e});
  const DecodeOutcome icon = decode_detected(icon_file);
  ASSERT_TRUE(icon.ok());
  EXPECT_FALSE(icon.image().hotspot.has_value());
  // The icon gains an alpha channel from the AND mask, where a 0 bit means opaque and becomes 255.
  // The cursor made from the same entry stays at three channels.
  EXPECT_EQ(icon.image().pixels, (Bytes{7, 8, 9, 255}));
  auto record = inspect_image(icon_file, ImageFormat::Ico);
  ASSERT_TRUE(record.has_value());
  expect_record_describes(*record, icon.image());
}

TEST(BmpFrontEnd, SavingWithDefaults) {
  auto rgb = encode_with_defaults(raster(PixelLayout::Rgb8, 1, 1, {10, 20, 30}), ImageFormat::Bmp);
  ASSERT_TRUE(rgb.has_value());
  // 14 + 40 header bytes plus one row of 3 bytes padded to 4. The tail is the pixel in BGR order:
  // 30, 20, 10, then the pad byte.
  EXPECT_EQ(rgb->size(), 58u);
  EXPECT_EQ(Bytes(rgb->end() - 4, rgb->end()), (Bytes{0x1E, 0x14, 0x0A, 0x00}));

  auto la = encode_with_defaults(raster(PixelLayout::La8, 1, 1, {1, 2}), ImageFormat::Bmp);
  ASSERT_FALSE(la.has_value());
  EXPECT_EQ(la.error().fmt(), "unsupported Bmp: encode: BMP cannot encode mode La8");
  EXPECT_EQ(la.error().stage(), CodecStage::StillEncode);

  auto icon = encode_with_defaults(raster(PixelLayout::Rgba8, 16, 16, Bytes(16 * 16 * 4, 7)), ImageFormat::Ico);
  ASSERT_TRUE(icon.has_value());
  // The first directory entry starts at 6 and keeps its payload offset 12 bytes in, at 18. With
  // one entry the payload follows at 6 + 16 = 22, and by default it is a PNG stream.
  EXPECT_EQ(get32(*icon, 18), 22u);
  EXPECT_EQ(Bytes(icon->begin() + 22, icon->begin() + 26), (Bytes{0x89, 'P', 'N', 'G'}));

  // One pixel past the limit in width while the height is fine, so a single oversized side is
  // enough to refuse the image.
  auto wide = encode_with_defaults(raster(PixelLayout::Rgb8, 257, 10, Bytes(257 * 10 * 3)), ImageFormat::Ico);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().kind(), CodecError::Kind::Dimensions);
  EXPECT_EQ(wide.error().fmt(), "invalid Ico dimensions: encode: ICO entries cannot exceed 256 by 256 pixels");
}

}  // namespace
