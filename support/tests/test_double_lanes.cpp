// The double lanes of the vector twins against the scalar operations they
// stand for: the fused multiply-add (formed without a fused instruction in
// the 128-bit lanes) and the stores into samples.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// a[i] × b[i] + c[i] for n a multiple of 8, through one trait's fma.
using FmaFn = void (*)(const double* a, const double* b, const double* c, double* out, std::size_t n);
// The samples the trait's stores give for n sums (n a multiple of 8).
using StoreFn = void (*)(const double* v, std::int32_t* i32, std::uint16_t* u16, std::uint16_t* u16s, float* f32,
                         std::size_t n);

}  // namespace

#define LANES_ENTRY(TRAIT, FMA, STORE)                                                                                 \
  namespace {                                                                                                          \
  void FMA(const double* a, const double* b, const double* c, double* out, std::size_t n) {                            \
    for (std::size_t i = 0; i < n; i += TRAIT::N) {                                                                    \
      TRAIT::storeu(out + i, TRAIT::fma(TRAIT::loadu(a + i), TRAIT::loadu(b + i), TRAIT::loadu(c + i)));               \
    }                                                                                                                  \
  }                                                                                                                    \
  void STORE(const double* v, std::int32_t* i32, std::uint16_t* u16, std::uint16_t* u16s, float* f32, std::size_t n) { \
    for (std::size_t i = 0; i < n; i += TRAIT::N) {                                                                    \
      const TRAIT::R r = TRAIT::loadu(v + i);                                                                          \
      TRAIT::store_i32(i32 + i, r);                                                                                    \
      TRAIT::store_u16(u16 + i, r, false);                                                                             \
      TRAIT::store_u16(u16s + i, r, true);                                                                             \
      TRAIT::store_f32(f32 + i, r);                                                                                    \
    }                                                                                                                  \
  }                                                                                                                    \
  }

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "support/double_lanes_128.hpp"
LANES_ENTRY(Lanes128d, fma_128, store_128)
MAVREL_END_TARGET

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "support/double_lanes_256.hpp"
LANES_ENTRY(Lanes256d, fma_256, store_256)
MAVREL_END_TARGET

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "support/double_lanes_512.hpp"
LANES_ENTRY(Lanes512d, fma_512, store_512)
MAVREL_END_TARGET

using mavrel::support::detected_tier;
using mavrel::support::SimdTier;

namespace {

struct Trait {
  const char* name;
  SimdTier tier;
  FmaFn fma;
  StoreFn store;
};

const Trait TRAITS[] = {{"128", SimdTier::Sse41, fma_128, store_128},
                        {"256", SimdTier::Avx2, fma_256, store_256},
                        {"512", SimdTier::Avx512, fma_512, store_512}};

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// Operands where a fused step and a rounded product then a sum part: ties
// and near-ties of the final rounding, cancellation down to the product's
// error, results that round to ±0, and the values the range guard hands to
// the library (tiny, huge, infinite, NaN).
void add_cases(std::vector<double>& a, std::vector<double>& b, std::vector<double>& c) {
  auto add = [&](double x, double y, double z) {
    a.push_back(x);
    b.push_back(y);
    c.push_back(z);
  };
  const double eps = 0x1p-52;
  // (1 + eps)(1 - eps) = 1 - eps^2: c = -1 leaves only the tiny error.
  add(1 + eps, 1 - eps, -1.0);
  add(1 + eps, 1 + eps, -1.0);
  add(1 + eps, 1 + eps, -(1 + 2 * eps));
  // c + a × b exactly halfway between two doubles, or just beside.
  add(1 + 0x1p-27, 1 + 0x1p-27, 1.0);
  add(1 + 0x1p-26, 1 - 0x1p-27, 0x1p-53);
  add(0.1, 10.0, -1.0);
  add(3.0, 1.0 / 3.0, -1.0);
  add(1.0 / 3.0, 3.0, 0x1p-54);
  add(1.0 / 3.0, 3.0, -0x1p-54);
  // c + a × b rounded to nearest is a tie only the product's error breaks:
  // a sum rounded twice lands on the wrong side.
  add(0x1p-53 * (1 + 0x1p-27), 1 - 0x1p-27, 1 + 0x1p-52);
  add(-0x1p-53 * (1 + 0x1p-27), 1 - 0x1p-27, -(1 + 0x1p-52));
  add(0x1p47 * (1 + 0x1p-27), 1 - 0x1p-27, 0x1p100 * (1 + 0x1p-52));
  add(65535.0, 0.0625, 0.5);
  add(-2147483648.0, 0.7000000000000001, 1e9);
  // Zero results and signed zeros.
  add(2.0, 3.0, -6.0);
  add(-2.0, 3.0, 6.0);
  add(0.0, 5.0, -0.0);
  add(-0.0, 5.0, -0.0);
  add(-0.0, 5.0, 0.0);
  add(0.0, -0.0, -0.0);
  // Outside the moderate range, and non-finite.
  add(0x1p-600, 0x1p-600, 1.0);
  add(0x1p-600, 0x1p-500, 0x1p-1074);
  add(0x1p600, 0x1p500, -1.0);
  add(0x1p1000, 4.0, -0x1p1023);
  add(1.0, 1.0, 0x1p1020);
  add(1.0, 1.0, 0x1p-1000);
  add(std::numeric_limits<double>::infinity(), 2.0, 1.0);
  add(std::numeric_limits<double>::infinity(), 0.0, 1.0);
  add(1.0, 1.0, -std::numeric_limits<double>::infinity());
  add(std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0);
  add(std::numeric_limits<double>::denorm_min(), 1.0, 0.0);
  add(std::numeric_limits<double>::max(), 2.0, -std::numeric_limits<double>::max());
}

TEST(DoubleLanes, FusedStepRoundsOnceLikeTheLibrary) {
  std::vector<double> a, b, c;
  add_cases(a, b, c);
  // Random operands in the kernels' range: weights, samples and partial
  // sums, with c often near -a × b so that the sum cancels.
  std::mt19937_64 rng(75);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-40, 40);
  for (int i = 0; i < 200000; ++i) {
    const double x = std::ldexp(unit(rng), expo(rng));
    const double y = std::ldexp(unit(rng), expo(rng));
    double z = std::ldexp(unit(rng), expo(rng));
    if (i % 3 == 0) z = -(x * y) * (1 + std::ldexp(unit(rng), -30));
    if (i % 3 == 1) z = -(x * y);
    a.push_back(x);
    b.push_back(y);
    c.push_back(z);
  }
  while (a.size() % 8 != 0) {
    a.push_back(1.0);
    b.push_back(1.0);
    c.push_back(1.0);
  }
  std::vector<double> out(a.size());
  for (const Trait& t : TRAITS) {
    if (detected_tier() < t.tier) continue;
    t.fma(a.data(), b.data(), c.data(), out.data(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      const double want = std::fma(a[i], b[i], c[i]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[i])) << t.name << " case " << i;
      } else {
        ASSERT_EQ(bits_of(out[i]), bits_of(want))
            << t.name << " case " << i << ": " << a[i] << " * " << b[i] << " + " << c[i];
      }
    }
  }
}

TEST(DoubleLanes, StoresRoundLikeTheScalarRules) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0,
                           -0.0,
                           0.49999999999999994,
                           0.5,
                           1.5,
                           2.5,
                           -0.5,
                           -1.5,
                           -0.49999999999999994,
                           65534.5,
                           65535.4,
                           65535.5,
                           70000.0,
                           -1.0,
                           -0.6,
                           2147483646.5,
                           2147483647.4,
                           2147483647.5,
                           3e9,
                           -2147483647.5,
                           -2147483648.4,
                           -2147483648.5,
                           -3e9,
                           inf,
                           -inf,
                           std::numeric_limits<double>::quiet_NaN(),
                           1.0000000596046448,
                           3.4028235677973366e38,
                           1e300,
                           1e-300,
                           255.5,
                           256.49};
  while (v.size() % 8 != 0) v.push_back(7.25);
  const std::size_t n = v.size();
  std::vector<std::int32_t> i32(n);
  std::vector<std::uint16_t> u16(n), u16s(n);
  std::vector<float> f32(n);
  for (const Trait& t : TRAITS) {
    if (detected_tier() < t.tier) continue;
    t.store(v.data(), i32.data(), u16.data(), u16s.data(), f32.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const double r = v[i] >= 0.0 ? v[i] + 0.5 : v[i] - 0.5;
      std::int32_t want_i = 0;
      std::uint16_t want_u = 0;
      if (!std::isnan(r)) {
        want_i = r <= -2147483648.0 ? INT32_MIN : r >= 2147483647.0 ? INT32_MAX : static_cast<std::int32_t>(r);
        want_u = r <= 0.0 ? 0 : r >= 65535.0 ? 65535 : static_cast<std::uint16_t>(r);
      }
      EXPECT_EQ(i32[i], want_i) << t.name << " " << v[i];
      EXPECT_EQ(u16[i], want_u) << t.name << " " << v[i];
      EXPECT_EQ(u16s[i], static_cast<std::uint16_t>((want_u >> 8) | (want_u << 8))) << t.name << " " << v[i];
      const auto want_f = static_cast<float>(v[i]);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(f32[i]), std::bit_cast<std::uint32_t>(want_f)) << t.name << " " << v[i];
    }
  }
}

}  // namespace
#endif
