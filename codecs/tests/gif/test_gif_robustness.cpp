// Damaged GIF input: every truncation point and seeded random corruptions of
// streams written here (stills of every colour path, an animation with
// local tables, interlacing and transparency) end in a result or a clear
// fault. Also built under AddressSanitizer and UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <random>

#include "codecs/gif/decode.hpp"
#include "codecs/gif/encode.hpp"
#include "codecs/gif/inspect.hpp"

namespace mavrel::codecs::gif {
namespace {

using Bytes = std::vector<std::uint8_t>;

DecodedImage raster(PixelLayout layout, CodecColorType type, std::uint32_t w, std::uint32_t h, unsigned channels,
                    unsigned seed) {
  std::mt19937 rng(seed);
  DecodedImage image;
  image.layout = layout;
  image.color_type = type;
  image.width = w;
  image.height = h;
  image.pixels.resize(std::size_t{w} * h * channels);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>(i % 5 == 0 ? rng() : (i / 7) * 13);
  return image;
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  const auto kept = [&](const mavrel::support::FileBytes& file) { out.emplace_back(file.begin(), file.end()); };
  kept(*encode_gif_without_limits(raster(PixelLayout::L8, CodecColorType::L8, 17, 13, 1, 1), {}));
  kept(*encode_gif_without_limits(raster(PixelLayout::Rgb8, CodecColorType::Rgb8, 20, 18, 3, 2), {}));
  DecodedImage rgba = raster(PixelLayout::Rgba8, CodecColorType::Rgba8, 9, 11, 4, 3);
  for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = (i / 4) % 3 == 0 ? 0 : 255;
  kept(*encode_gif_without_limits(rgba, {}));
  // An animation: three different frames, local tables, looping.
  ImageSequence s;
  s.canvas_width = 12;
  s.canvas_height = 10;
  s.loop_semantics = {LoopSemantics::Kind::Infinite, 0};
  for (unsigned f = 0; f < 3; ++f) {
    SequenceFrame frame;
    frame.image = raster(PixelLayout::Rgb8, CodecColorType::Rgb8, 12, 10, 3, 10 + f);
    frame.width = 12;
    frame.height = 10;
    frame.duration = {f + 1, 10};
    frame.interlaced = f == 1;
    s.frames.push_back(std::move(frame));
  }
  GifEncodeOptions local;
  local.local_color_tables = true;
  kept(*write_gif_sequence(s, local, nullptr));
  return out;
}

void gif_exercise(const Bytes& data) {
  auto sequence = decode_gif_sequence(data, nullptr);
  if (sequence) {
    for (const SequenceFrame& f : sequence->sequence.frames) {
      ASSERT_EQ(f.image.pixels.size(), std::size_t{f.image.width} * f.image.height);
      ASSERT_TRUE(validate_decoded_raster(f.image));
    }
  }
  (void)inspect_gif(data);
}

TEST(GifRobustness, EveryTruncationPoint) {
  for (const Bytes& file : seeds()) {
    ASSERT_TRUE(decode_gif(file, nullptr));
    for (std::size_t n = 0; n < file.size(); ++n) {
      const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_FALSE(decode_gif(prefix, nullptr)) << n;
      gif_exercise(prefix);
    }
  }
}

TEST(GifRobustness, SeededCorruptions) {
  const std::vector<Bytes> files = seeds();
  std::mt19937 rng(20261215);
  for (int trial = 0; trial < 20000; ++trial) {
    Bytes d = files[rng() % files.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !d.empty(); ++e) {
      const std::size_t at = rng() % d.size();
      switch (rng() % 4) {
        case 0: d[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: d[at] = static_cast<std::uint8_t>(rng()); break;
        case 2: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        case 3: d.erase(d.begin() + static_cast<std::ptrdiff_t>(at)); break;
      }
    }
    gif_exercise(d);
  }
}

}  // namespace
}  // namespace mavrel::codecs::gif
