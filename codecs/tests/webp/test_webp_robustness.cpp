// Damaged WebP input: every truncation point and seeded corruptions of small
// lossy, lossless, alpha and animated files, through the decode route. Each
// must end in a fault or in a raster of the file's size (never a crash, a
// hang or a read outside the input). Also built under AddressSanitizer and
// UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <random>

#include "codecs/webp/decode.hpp"
#include "codecs/webp/native/decoder.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::webp {
namespace {

using namespace testing;

std::vector<Bytes> sample_files() {
  Vp8FrameParams params;
  params.width = 20;
  params.height = 18;
  params.coefficients = [](int mb, int block) {
    std::array<int, 16> c{};
    c[0] = (mb + block) % 3 - 1;
    if (block == 24) c[3] = 2;
    return c;
  };
  const Bytes lossy = vp8_frame(params);
  std::vector<Bytes> files = {
      riff(chunk("VP8 ", lossy)),
      riff(chunk("VP8L", solid_vp8l(7, 5, 0x80102030u))),
      riff(cat({vp8x(0x10, 20, 18), chunk("ALPH", cat({Bytes{0x04}, Bytes(360, 7)})), chunk("VP8 ", lossy)})),
      riff(cat({vp8x(0x12, 24, 20), anim(1, 2, 3, 4), anmf(1, 1, 20, 18, 1, chunk("VP8 ", lossy)),
                anmf(0, 0, 3, 3, 2, chunk("VP8L", solid_vp8l(3, 3, 0x40FF00FFu)))})),
  };
  if (have_webp_tools()) {
    ScratchDir dir;
    const Bytes rgba = photo_like(23, 19, 4);
    files.push_back(cwebp(dir, 23, 19, 4, rgba, "-q 60 -alpha_filter best"));
    files.push_back(cwebp(dir, 23, 19, 4, rgba, "-lossless -z 6"));
    files.push_back(cwebp(dir, 23, 19, 3, photo_like(23, 19, 3), "-lossless -z 9"));
    files.push_back(cwebp(dir, 40, 8, 4, palette_picture(40, 8, 4, 11), "-lossless"));
    // An animation whose frames are a lossy frame with alpha and a lossless one.
    const Bytes lossy_alpha = cwebp(dir, 12, 10, 4, photo_like(12, 10, 4), "-q 50");
    const Bytes lossless = cwebp(dir, 12, 10, 4, photo_like(12, 10, 4, 7), "-lossless");
    if (auto alph = find_chunk(lossy_alpha, "ALPH"), vp8 = find_chunk(lossy_alpha, "VP8 "); alph && vp8) {
      files.push_back(riff(cat({vp8x(0x12, 16, 14), anim(0, 0, 0, 0),
                                anmf(1, 1, 12, 10, 0, cat({chunk("ALPH", *alph), chunk("VP8 ", *vp8)})),
                                anmf(0, 0, 12, 10, 2, chunk("VP8L", first_payload(lossless)))})));
    }
  }
  return files;
}

void expect_sound(const Bytes& input, std::uint32_t width, std::uint32_t height) {
  auto decoded = decode_webp(input, nullptr);
  if (!decoded) return;
  EXPECT_EQ(decoded->image.width, width);
  EXPECT_EQ(decoded->image.height, height);
  const std::size_t bpp = decoded->image.layout == PixelLayout::Rgba8 ? 4 : 3;
  EXPECT_EQ(decoded->image.pixels.size(), std::size_t{width} * height * bpp);
}

TEST(WebpRobustness, EveryTruncationPoint) {
  for (const Bytes& file : sample_files()) {
    ASSERT_FALSE(file.empty());
    auto whole = decode_webp(file, nullptr);
    ASSERT_TRUE(whole.has_value()) << whole.error().debug();
    for (std::size_t keep = 0; keep < file.size(); ++keep)
      expect_sound(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep)), whole->image.width,
                   whole->image.height);
  }
}

TEST(WebpRobustness, SeededCorruptions) {
  std::mt19937 rng(34);
  for (const Bytes& file : sample_files()) {
    auto whole = decode_webp(file, nullptr);
    ASSERT_TRUE(whole.has_value());
    for (int round = 0; round < 400; ++round) {
      Bytes damaged = file;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        // Mostly the bitstreams; sometimes the container fields.
        const std::size_t at = rng() % 4 == 0 ? rng() % std::min<std::size_t>(40, damaged.size())
                                              : rng() % damaged.size();
        damaged[at] = static_cast<std::uint8_t>(rng());
      }
      // A damaged size field may ask for a canvas of up to the decoder's
      // limit, which is allocated: sound, but slow in a test.
      if (auto container = validate_webp_container(damaged);
          container && std::uint64_t{container->width} * container->height > 100'000)
        continue;
      auto decoded = decode_webp(damaged, nullptr);
      if (decoded) {
        const std::size_t bpp = decoded->image.layout == PixelLayout::Rgba8 ? 4 : 3;
        EXPECT_EQ(decoded->image.pixels.size(), std::size_t{decoded->image.width} * decoded->image.height * bpp);
      }
    }
  }
}

}  // namespace
}  // namespace mavrel::codecs::webp
