// The lossless WebP encoder end to end: every file it writes decodes to the
// source pixels in our decoder and in dwebp (a black box), the same input
// gives the same bytes, and the alpha plane of lossy files reads back.
#include <gtest/gtest.h>

#include <string>

#include "codecs/decoded.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/native/encoder/encoder.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::webp {
namespace {

using namespace testing;

// Derives layout and color_type from the same channel count so that the two cannot disagree. It
// does not choose lossless coding: that is up to the options, and one test below passes such a
// raster with the default ones.
DecodedImage lossless_raster(std::uint32_t w, std::uint32_t h, int channels, Bytes pixels) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.layout = channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  img.color_type = channels == 4 ? CodecColorType::Rgba8 : CodecColorType::Rgb8;
  img.pixels = std::move(pixels);
  return img;
}

// Sets only the lossless flag, so the other options keep their defaults and a test can change them
// one at a time.
WebpEncodeOptions lossless() {
  WebpEncodeOptions o;
  o.lossless = true;
  return o;
}

// RGB must match wherever alpha is above 0; alpha everywhere.
::testing::AssertionResult same_visible(const Bytes& got, const Bytes& want, std::uint32_t width, int channels) {
  // The lengths are compared first because the loop indexes both buffers by the size of got.
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "length " << got.size() << " vs " << want.size();
  const auto c = static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < got.size(); i += c) {
    // Visibility is taken from the wanted alpha, not the decoded one. For three channels the test
    // stops before want[i + 3], which would belong to the next pixel or lie past the end.
    const bool visible = channels == 3 || want[i + 3] != 0;
    for (std::size_t k = 0; k < c; ++k) {
      // Skips only the colours; channel 3 is still compared, so a transparent pixel that comes
      // back opaque is reported.
      if (!visible && k < 3) continue;
      if (got[i + k] != want[i + k])
        return ::testing::AssertionFailure() << "pixel (" << (i / c) % width << ", " << (i / c) / width << ") channel " << k
                                  << ": " << int(got[i + k]) << " vs " << int(want[i + k]);
    }
  }
  return ::testing::AssertionSuccess();
}

// The picture is a function rather than a buffer, so plain functions such as noise and lambdas
// with extra arguments fit in one table. It is called with the row's width, height and channels.
struct RoundTrip {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  int channels;
  std::function<Bytes(std::uint32_t, std::uint32_t, int)> picture;
};

// Each channel gets its own constant: 40, 70, 100 and, for four channels, an alpha of 130. The
// RGBA picture is therefore evenly translucent, and its colours stay visible to same_visible.
Bytes solid(std::uint32_t w, std::uint32_t h, int c) {
  Bytes out(std::size_t{w} * h * static_cast<std::size_t>(c));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(40 + 30 * (i % c));
  return out;
}

// The fixed seed gives the same bytes on every run. Alpha is random too, so some pixels may be
// fully transparent and their colours may change in the file.
Bytes noise(std::uint32_t w, std::uint32_t h, int c) {
  std::mt19937 rng(7);
  Bytes out(std::size_t{w} * h * static_cast<std::size_t>(c));
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Red, green and blue are equal and alpha is opaque. The ramp wraps at 256: at y = 0, x = 36 gives
// 252 and x = 37 gives 259, stored as 3.
Bytes grey_ramp(std::uint32_t w, std::uint32_t h, int c) {
  Bytes out(std::size_t{w} * h * static_cast<std::size_t>(c));
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int k = 0; k < c; ++k)
        out[(std::size_t{y} * w + x) * c + k] = k == 3 ? 255 : static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
  return out;
}

// Long runs broken by a few single pixels.
Bytes runs(std::uint32_t w, std::uint32_t h, int c) {
  Bytes out = solid(w, h, c);
  // These are pixel indices, and only the first channel changes. In the 4000 x 3 picture all three
  // exist and leave equal runs of 5000, 4099 and 2898 pixels, the first two longer than 4095.
  // Pixels 9100 and 9101 touch, which makes a run of two.
  for (std::size_t p : {std::size_t{5000}, std::size_t{9100}, std::size_t{9101}})
    if (p < std::size_t{w} * h) out[p * c] = 1;
  return out;
}

class WebpLosslessRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WebpLosslessRoundTrip, DecodesToTheSource) {
  const RoundTrip& c = GetParam();
  const Bytes picture = c.picture(c.width, c.height, c.channels);
  const DecodedImage img = lossless_raster(c.width, c.height, c.channels, picture);
  // The encoder runs without a controller here; the controller tests below cover budgets and
  // cancellation.
  auto file = encode_webp(img, lossless(), nullptr);
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  // The 12-byte RIFF header, the 8-byte chunk header and one payload byte make 21. It is an ASSERT
  // because the next check reads bytes 12 to 15.
  ASSERT_GE(file->size(), 21u);
  // The image chunk must come straight after the RIFF header, with no VP8X chunk before it, even
  // for pictures with alpha.
  EXPECT_EQ(std::string(file->begin() + 12, file->begin() + 16), "VP8L");
  // RIFF pads odd chunks with one byte, so a file of odd length would mean the padding is missing.
  EXPECT_EQ(file->size() % 2, 0u);

  auto decoded = decode_webp(*file, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  EXPECT_EQ(decoded->image.width, c.width);
  EXPECT_EQ(decoded->image.height, c.height);
  // An exact comparison would be too strict, because the encoder is free to change colours under
  // zero alpha.
  EXPECT_TRUE(same_visible(decoded->image.pixels, picture, c.width, c.channels));

  // Encoding again in the same process catches output that depends on state left over from the
  // first run.
  auto again = encode_webp(img, lossless(), nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *file);

  // The tools are optional here, unlike in the interop tests: the round trip through our own
  // decoder counts even where dwebp is not installed.
  if (have_webp_tools()) {
    ScratchDir dir;
    const auto theirs = dwebp(dir, *file, c.width, c.height, c.channels);
    ASSERT_TRUE(theirs.has_value()) << "dwebp refused the file";
    EXPECT_TRUE(same_visible(*theirs, picture, c.width, c.channels));
  }
}

// Several sizes leave a partial unit at the edge. Two colours pack 8 to a byte, so width 9 needs a
// second byte for one pixel. The 600 x 450 picture has 75 x 57 = 4275 tiles of 8 x 8, above the
// limit of 2600, and 38 x 29 = 1102 tiles of 16 x 16. The 300 x 211 one stays below the limit with
// 38 x 27 = 1026.
const RoundTrip kRoundTrips[] = {
    {"photo_rgb", 67, 45, 3, [](auto w, auto h, int c) { return photo_like(w, h, c); }},
    {"photo_rgba", 67, 45, 4, [](auto w, auto h, int c) { return photo_like(w, h, c); }},
    {"photo_large", 300, 211, 3, [](auto w, auto h, int c) { return photo_like(w, h, c, 5); }},
    // More than 2600 tiles of 8 x 8 pixels: the entropy tiles grow to 16 x 16.
    {"photo_more_than_2600_tiles", 600, 450, 4, [](auto w, auto h, int c) { return photo_like(w, h, c, 6); }},
    {"palette_4", 50, 33, 3, [](auto w, auto h, int c) { return palette_picture(w, h, c, 4); }},
    {"palette_2_width_9", 9, 20, 3, [](auto w, auto h, int c) { return palette_picture(w, h, c, 2); }},
    {"palette_16_rgba", 41, 30, 4, [](auto w, auto h, int c) { return palette_picture(w, h, c, 16); }},
    {"palette_200", 64, 64, 4, [](auto w, auto h, int c) { return palette_picture(w, h, c, 200); }},
    {"noise", 40, 40, 4, noise},
    {"grey", 70, 50, 3, grey_ramp},
    {"one_pixel", 1, 1, 3, solid},
    {"width_1", 1, 300, 3, [](auto w, auto h, int c) { return photo_like(w, h, c); }},
    {"width_3", 3, 200, 4, [](auto w, auto h, int c) { return photo_like(w, h, c); }},
    {"solid_runs_over_4095", 4000, 3, 3, runs},
    {"solid_rgba", 130, 70, 4, solid},
};

INSTANTIATE_TEST_SUITE_P(Cases, WebpLosslessRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });


TEST(WebpLosslessEncode, SidesFrom1To16384) {
  struct Case {
    std::uint32_t width, height;
    bool accepted;
  };
  // The VP8L header stores each side minus one in 14 bits: 16384 is stored as 16383, the largest
  // value that fits, and 16385 would not fit. For a zero side solid returns an empty buffer, so
  // the length still agrees with the sides.
  for (const Case& c : {Case{16384, 1, true}, Case{1, 16384, true}, Case{16385, 1, false}, Case{1, 16385, false},
                        Case{0, 5, false}, Case{5, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto got = encode_webp(lossless_raster(c.width, c.height, 3, solid(c.width, c.height, 3)), lossless(), nullptr);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      auto back = decode_webp(*got, nullptr);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->image.width, c.width);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CodecFault::Kind::Dimensions);
    // The text is pinned along with the kind, so rewording the message in the encoder breaks this
    // test.
    EXPECT_EQ(got.error().message(), "WebP lossless dimensions are invalid");
  }
}

std::vector<std::uint32_t> argb_with_colours(std::size_t colours, std::size_t n) {
  std::vector<std::uint32_t> out(n);
  // The factor is odd, so the colours stay distinct modulo 2^24 even for 300 of them. From step
  // 254 on the product carries into the alpha byte, where the OR with 0xFF hides it and every
  // pixel stays opaque.
  for (std::size_t i = 0; i < n; ++i) out[i] = 0xFF000000u | static_cast<std::uint32_t>((i % colours) * 0x010305u);
  return out;
}

TEST(WebpLosslessEncode, AnalysisPicksColourIndexingUpTo16Colours) {
  // The 400 pixels hold each of the 16 colours 25 times.
  auto sixteen = analyse_vp8l_entropy_mode(argb_with_colours(16, 40 * 10), 40, 10, nullptr);
  ASSERT_TRUE(sixteen.has_value());
  EXPECT_EQ(sixteen->mode, EncodeMode::ColourIndexing);
  EXPECT_TRUE(sixteen->no_cross_colour);
  // Tile bits are a power of two: 5 means tiles of 32 x 32 pixels, while the 300-colour picture
  // below gets 3, or 8 x 8.
  EXPECT_EQ(sixteen->tile_bits, 5);
  EXPECT_EQ(sixteen->colours.size(), 16u);
  EXPECT_TRUE(std::is_sorted(sixteen->colours.begin(), sixteen->colours.end()));

  auto many = analyse_vp8l_entropy_mode(argb_with_colours(300, 40 * 10), 40, 10, nullptr);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->tile_bits, 3);
  EXPECT_NE(many->mode, EncodeMode::ColourIndexing);

  // Grey: the colour differences to green are empty beyond 0.
  std::vector<std::uint32_t> grey(64 * 64);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const auto v = static_cast<std::uint32_t>((i * 37 + i / 64 * 11) % 256);
    // Multiplying by 0x010101 copies v into red, green and blue, so subtracting green leaves zero
    // in the other two.
    grey[i] = 0xFF000000u | v * 0x010101u;
  }
  auto g = analyse_vp8l_entropy_mode(grey, 64, 64, nullptr);
  ASSERT_TRUE(g.has_value());
  // The winning mode is left open on purpose of the check: only when a subtract-green mode wins
  // must cross colour be off, since red and blue then have nothing left to predict.
  if (g->mode == EncodeMode::SubtractGreen || g->mode == EncodeMode::SubtractGreenPredictor) {
    EXPECT_TRUE(g->no_cross_colour);
  }
}

TEST(WebpLosslessEncode, QualityAndMethodLeaveTheBytesAlone) {
  const DecodedImage img = lossless_raster(30, 20, 3, photo_like(30, 20, 3));
  auto plain = encode_webp(img, lossless(), nullptr);
  WebpEncodeOptions other = lossless();
  other.quality = 0;
  other.method = 6;
  auto tuned = encode_webp(img, other, nullptr);
  ASSERT_TRUE(plain.has_value() && tuned.has_value());
  EXPECT_EQ(*plain, *tuned);
  // Quality has no effect on lossless bytes, yet its range is still checked, so 101 is refused
  // rather than ignored.
  other.quality = 101;
  auto refused = encode_webp(img, other, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "WebP quality must be between 0 and 100");
}

TEST(WebpLosslessEncode, ColoursUnderAlphaZeroDoNotChangeTheFile) {
  Bytes a = photo_like(40, 30, 4);
  Bytes b = a;
  // Adding 77 modulo 256 always changes the red byte, so the inputs differ wherever alpha is 0,
  // and the files must still be equal.
  for (std::size_t i = 0; i < b.size(); i += 4)
    if (b[i + 3] == 0) b[i] = static_cast<std::uint8_t>(b[i] + 77);
  auto fa = encode_webp(lossless_raster(40, 30, 4, a), lossless(), nullptr);
  auto fb = encode_webp(lossless_raster(40, 30, 4, b), lossless(), nullptr);
  ASSERT_TRUE(fa.has_value() && fb.has_value());
  EXPECT_EQ(*fa, *fb);
}

TEST(WebpLosslessEncode, OpaqueRgbaKeepsTheAlphaHint) {
  Bytes px = solid(8, 8, 4);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  auto file = encode_webp(lossless_raster(8, 8, 4, px), lossless(), nullptr);
  ASSERT_TRUE(file.has_value());
  // Byte 20 is the first payload byte, after 12 bytes of RIFF header and 8 of chunk header; 0x2F
  // is the VP8L signature.
  ASSERT_EQ((*file)[20], 0x2F);
  // The header fields are little-endian. The top byte is widened to unsigned before its shift so
  // that a set high bit does not land in the sign of an int.
  const std::uint32_t fields = (*file)[21] | ((*file)[22] << 8) | ((*file)[23] << 16) | (std::uint32_t{(*file)[24]} << 24);
  // Bits 0 to 13 hold width - 1 and bits 14 to 27 height - 1, so a side of 8 reads as 7. Bit 28 is
  // the alpha hint, which follows the RGBA layout even though every alpha is 255.
  EXPECT_EQ(fields & 0x3FFF, 7u);
  EXPECT_EQ((fields >> 14) & 0x3FFF, 7u);
  EXPECT_EQ((fields >> 28) & 1, 1u);
  auto rgb = encode_webp(lossless_raster(8, 8, 3, solid(8, 8, 3)), lossless(), nullptr);
  ASSERT_TRUE(rgb.has_value());
  // Bit 28 of the fields is bit 4 of byte 24, the last of the four.
  EXPECT_EQ(((*rgb)[24] >> 4) & 1, 0);
}

TEST(WebpLosslessEncode, DefaultOptionsTakeTheLossyRoad) {
  auto got = encode_webp(lossless_raster(4, 4, 3, solid(4, 4, 3)), WebpEncodeOptions{}, nullptr);
  ASSERT_TRUE(got.has_value());
  // The trailing space belongs to the tag: "VP8 " marks a lossy frame, "VP8L" a lossless one.
  EXPECT_EQ(std::string(got->begin() + 12, got->begin() + 16), "VP8 ");
}

TEST(WebpLosslessEncode, CancelledControllerStopsTheEncode) {
  // With the largest possible budget, only the cancellation can stop the encode.
  auto controller = LimitsController::create(~std::uint64_t{0}, LimitResource::EncodeWorkUnits);
  ASSERT_TRUE(controller.has_value());
  controller->cancel();
  auto got = encode_webp(lossless_raster(30, 20, 3, photo_like(30, 20, 3)), lossless(), &*controller);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::Cancelled);
}

TEST(WebpLosslessEncode, ControllerGivesTheSameBytesAndStopsOnItsBudget) {
  const DecodedImage img = lossless_raster(60, 40, 4, photo_like(60, 40, 4));
  auto plain = encode_webp(img, lossless(), nullptr);
  ASSERT_TRUE(plain.has_value());
  auto controller = LimitsController::create(std::uint64_t{1} << 40, LimitResource::EncodeWorkUnits);
  ASSERT_TRUE(controller.has_value());
  auto checked = encode_webp(img, lossless(), &*controller);
  ASSERT_TRUE(checked.has_value()) << checked.error().debug();
  EXPECT_EQ(*checked, *plain);
  // Shows that the encoder really charges its work to the controller. It also makes the budget of
  // 50 below certain to run out on the same picture.
  EXPECT_GT(controller->counter(), 100u);

  auto tight = LimitsController::create(50, LimitResource::EncodeWorkUnits);
  auto stopped = encode_webp(img, lossless(), &*tight);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
}

// The ALPH payload inside a lossy-looking file (a flat VP8 frame), read back
// by our decoder and by dwebp.
void check_alpha_plane(std::uint32_t w, std::uint32_t h, const Bytes& alpha, std::uint8_t expected_header = 0xFF) {
  // The colours are a constant 100, so only the alpha bytes differ from one caller to the next.
  Bytes rgba(std::size_t{w} * h * 4, 100);
  for (std::size_t i = 0; i < alpha.size(); ++i) rgba[4 * i + 3] = alpha[i];
  std::vector<std::uint8_t> plane;
  std::unique_ptr<Vp8lWorkspace> slot;
  auto payload = encode_alpha_plane(rgba, w, h, plane, slot, nullptr);
  ASSERT_TRUE(payload.has_value());
  ASSERT_FALSE(payload->empty());
  // The default 0xFF means that the caller does not care which method the encoder picks.
  if (expected_header != 0xFF) {
    EXPECT_EQ((*payload)[0], expected_header);
  }
  // The bound is one header byte plus the raw plane, so compression that does not pay must give
  // way to raw storage.
  EXPECT_LE(payload->size(), alpha.size() + 1);
  Vp8FrameParams frame;
  frame.width = static_cast<std::uint16_t>(w);
  frame.height = static_cast<std::uint16_t>(h);
  // The flag 0x10 in VP8X announces alpha, and the ALPH chunk has to come before the VP8 frame it
  // belongs to.
  const Bytes file = riff(cat({vp8x(0x10, w, h), chunk("ALPH", *payload), chunk("VP8 ", vp8_frame(frame))}));
  auto decoded = decode_webp(file, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  // An ASSERT, because the loop below steps through the pixels four bytes at a time.
  ASSERT_EQ(decoded->image.layout, PixelLayout::Rgba8);
  Bytes got(alpha.size());
  for (std::size_t i = 0; i < got.size(); ++i) got[i] = decoded->image.pixels[4 * i + 3];
  EXPECT_TRUE(same_pixels(got, alpha, w, 1));
  if (have_webp_tools()) {
    ScratchDir dir;
    auto theirs = dwebp(dir, file, w, h, 4);
    ASSERT_TRUE(theirs.has_value()) << "dwebp refused the file";
    for (std::size_t i = 0; i < got.size(); ++i) got[i] = (*theirs)[4 * i + 3];
    EXPECT_TRUE(same_pixels(got, alpha, w, 1));
  }
}

TEST(WebpAlphaPlaneEncode, LargeTransparentPlaneWithASmallOpaqueSquare) {
  const std::uint32_t w = 2000, h = 2000;
  Bytes alpha(std::size_t{w} * h, 0);
  for (std::uint32_t y = 900; y < 910; ++y)
    for (std::uint32_t x = 1200; x < 1210; ++x) alpha[std::size_t{y} * w + x] = 255;
  // Only 100 of 4,000,000 pixels are opaque. Header 0x01 means lossless compression with no
  // filter.
  check_alpha_plane(w, h, alpha, 0x01);
}

TEST(WebpAlphaPlaneEncode, LevelsAndShapes) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::function<std::uint8_t(std::uint32_t, std::uint32_t)> level;
  };
  // The level functions cover few and many levels, with and without 0 and 255. The twenty levels
  // reach 19 * 13 = 247 and do not wrap, whereas the gradient does: x = 2, y = 299 gives 459,
  // stored as 203.
  const Case cases[] = {
      {"one_pixel_transparent", 1, 1, [](auto, auto) { return std::uint8_t{0}; }},
      {"levels_1_200_254", 37, 19, [](auto x, auto y) { return std::uint8_t((x + y) % 3 == 0 ? 1 : (x + y) % 3 == 1 ? 200 : 254); }},
      {"levels_0_1_255", 16, 16, [](auto x, auto) { return std::uint8_t(x % 3 == 0 ? 0 : x % 3 == 1 ? 1 : 255); }},
      {"twenty_levels_with_0", 50, 40, [](auto x, auto y) { return std::uint8_t(((x / 3 + y) % 20) * 13 % 256); }},
      {"gradient_width_3", 3, 300, [](auto x, auto y) { return std::uint8_t(x * 80 + y); }},
      {"width_1", 1, 500, [](auto, auto y) { return std::uint8_t(y % 7 == 0 ? 255 : 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes alpha(std::size_t{c.w} * c.h);
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x) alpha[std::size_t{y} * c.w + x] = c.level(x, y);
    check_alpha_plane(c.w, c.h, alpha);
  }
}

TEST(WebpAlphaPlaneEncode, NoisyPlaneIsStoredRaw) {
  std::mt19937 rng(11);
  Bytes alpha(8 * 8);
  for (auto& a : alpha) a = static_cast<std::uint8_t>(rng());
  // Random bytes do not compress, so the plane is kept as it is: header 0x00, no compression and
  // no filter, and at most 65 bytes for 64 pixels.
  check_alpha_plane(8, 8, alpha, 0x00);
}

}  // namespace
}  // namespace mavrel::codecs::webp
