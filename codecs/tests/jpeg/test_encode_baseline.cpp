// The one-pass baseline encoders called directly: restart intervals, empty
// images, header faults, and the coding of blocks outside the image.
#include <gtest/gtest.h>

#include "codecs/jpeg/encode/baseline.hpp"
#include "codecs/jpeg/encode/kernels.hpp"
#include "jpeg/encode_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace encode_testing;

struct Tables {
  QuantTableList list = build_quant_tables(75, true);
  QuantizerTable luma = make_quantizer(list[0]);
  QuantizerTable chroma = make_quantizer(list[1]);
};

JpegEncodeOptions restart_rows(std::optional<std::uint32_t> rows) {
  JpegEncodeOptions o;
  o.restart_interval = rows;
  return o;
}

enum class Member { Gray, Cmyk, P420, Planes420, P422, P444 };

CodecResult<mavrel::support::FileBytes> run(Member m, std::uint64_t w, std::uint64_t h,
                                            const JpegEncodeOptions& options, std::uint32_t seed = 1) {
  static const Tables t;
  // Planes of their own per component, so that a block coded from the wrong
  // component changes the file.
  auto plane_of = [&](std::uint64_t pw, std::uint64_t ph, int channel) {
    Bytes p(pw * ph);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = photo_sample(i % (pw ? pw : 1), i / (pw ? pw : 1), channel, seed);
    return p;
  };
  const Bytes plane = plane_of(w, h, 0);
  Bytes rgb(3 * w * h);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = photo_sample(i / 3 % (w ? w : 1), i / 3 / (w ? w : 1), int(i % 3), seed);
  switch (m) {
    case Member::Gray: return encode_baseline_jpeg_gray(plane, w, h, t.list, t.luma, options);
    case Member::Cmyk: {
      const Bytes m = plane_of(w, h, 1), y = plane_of(w, h, 2), k = plane_of(w, h, 3);
      return encode_baseline_jpeg_cmyk(plane, m, y, k, w, h, t.list, t.luma, options);
    }
    case Member::P420: return encode_baseline_jpeg_420(w, h, Jpeg420PackedRgb{rgb}, t.list, t.luma, t.chroma, options);
    case Member::Planes420: {
      const YCbCrPlanes keep = rgb_to_ycbcr420_planes(rgb, w, h);
      return encode_baseline_jpeg_420(w, h, Jpeg420Planes{keep.y, keep.cb, keep.cr, (w + 15) / 16 * 8, (h + 1) / 2},
                                      t.list, t.luma, t.chroma, options);
    }
    case Member::P422: {
      const std::uint64_t cw = (w + 15) / 16 * 8;
      const Bytes cb = plane_of(cw, h, 1), cr = plane_of(cw, h, 2);
      return encode_baseline_jpeg_422(plane, cb, cr, w, h, cw, h, t.list, t.luma, t.chroma, options);
    }
    case Member::P444: {
      const Bytes cb = plane_of(w, h, 1), cr = plane_of(w, h, 2);
      return encode_baseline_jpeg_444(plane, cb, cr, w, h, t.list, t.luma, t.chroma, options);
    }
  }
  return std::unexpected(CodecFault::parameter("unreachable"));
}

std::vector<std::uint8_t> restart_markers(std::span<const std::uint8_t> f) {
  std::vector<std::uint8_t> m;
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7) m.push_back(f[i + 1]);
  }
  return m;
}

bool has_dri(std::span<const std::uint8_t> f) {
  for (std::size_t i = 0; i + 5 < f.size(); ++i) {
    if (f[i] == 0xFF && f[i + 1] == 0xDD && f[i + 2] == 0 && f[i + 3] == 4) return true;
  }
  return false;
}

const char* const RESTART_FAULT = "Parameter(\"JPEG restart interval exceeds 65535 MCUs\")";

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Images large enough for the pooled row groups, in every layout: partial MCU
// columns and rows, a last group shorter than the others, restart markers
// across group boundaries, the lock-step coder of low qualities and both 4:2:0
// sources. The bytes are pinned by their hashes (those of the serial row
// loop); the suite's one-worker run checks the serial loop against the same
// values.
TEST(JpegEncodeBaselinePooled, SameBytesAsTheSerialRows) {
  const struct {
    Member member;
    std::uint64_t width, height;
    std::optional<std::uint32_t> restart_rows;
    std::optional<std::uint8_t> quality;
    std::uint64_t hash;
  } cases[] = {
      {Member::P420, 1283, 917, std::nullopt, std::nullopt, 6410680029826626220ull},
      {Member::P420, 1283, 917, 3, std::nullopt, 9548702405011304637ull},
      {Member::P420, 1280, 1040, std::nullopt, 20, 5184006723463914193ull},
      {Member::Planes420, 1283, 917, 5, std::nullopt, 1727029373841929750ull},
      {Member::Gray, 1283, 917, std::nullopt, std::nullopt, 13692600700618687801ull},
      {Member::Gray, 1283, 917, 3, std::nullopt, 2328611367201441649ull},
      {Member::Cmyk, 1283, 917, std::nullopt, std::nullopt, 16964026696212662713ull},
      {Member::Cmyk, 1283, 917, 5, std::nullopt, 826053953133638794ull},
      {Member::P422, 1283, 917, std::nullopt, std::nullopt, 17701617800582171024ull},
      {Member::P422, 1283, 917, 3, std::nullopt, 13323627401839131287ull},
      {Member::P444, 1280, 917, std::nullopt, std::nullopt, 115425999128422232ull},
      {Member::P444, 1283, 917, 5, std::nullopt, 6143459096804856040ull},
  };
  for (const auto& c : cases) {
    JpegEncodeOptions options = restart_rows(c.restart_rows);
    options.quality = c.quality;
    const auto out = run(c.member, c.width, c.height, options, 7);
    ASSERT_TRUE(out.has_value()) << c.width << "x" << c.height;
    EXPECT_EQ(fnv1a(*out), c.hash) << c.width << "x" << c.height << " restart " << c.restart_rows.value_or(0)
                                   << " quality " << int(c.quality.value_or(0));
  }
}

TEST(JpegEncodeBaseline, RestartIntervalLimits) {
  const struct {
    Member member;
    std::uint64_t width;
    std::uint32_t accepted, refused;
  } cases[] = {{Member::Gray, 8, 65535, 65536},    {Member::Gray, 16, 32767, 32768},
               {Member::Cmyk, 64, 8191, 8192},     {Member::P444, 2048, 255, 256},
               {Member::P420, 1600, 655, 656},      {Member::Planes420, 1600, 655, 656},
               {Member::P422, 1600, 655, 656}};
  for (const auto& c : cases) {
    auto ok = run(c.member, c.width, 1, restart_rows(c.accepted));
    ASSERT_TRUE(ok.has_value()) << c.width;
    EXPECT_TRUE(has_dri(*ok));
    auto refused = run(c.member, c.width, 1, restart_rows(c.refused));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), RESTART_FAULT);
  }
  // A product that overflows 64 bits is refused the same way.
  auto huge = run(Member::Gray, 8, 1, restart_rows(UINT32_MAX));
  EXPECT_EQ(huge.error().debug(), RESTART_FAULT);
}

TEST(JpegEncodeBaseline, RestartMarkersFallBetweenIntervals) {
  for (const Member m : {Member::Gray, Member::Cmyk, Member::P420, Member::Planes420, Member::P422, Member::P444}) {
    const std::uint64_t rows_px = (m == Member::P420 || m == Member::Planes420) ? 16 : 8;
    // Four MCU rows, restart every two: the single marker D0.
    auto two = run(m, 40, 4 * rows_px, restart_rows(2));
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(restart_markers(*two), (std::vector<std::uint8_t>{0xD0}));
    // Ten MCU rows, restart every row: D0 .. D7, D0.
    auto every = run(m, 40, 10 * rows_px, restart_rows(1));
    EXPECT_EQ(restart_markers(*every),
              (std::vector<std::uint8_t>{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0}));
    // An interval longer than the image: DRI, no marker.
    auto longer = run(m, 40, 3 * rows_px, restart_rows(7));
    EXPECT_TRUE(has_dri(*longer));
    EXPECT_TRUE(restart_markers(*longer).empty());
    // Absent or zero: neither.
    for (const auto option : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
      auto none = run(m, 40, 3 * rows_px, restart_rows(option));
      EXPECT_FALSE(has_dri(*none));
      EXPECT_TRUE(restart_markers(*none).empty());
    }
  }
}

TEST(JpegEncodeBaseline, EmptyImagesAreHeadersAndEoi) {
  for (const Member m : {Member::Gray, Member::Cmyk, Member::P420, Member::P422, Member::P444}) {
    for (const auto& [w, h] : {std::pair{0, 9}, {9, 0}}) {
      auto f = run(m, w, h, {});
      ASSERT_TRUE(f.has_value());
      // ... SOS (Ss 0, Se 63, AhAl 0) then EOI at once.
      EXPECT_EQ(Bytes(f->end() - 5, f->end()), (Bytes{0x00, 0x3F, 0x00, 0xFF, 0xD9}));
    }
  }
}

TEST(JpegEncodeBaseline, ExifSegmentAndItsFault) {
  JpegEncodeOptions o;
  o.exif = Bytes{1, 2, 3};
  auto f = run(Member::Gray, 8, 8, o);
  ASSERT_TRUE(f.has_value());
  // SOI, APP0, then APP1 with the payload as given.
  EXPECT_EQ(Bytes(f->begin() + 20, f->begin() + 27), (Bytes{0xFF, 0xE1, 0x00, 0x05, 1, 2, 3}));
  auto cmyk = run(Member::Cmyk, 8, 8, o);
  EXPECT_EQ(Bytes(cmyk->begin() + 2, cmyk->begin() + 4), (Bytes{0xFF, 0xEE}));
  EXPECT_EQ(Bytes(cmyk->begin() + 18, cmyk->begin() + 20), (Bytes{0xFF, 0xE1}));
  o.exif = Bytes(65534, 0);
  for (const Member m : {Member::Gray, Member::Cmyk, Member::P420, Member::P422, Member::P444}) {
    auto refused = run(m, 16, 16, o);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), "Parameter(\"JPEG EXIF payload is too large\")");
  }
}

TEST(JpegEncodeBaseline, FlatImagesCodeDcThenEob) {
  // A flat grey 32 x 8 image: the first block's DC field, then three blocks
  // of difference 0 (00) and EOB (1010) each.
  static const Tables t;
  const Bytes plane(32 * 8, 128 + 80);
  auto f = encode_baseline_jpeg_gray(plane, 32, 8, t.list, t.luma, {});
  ASSERT_TRUE(f.has_value());
  // DC = round(64 x 80 / 64) = 80: category 7 (11110), bits 1010000, EOB.
  ReferenceBits bits;
  bits.put(0b11110, 5);
  bits.put(0b1010000, 7);
  bits.put(0b1010, 4);
  for (int i = 0; i < 3; ++i) bits.put(0b001010, 6);
  const Bytes expected = bits.finish();
  EXPECT_EQ(Bytes(f->end() - 2 - static_cast<std::ptrdiff_t>(expected.size()), f->end() - 2), expected);
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
