// The lossless encoder's bytes are a function of the pixels alone: these
// pictures (one per road through the encoder: predictor and cross colour,
// alpha, subtract green, colour indexing with the box search, the grey
// predictor, long runs, the alpha plane of lossy files) keep the length and
// FNV-1a hash of the file they gave when the searches ran on one thread, so a
// faster search, a pooled one, or a run with one worker that writes one bit
// differently fails here. The ctest run with one worker repeats them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "codecs/decoded.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/native/encoder/encoder.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::webp {
namespace {

using namespace testing;

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

std::string hex(std::uint64_t v) {
  char buf[19];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Flat panels, a gradient band and rows of two-tone glyphs with soft edges.
Bytes screenshot_like(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 3);
  std::mt19937 rng(9);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v0, std::uint8_t v1, std::uint8_t v2) {
    std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 3;
    p[0] = v0;
    p[1] = v1;
    p[2] = v2;
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      if (y < 20) put(x, y, 40, 44, 52);
      else if (x < 70) put(x, y, 236, 238, 242);
      else put(x, y, 255, 255, 255);
    }
  for (std::uint32_t y = 30; y < 70; ++y)
    for (std::uint32_t x = 80; x < w - 10; ++x)
      put(x, y, static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(100 + y / 2), 200);
  for (std::uint32_t base = 90; base + 14 < h; base += 17) {
    std::uint32_t x = 80;
    while (x + 12 < w - 10) {
      const std::uint32_t glyph = rng() % 40;
      if (glyph < 6) {
        x += 8;
        continue;
      }
      for (std::uint32_t gy = 0; gy < 12; ++gy)
        for (std::uint32_t gx = 0; gx < 7; ++gx) {
          if (!(((glyph * 2654435761u) >> ((gy * 7 + gx) % 29)) & 1)) continue;
          const std::uint8_t v = (gx == 0 || gx == 6) ? 140 : 20;
          put(x + gx, base + gy, v, v, v);
        }
      x += 9;
    }
  }
  return px;
}

Bytes grey_picture(std::uint32_t w, std::uint32_t h) {
  Bytes rgb = photo_like(w, h, 3, 4);
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i + 1] = rgb[i + 2] = rgb[i];
  return rgb;
}

Bytes long_runs(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 3, 90);
  for (std::size_t p : {std::size_t{5000}, std::size_t{9100}, std::size_t{9101}, std::size_t{17000}})
    if (p < std::size_t{w} * h) px[p * 3] = 1;
  return px;
}

struct Pinned {
  const char* name;
  std::uint32_t width, height;
  int channels;
  std::function<Bytes(std::uint32_t, std::uint32_t)> picture;
  std::size_t length;
  std::uint64_t hash;
};

const Pinned kPinned[] = {
    {"photo_rgb", 640, 480, 3, [](auto w, auto h) { return photo_like(w, h, 3, 11); }, 350352, 0x93e9282be7914220ull},
    {"photo_rgba", 600, 450, 4, [](auto w, auto h) { return photo_like(w, h, 4, 6); }, 409490, 0xa401a2636143cc57ull},
    {"screenshot", 512, 384, 3, [](auto w, auto h) { return screenshot_like(w, h); }, 19606, 0x0147e008917659f1ull},
    {"palette_200_rgba", 256, 256, 4, [](auto w, auto h) { return palette_picture(w, h, 4, 200); }, 22530, 0x885e16a34c25d1d0ull},
    {"palette_12", 300, 200, 3, [](auto w, auto h) { return palette_picture(w, h, 3, 12); }, 12716, 0x5bb58d946d6b529bull},
    {"grey", 320, 240, 3, grey_picture, 39050, 0x503a6844e4c44a0dull},
    {"runs_over_4095", 4000, 6, 3, long_runs, 60, 0x2b2ede6297be99d5ull},
};

class WebpLosslessPinned : public ::testing::TestWithParam<Pinned> {};

TEST_P(WebpLosslessPinned, KeepsItsBytes) {
  const Pinned& c = GetParam();
  DecodedImage img;
  img.width = c.width;
  img.height = c.height;
  img.layout = c.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  img.color_type = c.channels == 4 ? CodecColorType::Rgba8 : CodecColorType::Rgb8;
  img.pixels = c.picture(c.width, c.height);
  WebpEncodeOptions options;
  options.lossless = true;
  auto file = encode_webp(img, options, nullptr);
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  EXPECT_EQ(file->size(), c.length);
  EXPECT_EQ(hex(fnv1a(*file)), hex(c.hash));
  // The pinned file is a correct one.
  auto back = decode_webp(*file, nullptr);
  ASSERT_TRUE(back.has_value()) << back.error().debug();
  if (c.channels == 3) {
    EXPECT_EQ(back->image.pixels, img.pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WebpLosslessPinned, ::testing::ValuesIn(kPinned),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebpLosslessPinnedAlphaPlane, KeepsItsBytes) {
  const std::uint32_t w = 400, h = 300;
  Bytes rgba(std::size_t{w} * h * 4, 100);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool disc = (x - 200.0) * (x - 200.0) + (y - 150.0) * (y - 150.0) < 100.0 * 100.0;
      rgba[(std::size_t{y} * w + x) * 4 + 3] = disc ? 255 : static_cast<std::uint8_t>((x / 40) * 25);
    }
  std::vector<std::uint8_t> plane;
  std::unique_ptr<Vp8lWorkspace> slot;
  auto payload = encode_alpha_plane(rgba, w, h, plane, slot, nullptr);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 542u);
  EXPECT_EQ(hex(fnv1a(*payload)), hex(0x495c316f05d4fab1ull));
}

}  // namespace
}  // namespace mavrel::codecs::webp
