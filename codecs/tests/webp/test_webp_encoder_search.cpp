// The lossless encoder's searches: candidate reference streams, tile
// histograms and their grouping, the coarsening of tile images, and the
// population cost that every choice compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <tuple>

#include "codecs/webp/native/encoder/backward_refs.hpp"
#include "codecs/webp/native/encoder/entropy.hpp"
#include "codecs/webp/native/encoder/histogram.hpp"
#include "codecs/webp/native/encoder/predictor.hpp"

namespace mavrel::codecs::webp {
namespace {

constexpr std::uint64_t LOG2_ONE = std::uint64_t{1} << 23;

TEST(WebpPopulationCost, EmptyAndSingleSymbolTables) {
  std::vector<std::uint32_t> zeros(280, 0);
  EXPECT_EQ(population_cost(zeros), 401814323u + (1600u * 1 + 240u * 280) * 8192u);
  std::vector<std::uint32_t> one(256, 0);
  one[17] = 9;
  // Refined entropy 0: only the code-length estimate (runs 17 zeros, 1 value, 238 zeros).
  EXPECT_EQ(population_cost(one), 401814323u + (240u * 17 + 1600 + 3360 * 1 + 240u * 238 + 1600) * 8192u);
  EXPECT_EQ(fast_log2(0), 0u);
  EXPECT_EQ(fast_log2(256), 8 * LOG2_ONE);
  EXPECT_EQ(fast_log2(1024), 10 * LOG2_ONE);
}

TEST(WebpPopulationCost, CombinedEntropyWithAPrecomputedBaseIsTheSame) {
  std::mt19937 rng(17);
  for (int round = 0; round < 50; ++round) {
    std::array<std::uint32_t, 256> x{}, y{};
    for (int i = 0; i < 256; ++i) {
      if (rng() % 3 == 0) x[i] = rng() % (round < 25 ? 40 : 70000);
      if (rng() % 2 == 0) y[i] = rng() % (round % 2 ? 300 : 5000000);
    }
    EXPECT_EQ(combined_shannon_entropy(x, y, entropy_base(y)), combined_shannon_entropy(x, y));
    if (round < 25) {
      // The same population built sample by sample, in a scattered order.
      SparsePopulation sparse;
      for (int pass = 0; pass < 40; ++pass)
        for (int i = 0; i < 256; ++i) {
          const int bin = (i * 37 + pass) % 256;
          if (x[bin] > static_cast<std::uint32_t>(pass)) sparse.add(bin);
        }
      EXPECT_EQ(combined_shannon_entropy(sparse, y, entropy_base(y)), combined_shannon_entropy(x, y));
      sparse.clear();
      EXPECT_EQ(sparse.counts, (std::array<std::uint32_t, 256>{}));
    }
  }
}

TEST(WebpPopulationCost, AccumulatedPopulationKeepsItsBaseAsTilesAreAdded) {
  std::mt19937 rng(23);
  AccumulatedPopulation acc;
  SparsePopulation tile;
  for (int round = 0; round < 400; ++round) {
    // Tiles of 64 samples, a few bins far past 65536 by the end.
    for (int k = 0; k < 64; ++k) tile.add(rng() % 4 == 0 ? rng() % 256 : 128 + rng() % 5);
    const EntropyBase base = entropy_base(acc.counts);
    EXPECT_EQ(acc.base.sum, base.sum);
    EXPECT_EQ(acc.base.slog_total, base.slog_total);
    EXPECT_EQ(combined_shannon_entropy(tile, acc), combined_shannon_entropy(tile.counts, acc.counts));
    acc.add(tile);
    if (round % 2 == 0) acc.add(tile);  // twice: counts grow faster (and far past 65536 at round 200)
    for (int again = 0; again < 8000 && round == 200; ++again) acc.add(tile);
    tile.clear();
  }
  EXPECT_GT(*std::max_element(acc.counts.begin(), acc.counts.end()), 65536u);
}

TEST(WebpBackwardRefSearch, CandidatesByImageAndCacheOption) {
  BackwardRefsWorkspace ws;
  const std::vector<std::uint32_t> one{0xFF102030u};
  ASSERT_TRUE(find_backward_refs(one, 1, true, 80, 4, ws, nullptr).has_value());
  ASSERT_EQ(ws.candidates.size(), 2u);
  EXPECT_EQ(ws.candidates[0].refs, BackwardRefs{BackwardRef::literal(0xFF102030u)});

  const std::vector<std::uint32_t> two{0xFF000001u, 0xFF000001u};
  ASSERT_TRUE(find_backward_refs(two, 2, false, 80, 11, ws, nullptr).has_value());
  ASSERT_EQ(ws.candidates.size(), 1u);
  EXPECT_EQ(ws.candidates[0].refs.size(), 2u);

  std::vector<std::uint32_t> img(64 * 64);
  std::mt19937 rng(3);
  for (auto& p : img) p = 0xFF000000u | (rng() % 8) * 0x20202u;
  ASSERT_TRUE(find_backward_refs(img, 64, true, 80, 5, ws, nullptr).has_value());
  EXPECT_EQ(ws.candidates.size(), 1u);
  ASSERT_TRUE(find_backward_refs(img, 64, true, 80, 4, ws, nullptr).has_value());
  EXPECT_EQ(ws.candidates.size(), 2u);
  // Every candidate covers the pixels exactly, copies reach back inside the image.
  for (const auto& cand : ws.candidates) {
    std::uint64_t p = 0;
    for (const auto& r : cand.refs) {
      if (r.kind == BackwardRef::Kind::Copy) {
        ASSERT_GE(r.distance, 1u);
        ASSERT_LE(r.distance, p);
        for (std::uint64_t k = 0; k < r.length; ++k) ASSERT_EQ(img[p + k], img[p + k - r.distance]);
        p += r.length;
      } else {
        ++p;
      }
    }
    EXPECT_EQ(p, img.size());
    EXPECT_LE(cand.cache_bits, 4);
  }
}

// Pictures of repeated pieces at many distances: matches of different
// distances overlap everywhere, so the pooled match search (pieces of 65536
// positions) has to continue across its piece boundaries.
std::vector<std::uint32_t> repeated_pieces(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> img(std::size_t{w} * h);
  for (std::size_t i = 0; i < img.size();) {
    const std::size_t len = 1 + rng() % 40;
    const std::uint32_t kind = rng() % 4;
    for (std::size_t k = 0; k < len && i < img.size(); ++k, ++i) {
      if (kind == 0 || i < 3000) img[i] = 0xFF000000u | (rng() % 3) * 0x010101u;
      else if (kind == 1) img[i] = img[i - 1];
      else if (kind == 2) img[i] = img[i - w];
      else img[i] = img[i - 1 - (seed * 977 + i / 1000) % 2500];
    }
  }
  return img;
}

TEST(WebpBackwardRefSearch, PooledSearchGivesTheSerialMatchesAndCandidates) {
  // With a controller the search runs serially, position after position.
  for (std::uint32_t seed : {1u, 5u, 14u}) {
    SCOPED_TRACE(seed);
    const std::uint32_t w = 700, h = 400;
    const std::vector<std::uint32_t> img = repeated_pieces(w, h, seed);
    BackwardRefsWorkspace pooled, serial;
    ASSERT_TRUE(find_backward_refs(img, w, true, 80, 11, pooled, nullptr).has_value());
    auto controller = LimitsController::create(std::uint64_t{1} << 50, LimitResource::EncodeWorkUnits);
    ASSERT_TRUE(controller.has_value());
    ASSERT_TRUE(find_backward_refs(img, w, true, 80, 11, serial, &*controller).has_value());
    ASSERT_EQ(pooled.chain.size(), serial.chain.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < img.size(); ++i)
      if (pooled.chain[i].distance != serial.chain[i].distance || pooled.chain[i].length != serial.chain[i].length)
        ++differing;
    EXPECT_EQ(differing, 0u);
    ASSERT_EQ(pooled.candidates.size(), serial.candidates.size());
    for (std::size_t c = 0; c < pooled.candidates.size(); ++c) {
      EXPECT_EQ(pooled.candidates[c].cache_bits, serial.candidates[c].cache_bits);
      EXPECT_EQ(pooled.candidates[c].cost, serial.candidates[c].cost);
      EXPECT_TRUE(pooled.candidates[c].refs == serial.candidates[c].refs);
    }
  }
}

// Noise of `colours` grey levels, with runs of one level (`runs` in 64 of
// starting at each pixel): pairs and triples repeat far more often than the
// search may look, so its step budget and window decide the matches.
std::vector<std::uint32_t> level_noise(std::uint32_t w, std::uint32_t h, std::uint32_t colours, std::uint32_t runs,
                                       std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> img(std::size_t{w} * h);
  for (std::size_t i = 0; i < img.size();) {
    const std::uint32_t v = 0xFF000000u | (rng() % colours) * 0x010101u;
    const std::size_t len = rng() % 64 < runs ? 3 + rng() % 300 : 1;
    for (std::size_t k = 0; k < len && i < img.size(); ++k) img[i++] = v;
  }
  return img;
}

TEST(WebpBackwardRefSearch, MatchesAreThoseOfTheStepByStepChainWalk) {
  // With a controller every base walks its pair chain step by step; without,
  // the walk moves to the chain of the base's first three pixels once a
  // match of two is known. Both must find the same matches, at every budget
  // (quality 80, 60, 30: 58, 36 and 15 steps) and window (all, 256 and 64
  // rows), small pictures (searched in one piece) and large ones.
  struct Case {
    std::uint32_t w, h, colours, runs;
    int quality;
  };
  for (const Case& c : {Case{400, 300, 2, 0, 80}, Case{400, 300, 3, 2, 60}, Case{200, 700, 2, 1, 30},
                        Case{97, 61, 2, 0, 80}, Case{97, 61, 4, 8, 30}, Case{640, 200, 16, 20, 80}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " colours " << c.colours << " q" << c.quality);
    const std::vector<std::uint32_t> img = level_noise(c.w, c.h, c.colours, c.runs, c.w + c.colours);
    BackwardRefsWorkspace fast, stepwise;
    ASSERT_TRUE(find_backward_refs(img, c.w, false, c.quality, 0, fast, nullptr).has_value());
    auto controller = LimitsController::create(std::uint64_t{1} << 50, LimitResource::EncodeWorkUnits);
    ASSERT_TRUE(controller.has_value());
    ASSERT_TRUE(find_backward_refs(img, c.w, false, c.quality, 0, stepwise, &*controller).has_value());
    ASSERT_EQ(fast.chain.size(), stepwise.chain.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < img.size(); ++i)
      if (fast.chain[i].distance != stepwise.chain[i].distance || fast.chain[i].length != stepwise.chain[i].length)
        ++differing;
    EXPECT_EQ(differing, 0u);
  }
}

// A picture and its stream together: literals drawn from `colours` colours
// (transparent black among them, the colour an untouched cache slot holds)
// and copies of 1..60 pixels at distances 1..300.
struct PictureStream {
  std::vector<std::uint32_t> pixels;
  BackwardRefs refs;
};
PictureStream random_stream(std::size_t n, std::uint32_t colours, std::uint32_t seed) {
  std::mt19937 rng(seed);
  PictureStream s;
  while (s.pixels.size() < n) {
    const std::size_t p = s.pixels.size();
    if (p > 0 && rng() % 4 == 0) {
      const std::size_t d = 1 + rng() % std::min<std::size_t>(p, 300);
      const std::size_t len = std::min<std::size_t>(1 + rng() % 60, n - p);
      for (std::size_t k = 0; k < len; ++k) s.pixels.push_back(s.pixels[p + k - d]);
      s.refs.push_back(BackwardRef::copy(d, len));
    } else {
      const std::uint32_t c = rng() % colours;
      const std::uint32_t argb = c == 0 ? 0u : 0xFF000000u | (c * 0x9E3779B1u & 0xFFFFFFu);
      s.pixels.push_back(argb);
      s.refs.push_back(BackwardRef::literal(argb));
    }
  }
  return s;
}

TEST(WebpColourCacheChoice, AllSizesFromOnePassAreThoseOfOnePassPerSize) {
  // With a controller every size is counted by its own pass over the stream.
  for (std::uint32_t colours : {3u, 40u, 700u, 20000u}) {
    const PictureStream s = random_stream(30000, colours, colours);
    for (std::uint8_t max_bits = 0; max_bits <= 11; ++max_bits) {
      SCOPED_TRACE(::testing::Message() << colours << " colours, max " << int(max_bits));
      BackwardRefsWorkspace one_pass, per_size;
      auto a = choose_colour_cache_bits(s.pixels, s.refs, max_bits, one_pass, nullptr);
      auto controller = LimitsController::create(std::uint64_t{1} << 50, LimitResource::EncodeWorkUnits);
      ASSERT_TRUE(controller.has_value());
      auto b = choose_colour_cache_bits(s.pixels, s.refs, max_bits, per_size, &*controller);
      ASSERT_TRUE(a.has_value());
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(a->cache_bits, b->cache_bits);
      EXPECT_EQ(a->cost, b->cost);
      EXPECT_TRUE(a->refs == b->refs);
      // Priced without the rewrite: the same size and estimate.
      const CachePrice price = price_colour_cache_bits(s.pixels, s.refs, max_bits);
      EXPECT_EQ(price.bits, b->cache_bits);
      EXPECT_EQ(price.cost, b->cost);
    }
  }
}

TEST(WebpBackwardRefSearch, SolidImageIsOneLiteralAndLongCopies) {
  BackwardRefsWorkspace ws;
  const std::vector<std::uint32_t> solid(10000, 0xFF336699u);
  ASSERT_TRUE(find_backward_refs(solid, 100, false, 80, 0, ws, nullptr).has_value());
  ASSERT_EQ(ws.candidates.size(), 1u);
  const auto& refs = ws.candidates[0].refs;
  ASSERT_GE(refs.size(), 2u);
  EXPECT_EQ(refs[0], BackwardRef::literal(0xFF336699u));
  std::uint64_t covered = 1;
  for (std::size_t i = 1; i < refs.size(); ++i) {
    ASSERT_EQ(refs[i].kind, BackwardRef::Kind::Copy);
    EXPECT_LE(refs[i].length, MAX_COPY_LENGTH);
    covered += refs[i].length;
  }
  EXPECT_EQ(covered, solid.size());
}

TEST(WebpBoxChain, ShortImagesAndTheWindow) {
  PixelVector<std::uint16_t> counts;
  HashChain chain(1, HashChainEntry{7, 9});
  const std::vector<std::uint32_t> one{5};
  ASSERT_TRUE(build_box_chain(one, 1, chain, counts, nullptr).has_value());
  EXPECT_EQ(chain[0].distance, 7u);

  // Width 1: a run of 20 equal pixels matches at distance 1.
  std::vector<std::uint32_t> column(20, 0xFF00FF00u);
  HashChain c2(column.size());
  ASSERT_TRUE(build_box_chain(column, 1, c2, counts, nullptr).has_value());
  EXPECT_EQ(c2[0].length, 0u);
  EXPECT_EQ(c2[1].distance, 1u);
  EXPECT_EQ(c2[1].length, 19u);
  EXPECT_EQ(c2[15].length, 5u);
  EXPECT_EQ(c2[16].length, 0u);  // a match of 4 is not kept
}

TEST(WebpClustering, OneTileForSubImages) {
  HistogramClusterWorkspace ws;
  const BackwardRefs refs = {BackwardRef::literal(0xFF010203u), BackwardRef::copy(1, 30),
                             BackwardRef::literal(0xFF040506u)};
  ASSERT_TRUE(cluster_vp8l_histograms(refs, 8, 4, 0, 80, 31, ws, nullptr).has_value());
  ASSERT_EQ(ws.symbols.size(), 1u);
  EXPECT_EQ(ws.symbols[0], 0);
  ASSERT_EQ(ws.groups.size(), 1u);
  EXPECT_EQ(ws.groups[0].literal[2], 1u);
  EXPECT_EQ(ws.groups[0].literal[5], 1u);
  EXPECT_EQ(ws.groups[0].literal[256 + prefix_encode(30).code], 1u);
  EXPECT_EQ(ws.groups[0].red[1] + ws.groups[0].red[4], 2u);
}

TEST(WebpClustering, TilesMapToGroupsThatHoldTheirCounts) {
  // Two very different halves: left noise, right flat.
  const std::uint32_t w = 64, h = 64;
  std::vector<std::uint32_t> img(w * h);
  std::mt19937 rng(5);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) img[y * w + x] = x < 32 ? 0xFF000000u | (rng() & 0xFFFFFF) : 0xFF808080u;
  BackwardRefs refs;
  for (std::uint32_t p : img) refs.push_back(BackwardRef::literal(p));
  HistogramClusterWorkspace ws;
  ASSERT_TRUE(cluster_vp8l_histograms(refs, w, h, 0, 80, 3, ws, nullptr).has_value());
  ASSERT_EQ(ws.symbols.size(), 64u);
  std::uint64_t total = 0;
  for (const auto& g : ws.groups)
    for (std::uint32_t v : g.alpha) total += v;
  EXPECT_EQ(total, w * h);
  for (std::uint16_t s : ws.symbols) EXPECT_LT(s, ws.groups.size());
  EXPECT_NE(ws.symbols[0], ws.symbols[7]);  // a noise tile and a flat tile
}

TEST(WebpClustering, PooledTileMappingGivesTheSerialGroups) {
  // With a controller the tiles are mapped to their groups one after another;
  // without, on the pool. Tiles of shaded noise of several kinds (and empty
  // tiles, which take the group before them) give many groups to choose from.
  const std::uint32_t w = 320, h = 200;
  std::vector<std::uint32_t> img(std::size_t{w} * h);
  std::mt19937 rng(11);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t kind = (x / 40 + y / 25) % 5;
      const std::uint32_t spread = 1u << (kind + 1);
      img[y * w + x] = 0xFF000000u | ((x + rng() % spread) & 0xFF) << 16 | ((y + rng() % spread) & 0xFF) << 8 |
                       (kind * 40 + rng() % spread);
    }
  BackwardRefs refs;
  for (std::size_t i = 0; i < img.size();) {
    // Rows 100..131 are one long run of copies: their tiles hold no references.
    if (i == std::size_t{100} * w) {
      for (std::size_t k = 0; k < 32 * w / 4000; ++k) refs.push_back(BackwardRef::copy(1, 4000));
      i += 32 * w / 4000 * 4000;
      continue;
    }
    refs.push_back(BackwardRef::literal(img[i++]));
  }
  HistogramClusterWorkspace pooled, serial;
  ASSERT_TRUE(cluster_vp8l_histograms(refs, w, h, 0, 80, 3, pooled, nullptr).has_value());
  auto controller = LimitsController::create(std::uint64_t{1} << 50, LimitResource::EncodeWorkUnits);
  ASSERT_TRUE(controller.has_value());
  ASSERT_TRUE(cluster_vp8l_histograms(refs, w, h, 0, 80, 3, serial, &*controller).has_value());
  EXPECT_GT(pooled.groups.size(), 3u);
  EXPECT_EQ(pooled.symbols, serial.symbols);
  ASSERT_EQ(pooled.groups.size(), serial.groups.size());
  for (std::size_t g = 0; g < pooled.groups.size(); ++g) {
    EXPECT_EQ(pooled.groups[g].literal, serial.groups[g].literal);
    EXPECT_EQ(pooled.groups[g].red, serial.groups[g].red);
    EXPECT_EQ(pooled.groups[g].blue, serial.groups[g].blue);
  }
}

TEST(WebpSamplingReduction, SquaresRowsAndLimits) {
  std::vector<std::uint16_t> quads = {1, 1, 2, 2,  //
                                      1, 1, 2, 2,  //
                                      3, 3, 4, 4,  //
                                      3, 3, 4, 4};
  auto b = reduce_entropy_image_sampling(quads, 32, 32, 3, nullptr);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, 4);
  EXPECT_EQ(quads, (std::vector<std::uint16_t>{1, 2, 3, 4}));

  std::vector<std::uint16_t> rows = {1, 2, 3, 4};
  b = reduce_entropy_image_sampling(rows, 32, 8, 31, nullptr);
  EXPECT_EQ(*b, 31);
  std::vector<std::uint16_t> differ = {1, 1, 2, 2};
  b = reduce_entropy_image_sampling(differ, 16, 16, 3, nullptr);
  EXPECT_EQ(*b, 3);
  EXPECT_EQ(differ.size(), 4u);

  // A grey image's predictor tiles are all equal: 9 bits, one tile.
  std::vector<std::uint32_t> grey(100 * 60, 0xFF404040u);
  PredictorScratch scratch;
  auto p = build_grey_predictor_image(grey, 100, 60, 3, scratch, nullptr);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, 9);
  EXPECT_EQ(scratch.tiles, std::vector<std::uint32_t>{0xFF000C00u});
}

TEST(WebpPredictor, TransparentPixelsLoseTheirColour) {
  std::vector<std::uint32_t> a = {0xFF102030u, 0x00AABBCCu, 0xFF405060u, 0x00112233u};
  std::vector<std::uint32_t> b = {0xFF102030u, 0x00000000u, 0xFF405060u, 0x00000000u};
  PredictorScratch s1, s2;
  ASSERT_TRUE(build_predictor_image(a, 2, 2, 3, s1, nullptr).has_value());
  ASSERT_TRUE(build_predictor_image(b, 2, 2, 3, s2, nullptr).has_value());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[1] & 0x00FFFFFFu, 0u);
}

// A photograph-like picture with runs, noise and transparent patches.
std::vector<std::uint32_t> shaded_with_holes(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> img(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t r = (x * 3 + y + rng() % 9) & 0xFF, g = (x + 2 * y + rng() % 5) & 0xFF;
      const std::uint32_t b = (x * y / 64 + rng() % 3) & 0xFF;
      const bool hole = (x / 16 + y / 16) % 5 == 0 && rng() % 4 != 0;
      img[std::size_t{y} * w + x] = (hole ? 0u : 0xFF000000u) | r << 16 | g << 8 | b;
    }
  return img;
}

TEST(WebpTransformSearch, PooledSearchesChooseAsTheSerialOnes) {
  // With a controller both searches run on the calling thread, tile after tile.
  for (const auto& [w, h, bits] : {std::tuple{203u, 157u, 3}, std::tuple{260u, 190u, 4}, std::tuple{64u, 9u, 3}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h << " bits " << bits);
    const std::vector<std::uint32_t> img = shaded_with_holes(w, h, w);
    auto controller = LimitsController::create(std::uint64_t{1} << 50, LimitResource::EncodeWorkUnits);
    ASSERT_TRUE(controller.has_value());
    std::vector<std::uint32_t> pooled = img, serial = img;
    PredictorScratch ps, ss;
    const auto pooled_bits = build_predictor_image(pooled, w, h, static_cast<std::uint8_t>(bits), ps, nullptr);
    const auto serial_bits = build_predictor_image(serial, w, h, static_cast<std::uint8_t>(bits), ss, &*controller);
    ASSERT_TRUE(pooled_bits.has_value() && serial_bits.has_value());
    EXPECT_EQ(*pooled_bits, *serial_bits);
    EXPECT_EQ(ps.tiles, ss.tiles);
    EXPECT_EQ(pooled, serial);
    // Several predictors were chosen (the search had choices to make).
    std::vector<std::uint32_t> modes = ps.tiles;
    std::sort(modes.begin(), modes.end());
    EXPECT_GT(std::unique(modes.begin(), modes.end()) - modes.begin(), 2);

    std::vector<std::uint32_t> pooled_tiles, serial_tiles;
    const auto pc = build_cross_colour_image(pooled, w, h, static_cast<std::uint8_t>(bits), pooled_tiles, ps, nullptr);
    const auto sc =
        build_cross_colour_image(serial, w, h, static_cast<std::uint8_t>(bits), serial_tiles, ss, &*controller);
    ASSERT_TRUE(pc.has_value() && sc.has_value());
    EXPECT_EQ(*pc, *sc);
    EXPECT_EQ(pooled_tiles, serial_tiles);
    EXPECT_EQ(pooled, serial);
  }
}

TEST(WebpPopulationCost, SlogTableHoldsTheSameValues) {
  SlogTable table;
  table.prepare(300, false);
  EXPECT_EQ(table.size(), 301u);
  table.prepare(200000, true);  // grows, on the pool
  table.prepare(1000, true);    // kept
  ASSERT_EQ(table.size(), 200001u);
  for (std::uint32_t v : {0u, 1u, 2u, 255u, 256u, 257u, 4095u, 65535u, 65536u, 65537u, 131071u, 199999u, 200000u,
                          200001u, 5000000u, 0xFFFFFFFFu})
    EXPECT_EQ(table(v), fast_slog2(v)) << v;
}

}  // namespace
}  // namespace mavrel::codecs::webp
