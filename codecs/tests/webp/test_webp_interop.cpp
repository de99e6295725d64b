// Interoperability of the WebP decoder with libwebp's cwebp and dwebp, run
// as black boxes: lossy files decode to exactly the bytes dwebp gives (with
// its default, interpolating chroma upsampling), lossless files to the
// original pixels, and alpha planes of every filter and method like dwebp.
#include <gtest/gtest.h>

#include <string>

#include "codecs/webp/decode.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::webp {
namespace {

using namespace testing;

// One row is one cwebp run. The options string is handed to cwebp as it stands, and an empty
// string leaves cwebp on its defaults. The name becomes the suffix of the gtest case, so it must
// be unique within the table and hold only letters, digits and underscores.
struct LossyCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  int channels;  // 4: the file has an ALPH chunk
  const char* options;
};

// Adds nothing to the gtest base; it exists so that TEST_P and the instantiation below share one
// suite name and parameter type.
class WebpLossyInterop : public ::testing::TestWithParam<LossyCase> {};

TEST_P(WebpLossyInterop, DecodesLikeDwebp) {
  MAVREL_REQUIRE_WEBP_TOOLS();
  const LossyCase& c = GetParam();
  ScratchDir dir;
  const Bytes picture = photo_like(c.width, c.height, c.channels);
  // The helper reports a failed run as an empty buffer, so the check after it keeps a broken cwebp
  // call from showing up as a decoder error.
  const Bytes file = cwebp(dir, c.width, c.height, c.channels, picture, c.options);
  ASSERT_FALSE(file.empty()) << "cwebp failed";
  // Lossy coding changes the pixels, so the source picture cannot serve as the reference. What
  // dwebp makes of the same file is the only yardstick for an exact match.
  const auto expected = dwebp(dir, file, c.width, c.height, c.channels);
  ASSERT_TRUE(expected.has_value()) << "dwebp failed";

  auto decoded = decode_webp(file, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  EXPECT_EQ(decoded->image.width, c.width);
  EXPECT_EQ(decoded->image.height, c.height);
  // The layout has to follow the file: an ALPH chunk must give four channels, and a file without
  // one must not gain an alpha channel.
  EXPECT_EQ(decoded->image.layout, c.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  EXPECT_TRUE(same_pixels(decoded->image.pixels, *expected, c.width, c.channels));
  // The decoder must account for the whole file, so stopping early after the last pixel fails here
  // even when the picture is right.
  EXPECT_EQ(decoded->consumed, file.size());
}

// The common size 67 x 45 is a multiple of 16 on neither side: 67 = 4 * 16 + 3 and 45 = 2 * 16 +
// 13, so the last macroblock column and row are cropped. Both sides are odd as well, so the chroma
// planes round up to 34 x 23 and their last samples cover a single column or row. The 96 x 80 row
// is the contrast, with exactly 6 x 5 whole macroblocks.
const LossyCase kLossyCases[] = {
    {"q0", 67, 45, 3, "-q 0"},
    {"q50", 67, 45, 3, "-q 50"},
    {"q100", 67, 45, 3, "-q 100"},
    {"segments1", 67, 45, 3, "-segments 1"},
    {"segments4", 96, 80, 3, "-segments 4 -sns 100"},
    {"sharpness0", 67, 45, 3, "-sharpness 0 -f 100"},
    {"sharpness7", 67, 45, 3, "-sharpness 7 -f 100"},
    {"simple_filter", 67, 45, 3, "-nostrong -f 80"},
    {"simple_filter_sharp", 50, 34, 3, "-nostrong -sharpness 5 -f 100"},
    {"no_filter", 40, 40, 3, "-f 0"},
    {"one_pixel", 1, 1, 3, ""},
    {"two_by_three", 2, 3, 3, "-q 90"},
    {"odd_17x33", 17, 33, 3, "-q 70"},
    {"vga", 640, 480, 3, "-q 80"},
    {"method0", 67, 45, 3, "-m 0 -q 30"},
    {"method6", 67, 45, 3, "-m 6 -q 95"},
    {"alpha_default", 67, 45, 4, ""},
    {"alpha_raw", 67, 45, 4, "-alpha_method 0"},
    {"alpha_filter_none", 67, 45, 4, "-alpha_filter none"},
    {"alpha_filter_fast", 67, 45, 4, "-alpha_filter fast"},
    {"alpha_filter_best", 67, 45, 4, "-alpha_filter best"},
    {"alpha_raw_best", 33, 21, 4, "-alpha_method 0 -alpha_filter best"},
    {"alpha_level_reduction", 67, 45, 4, "-alpha_q 30"},
    {"alpha_one_pixel", 1, 1, 4, ""},
    {"alpha_odd", 17, 33, 4, "-q 60 -alpha_filter best"},
    // Large enough for the pool: filtered and converted while being decoded.
    {"pooled_alpha", 600, 450, 4, "-q 70 -alpha_filter best"},
    {"pooled_simple_filter", 600, 450, 3, "-q 40 -nostrong -sharpness 3"},
    {"pooled_unfiltered", 600, 450, 3, "-q 60 -f 0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WebpLossyInterop, ::testing::ValuesIn(kLossyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Works like LossyCase, with a choice of picture added. A nonzero colors goes to palette_picture
// as its colour count, and small counts invite cwebp to use a palette.
struct LosslessCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  int channels;
  int colors;  // 0: a photo-like picture
  const char* options;
};

class WebpLosslessInterop : public ::testing::TestWithParam<LosslessCase> {};

// Here the source picture itself is the reference, so dwebp is not run. A mismatch means that the
// decoder undid some transform, cache or back reference differently from the way cwebp wrote it.
TEST_P(WebpLosslessInterop, DecodesToTheOriginalPixels) {
  MAVREL_REQUIRE_WEBP_TOOLS();
  const LosslessCase& c = GetParam();
  ScratchDir dir;
  const Bytes picture = c.colors == 0 ? photo_like(c.width, c.height, c.channels)
                                      : palette_picture(c.width, c.height, c.channels, c.colors);
  // -exact keeps the colours of transparent pixels, so that every byte counts.
  const Bytes file = cwebp(dir, c.width, c.height, c.channels, picture, std::string("-exact ") + c.options);
  ASSERT_FALSE(file.empty()) << "cwebp failed";

  auto decoded = decode_webp(file, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  EXPECT_EQ(decoded->image.layout, c.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  // All channels are compared, including colours under zero alpha. That holds only because the
  // file was written with -exact.
  EXPECT_TRUE(same_pixels(decoded->image.pixels, picture, c.width, c.channels));
}

// The counts 2, 4 and 16 are the largest palettes whose indices pack 8, 4 and 2 to a byte. If
// cwebp packs two colours at width 61, a row takes 8 bytes and the last holds only 5 pixels, since
// 61 = 7 * 8 + 5. With 200 colours there is no packing.
const LosslessCase kLosslessCases[] = {
    {"z0", 67, 45, 3, 0, "-lossless -z 0"},
    {"z1", 67, 45, 3, 0, "-lossless -z 1"},
    {"z2", 67, 45, 3, 0, "-lossless -z 2"},
    {"z3", 67, 45, 3, 0, "-lossless -z 3"},
    {"z4", 67, 45, 3, 0, "-lossless -z 4"},
    {"z5", 67, 45, 3, 0, "-lossless -z 5"},
    {"z6", 67, 45, 3, 0, "-lossless -z 6"},
    {"z7", 67, 45, 3, 0, "-lossless -z 7"},
    {"z8", 67, 45, 3, 0, "-lossless -z 8"},
    {"z9", 67, 45, 3, 0, "-lossless -z 9"},
    {"alpha_z0", 67, 45, 4, 0, "-lossless -z 0"},
    {"alpha_z5", 67, 45, 4, 0, "-lossless -z 5"},
    {"alpha_z9", 67, 45, 4, 0, "-lossless -z 9"},
    {"two_colors", 67, 45, 3, 2, "-lossless -z 6"},
    {"four_colors", 67, 45, 3, 4, "-lossless -z 6"},
    {"sixteen_colors", 67, 45, 3, 16, "-lossless -z 6"},
    {"two_colors_alpha", 61, 17, 4, 2, "-lossless -z 9"},
    {"sixteen_colors_alpha", 61, 17, 4, 16, "-lossless"},
    {"large_palette", 80, 40, 4, 200, "-lossless -z 7"},
    {"one_pixel", 1, 1, 3, 0, "-lossless"},
    {"wide", 300, 7, 4, 0, "-lossless -z 8"},
    {"big_photo", 256, 192, 3, 0, "-lossless -z 6"},
    // Large enough for the pool: transformed while being decoded.
    {"pooled", 600, 450, 3, 0, "-lossless -z 3"},
    {"pooled_alpha", 600, 450, 4, 0, "-lossless -z 1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WebpLosslessInterop, ::testing::ValuesIn(kLosslessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every effort level on every kind of picture: each level chooses its own
// transforms, cache sizes and reference search, so each writes other streams.
TEST(WebpLosslessInteropMatrix, EveryEffortOnEveryKindOfPicture) {
  MAVREL_REQUIRE_WEBP_TOOLS();
  struct Kind {
    const char* name;
    int channels;
    int colors;
  };
  // Six kinds at ten levels make 60 files, which is why the picture below is only 29 x 19.
  const Kind kinds[] = {{"opaque", 3, 0}, {"alpha", 4, 0},          {"2 colours", 3, 2},
                        {"4 colours", 4, 4}, {"16 colours", 3, 16}, {"16 colours with alpha", 4, 16}};
  ScratchDir dir;
  for (const Kind& k : kinds) {
    const std::uint32_t w = 29, h = 19;
    const Bytes picture = k.colors == 0 ? photo_like(w, h, k.channels) : palette_picture(w, h, k.channels, k.colors);
    for (int z = 0; z <= 9; ++z) {
      // The loops share one test case, so this trace is what tells which kind and level failed.
      SCOPED_TRACE(std::string(k.name) + ", -z " + std::to_string(z));
      const Bytes file = cwebp(dir, w, h, k.channels, picture, "-exact -lossless -z " + std::to_string(z));
      // A failed ASSERT leaves the whole test and skips the remaining combinations, while a pixel
      // mismatch below is only recorded and the loop goes on.
      ASSERT_FALSE(file.empty()) << "cwebp failed";
      auto decoded = decode_webp(file, nullptr);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
      EXPECT_TRUE(same_pixels(decoded->image.pixels, picture, w, k.channels));
    }
  }
}

}  // namespace
}  // namespace mavrel::codecs::webp
