// Whole files from the lossy encoder: every file decodes with our decoder and
// with dwebp (run as a black box) at its size, alpha comes back exactly,
// smooth pictures keep their detail, the same picture gives the same bytes,
// and the container fields are where readers look for them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "codecs/encode.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::webp {
namespace {

using namespace testing;

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more cannot run into
// the sign bit of an int. Nothing checks the length: b must hold at + 4 bytes. Bytes 10 01 00 00
// (hex) read as 272.
std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Walks the length of a, so b must be at least as long.
double psnr(const Bytes& a, const Bytes& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Equal buffers would divide by zero below, so they get a fixed high score instead.
  if (se == 0) return 99;
  // The mean squared error is se / a.size(). If each sample is off by one, se equals the size and
  // the result is 10 * log10(65025), about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// Both sides must be at least 2, because w - 1 and h - 1 are divisors.
Bytes gradient(std::uint32_t w, std::uint32_t h) {
  Bytes out(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = out.data() + (std::size_t{y} * w + x) * 3;
      // The division by w - 1 makes the last column exactly 255: at width 640, 639 * 255 / 639.
      // Green does the same down the rows and blue along the diagonal.
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<std::uint8_t>((x + y) * 255 / (w + h - 2));
    }
  return out;
}

// Three channels select the simple layout and ignore alpha; any other count selects the extended
// one, which needs a ready ALPH payload. A null controller means an encode without a work budget.
Bytes encode(const Bytes& pixels, std::uint32_t w, std::uint32_t h, int channels, int quality = 80, int method = 4,
             LimitsController* controller = nullptr, const Bytes& alpha = {}) {
  auto r = channels == 3
               ? vp8enc::encode_vp8_simple(pixels, w, h, static_cast<std::uint8_t>(quality),
                                           static_cast<std::uint8_t>(method), controller)
               : vp8enc::encode_vp8_extended(pixels, w, h, static_cast<std::uint8_t>(quality),
                                             static_cast<std::uint8_t>(method), alpha, controller);
  // The ASSERT macros return without a value and do not compile in a function that returns Bytes.
  // A failed encode is therefore recorded here and handed on as an empty vector.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  return r ? Bytes(r->begin(), r->end()) : Bytes{};
}

// An ALPH payload with raw (uncompressed) alpha.
Bytes raw_alpha(const Bytes& rgba) {
  // The braces make a vector holding one byte, the header 0, and not an empty one. The payload is
  // thus one byte longer than the pixel count: 33x21 gives 694 bytes.
  Bytes out{0};
  for (std::size_t i = 3; i < rgba.size(); i += 4) out.push_back(rgba[i]);
  return out;
}

struct FrameCase {
  // Becomes the suffix of the test name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  std::uint32_t width, height;
  int quality, method;
};

// Instances run under the prefixed suite name Cases/WebpLossyFrames, so the plain TESTs below can
// share the word without mixing two fixtures in one suite.
class WebpLossyFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(WebpLossyFrames, DecodesWithOurDecoderAndDwebp) {
  const FrameCase& c = GetParam();
  const Bytes picture = photo_like(c.width, c.height, 3);
  const Bytes file = encode(picture, c.width, c.height, 3, c.quality, c.method);
  ASSERT_FALSE(file.empty());
  // The RIFF size leaves out its own eight bytes, the tag and the size field.
  EXPECT_EQ(le32_at(file, 4), file.size() - 8);
  // RIFF chunks with an odd payload take a padding byte, so the whole file has an even length.
  EXPECT_EQ(file.size() % 2, 0u);
  auto decoded = decode_webp(file, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  EXPECT_EQ(decoded->image.width, c.width);
  EXPECT_EQ(decoded->image.height, c.height);
  // Without the tools the test still passes on our decoder's result alone.
  if (have_webp_tools()) {
    ScratchDir dir;
    const auto theirs = dwebp(dir, file, c.width, c.height, 3);
    ASSERT_TRUE(theirs.has_value()) << "dwebp refused the file";
    // The two decoders are compared with each other, not with the source picture, which a lossy
    // file does not give back.
    EXPECT_TRUE(same_pixels(decoded->image.pixels, *theirs, c.width, 3));
  }
}

// The sizes aim at partly filled 16x16 macroblocks: 17 wide needs a second column for one pixel,
// and 67x45 takes 5 by 3 macroblocks, with 3 pixels used in the last column and 13 in the last
// row. At that size the methods vary at quality 80 and the qualities vary at method 4.
const FrameCase kFrameCases[] = {
    {"one_pixel", 1, 1, 80, 4},      {"two_by_three", 2, 3, 80, 4},   {"odd_17x16", 17, 16, 80, 4},
    {"m0", 67, 45, 80, 0},           {"m1", 67, 45, 80, 1},           {"m2", 67, 45, 80, 2},
    {"m3", 67, 45, 80, 3},           {"m5", 67, 45, 80, 5},           {"m6", 67, 45, 80, 6},
    {"q0", 67, 45, 0, 4},            {"q50", 67, 45, 50, 4},          {"q100", 67, 45, 100, 4},
    {"q98_no_diffusion", 40, 40, 98, 4}, {"m0_many_macroblocks", 160, 96, 70, 0}, {"wide", 1500, 1000, 80, 4},
};

// The lambda puts the case name in place of the index, so a failure reads as .../odd_17x16 and can
// be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, WebpLossyFrames, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebpLossyFrames, SmoothGradientKeepsItsDetail) {
  const Bytes picture = gradient(640, 480);
  const Bytes file = encode(picture, 640, 480, 3);
  auto decoded = decode_webp(file, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  // 40 dB allows a mean squared error of about 6.5, since 65025 / 10^4 = 6.5, or some 2.5 steps
  // per sample.
  EXPECT_GT(psnr(decoded->image.pixels, picture), 40.0);
}

// Both layouts are encoded twice in one process, so output that depended on leftover memory or
// thread timing could show up as a difference.
TEST(WebpLossyFrames, SamePictureSameBytes) {
  const Bytes picture = photo_like(200, 150, 3, 7);
  EXPECT_EQ(encode(picture, 200, 150, 3), encode(picture, 200, 150, 3));
  const Bytes rgba = photo_like(90, 70, 4, 7);
  EXPECT_EQ(encode(rgba, 90, 70, 4, 80, 4, nullptr, raw_alpha(rgba)), encode(rgba, 90, 70, 4, 80, 4, nullptr, raw_alpha(rgba)));
}

TEST(WebpLossyFrames, ExtendedFileCarriesTheAlphaExactly) {
  // The alpha payloads are 2, 694 and 60001 bytes long; the last is odd and so also takes a
  // padding byte before the next chunk.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {33, 21}, {300, 200}}) {
    const Bytes rgba = photo_like(w, h, 4, 5);
    const Bytes alpha = raw_alpha(rgba);
    const Bytes file = encode(rgba, w, h, 4, 80, 4, nullptr, alpha);
    // 46 is the sum of the fixed parts: 12 for the RIFF header, 18 for the VP8X chunk, and 8 each
    // for the ALPH and VP8 chunk headers. The reads below stay inside it.
    ASSERT_GE(file.size(), 46u);
    EXPECT_EQ(std::memcmp(file.data() + 12, "VP8X", 4), 0);
    // The first payload byte of VP8X holds the feature flags; 0x10 is the alpha bit and no other
    // may be set.
    EXPECT_EQ(file[20], 0x10);
    EXPECT_EQ(std::memcmp(file.data() + 30, "ALPH", 4), 0);
    // The chunk size counts the payload without its padding byte.
    EXPECT_EQ(le32_at(file, 34), alpha.size());
    EXPECT_EQ(le32_at(file, 4), file.size() - 8);
    auto decoded = decode_webp(file, nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    // Has to hold before the loop, which steps four bytes per pixel.
    ASSERT_EQ(decoded->image.layout, PixelLayout::Rgba8);
    for (std::size_t i = 3; i < rgba.size(); i += 4) ASSERT_EQ(decoded->image.pixels[i], rgba[i]) << i;
    if (have_webp_tools()) {
      ScratchDir dir;
      const auto theirs = dwebp(dir, file, w, h, 4);
      ASSERT_TRUE(theirs.has_value());
      for (std::size_t i = 3; i < rgba.size(); i += 4) ASSERT_EQ((*theirs)[i], rgba[i]) << i;
    }
  }
}

TEST(WebpLossyFrames, OnePixelExtendedLayoutByteForByte) {
  const Bytes rgba = {10, 20, 30, 7};
  const Bytes alpha = {0, 7};  // raw alpha: header byte 0 and one sample
  const Bytes file = encode(rgba, 1, 1, 4, 80, 4, nullptr, alpha);
  // Gives the frame bytes to expect, so the test fixes the container without fixing the compressed
  // data itself.
  const Bytes vp8 = encode(Bytes{10, 20, 30}, 1, 1, 3);  // the same frame in the simple layout
  ASSERT_GE(vp8.size(), 20u);
  // In the simple layout the VP8 chunk size is at 16 and its payload starts at 20.
  const std::uint32_t v = le32_at(vp8, 16);
  Bytes expected = {'R', 'I', 'F', 'F'};
  // 46 fixed bytes, 2 of alpha and the frame padded to even length, less the 8 that RIFF leaves
  // out. A frame of 41 bytes gives 46 + 2 + 41 + 1 - 8 = 82.
  put_le(expected, 46 + 2 + v + (v & 1) - 8, 4);
  for (char ch : std::string("WEBPVP8X")) expected.push_back(static_cast<std::uint8_t>(ch));
  put_le(expected, 10, 4);
  // The flag byte, three reserved bytes, then width - 1 and height - 1 in three bytes each, both 0
  // for one pixel.
  expected.insert(expected.end(), {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (char ch : std::string("ALPH")) expected.push_back(static_cast<std::uint8_t>(ch));
  put_le(expected, 2, 4);
  expected.insert(expected.end(), {0, 7});
  for (char ch : std::string("VP8 ")) expected.push_back(static_cast<std::uint8_t>(ch));
  put_le(expected, v, 4);
  // Transparent-area smoothing leaves a lone visible pixel as it is, so the
  // frame equals the RGB one.
  expected.insert(expected.end(), vp8.begin() + 20, vp8.begin() + 20 + v);
  if (v & 1) expected.push_back(0);
  EXPECT_EQ(file, expected);
}

TEST(WebpLossyFrames, KeyFrameHeaderOf17x16) {
  const Bytes file = encode(photo_like(17, 16, 3), 17, 16, 3);
  ASSERT_GE(file.size(), 30u);
  EXPECT_EQ(std::memcmp(file.data() + 12, "VP8 ", 4), 0);
  // The frame starts after the 12-byte RIFF header and the 8-byte chunk header.
  const std::size_t f = 20;
  EXPECT_EQ(file[f] & 1, 0);         // key frame
  EXPECT_EQ((file[f] >> 1) & 7, 0);  // version 0
  EXPECT_EQ((file[f] >> 4) & 1, 1);  // shown
  // The three-byte frame tag is little-endian; dropping the five flag bits read above leaves the
  // 19-bit size of the first partition.
  const std::uint32_t first_size = (std::uint32_t{file[f]} | std::uint32_t{file[f + 1]} << 8 |
                                    std::uint32_t{file[f + 2]} << 16) >> 5;
  // The 10 bytes are the tag, the start code and the two sides. The strict comparison leaves room
  // for the token partition that follows.
  EXPECT_LT(10 + first_size, le32_at(file, 16));
  EXPECT_EQ(file[f + 3], 0x9d);
  EXPECT_EQ(file[f + 4], 0x01);
  EXPECT_EQ(file[f + 5], 0x2a);
  // Each side is 14 bits wide with a 2-bit scale above it, so equality with 17 also shows that the
  // scale is 0.
  EXPECT_EQ(file[f + 6] | file[f + 7] << 8, 17);
  EXPECT_EQ(file[f + 8] | file[f + 9] << 8, 16);
}

TEST(WebpLossyFrames, SidesTheFrameHeaderCannotHoldAreRefused) {
  // The buffer holds three bytes whatever the sides claim. The sides must be refused before the
  // pixels are read or their count is judged, or another kind of fault would come back.
  const Bytes one(3, 0);
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{16384, 1}, {1, 16384}, {0, 1}, {20000, 0}}) {
    auto r = vp8enc::encode_vp8_simple(one, w, h, 80, 4, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CodecFault::Kind::Dimensions);
    auto e = vp8enc::encode_vp8_extended(one, w, h, 80, 4, Bytes{0}, nullptr);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), CodecFault::Kind::Dimensions);
  }
}

TEST(WebpLossyFrames, ControllerGivesTheSameBytesAndStopsWhereItsBudgetEnds) {
  const Bytes picture = photo_like(70, 50, 3, 9);
  for (int method : {0, 4, 6}) {
    const Bytes plain = encode(picture, 70, 50, 3, 75, method);
    // With this limit the controller only counts, which measures the work for the budgets below.
    auto unlimited = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
    EXPECT_EQ(encode(picture, 70, 50, 3, 75, method, &*unlimited), plain) << method;
    const std::uint64_t used = unlimited->counter();
    ASSERT_GT(used, 100u);
    // Stops at the first unit, part of the way through and one unit before the end.
    for (std::uint64_t budget : {std::uint64_t{0}, used / 3, used - 1}) {
      for (int round = 0; round < 2; ++round) {
        // A controller keeps its count, so each round needs a new one. The second round shows that
        // the stop repeats.
        auto limited = LimitsController::create(budget, LimitResource::EncodeWorkUnits);
        auto r = vp8enc::encode_vp8_simple(picture, 70, 50, 75, static_cast<std::uint8_t>(method), &*limited);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
        EXPECT_EQ(r.error().maximum(), budget);
        // The encode ends on the first unit past the limit and does no further counted work.
        EXPECT_EQ(r.error().observed(), budget + 1);
      }
    }
    // The limit is inclusive: a budget equal to the work done is enough.
    auto exact = LimitsController::create(used, LimitResource::EncodeWorkUnits);
    EXPECT_EQ(encode(picture, 70, 50, 3, 75, method, &*exact), plain);
  }
}

// Large pictures code their macroblock rows as a wavefront on the pool (and
// analyse them there) when no controller polls the encode; with a controller
// everything runs in order. Both give the same bytes (this test also runs
// with one worker).
TEST(WebpLossyFrames, PooledPassesGiveTheSerialBytes) {
  for (int method : {1, 4, 6}) {
    const Bytes picture = photo_like(640, 480, 3, 11);
    // Passing a controller is what makes the second encode run in order; its limit is too high to
    // stop anything.
    auto unlimited = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
    EXPECT_EQ(encode(picture, 640, 480, 3, 80, method), encode(picture, 640, 480, 3, 80, method, &*unlimited))
        << method;
  }
}

TEST(WebpLossyFrames, CancelledAtTheFirstCheckpoint) {
  auto c = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
  int calls = 0;
  // Returning true asks for cancellation. Only the first call does so, so an encoder that ignored
  // the answer would finish and fail the test.
  c->set_progress([&](std::uint64_t) { return ++calls == 1; });
  auto r = vp8enc::encode_vp8_extended(Bytes(4, 1), 1, 1, 80, 4, Bytes{0, 1}, &*c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CodecFault::Kind::Cancelled);
  // No further polling may happen once the encode has been cancelled.
  EXPECT_EQ(calls, 1);
}

// The pixels are taken by value and moved in. Their count is not checked against the sides and
// layout, so the caller must match them.
DecodedImage frame_raster(std::uint32_t w, std::uint32_t h, PixelLayout layout, Bytes pixels) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.layout = layout;
  img.color_type = layout == PixelLayout::Rgb8   ? CodecColorType::Rgb8
                   : layout == PixelLayout::Rgba8 ? CodecColorType::Rgba8
                   : layout == PixelLayout::La8   ? CodecColorType::La8
                                                  : CodecColorType::L8;
  img.pixels = std::move(pixels);
  return img;
}

// The encode front's lossy road: RGB and opaque RGBA give the simple
// layout, any alpha below 255 the extended one with its alpha chunk, and
// the alpha comes back exactly.
TEST(WebpLossyFrontEnd, LayoutsByAlpha) {
  const Bytes rgb = photo_like(40, 30, 3, 2);
  Bytes opaque = photo_like(40, 30, 4, 2);
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  Bytes la;
  // The grey value wraps at 256; alpha starts out opaque for all 1200 pixels.
  for (std::size_t i = 0; i < 40 * 30; ++i) la.insert(la.end(), {static_cast<std::uint8_t>(i), 255});
  // Byte 155 is the alpha of pixel 77. One sample of 254 must be enough to choose the extended
  // layout.
  la[2 * 77 + 1] = 254;
  struct Case {
    const char* name;
    DecodedImage image;
    bool extended;
  };
  Case cases[] = {{"rgb", frame_raster(40, 30, PixelLayout::Rgb8, rgb), false},
                  {"opaque rgba", frame_raster(40, 30, PixelLayout::Rgba8, opaque), false},
                  {"la with one 254", frame_raster(40, 30, PixelLayout::La8, la), true},
                  {"rgba", frame_raster(40, 30, PixelLayout::Rgba8, photo_like(40, 30, 4, 2)), true}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = encode_webp(c.image, WebpEncodeOptions{}, nullptr);
    ASSERT_TRUE(file.has_value()) << file.error().debug();
    EXPECT_EQ(std::memcmp(file->data() + 12, c.extended ? "VP8X" : "VP8 ", 4), 0);
    if (c.extended) {
      EXPECT_EQ(std::memcmp(file->data() + 30, "ALPH", 4), 0);
    }
    EXPECT_EQ(le32_at(*file, 4), file->size() - 8);
    auto decoded = decode_webp(*file, nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_EQ(decoded->image.width, 40u);
    if (c.extended) {
      const Bytes& src = c.image.pixels;
      // Alpha is the last byte of a pixel in both layouts: source byte 2i + 1 for La8 and 4i + 3
      // for Rgba8. The decoded picture has four bytes per pixel either way.
      const std::size_t bpp = c.image.layout == PixelLayout::La8 ? 2 : 4;
      for (std::size_t i = 0; i < 40 * 30; ++i)
        ASSERT_EQ(decoded->image.pixels[4 * i + 3], src[bpp * i + bpp - 1]) << i;
    }
  }
}

TEST(WebpLossyFrontEnd, DefaultSaveIsQuality80Method4) {
  const Bytes rgb = photo_like(50, 40, 3, 4);
  auto saved = encode_with_defaults(frame_raster(50, 40, PixelLayout::Rgb8, rgb), ImageFormat::WebP);
  ASSERT_TRUE(saved.has_value()) << saved.error().fmt();
  // Compares with a direct encoder call, so the test fails if the defaults change or if the front
  // alters RGB pixels on the way.
  EXPECT_EQ(*saved, encode(rgb, 50, 40, 3, 80, 4));
  // Values unlike the defaults show that both options reach the encoder.
  WebpEncodeOptions best;
  best.quality = 100;
  best.method = 6;
  auto top = encode_webp(frame_raster(50, 40, PixelLayout::Rgb8, rgb), best, nullptr);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, encode(rgb, 50, 40, 3, 100, 6));
}

TEST(WebpLossyFrontEnd, SideOf16384IsRefusedAsAnOsLevelFault) {
  // A VP8 frame header holds 14 bits per side: the save fails instead of
  // writing a wrapped size.
  auto wide = encode_with_defaults(frame_raster(16384, 1, PixelLayout::L8, Bytes(16384, 9)), ImageFormat::WebP);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().kind(), CodecError::Kind::Dimensions);
  // 16383, or 2^14 - 1, is the largest side that fits. 16384 would wrap to 0.
  auto ok = encode_with_defaults(frame_raster(16383, 1, PixelLayout::L8, Bytes(16383, 9)), ImageFormat::WebP);
  ASSERT_TRUE(ok.has_value());
  auto decoded = decode_webp(*ok, nullptr);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 16383u);
}

}  // namespace
}  // namespace mavrel::codecs::webp
