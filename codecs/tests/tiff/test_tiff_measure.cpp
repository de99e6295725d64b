// Metadata byte measurement of TIFF files: every byte outside the strips and
// tiles the directory chain declares.
#include <gtest/gtest.h>

#include <random>

#include "codecs/measure.hpp"
#include "codecs/tiff/encode.hpp"
#include "tiff/tiff_test_support.hpp"

namespace {

using namespace mavrel::codecs;
using tifftest::Bytes;
using tifftest::longs;
using tifftest::shorts;
using tifftest::TiffBuilder;

std::uint64_t measured(const Bytes& data) {
  auto got = measure_metadata_bytes(0, data, ImageFormat::Tiff, CodecOperation::Inspection);
  if (got.has_value()) return 0;
  EXPECT_EQ(got.error().kind(), CodecError::Kind::LimitExceeded) << got.error().fmt();
  return got.error().observed();
}

void set32(Bytes& f, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) f[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

TEST(TiffMeasure, CountsEverythingButImageData) {
  // Two strips of 30 and 10 bytes in a 40-byte payload, then a directory of
  // 5 entries (one value out of line) ending at 8 + 40 + 2 + 60 + 4 = 114.
  TiffBuilder b;
  b.payload(Bytes(40, 1));
  b.add(longs(256, {4})).add(longs(257, {10})).add(longs(273, {8, 38})).add(longs(279, {30, 10}));
  b.add({270, 2, {}, Bytes{'a', 'b', 'c', 'd', 'e', 0}});
  const Bytes file = b.build();
  ASSERT_EQ(b.ifd_offset(), 48u);
  EXPECT_EQ(measured(file), 114u - 40);

  // A strip past the directory's end raises the end.
  TiffBuilder far;
  far.add(longs(256, {4})).add(longs(273, {500})).add(longs(279, {20}));
  EXPECT_EQ(measured(far.build()), 520u - 20);
  // Offsets and counts of different lengths are not image data.
  TiffBuilder odd;
  odd.add(longs(273, {8, 9})).add(longs(279, {1}));
  EXPECT_EQ(measured(odd.build()), 8u + 2 + 24 + 4);
  // Exactly at the maximum passes.
  EXPECT_TRUE(measure_metadata_bytes(74, file, ImageFormat::Tiff, CodecOperation::Inspection).has_value());
}

TEST(TiffMeasure, WalksTheChainAndStopsAtALoop) {
  TiffBuilder b;
  b.add(longs(273, {8})).add(longs(279, {4}));
  Bytes file = b.build();  // directory at 8, 30 bytes
  const Bytes second = Bytes(file.begin() + 8, file.end());
  set32(file, 8 + 2 + 24, static_cast<std::uint32_t>(file.size()));
  file.insert(file.end(), second.begin(), second.end());
  const std::size_t second_at = file.size() - second.size();
  set32(file, second_at + 2 + 24, 8);  // back to the first
  // Both directories' strips count as image data: 4 + 4 bytes.
  EXPECT_EQ(measured(file), file.size() - 8);

  set32(file, second_at + 2 + 24, 4000);
  auto broken = measure_metadata_bytes(0, file, ImageFormat::Tiff, CodecOperation::Inspection);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().fmt(), "malformed Tiff image data: metadata measure: TIFF directory entry count is truncated");
  EXPECT_EQ(broken.error().offset(), 4000u);
  EXPECT_STREQ(broken.error().identity(), "tiff_ifd");
}

TEST(TiffMeasure, Refusals) {
  const Bytes no_directory = {'I', 'I', 42, 0, 0, 0, 0, 0};
  auto got = measure_metadata_bytes(10, no_directory, ImageFormat::Tiff, CodecOperation::StillDecode);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().fmt(), "malformed Tiff image data: metadata measure: TIFF contains no image directory");
  auto header = measure_metadata_bytes(10, Bytes{'I', 'I', 43, 0}, ImageFormat::Tiff, CodecOperation::StillDecode);
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().fmt(),
            "malformed Tiff image data: metadata measure: TIFF BigTIFF directory layout is unsupported");
  EXPECT_EQ(header.error().stage(), CodecStage::Inspection);
}

// Every truncation point and seeded corruptions of small strip and tiled
// files: the walk ends in a result or a fault, never outside the input.
TEST(TiffMeasure, DamagedFiles) {
  const DecodedImage image = tifftest::rgb_image(9, 7);
  const Bytes files[] = {tifftest::owned(*tiff::encode_tiff(image, 2, 0, nullptr)),
                         tifftest::owned(*tiff::encode_tiff(image, 1, 1, nullptr)),
                         tifftest::tiled_file()};
  std::mt19937 rng(2028);
  for (const Bytes& file : files) {
    EXPECT_TRUE(measure_metadata_bytes(UINT64_MAX, file, ImageFormat::Tiff, CodecOperation::Inspection).has_value());
    for (std::size_t keep = 0; keep < file.size(); ++keep)
      (void)measure_metadata_bytes(0, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep)),
                                   ImageFormat::Tiff, CodecOperation::Inspection);
    for (int round = 0; round < 400; ++round) {
      Bytes damaged = file;
      damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
      (void)measure_metadata_bytes(0, damaged, ImageFormat::Tiff, CodecOperation::Inspection);
    }
  }
  // A self loop measures without error.
  TiffBuilder self;
  self.add(longs(256, {1})).add(longs(273, {8})).next_ifd(8);
  EXPECT_TRUE(measure_metadata_bytes(1000, self.build(), ImageFormat::Tiff, CodecOperation::Inspection).has_value());
}

}  // namespace
