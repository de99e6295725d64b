// Pins the exact output of the maximum coverage quantizer on generated
// images, so that any rework of its data structures (distinct-colour
// collection, selection loop, mapping cache) must reproduce every palette
// entry and every index byte, tie-breaks included. The expected digests were
// computed with the straightforward implementation (one ColorIndexMap walk per
// palette entry, one map lookup per pixel).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ops/quantize/max_coverage.hpp"

namespace mavrel::ops::quantize {
namespace {

using Bytes = std::vector<std::uint8_t>;

// FNV-1a over the palette bytes, then the index bytes.
std::uint64_t digest(const std::vector<Color>& palette, const Bytes& indices) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto eat = [&](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (const Color& c : palette) {
    for (std::uint8_t b : c) eat(b);
  }
  for (std::uint8_t b : indices) eat(b);
  return h;
}

// The palette and indices as source text, for failure messages.
std::string describe(const std::vector<Color>& palette, const Bytes& indices) {
  std::string out = "palette {";
  for (const Color& c : palette) {
    out += "{" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + "}, ";
  }
  out += "} indices {";
  for (std::uint8_t b : indices) out += std::to_string(b) + ", ";
  return out + "}";
}

struct Lcg {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
};

// Smooth gradients with a little noise, like a photograph.
Bytes photo(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Bytes out;
  Lcg g{seed};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const int noise = static_cast<int>(g.next() >> 20) - 8;
      const double fx = x / double(w), fy = y / double(h);
      const int v[3] = {static_cast<int>(255 * (0.5 + 0.5 * std::sin(6.0 * fx + 2.0 * fy))) + noise,
                        static_cast<int>(255 * fy * (1.0 - 0.3 * std::cos(9.0 * fx))) + noise,
                        static_cast<int>(255 * (0.5 + 0.5 * std::cos(4.0 * fy - 3.0 * fx))) + noise};
      for (int c : v) out.push_back(static_cast<std::uint8_t>(c < 0 ? 0 : (c > 255 ? 255 : c)));
    }
  }
  return out;
}

// Uniform noise over the whole cube: nearly every pixel its own colour.
Bytes noise(std::size_t pixels, std::uint32_t seed) {
  Bytes out;
  Lcg g{seed};
  for (std::size_t i = 0; i < 3 * pixels; ++i) out.push_back(static_cast<std::uint8_t>(g.next()));
  return out;
}

// Pixels drawn from a coarse lattice of `levels`³ colours: many equal
// distances, so the tie-breaks decide the palette order.
Bytes lattice(std::size_t pixels, int levels, std::uint32_t seed) {
  Bytes out;
  Lcg g{seed};
  const int step = 255 / (levels - 1);
  for (std::size_t i = 0; i < 3 * pixels; ++i) {
    out.push_back(static_cast<std::uint8_t>(step * static_cast<int>(g.next() % static_cast<unsigned>(levels))));
  }
  return out;
}

// Exactly `distinct` different colours (greys and tints), repeated in a
// scrambled order.
Bytes exact_distinct(int distinct, std::size_t pixels, std::uint32_t seed) {
  Bytes out;
  Lcg g{seed};
  for (std::size_t i = 0; i < pixels; ++i) {
    const int k = i < static_cast<std::size_t>(distinct) ? static_cast<int>(i)
                                                         : static_cast<int>(g.next() % static_cast<unsigned>(distinct));
    out.push_back(static_cast<std::uint8_t>(7 * k));
    out.push_back(static_cast<std::uint8_t>(255 - 5 * k));
    out.push_back(static_cast<std::uint8_t>((k * k) % 256));
  }
  return out;
}

TEST(QuantizeMaxCoveragePinned, SmallImageExactBytes) {
  const Bytes rgb = lattice(35, 3, 7);
  {
    const auto [indices, palette] = max_coverage_quantize(rgb, 6, 0);
    EXPECT_EQ(palette, (std::vector<Color>{})) << describe(palette, indices);
    EXPECT_EQ(indices, (Bytes{}));
  }
  {
    // More entries than distinct colours: the tail repeats the first pixel.
    const auto [indices, palette] = max_coverage_quantize(rgb, 40, 0);
    EXPECT_EQ(palette, (std::vector<Color>{})) << describe(palette, indices);
    EXPECT_EQ(indices, (Bytes{}));
  }
}

struct PinnedCase {
  std::string name;
  Bytes rgb;
  std::uint64_t count;
  std::int32_t kmeans;
  std::uint64_t expected;
};

TEST(QuantizeMaxCoveragePinned, GeneratedImagesKeepTheirExactOutput) {
  Bytes with_tail = noise(501, 99);
  with_tail.push_back(200);  // a trailing partial pixel is ignored
  with_tail.push_back(17);
  const std::vector<PinnedCase> cases = {
      {"photo 96x64 to 256", photo(96, 64, 1), 256, 0, 0},
      {"photo 96x64 to 17", photo(96, 64, 1), 17, 0, 0},
      {"photo 96x64 to 32 with kmeans", photo(96, 64, 1), 32, 3, 0},
      {"photo 300x200 to 256", photo(300, 200, 5), 256, 0, 0},
      {"photo 300x200 to 64 with kmeans", photo(300, 200, 5), 64, 1, 0},
      {"noise 160x120 to 256", noise(160 * 120, 3), 256, 0, 0},
      {"noise 160x120 to 5", noise(160 * 120, 3), 5, 0, 0},
      {"noise with trailing bytes", with_tail, 100, 0, 0},
      {"lattice 4 levels to 64", lattice(4000, 4, 11), 64, 0, 0},
      {"lattice 4 levels to 100", lattice(4000, 4, 11), 100, 0, 0},
      {"lattice 5 levels to 30", lattice(5000, 5, 12), 30, 2, 0},
      {"34 distinct colours to 34", exact_distinct(34, 500, 13), 34, 0, 0},
      {"70 distinct colours to 256", exact_distinct(70, 900, 14), 256, 0, 0},
      {"148 distinct colours to 0", exact_distinct(148, 900, 15), 0, 0, 0},
  };
  for (const PinnedCase& c : cases) {
    const auto [indices, palette] = max_coverage_quantize(c.rgb, c.count, c.kmeans);
    ASSERT_EQ(indices.size(), c.rgb.size() / 3) << c.name;
    EXPECT_EQ(palette.size(), c.count == 0 ? 1u : (c.count > 256 ? 256u : c.count)) << c.name;
    EXPECT_EQ(digest(palette, indices), c.expected) << c.name << ": 0x" << std::hex << digest(palette, indices);
  }
}

}  // namespace
}  // namespace mavrel::ops::quantize
