// Pins the exact output of the maximum coverage quantizer on generated
// images, so that any rework of its data structures (distinct-colour
// collection, selection loop, mapping cache) must reproduce every palette
// entry and every index byte, tie-breaks included. The expected digests were
// computed with the straightforward implementation (one ColorIndexMap walk per
// palette entry, one map lookup per pixel).
#include <gtest/gtest.h>

#include <algorithm>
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
    EXPECT_EQ(palette, (std::vector<Color>{{254, 0, 254}, {0, 254, 0}, {254, 254, 127}, {0, 127, 254}, {0, 0, 0},
                                           {254, 0, 0}}))
        << describe(palette, indices);
    EXPECT_EQ(indices, (Bytes{3, 1, 4, 0, 2, 2, 1, 2, 2, 2, 5, 1, 3, 2, 3, 2, 4, 1,
                              4, 0, 2, 4, 3, 1, 3, 3, 4, 3, 3, 2, 2, 2, 2, 3, 4}));
  }
  {
    // More entries than distinct colours: the tail repeats the first pixel.
    const auto [indices, palette] = max_coverage_quantize(rgb, 40, 0);
    std::vector<Color> expected{{254, 0, 254}, {0, 254, 0},   {254, 254, 127}, {0, 127, 254}, {0, 0, 0},
                                {254, 0, 0},   {127, 254, 254}, {127, 127, 127}, {127, 127, 254}, {0, 0, 254},
                                {254, 254, 0}, {127, 254, 127}, {0, 127, 127}, {254, 254, 254}, {0, 127, 0},
                                {127, 0, 254}, {0, 254, 127}};
    expected.resize(40, Color{0, 127, 127});  // the first pixel's colour
    EXPECT_EQ(palette, expected) << describe(palette, indices);
    EXPECT_EQ(indices, (Bytes{12, 16, 4,  15, 2,  10, 1,  13, 11, 7,  5, 1, 9, 10, 12, 2,  14, 16,
                              14, 0,  11, 4,  8,  16, 8,  12, 4,  3,  3, 6, 10, 10, 10, 8,  4}));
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
      {"photo 96x64 to 256", photo(96, 64, 1), 256, 0, 0xd9075208042a7050ull},
      {"photo 96x64 to 17", photo(96, 64, 1), 17, 0, 0x44e212805447b54eull},
      {"photo 96x64 to 32 with kmeans", photo(96, 64, 1), 32, 3, 0xe05b41d7350e0f5eull},
      {"photo 300x200 to 256", photo(300, 200, 5), 256, 0, 0xd65af6d700f7b4b3ull},
      {"photo 300x200 to 64 with kmeans", photo(300, 200, 5), 64, 1, 0x4e24fb537d979746ull},
      {"noise 160x120 to 256", noise(160 * 120, 3), 256, 0, 0xd16124c283b0d4fcull},
      {"noise 160x120 to 5", noise(160 * 120, 3), 5, 0, 0x4eedd5b65b986e40ull},
      {"noise with trailing bytes", with_tail, 100, 0, 0x82bc649e09e6ea57ull},
      {"lattice 4 levels to 64", lattice(4000, 4, 11), 64, 0, 0xc47cbf6ee6fcd7f6ull},
      {"lattice 4 levels to 100", lattice(4000, 4, 11), 100, 0, 0x3609d7ac65dcbb16ull},
      {"lattice 5 levels to 30", lattice(5000, 5, 12), 30, 2, 0x4bfac81ce69672f9ull},
      {"34 distinct colours to 34", exact_distinct(34, 500, 13), 34, 0, 0xb12eaea0aae85eabull},
      {"70 distinct colours to 256", exact_distinct(70, 900, 14), 256, 0, 0xbb874ee218d41b84ull},
      {"photo 1000x800 to 256", photo(1000, 800, 9), 256, 0, 0x1d7cfbcab7f9cd69ull},
      {"photo 2000x2000 to 256", photo(2000, 2000, 12345), 256, 0, 0x50efc1c0e3eb06e7ull},
      {"148 distinct colours to 0", exact_distinct(148, 900, 15), 0, 0, 0x6373b5d4a92a4620ull},
  };
  for (const PinnedCase& c : cases) {
    const auto [indices, palette] = max_coverage_quantize(c.rgb, c.count, c.kmeans);
    ASSERT_EQ(indices.size(), c.rgb.size() / 3) << c.name;
    EXPECT_EQ(palette.size(), c.count == 0 ? 1u : (c.count > 256 ? 256u : c.count)) << c.name;
    EXPECT_EQ(digest(palette, indices), c.expected) << c.name << ": 0x" << std::hex << digest(palette, indices);
  }
}

// The quantizer rebuilds a map's iteration order from bucket_count_for and
// bucket_of; both must agree with a real map at every size.
TEST(QuantizeMaxCoveragePinned, MapOrderCanBeRebuiltWithoutTheMap) {
  std::vector<Color> colours;
  Lcg g{21};
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t v = g.next();
    colours.push_back(Color{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                            static_cast<std::uint8_t>(v >> 16)});
  }
  ColorIndexMap map(colours);
  std::uint32_t distinct = 0;
  for (std::size_t i = 0; i < colours.size(); ++i) {
    if (!map.get(static_cast<std::uint32_t>(i)).first) ++distinct;
    map.insert(static_cast<std::uint32_t>(i), 0);
    ASSERT_EQ(ColorIndexMap::bucket_count_for(distinct), map.bucket_count()) << distinct;
  }
  EXPECT_EQ(ColorIndexMap::bucket_count_for(0), 11u);
  std::vector<std::pair<std::uint32_t, Color>> expected;
  map.for_each([&](std::uint32_t p, std::uint32_t&) {
    expected.emplace_back(ColorIndexMap::bucket_of(colours[p], map.bucket_count()), colours[p]);
  });
  ASSERT_EQ(expected.size(), distinct);
  EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace mavrel::ops::quantize
