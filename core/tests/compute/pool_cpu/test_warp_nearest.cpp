// Every twin of the nearest warps against the scalar twin, byte for byte:
// pixel sizes 1 to 4, segments of every length up to past several groups,
// the 16.16 walk inside and outside 32-bit range, every map kind with
// points on and beside the source edges (-0.3, -0, 0, the last column), a
// zero perspective denominator, and the three outside rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "compute/pool_cpu/ops/warp_nearest.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;
using namespace mavrel::compute::pool_cpu;
using namespace mavrel::compute::pool_cpu::warp_nearest;
using support::SimdTier;

// A named namespace: the test files of a batch share one anonymous one.
namespace warp_nearest_test {

template <class Fn>
std::vector<SimdTier> vector_tiers(const support::Twins<Fn>& twins) {
  std::vector<SimdTier> out;
  for (int t = 1; t <= static_cast<int>(support::detected_tier()); ++t) {
    if (twins.at(static_cast<SimdTier>(t)) != nullptr) out.push_back(static_cast<SimdTier>(t));
  }
  return out;
}

struct Picture {
  std::vector<std::uint8_t> bytes;  // exactly w × h pixels
  Source src;
};

Picture picture(std::size_t w, std::size_t h, std::uint32_t pixel, std::uint32_t seed) {
  Picture p;
  p.bytes.resize(w * h * pixel);
  std::mt19937 rng(seed);
  for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
  p.src = Source{p.bytes.data(), w, h, pixel};
  return p;
}

constexpr std::uint8_t FILL[4] = {0xF1, 0xF2, 0xF3, 0xF4};
constexpr std::size_t GUARD = 32;

template <class Fn, class Walk>
std::vector<std::uint8_t> run(Fn fn, const Source& s, const Walk& walk, std::size_t x0, std::size_t x1) {
  // A row with something in it already (the Keep rule leaves it) and guard
  // bytes after it.
  std::vector<std::uint8_t> row(x1 * s.pixel + GUARD);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 7 + 3);
  fn(s, walk, FILL, row.data(), x0, x1);
  return row;
}

std::int64_t fixed(double v) { return static_cast<std::int64_t>(std::floor(v * 65536.0 + 0.5)); }

TEST(WarpNearest, FixedWalkTwinsMatchTheScalarTwin) {
  const auto tiers = vector_tiers(fixed_twins());
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  struct Walk {
    const char* name;
    FixedWalk k;
  };
  const Walk walks[] = {
      {"rotation", {fixed(-3.2), fixed(5.7), fixed(0.866), fixed(-0.5)}},
      {"steep", {fixed(20.1), fixed(-1.5), fixed(-0.2), fixed(0.97)}},
      {"scale up", {fixed(0.25), fixed(2.25), fixed(0.5), 0}},
      {"inside edges", {0, fixed(10.999), fixed(1.0), 0}},
      {"just below 0", {-1, 0, 65536, 0}},
      {"no step", {fixed(3.5), fixed(4.5), 0, 0}},
      {"past 32 bits", {std::int64_t{1} << 40, fixed(3.0), -(std::int64_t{1} << 37), 0}},
      {"huge steps",
       {0, 0, std::numeric_limits<std::int64_t>::max() / 3, std::numeric_limits<std::int64_t>::min() / 5}},
  };
  std::uint32_t seed = 1;
  for (std::uint32_t pixel = 1; pixel <= 4; ++pixel) {
    const Picture p = picture(23, 12, pixel, ++seed);
    for (const Walk& w : walks) {
      for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 33u, 70u}) {
        for (std::size_t x0 : {0u, 5u}) {
          const auto want = run(fixed_row_scalar, p.src, w.k, x0, x0 + n);
          for (SimdTier tier : tiers) {
            EXPECT_EQ(run(fixed_twins().at(tier), p.src, w.k, x0, x0 + n), want)
                << support::tier_name(tier) << " " << w.name << " pixel " << pixel << " n " << n << " x0 " << x0;
          }
        }
      }
    }
  }
}

// The scalar twin's rule by hand: the point's integer part picks the pixel,
// negative points and points at the size take the fill.
TEST(WarpNearest, ScalarFixedWalkTakesThePixelUnderThePoint) {
  const std::vector<std::uint8_t> bytes = {10, 11, 12, 20, 21, 22};  // 3 × 2 grey
  const Source s{bytes.data(), 3, 2, 1};
  std::vector<std::uint8_t> row(5, 0);
  // x from -0.5 by 1 along row 1: -0.5 (fill), 0.5, 1.5, 2.5, 3.5 (fill).
  fixed_row_scalar(s, FixedWalk{-32768, 65536 + 100, 65536, 0}, FILL, row.data(), 0, 5);
  EXPECT_EQ(row, (std::vector<std::uint8_t>{0xF1, 20, 21, 22, 0xF1}));
}

WarpMap affine(double a, double b, double c, double d, double e, double f) {
  WarpMap m;
  m.kind = MapKind::Affine;
  m.a = a, m.b = b, m.c = c, m.d = d, m.e = e, m.f = f;
  return m;
}

std::vector<WarpMap> maps() {
  std::vector<WarpMap> out;
  out.push_back(affine(0.9, 0.31, -2.7, -0.2, 1.1, 0.6));
  // Points landing on -0.3, -0, 0 and the last column.
  out.push_back(affine(1.0, 0.0, -0.8, 0.0, 1.0, 0.0));
  out.push_back(affine(-1.0, 0.0, 0.5, 0.0, 0.0, -0.0));
  out.push_back(affine(1.0, 0.0, 21.5, 0.0, 1.0, 0.0));
  WarpMap p;
  p.kind = MapKind::Perspective;
  p.a = 1.1, p.b = 0.1, p.c = -2, p.d = 0.05, p.e = 0.95, p.f = 1.5, p.g = 0.004, p.h = -0.003;
  out.push_back(p);
  // A denominator that reaches 0 along the row (u = 5.5 at v = 0.5).
  WarpMap z = p;
  z.g = -1.0 / 5.5, z.h = 0.0;
  out.push_back(z);
  for (MapKind kind : {MapKind::QuadPlain, MapKind::QuadFused}) {
    WarpMap q;
    q.kind = kind;
    q.q = {0.3, 0.97, 0.11, 0.0031, 1.2, -0.08, 0.9, -0.002};
    out.push_back(q);
  }
  return out;
}

TEST(WarpNearest, MapWalkTwinsMatchTheScalarTwin) {
  const auto tiers = vector_tiers(map_twins());
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  std::uint32_t seed = 50;
  const auto all = maps();
  for (std::uint32_t pixel = 1; pixel <= 4; ++pixel) {
    const Picture p = picture(22, 13, pixel, ++seed);
    for (std::size_t mi = 0; mi < all.size(); ++mi) {
      for (Outside outside : {Outside::Fill, Outside::Keep, Outside::Zero}) {
        for (double v : {0.5, 3.5, 12.5}) {
          for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 8u, 9u, 16u, 17u, 40u}) {
            for (std::size_t origin : {0u, 3u}) {
              const MapWalk walk{&all[mi], v, origin, outside};
              const std::size_t x0 = origin;
              const auto want = run(map_row_scalar, p.src, walk, x0, x0 + n);
              for (SimdTier tier : tiers) {
                EXPECT_EQ(run(map_twins().at(tier), p.src, walk, x0, x0 + n), want)
                    << support::tier_name(tier) << " map " << mi << " outside " << int(outside) << " pixel " << pixel
                    << " v " << v << " n " << n << " origin " << origin;
              }
            }
          }
        }
      }
    }
  }
}

// The scalar map walk by hand: -0.3 is outside, -0 and 0 inside, the
// outside rules fill, zero or keep.
TEST(WarpNearest, ScalarMapWalkInsideTestAndOutsideRules) {
  const std::vector<std::uint8_t> bytes = {10, 11, 12, 13};  // 4 × 1 grey
  const Source s{bytes.data(), 4, 1, 1};
  // sx = u - 0.8 at u = 0.5, 1.5, ...: -0.3, 0.7, 1.7, 2.7, 3.7, 4.7.
  const WarpMap m = affine(1.0, 0.0, -0.8, 0.0, 1.0, 0.0);
  struct Case {
    Outside outside;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {{Outside::Fill, {0xF1, 10, 11, 12, 13, 0xF1}},
                        {Outside::Zero, {0, 10, 11, 12, 13, 0}},
                        {Outside::Keep, {7, 10, 11, 12, 13, 7}}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> row(6, 7);
    map_row_scalar(s, MapWalk{&m, 0.5, 0, c.outside}, FILL, row.data(), 0, 6);
    EXPECT_EQ(row, c.want) << int(c.outside);
  }
  // -0 is inside.
  const WarpMap neg = affine(-0.0, -0.0, -0.0, 0.0, 0.0, 0.0);
  std::vector<std::uint8_t> one(1, 7);
  map_row_scalar(s, MapWalk{&neg, 0.5, 0, Outside::Fill}, FILL, one.data(), 0, 1);
  EXPECT_EQ(one[0], 10);
}

}  // namespace warp_nearest_test
