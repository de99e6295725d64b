// Files the encoder writes are read by libjpeg-turbo's djpeg (a black box):
// without a warning, at the right size, and close to the source pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/jpeg/encode/mod.hpp"
#include "jpeg/encode_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace encode_testing;

// One row of the parameter table. The struct is copied into the test parameter, and name points at
// a string literal, so it outlives every copy.
struct InteropCase {
  const char* name;
  PixelLayout layout;
  std::uint32_t width;
  std::uint32_t height;
  JpegEncodeOptions options;
  // True hands the encoder a LimitsController, false hands it a null pointer, so both ways of
  // calling encode_jpeg meet the same pixel checks.
  bool with_controller;
  // Lowest accepted PSNR against the source. It follows the loss the settings allow: 35 for most
  // cases at quality 90, 25 at quality 20 and 10 at quality 1.
  double min_psnr;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on a
// failure; without it the struct would be dumped as raw bytes.
void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

// Builds options positionally to keep the case tables to one line per case. An empty subsampling
// or restart, also written {} in the tables, is passed on as unset and leaves that choice to the
// encoder.
JpegEncodeOptions opts(std::uint8_t quality, std::optional<ChromaSubsampling> subsampling = std::nullopt,
                       bool progressive = false, bool optimize = false,
                       std::optional<std::uint32_t> restart = std::nullopt) {
  JpegEncodeOptions o;
  o.quality = quality;
  o.subsampling = subsampling;
  o.progressive = progressive;
  o.optimize_huffman = optimize;
  o.restart_interval = restart;
  return o;
}

constexpr auto S420 = ChromaSubsampling::Chroma420;
constexpr auto S422 = ChromaSubsampling::Chroma422;
constexpr auto S444 = ChromaSubsampling::Chroma444;

// Most cases use 333 x 211 because neither side is a multiple of 8 or 16: 333 = 20 * 16 + 13 and
// 211 = 13 * 16 + 3, so the right and bottom blocks are partial. The tiny sizes hold only a few
// blocks. Names must stay distinct once punctuation and spaces become underscores, since they turn
// into test names.
std::vector<InteropCase> cases() {
  std::vector<InteropCase> c = {
      {"grey one-pass", PixelLayout::L8, 333, 211, opts(90), false, 35},
      {"grey general", PixelLayout::L8, 21, 13, opts(90), false, 35},
      {"grey restart", PixelLayout::L8, 333, 211, opts(90, {}, false, false, 3), false, 35},
      {"grey optimised", PixelLayout::L8, 333, 211, opts(90, {}, false, true), false, 35},
      {"grey progressive", PixelLayout::L8, 333, 211, opts(90, {}, true), false, 35},
      {"grey checked", PixelLayout::L8, 333, 211, opts(90, {}, false, true, 1), true, 35},
      {"bilevel", PixelLayout::L1, 77, 45, opts(90), false, 20},
      {"420 packed", PixelLayout::Rgb8, 333, 211, opts(90), false, 35},
      {"420 planes", PixelLayout::Rgb8, 333, 211, opts(20, S420), false, 25},
      {"420 small", PixelLayout::Rgb8, 23, 17, opts(90, S420), false, 35},
      {"422", PixelLayout::Rgb8, 333, 211, opts(90, S422), false, 35},
      {"422 width 8", PixelLayout::Rgb8, 8, 200, opts(90, S422), false, 35},
      {"444", PixelLayout::Rgb8, 336, 211, opts(90, S444), false, 35},
      {"444 width 12", PixelLayout::Rgb8, 12, 37, opts(90, S444), false, 35},
      {"420 restart", PixelLayout::Rgb8, 333, 211, opts(90, S420, false, false, 2), false, 35},
      {"420 optimised", PixelLayout::Rgb8, 333, 211, opts(90, S420, false, true), false, 35},
      {"422 optimised restart", PixelLayout::Rgb8, 333, 211, opts(90, S422, false, true, 1), false, 35},
      {"420 progressive", PixelLayout::Rgb8, 333, 211, opts(90, S420, true), false, 35},
      {"422 progressive", PixelLayout::Rgb8, 333, 211, opts(90, S422, true), false, 35},
      {"444 progressive", PixelLayout::Rgb8, 333, 211, opts(90, S444, true, true, 4), false, 35},
      {"420 progressive checked", PixelLayout::Rgb8, 333, 211, opts(90, S420, true), true, 35},
      {"420 checked restart", PixelLayout::Rgb8, 333, 211, opts(90, S420, false, false, 1), true, 35},
      {"420 quality 100", PixelLayout::Rgb8, 64, 64, opts(100), false, 35},
      {"420 quality 1", PixelLayout::Rgb8, 64, 64, opts(1), false, 10},
      {"cmyk", PixelLayout::Cmyk8, 333, 211, opts(90), false, 33},
      {"cmyk restart optimised", PixelLayout::Cmyk8, 333, 211, opts(90, {}, false, true, 2), false, 33},
      {"cmyk general", PixelLayout::Cmyk8, 19, 11, opts(90), false, 33},
  };
  // Added after the list because opts() has no parameter for metadata. The pixel checks are the
  // same as for the other cases, so the extra segment must neither raise a warning nor disturb the
  // image.
  JpegEncodeOptions with_exif = opts(90);
  with_exif.exif = Bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  c.push_back({"exif", PixelLayout::Rgb8, 64, 48, with_exif, false, 35});
  return c;
}

// The pixels djpeg should give back, as RGB or grey samples.
Bytes expected_samples(const DecodedImage& image) {
  Bytes out;
  switch (image.layout) {
    case PixelLayout::L1: {
      // Rows of one-bit pixels are padded to whole bytes: width 77 gives (77 + 7) / 8 = 10 bytes,
      // of which the last 3 bits are unused.
      const std::size_t stride = (image.width + 7) / 8;
      for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
          // The leftmost pixel is the top bit of its byte. For x = 9 this reads byte 1 and shifts
          // by 7 - 1 = 6. A set bit is white, 255.
          out.push_back((image.pixels[y * stride + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
        }
      }
      return out;
    }
    case PixelLayout::Cmyk8:
      // djpeg renders an Adobe CMYK file as RGB: each channel is the stored
      // (inverted) colour value times the stored black value / 255.
      for (std::size_t p = 0; p + 3 < image.pixels.size(); p += 4) {
        const int k = 255 - image.pixels[p + 3];
        // For a colour value of 55 and a black value of 155, k is 100 and the result is 200 * 100
        // / 255 = 78, rounded down. The product is formed in int, so it can't overflow a byte
        // before the division.
        for (int c = 0; c < 3; ++c) out.push_back(static_cast<std::uint8_t>((255 - image.pixels[p + c]) * k / 255));
      }
      return out;
    // Grey and RGB samples are already in the order and depth djpeg gives back.
    default: return image.pixels;
  }
}

class JpegEncodeInterop : public ::testing::TestWithParam<InteropCase> {};

// Encodes one raster, decodes the file with djpeg and compares the result with the source. The
// ASSERT checks guard what later lines dereference or index; the EXPECT checks let one run report
// a warning, a wrong size and a poor PSNR together.
TEST_P(JpegEncodeInterop, DjpegReadsTheFileCleanly) {
  MAVREL_REQUIRE_DJPEG();
  const InteropCase& c = GetParam();
  const DecodedImage image = make_raster(c.layout, c.width, c.height, 7);
  // Built fresh for each case, so no work counted for one file carries over to the next.
  LimitsController controller = unlimited_controller();
  auto encoded = encode_jpeg(image, c.options, c.with_controller ? &controller : nullptr);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().debug();
  const DjpegResult decoded = run_djpeg(*encoded);
  ASSERT_EQ(decoded.status, 0) << decoded.warnings;
  EXPECT_EQ(decoded.warnings, "");
  ASSERT_TRUE(decoded.image.has_value());
  EXPECT_EQ(decoded.image->width, c.width);
  EXPECT_EQ(decoded.image->height, c.height);
  const Bytes expected = expected_samples(image);
  // PSNR needs samples that pair up one to one. This also catches a wrong channel count: a grey
  // 333 x 211 image is 70263 samples, while the same image read as RGB would be 210789.
  ASSERT_EQ(decoded.image->pixels.size(), expected.size());
  const double quality = psnr(expected, decoded.image->pixels);
  EXPECT_GE(quality, c.min_psnr);
  // Keeps the measured value in the test report even when the case passes, so a slow drift towards
  // the limit can be seen.
  RecordProperty("psnr", std::to_string(quality));
}

INSTANTIATE_TEST_SUITE_P(Files, JpegEncodeInterop, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<InteropCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must be unique: "420 quality 1" becomes 420_quality_1.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // The cast matters because std::isalnum is undefined for negative
                             // values, which a plain char can hold.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Chroma is reduced whenever the sampling asks for it, also where the padded
// chroma plane is as large as the image (4:2:2 at width 8, 4:2:0 at 8 x 1):
// a red left half and a blue right half keep their colours.
TEST(JpegEncodeInteropPairs, NarrowImagesKeepTheirChromaPlacement) {
  MAVREL_REQUIRE_DJPEG();
  // Only the first entry spells out std::pair. It fixes the element type of the list, and the
  // braced entries after it convert to that type.
  for (const auto& [sampling, height] : {std::pair{S422, 300u}, {S422, 16u}, {S420, 1u}}) {
    DecodedImage image = make_raster(PixelLayout::Rgb8, 8, height);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < 8; ++x) {
        std::uint8_t* p = image.pixels.data() + (y * 8 + x) * 3;
        // The colour edge lies between columns 3 and 4, at the middle of the 8 pixels, and every
        // row is the same, so checking row 0 is enough.
        p[0] = x < 4 ? 220 : 20;
        p[1] = 30;
        p[2] = x < 4 ? 20 : 220;
      }
    }
    for (const bool with_controller : {false, true}) {
      LimitsController controller = unlimited_controller();
      const auto f = *encode_jpeg(image, opts(95, sampling), with_controller ? &controller : nullptr);
      const DjpegResult d = run_djpeg(f);
      ASSERT_TRUE(d.image.has_value());
      // The outermost pixels, columns 0 and 7, lie farthest from the colour edge. The limits 150
      // and 90 leave room for loss around the source values 220 and 20, yet fail if the two
      // colours are mixed or misplaced.
      const std::uint8_t* right = d.image->pixels.data() + 7 * 3;
      const std::uint8_t* left = d.image->pixels.data();
      EXPECT_GT(right[2], 150) << "height " << height;
      EXPECT_LT(right[0], 90) << "height " << height;
      EXPECT_GT(left[0], 150) << "height " << height;
      EXPECT_LT(left[2], 90) << "height " << height;
    }
  }
}

// Progressive files hold the same coefficients as their baseline twins, so
// djpeg gives exactly the same pixels for both.
TEST(JpegEncodeInteropPairs, ProgressiveDecodesLikeBaseline) {
  MAVREL_REQUIRE_DJPEG();
  // No width or height here is a multiple of 8, so both modes must also agree on partly filled
  // edge blocks.
  const struct {
    PixelLayout layout;
    std::uint32_t width, height;
    std::optional<ChromaSubsampling> subsampling;
  } pairs[] = {{PixelLayout::L8, 97, 41, std::nullopt},
               {PixelLayout::Rgb8, 97, 41, S420},
               {PixelLayout::Rgb8, 50, 33, S422},
               {PixelLayout::Rgb8, 31, 30, S444},
               {PixelLayout::L1, 19, 23, std::nullopt}};
  for (const auto& p : pairs) {
    const DecodedImage image = make_raster(p.layout, p.width, p.height, 3);
    JpegEncodeOptions baseline = opts(80, p.subsampling);
    // Copied from the baseline options so that the progressive flag is the one difference between
    // the two files.
    JpegEncodeOptions progressive = baseline;
    progressive.progressive = true;
    const DjpegResult a = run_djpeg(*encode_jpeg(image, baseline, nullptr));
    const DjpegResult b = run_djpeg(*encode_jpeg(image, progressive, nullptr));
    ASSERT_TRUE(a.image && b.image);
    EXPECT_EQ(b.warnings, "");
    EXPECT_EQ(a.image->pixels, b.image->pixels) << p.width << "x" << p.height;
  }
}

// libjpeg-turbo's cjpeg makes the same choices (accurate integer DCT, the
// IJG quality scaling, JFIF colour conversion, box-filter chroma reduction
// with alternating bias, Annex K.2 tables, the same progressive script):
// given the same pixels it writes the same file. APP0 aside, the bytes agree.
TEST(JpegEncodeInteropPairs, SameBytesAsCjpeg) {
  // The options and the cjpeg switches of a row must describe the same settings. Rows without
  // -sample rely on cjpeg's 2x2 default, which is 4:2:0. A plain -restart number counts MCU rows,
  // so restart_interval must use that unit too. -baseline limits quantiser steps to 255, which
  // matters at low quality: at 20 the IJG scale is 5000 / 20 = 250 percent, and a step of 121
  // would become 303.
  MAVREL_REQUIRE_CJPEG();
  const struct {
    PixelLayout layout;
    std::uint32_t width, height;
    JpegEncodeOptions options;
    const char* cjpeg;
  } cases[] = {
      {PixelLayout::Rgb8, 333, 211, opts(75), "-quality 75 -dct int"},
      {PixelLayout::Rgb8, 17, 9, opts(90), "-quality 90 -dct int"},
      {PixelLayout::Rgb8, 64, 64, opts(20), "-quality 20 -dct int -baseline"},
      {PixelLayout::Rgb8, 333, 211, opts(90, S422), "-quality 90 -dct int -sample 2x1"},
      {PixelLayout::Rgb8, 333, 211, opts(90, S444), "-quality 90 -dct int -sample 1x1"},
      {PixelLayout::L8, 333, 211, opts(75), "-quality 75 -dct int"},
      {PixelLayout::L8, 7, 5, opts(100), "-quality 100 -dct int"},
      {PixelLayout::Rgb8, 40, 40, opts(3), "-quality 3 -dct int -baseline"},
      {PixelLayout::Rgb8, 333, 211, opts(85, S420, false, true), "-quality 85 -dct int -optimize"},
      {PixelLayout::L8, 333, 211, opts(85, {}, false, true), "-quality 85 -dct int -optimize"},
      {PixelLayout::Rgb8, 333, 211, opts(75, S420, false, false, 2), "-quality 75 -dct int -restart 2"},
      {PixelLayout::Rgb8, 333, 211, opts(75, S422, false, true, 1), "-quality 75 -dct int -sample 2x1 -optimize -restart 1"},
      {PixelLayout::L8, 333, 211, opts(75, {}, true), "-quality 75 -dct int -progressive"},
      {PixelLayout::Rgb8, 320, 208, opts(75, S420, true), "-quality 75 -dct int -progressive"},
      {PixelLayout::Rgb8, 333, 211, opts(75, S444, true), "-quality 75 -dct int -sample 1x1 -progressive"},
  };
  for (const auto& c : cases) {
    const DecodedImage image = make_raster(c.layout, c.width, c.height, 5);
    const auto ours = *encode_jpeg(image, c.options, nullptr);
    const Bytes theirs = run_cjpeg(image, c.cjpeg);
    // Makes sure there is something left to compare after the skipped header. Together with the
    // size check below, it keeps the ranges given to std::equal inside both buffers.
    ASSERT_GT(theirs.size(), 20u) << c.cjpeg;
    ASSERT_EQ(ours.size(), theirs.size()) << c.cjpeg << " " << c.width << "x" << c.height;
    // The first 20 bytes are the SOI marker (2) and the JFIF APP0 segment (2 for its marker and 16
    // of content, length field included).
    EXPECT_TRUE(std::equal(ours.begin() + 20, ours.end(), theirs.begin() + 20)) << c.cjpeg;
  }
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
