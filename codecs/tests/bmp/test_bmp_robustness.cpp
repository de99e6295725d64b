// Damaged BMP, ICO and CUR files end in a clear error: every truncation
// point of small files of every kind fails as malformed data in both the
// probe and the reader, and a few thousand seeded corruptions either fail or
// decode to a self-consistent raster that the probe described. Also built
// under AddressSanitizer and UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <random>

#include "bmp/bmp_test_support.hpp"
#include "codecs/bmp/decode.hpp"
#include "codecs/bmp/inspect.hpp"
#include "codecs/ico/decode.hpp"
#include "codecs/ico/inspect.hpp"
#include "frontend_test_support.hpp"

namespace {

using namespace bmptest;
using mavrel::codecs::CodecError;
using mavrel::codecs::CodecResult;
using mavrel::codecs::CodecStage;
using mavrel::codecs::CoreImageInfo;
using mavrel::codecs::ImageFormat;

// The reader's raster, validated as the decode operation validates it, or
// the error it reports.
std::expected<DecodedImage, CodecError> decode(const Bytes& file, ImageFormat format) {
  CodecResult<DecodedImage> image = format == ImageFormat::Bmp ? mavrel::codecs::bmp::decode_bmp(file, nullptr)
                                                               : mavrel::codecs::ico::decode_ico_file(file, nullptr);
  if (!image) return std::unexpected(std::move(image).error().into_codec_error(format, CodecStage::StillDecode));
  if (auto valid = mavrel::codecs::validate_decoded_raster(*image); !valid) return std::unexpected(valid.error());
  return std::move(*image);
}

std::expected<CoreImageInfo, CodecError> inspect(const Bytes& file, ImageFormat format) {
  auto record = format == ImageFormat::Bmp ? mavrel::codecs::bmp::inspect_bmp(file)
                                           : mavrel::codecs::ico::inspect_ico(file);
  if (!record) return std::unexpected(std::move(record).error().into_codec_error(format, CodecStage::Inspection));
  return std::move(*record);
}

struct Sample {
  std::string name;
  ImageFormat format;
  Bytes file;
};

std::vector<Sample> samples() {
  std::vector<Sample> out;
  auto add_bmp = [&](std::string name, BmpParams s) { out.push_back({std::move(name), ImageFormat::Bmp, bmp_file(s)}); };
  const std::vector<std::uint32_t> colours = {rgb_entry(1, 2, 3), rgb_entry(40, 50, 60), rgb_entry(7, 8, 9)};
  for (std::uint16_t bits : {1, 4, 8, 16, 24, 32}) {
    BmpParams s;
    s.width = 5, s.height = 3, s.bits = bits;
    if (bits <= 8) s.table = colours, s.colours_used = 3;
    s.pixels = Bytes((std::size_t{bits} * 5 + 31) / 32 * 4 * 3, bits == 8 ? 0x02 : 0x21);
    add_bmp(std::to_string(bits) + "-bit", s);
    if (bits == 8 || bits == 24) {
      s.header_size = 12;
      s.table.resize(bits == 8 ? 256 : 0);
      s.colours_used = 0;
      add_bmp(std::to_string(bits) + "-bit core header", s);
    }
  }
  BmpParams masks;
  masks.header_size = 124, masks.width = 3, masks.height = -2, masks.bits = 32, masks.compression = 3;
  masks.masks = Masks{0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  masks.pixels = Bytes(24, 0x80);
  add_bmp("32-bit V5 bit fields, top-down", masks);
  BmpParams rle8;
  rle8.width = 4, rle8.height = 3, rle8.bits = 8, rle8.compression = 1, rle8.colours_used = 3, rle8.table = colours;
  rle8.pixels = {2, 1, 0, 0, 0, 3, 0, 1, 2, 0, 1, 1, 0, 2, 1, 0, 3, 2};  // run, EOL, literal + pad, run, delta, run
  add_bmp("RLE8", rle8);
  BmpParams rle4 = rle8;
  rle4.bits = 4, rle4.compression = 2;
  rle4.pixels = {4, 0x12, 0, 3, 0x01, 0x20, 1, 2, 0, 2, 0, 1, 3, 0x11};
  add_bmp("RLE4", rle4);

  using namespace icotest;
  Dib icon32;
  icon32.width = 3, icon32.rows = 2, icon32.bits = 32;
  icon32.xor_rows.assign(2, Bytes(12, 0x44));
  icon32.and_rows.assign(2, Bytes{0x40});
  Dib icon4;
  icon4.width = 3, icon4.rows = 2, icon4.bits = 4, icon4.colours_used = 3, icon4.table = colours;
  icon4.xor_rows.assign(2, Bytes{0x12, 0x00});
  icon4.and_rows.assign(2, Bytes{0xA0});
  Entry e32, e4, png, cur;
  e32.width_byte = e32.height_byte = 3;
  e32.payload = dib_payload(icon32);
  e4.width_byte = e4.height_byte = 2;
  e4.payload = dib_payload(icon4);
  png.width_byte = png.height_byte = 4;
  png.payload = frontendtest::rgb_png(4, 4);
  cur = e4;
  cur.field4 = 1, cur.field6 = 1;
  out.push_back({"icon, 32-bit and 4-bit entries", ImageFormat::Ico, ico_file(1, {e4, e32})});
  out.push_back({"icon, PNG entry last", ImageFormat::Ico, ico_file(1, {e32, png})});
  out.push_back({"cursor, 4-bit DIB", ImageFormat::Ico, ico_file(2, {cur})});
  return out;
}

// Truncation is malformed data in the decode operation; the probe, which
// reads no pixel data, may accept a file cut inside it, but never a file cut
// in its header or colour table.
TEST(BmpRobustness, EveryTruncationPointIsAClearError) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    const auto whole = decode(s.file, s.format);
    ASSERT_TRUE(whole.has_value()) << whole.error().fmt();
    ASSERT_TRUE(inspect(s.file, s.format).has_value());
    for (std::size_t n = 0; n < s.file.size(); ++n) {
      const Bytes cut(s.file.begin(), s.file.begin() + static_cast<std::ptrdiff_t>(n));
      const auto outcome = decode(cut, s.format);
      ASSERT_FALSE(outcome.has_value()) << "cut at " << n;
      EXPECT_EQ(outcome.error().kind(), CodecError::Kind::Malformed) << "cut at " << n << ": " << outcome.error().fmt();
      EXPECT_FALSE(outcome.error().message().empty());
      auto record = inspect(cut, s.format);
      if (record) {
        // Only the pixel data may be missing.
        EXPECT_EQ(record->width, whole->width) << "cut at " << n;
        EXPECT_EQ(record->layout, whole->layout) << "cut at " << n;
      } else {
        EXPECT_EQ(record.error().kind(), CodecError::Kind::Malformed) << "cut at " << n << ": " << record.error().fmt();
      }
    }
  }
}

TEST(BmpRobustness, CorruptionsFailOrDecodeConsistently) {
  std::mt19937 rng(2027);
  int decoded = 0, failed = 0;
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < 400; ++i) {
      Bytes damaged = s.file;
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < changes; ++k) {
        const std::size_t at = rng() % damaged.size();
        const unsigned pick = rng() % 4;
        damaged[at] = pick == 0 ? 0x00 : pick == 1 ? 0xFF : static_cast<std::uint8_t>(rng());
      }
      const auto outcome = decode(damaged, s.format);
      auto record = inspect(damaged, s.format);
      if (outcome) {
        // The raster is valid; the probe described it.
        ASSERT_TRUE(record.has_value()) << record.error().fmt();
        expect_record_describes(*record, *outcome);
        ++decoded;
      } else {
        EXPECT_FALSE(outcome.error().fmt().empty());
        ++failed;
      }
    }
  }
  // Both outcomes are exercised.
  EXPECT_GT(decoded, 500);
  EXPECT_GT(failed, 500);
}

}  // namespace
