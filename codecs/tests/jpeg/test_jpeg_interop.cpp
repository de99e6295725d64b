// Interoperability of the JPEG decoders with libjpeg-turbo's cjpeg and djpeg
// (run as black boxes): files that cjpeg writes decode to exactly the pixels
// that `djpeg -dct int` gives, and progressive files decode exactly like
// their baseline twins; four-component files under an Adobe segment decode
// to the CMYK samples ImageMagick's convert gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/jpeg/decode/decode.hpp"
#include "jpeg/jpeg_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;

struct DecodeInteropCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  int channels;
  const char* options;
};

// Reports the first differing pixel, which names the fault.
::testing::AssertionResult same_pixels(const DecodedImage& ours, const Pnm& theirs) {
  if (ours.width != theirs.width || ours.height != theirs.height) {
    return ::testing::AssertionFailure() << "size " << ours.width << "x" << ours.height << " vs " << theirs.width << "x"
                                         << theirs.height;
  }
  if (ours.pixels.size() != theirs.pixels.size()) {
    return ::testing::AssertionFailure() << "byte length " << ours.pixels.size() << " vs " << theirs.pixels.size();
  }
  for (std::size_t i = 0; i < ours.pixels.size(); ++i) {
    if (ours.pixels[i] != theirs.pixels[i]) {
      const std::size_t px = i / static_cast<std::size_t>(theirs.channels);
      return ::testing::AssertionFailure() << "pixel (" << px % ours.width << ", " << px / ours.width << ") channel "
                                           << i % static_cast<std::size_t>(theirs.channels) << ": "
                                           << int(ours.pixels[i]) << " vs " << int(theirs.pixels[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

class JpegInterop : public ::testing::TestWithParam<DecodeInteropCase> {};

TEST_P(JpegInterop, DecodesLikeDjpeg) {
  MAVREL_REQUIRE_JPEG_TOOLS();
  const DecodeInteropCase& c = GetParam();
  TempDir dir;
  const Bytes file = cjpeg(dir, c.width, c.height, c.channels, c.options);
  ASSERT_FALSE(file.empty()) << "cjpeg failed";
  const auto expected = djpeg(dir, file);
  ASSERT_TRUE(expected.has_value()) << "djpeg failed";

  auto decoded = decode_jpeg(file, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  EXPECT_EQ(decoded->image.layout, c.channels == 1 ? PixelLayout::L8 : PixelLayout::Rgb8);
  EXPECT_TRUE(same_pixels(decoded->image, *expected));
  EXPECT_EQ(decoded->consumed, file.size());
}

const DecodeInteropCase kInteropCases[] = {
    {"rgb444", 67, 45, 3, "-quality 92 -sample 1x1"},
    {"rgb422", 67, 45, 3, "-quality 85 -sample 2x1"},
    {"rgb420", 67, 45, 3, "-quality 75 -sample 2x2"},
    {"grey", 67, 45, 1, "-quality 80"},
    {"rgb420_one_pixel", 1, 1, 3, "-sample 2x2"},
    {"rgb420_odd", 17, 13, 3, "-quality 95 -sample 2x2"},
    // libjpeg-turbo replicates chroma samples instead of filtering them when
    // a subsampled plane is at most 2 samples wide; from 3 on both agree.
    {"rgb422_tall", 5, 70, 3, "-quality 60 -sample 2x1"},
    {"rgb420_wide", 129, 9, 3, "-quality 100 -sample 2x2"},
    {"grey_small", 5, 3, 1, "-quality 50"},
    // Without -baseline, quantisers above 255 would make cjpeg write SOF1.
    {"rgb420_low_quality", 64, 48, 3, "-quality 5 -baseline -sample 2x2"},
    {"rgb420_restart_rows", 67, 45, 3, "-sample 2x2 -restart 1"},
    {"rgb444_restart_blocks", 40, 24, 3, "-sample 1x1 -restart 3B"},
    {"grey_restart", 33, 17, 1, "-restart 1B"},
    {"rgb420_progressive", 67, 45, 3, "-progressive -sample 2x2"},
    {"rgb444_progressive", 31, 29, 3, "-progressive -quality 97 -sample 1x1"},
    {"grey_progressive", 67, 45, 1, "-progressive"},
    {"rgb420_progressive_odd", 17, 13, 3, "-progressive -quality 90 -sample 2x2"},
    {"rgb422_progressive_restart", 50, 30, 3, "-progressive -sample 2x1 -restart 2B"},
    {"rgb420_optimized", 67, 45, 3, "-optimize -sample 2x2"},
    {"grey_sampled_2x2", 37, 21, 1, "-sample 2x2"},
};

INSTANTIATE_TEST_SUITE_P(Files, JpegInterop, ::testing::ValuesIn(kInteropCases),
                         [](const ::testing::TestParamInfo<DecodeInteropCase>& info) {
                           return std::string(info.param.name);
                         });

// A progressive file gives the same pixels as its baseline twin (cjpeg uses
// the same quantisation for both).
TEST(JpegInteropTwins, ProgressiveMatchesBaseline) {
  MAVREL_REQUIRE_JPEG_TOOLS();
  TempDir dir;
  for (const char* sampling : {"1x1", "2x1", "2x2"}) {
    const std::string base = std::string("-quality 83 -sample ") + sampling;
    const Bytes baseline = cjpeg(dir, 71, 53, 3, base, 7);
    const Bytes progressive = cjpeg(dir, 71, 53, 3, "-progressive " + base, 7);
    ASSERT_FALSE(baseline.empty());
    ASSERT_FALSE(progressive.empty());
    ASSERT_NE(baseline, progressive);
    auto a = decode_jpeg(baseline, nullptr);
    auto b = decode_jpeg(progressive, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->image.pixels, b->image.pixels) << sampling;
  }
}

// Four-component files with an Adobe segment, transform 0 (CMYK) and 2
// (YCCK), every block of its own colour with a few AC coefficients: the
// CMYK samples convert writes for them are ours.
TEST(JpegInteropAdobe, FourComponentsDecodeLikeConvert) {
  if (!have_tool("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TempDir dir;
  const std::vector<FrameComponent> four = {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 1}};
  const BlockSource blocks = [](std::size_t c, std::size_t row, std::size_t col) {
    std::array<int, 64> b{};
    b[0] = static_cast<int>((c * 53 + row * 29 + col * 17) % 200) * 8 - 800;
    b[1] = static_cast<int>(col % 5) * 6 - 12;
    b[8] = static_cast<int>(row % 3) * 5 - 5;
    return b;
  };
  for (const std::uint8_t transform : {0, 2}) {
    BaselineOptions options;
    options.adobe_transform = transform;
    const Bytes file = make_baseline_jpeg(29, 19, four, blocks, options);
    const std::string in = dir.file("adobe.jpg");
    const std::string out = dir.file("adobe.cmyk");
    write_file(in, file);
    ASSERT_TRUE(run("convert " + in + " -depth 8 cmyk:" + out)) << "convert failed";
    const Bytes theirs = read_file(out);
    auto ours = decode_jpeg(file, nullptr);
    ASSERT_TRUE(ours.has_value()) << ours.error().debug();
    ASSERT_EQ(ours->image.pixels.size(), theirs.size()) << "transform " << int(transform);
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      ASSERT_EQ(ours->image.pixels[i], theirs[i]) << "transform " << int(transform) << ", pixel " << i / 4
                                                  << ", channel " << i % 4;
    }
  }
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
