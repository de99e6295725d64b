// The float rank twins against an oracle of the CPU's order rule, and each
// vector twin against the scalar twin: NaNs of both signs and several
// payloads, infinities, both zeros, denormals and repeated values, at widths
// around every twin's lanes, one-pixel sides, every window path (the 3 × 3
// transposition and plain network, the key networks, the bisection).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/rank.hpp"
#include "compute/pool_cpu/ops/rank_float.hpp"
#include "compute/pool_cpu/ops/rank_select.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using support::SimdTier;

namespace {

using Bits = std::vector<std::uint32_t>;

// Samples drawn from a pool of awkward values, or (plain) from ordinary
// ones with repeats.
Bits float_samples(std::size_t n, std::uint32_t seed, bool plain) {
  static const std::uint32_t awkward[] = {
      0x00000000u, 0x80000000u, 0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFBFFFFFu, 0x7FC01234u,
      0x7F800000u, 0xFF800000u, 0x00000001u, 0x80000001u, 0x3F800000u, 0xBF800000u, 0x3F800000u,
      0x40490FDBu, 0xC2C80000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x3E800000u, 0x42C80000u};
  Bits v(n);
  std::uint32_t s = seed * 2654435761u + 7u;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    if (plain) {
      b = std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<int>(s >> 27) - 16) * 0.5f);
    } else {
      b = awkward[(s >> 24) % std::size(awkward)];
    }
  }
  return v;
}

// The rule written another way: a 3 × 3 window's NaN-free runs each sorted
// stably by `<` with the NaNs in place; a larger window sorted by the total
// order of the bits.
std::uint32_t oracle(std::vector<std::uint32_t> window, std::size_t size, std::size_t rank) {
  auto key = [](std::uint32_t b) { return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u; };
  if (size <= 3) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= window.size(); ++i) {
      const bool nan = i < window.size() && std::isnan(std::bit_cast<float>(window[i]));
      if (i == window.size() || nan) {
        std::stable_sort(window.begin() + static_cast<std::ptrdiff_t>(start),
                         window.begin() + static_cast<std::ptrdiff_t>(i), [](std::uint32_t a, std::uint32_t b) {
                           return std::bit_cast<float>(a) < std::bit_cast<float>(b);
                         });
        start = i + 1;
      }
    }
  } else {
    std::sort(window.begin(), window.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  }
  return window[rank];
}

Bits oracle_image(const Bits& src, std::size_t w, std::size_t h, std::size_t size, std::size_t rank) {
  Bits out(w * h);
  const auto r = static_cast<std::int64_t>(size / 2);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::vector<std::uint32_t> win;
      for (std::int64_t dy = -r; dy <= r; ++dy) {
        for (std::int64_t dx = -r; dx <= r; ++dx) {
          const auto yy = std::clamp<std::int64_t>(static_cast<std::int64_t>(y) + dy, 0, static_cast<std::int64_t>(h) - 1);
          const auto xx = std::clamp<std::int64_t>(static_cast<std::int64_t>(x) + dx, 0, static_cast<std::int64_t>(w) - 1);
          win.push_back(src[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)]);
        }
      }
      out[y * w + x] = oracle(std::move(win), size, rank);
    }
  }
  return out;
}

Bits run_band(FloatRankBand band, const Bits& src, std::size_t w, std::size_t h, std::size_t size, std::size_t rank,
              std::size_t band_rows) {
  Bits out(w * h, 0xDEADBEEFu);
  std::optional<SelectNetwork> net;
  if (size >= 3 && size <= FLOAT_RANK_NETWORK_MAX_SIZE) net = select_network(size * size, rank);
  FloatRankFrame f;
  f.src = reinterpret_cast<const std::uint8_t*>(src.data());
  f.out = reinterpret_cast<std::uint8_t*>(out.data());
  f.width = w;
  f.height = h;
  f.size = size;
  f.rank = rank;
  f.network = net ? &*net : nullptr;
  for (std::size_t y = 0; y < h; y += band_rows) band(f, y, std::min(h, y + band_rows));
  return out;
}

}  // namespace

// Every twin, every window path, the ends and the middle of the ranks, on
// awkward and on plain samples (the 3 × 3 window's plain network runs where
// a row band holds no NaN and no -0), over bands of a few rows.
TEST(FloatRank, EveryTwinFollowsTheOrderRule) {
  struct Shape {
    std::size_t w, h;
  };
  const Shape shapes[] = {{1, 1}, {1, 6}, {7, 1}, {3, 3}, {5, 4}, {9, 3}, {17, 5}, {33, 4}, {70, 3}};
  const std::size_t sizes[] = {1, 3, 5, 7, 9, 15, 17, 21};
  for (const Shape& s : shapes) {
    for (std::size_t size : sizes) {
      const std::size_t n = size * size;
      for (std::size_t rank : {std::size_t{0}, std::size_t{1}, n / 2, n - 2, n - 1}) {
        if (rank >= n) continue;
        for (int data = 0; data < 3; ++data) {
          Bits src = float_samples(s.w * s.h, static_cast<std::uint32_t>(s.w * 31 + size + data), data != 0);
          if (data == 2 && s.h > 2) src[s.w * (s.h - 1)] = 0x7FC00000u;  // one NaN in the last row only
          const Bits expected = oracle_image(src, s.w, s.h, size, rank);
          for (int t = 0; t <= static_cast<int>(support::detected_tier()); ++t) {
            const FloatRankBand band = float_rank_band_twins().at(static_cast<SimdTier>(t));
            if (band == nullptr) continue;
            const Bits got = run_band(band, src, s.w, s.h, size, rank, 2);
            ASSERT_EQ(got, expected) << support::tier_name(static_cast<SimdTier>(t)) << ": " << s.w << "x" << s.h << ", size "
                                     << size << ", rank " << rank << ", data " << data;
          }
        }
      }
    }
  }
}

// Ties of +0 and -0 keep their gathered order in a 3 × 3 window; larger
// windows put -0 first. NaNs of a 5 × 5 window sort by sign to the ends.
TEST(FloatRank, ZerosAndNaNsInWindows) {
  const std::uint32_t p0 = 0x00000000u, n0 = 0x80000000u, qnan = 0x7FC00000u, neg_nan = 0xFFC00000u;
  // A 3 × 3 image: the centre's window is the image in order.
  const Bits zeros3 = {n0, p0, n0, p0, n0, p0, n0, p0, n0};
  for (int t = 0; t <= static_cast<int>(support::detected_tier()); ++t) {
    const FloatRankBand band = float_rank_band_twins().at(static_cast<SimdTier>(t));
    if (band == nullptr) continue;
    for (std::size_t rank = 0; rank < 9; ++rank) {
      EXPECT_EQ(run_band(band, zeros3, 3, 3, 3, rank, 3)[4], zeros3[rank]) << support::tier_name(static_cast<SimdTier>(t));
    }
    // 5 × 5: twelve -0 and thirteen +0; the median is +0, rank 11 is -0. A
    // negative NaN is the least value, a positive one the greatest.
    Bits zeros5(25, p0);
    for (std::size_t i = 0; i < 12; ++i) zeros5[2 * i] = n0;
    EXPECT_EQ(run_band(band, zeros5, 5, 5, 5, 12, 5)[12], p0);
    EXPECT_EQ(run_band(band, zeros5, 5, 5, 5, 11, 5)[12], n0);
    zeros5[7] = neg_nan;
    zeros5[20] = qnan;
    EXPECT_EQ(run_band(band, zeros5, 5, 5, 5, 0, 5)[12], neg_nan);
    EXPECT_EQ(run_band(band, zeros5, 5, 5, 5, 24, 5)[12], qnan);
  }
}

// Through the executor: an image over the pool's threshold gives the same
// bits on every tier and in any bands (the scalar twin as the reference), and
// windows beyond the twins' largest side keep the general path's values.
TEST(FloatRank, TheFilterOnThePoolMatchesTheScalarTwin) {
  const std::uint32_t w = 700, h = 400;
  Bits src = float_samples(std::size_t{w} * h, 5, true);
  for (std::size_t i = 0; i < src.size(); i += 977) src[i] = 0x7FC00000u;
  std::vector<std::uint8_t> bytes(src.size() * 4);
  std::memcpy(bytes.data(), src.data(), bytes.size());
  const DynamicImage in = pool_cpu_test::bytes_image(4, w, h, bytes);
  for (std::uint32_t size : {3u, 5u}) {
    std::optional<DynamicImage> expected;
    for (int t = 0; t <= static_cast<int>(support::detected_tier()); ++t) {
      support::ScopedTierCap cap(static_cast<SimdTier>(t));
      std::optional<SimdTier> ran;
      auto out = rank_filter_impl(in, size, size * size / 2, "F", &ran);
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(ran, float_rank_band_twins().pick().tier);
      if (!expected) {
        expected = std::move(*out);
      } else {
        EXPECT_EQ(*out, *expected) << "size " << size << ", tier " << support::tier_name(static_cast<SimdTier>(t));
      }
    }
  }
  // A 65 × 65 window on a small image: the general path, the oracle's value.
  const Bits small = float_samples(9 * 7, 8, false);
  std::vector<std::uint8_t> sb(small.size() * 4);
  std::memcpy(sb.data(), small.data(), sb.size());
  std::optional<SimdTier> untouched;
  auto big = rank_filter_impl(pool_cpu_test::bytes_image(4, 9, 7, sb), 65, 2000, "F", &untouched);
  ASSERT_TRUE(big);
  Bits got(small.size());
  std::memcpy(got.data(), big->as_bytes().data(), sb.size());
  EXPECT_EQ(got, oracle_image(small, 9, 7, 65, 2000));
  EXPECT_FALSE(untouched.has_value());
}
