/*
 * Checks the tables that tell an output position which run of source pixels to read and with what
 * weights. The tests begin with the weight functions, go on to the builders that turn a function,
 * a support and two sizes into a table in double or fixed-point form, and end with the cache that
 * keeps finished tables. That cache is tried first with made-up tables of a chosen cost, then
 * through the real builders. The real caches last for the whole process, so a test that counts
 * hits needs sizes that earlier tests have not used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "compute/resample_coeffs.hpp"
#include "compute/telemetry.hpp"

using namespace mavrel;
using namespace mavrel::compute;

namespace {

// Switches the calling thread's telemetry on for one test and clears the
// cache counters before and after.
struct TelemetryOn {
  TelemetryOn() {
    set_pipeline_telemetry(true);
    take_resize_coeff_cache_counters();
  }
  ~TelemetryOn() { set_pipeline_telemetry(false); }
};

// Gives hits, then misses, and resets both, so an expectation covers just the calls made since the
// previous one.
ResizeCoeffCacheCounters counters() { return take_resize_coeff_cache_counters(); }

}  // namespace

// ---------------------------------------------------------------------------
// Weight functions

TEST(ResampleWeights, ValuesAtCharacteristicPoints) {
  struct Case {
    const char* name;
    WeightFn f;
    double x;
    double expected;
  };
  // Box counts 0.5 as inside and -0.5 as outside, so a pixel centre on the border between two
  // outputs goes to one of them, not both. Bicubic uses a = -0.5: at 0.5 it gives (1.5 × 0.5 -
  // 2.5) × 0.25 + 1 = 0.5625.
  const Case cases[] = {
      {"box inside at 0.5", box_filter, 0.5, 1.0},
      {"box outside at -0.5", box_filter, -0.5, 0.0},
      {"box at 0", box_filter, 0.0, 1.0},
      {"bilinear at 0", bilinear_filter, 0.0, 1.0},
      {"bilinear at -0.25", bilinear_filter, -0.25, 0.75},
      {"bilinear at 1", bilinear_filter, 1.0, 0.0},
      {"bicubic at 0", bicubic_filter, 0.0, 1.0},
      {"bicubic at 0.5", bicubic_filter, 0.5, 0.5625},
      {"bicubic at 1", bicubic_filter, 1.0, 0.0},
      {"bicubic at -1.5", bicubic_filter, -1.5, -0.0625},
      {"bicubic at 2", bicubic_filter, 2.0, 0.0},
      {"lanczos at 0", lanczos_filter, 0.0, 1.0},
      {"lanczos at 1e-11", lanczos_filter, 1e-11, 1.0},
      {"lanczos at -3", lanczos_filter, -3.0, 0.0},
      {"lanczos at 3", lanczos_filter, 3.0, 0.0},
      {"hamming at 0", hamming_filter, 0.0, 1.0},
      {"hamming at 1", hamming_filter, 1.0, 0.0},
      {"hamming at -1", hamming_filter, -1.0, 0.0},
      {"half-open lanczos at 0", lanczos_filter_half_open, 0.0, 1.0},
      {"half-open lanczos at 3", lanczos_filter_half_open, 3.0, 0.0},
      {"half-open lanczos below -3", lanczos_filter_half_open, -3.0000001, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f(c.x), c.expected) << c.name;
}

TEST(ResampleWeights, SmoothKernelsInsideTheirSupport) {
  const double pi = 3.141592653589793;
  EXPECT_NEAR(lanczos_filter(0.5), (std::sin(pi / 2) / (pi / 2)) * (std::sin(pi / 6) / (pi / 6)), 1e-15);
  EXPECT_NEAR(lanczos_filter(-1.5), lanczos_filter(1.5), 0.0);
  // The window constants are 0.46f and 0.54f, not the double values.
  const double t = 0.5 * pi;
  // std::fma rounds once where a product followed by a sum rounds twice, so rewriting
  // hamming_filter in plain arithmetic could change the last bit and break this exact comparison.
  EXPECT_EQ(hamming_filter(0.5), std::fma(std::cos(t), double{0.46f}, double{0.54f}) * (std::sin(t) / t));
  // The float constants are off by around 1e-8, enough to show in the result; this fails if they
  // become doubles.
  EXPECT_NE(hamming_filter(0.5), (0.54 + 0.46 * std::cos(t)) * (std::sin(t) / t));
}

// At -3 lanczos_filter returns zero, while the half-open variant still evaluates the formula.
// There sin(-3π) is not exactly zero, because π is rounded, which leaves a tiny weight.
TEST(ResampleWeights, HalfOpenLanczosIncludesMinusThree) {
  EXPECT_EQ(lanczos_filter(-3.0), 0.0);
  const double at_minus_three = lanczos_filter_half_open(-3.0);
  EXPECT_NE(at_minus_three, 0.0);
  EXPECT_LT(std::fabs(at_minus_three), 1e-15);
}

TEST(ResampleWeights, FilterTable) {
  struct Case {
    ResampleFilter filter;
    WeightFn f;
    double support;
  };
  const Case cases[] = {
      {ResampleFilter::Nearest, box_filter, 0.5},  {ResampleFilter::Bilinear, bilinear_filter, 1.0},
      {ResampleFilter::Bicubic, bicubic_filter, 2.0}, {ResampleFilter::Lanczos, lanczos_filter, 3.0},
      {ResampleFilter::Box, box_filter, 0.5},      {ResampleFilter::Hamming, hamming_filter, 1.0},
  };
  for (const Case& c : cases) {
    // Nearest and Box share function and support. The function is compared by address, and it is
    // also part of the double cache's key.
    const ResampleKernel k = filter_kernel(c.filter);
    EXPECT_EQ(k.weight, c.f) << static_cast<int>(c.filter);
    EXPECT_EQ(k.support, c.support) << static_cast<int>(c.filter);
  }
}

// ---------------------------------------------------------------------------
// Builders

TEST(ResampleCoefficients, FixedBilinearUpscaleTwoToFour) {
  // The scale is 2/4 = 0.5, so output centres lie at 0.25, 0.75, 1.25 and 1.75, source centres at
  // 0.5 and 1.5. Output 1 is 0.25 and 0.75 away from them, giving weights 0.75 and 0.25, or
  // 3145728 and 1048576 out of 4194304. Output 0 reaches pixel 0 alone, so its single weight is
  // normalised to 1.0.
  const auto t = precompute_coefficients_fixed(4, 2, ResampleFilter::Bilinear);
  EXPECT_EQ(t->starts, (std::vector<std::uint64_t>{0, 0, 0, 1}));
  EXPECT_EQ(t->counts, (std::vector<std::uint64_t>{1, 2, 2, 1}));
  EXPECT_EQ(t->offsets, (std::vector<std::uint64_t>{0, 1, 3, 5}));
  EXPECT_EQ(t->weights, (std::vector<std::int64_t>{4194304, 3145728, 1048576, 1048576, 3145728, 4194304}));
}

TEST(ResampleCoefficients, DoubleBoxDownscaleFourToTwo) {
  // At a scale of 2 the box reaches 1 to either side of the centres 1 and 3, so an output averages
  // two pixels.
  const auto t = precompute_coefficients(2, 4, box_filter, 0.5);
  EXPECT_EQ(t->starts, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(t->counts, (std::vector<std::uint64_t>{2, 2}));
  ASSERT_EQ(t->weights.size(), 2u);
  EXPECT_EQ(t->weights[0], (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(t->weights[1], (std::vector<double>{0.5, 0.5}));
}

TEST(ResampleCoefficients, BoxWindowQuarterToThreeAndThreeQuarters) {
  // The window is 3.5 wide, so output 0 covers 0.25 to 2.0 and output 1 covers 2.0 to 3.75. Pixels
  // 0 and 3 are cut by the window but keep full weight, since the box goes by pixel centres, not
  // by area: 4194304 / 2 = 2097152 per tap.
  const auto t = precompute_coefficients_box(2, 4, 0.25, 3.75, box_filter, 0.5);
  EXPECT_EQ(t.starts, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(t.counts, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(t.offsets, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(t.weights, (std::vector<std::int64_t>{2097152, 2097152, 2097152, 2097152}));
}

TEST(ResampleCoefficients, EqualSizesWithBoxAreIdentity) {
  for (std::uint32_t n : {1u, 2u, 7u, 64u, 1000u}) {
    const auto f = precompute_coefficients_fixed(n, n, ResampleFilter::Box);
    const auto d = precompute_coefficients(n, n, box_filter, 0.5);
    for (std::uint32_t j = 0; j < n; ++j) {
      ASSERT_EQ(f->starts[j], j);
      ASSERT_EQ(f->counts[j], 1u);
      ASSERT_EQ(f->weights[f->offsets[j]], FIXED_WEIGHT_ONE);
      ASSERT_EQ(d->starts[j], j);
      ASSERT_EQ(d->weights[j], (std::vector<double>{1.0}));
    }
  }
}

TEST(ResampleCoefficients, NearestBuildsTheBoxTable) {
  const auto nearest = precompute_coefficients_fixed(5, 13, ResampleFilter::Nearest);
  const auto box = precompute_coefficients_fixed(5, 13, ResampleFilter::Box);
  EXPECT_NE(nearest.get(), box.get());  // separate cache entries
  EXPECT_EQ(nearest->starts, box->starts);
  EXPECT_EQ(nearest->counts, box->counts);
  EXPECT_EQ(nearest->offsets, box->offsets);
  EXPECT_EQ(nearest->weights, box->weights);
}

TEST(ResampleCoefficients, ZeroOutputGivesEmptyTables) {
  // An output size of 0 is valid for all four builders, although 9 / 0 gives no usable scale: the
  // table simply has no entries.
  const auto d = precompute_coefficients(0, 9, bilinear_filter, 1.0);
  const auto f = precompute_coefficients_fixed(0, 9, ResampleFilter::Lanczos);
  const auto b = precompute_coefficients_box(0, 9, 1.0, 2.0, box_filter, 0.5);
  const auto p = precompute_coefficients_per_output(0, 9, 1.0, 2.0, ResampleFilter::Hamming);
  EXPECT_TRUE(d->starts.empty() && d->counts.empty() && d->weights.empty());
  EXPECT_TRUE(f->starts.empty() && f->counts.empty() && f->offsets.empty() && f->weights.empty());
  EXPECT_TRUE(b.starts.empty() && b.weights.empty());
  EXPECT_TRUE(p.starts.empty() && p.weights.empty());
  EXPECT_EQ(resize_coefficients_cost(*d), 0u);
  EXPECT_EQ(fixed_resize_coefficients_cost(*f), 0u);
}

TEST(ResampleCoefficients, InvariantsHoldForEveryFilter) {
  const ResampleFilter filters[] = {ResampleFilter::Bilinear, ResampleFilter::Bicubic, ResampleFilter::Lanczos,
                                    ResampleFilter::Box, ResampleFilter::Hamming};
  // Output size comes first, so {17, 3} enlarges and {250, 4000} shrinks sixteenfold, where a
  // lanczos support of 3 spans about 96 source pixels.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {3, 17}, {17, 3}, {100, 33}, {33, 100}, {250, 4000}};
  for (ResampleFilter filter : filters) {
    for (auto [out, in] : sizes) {
      const auto f = precompute_coefficients_fixed(out, in, filter);
      const ResampleKernel k = filter_kernel(filter);
      const auto d = precompute_coefficients(out, in, k.weight, k.support);
      std::uint64_t offset = 0;
      for (std::uint32_t j = 0; j < out; ++j) {
        // A run has to end inside the source, or a resize loop that follows the table would read
        // past the last pixel.
        ASSERT_LE(f->starts[j] + f->counts[j], in);
        ASSERT_EQ(f->offsets[j], offset);
        offset += f->counts[j];
        // Fixed weights sum to 1.0 up to half a unit per tap.
        const std::int64_t sum = std::accumulate(f->weights.begin() + static_cast<std::ptrdiff_t>(f->offsets[j]),
                                                 f->weights.begin() + static_cast<std::ptrdiff_t>(offset), std::int64_t{0});
        ASSERT_LE(std::llabs(sum - FIXED_WEIGHT_ONE), static_cast<long long>(f->counts[j]));
        ASSERT_LE(d->starts[j] + d->counts[j], in);
        ASSERT_EQ(d->weights[j].size(), d->counts[j]);
        const double dsum = std::accumulate(d->weights[j].begin(), d->weights[j].end(), 0.0);
        ASSERT_NEAR(dsum, 1.0, 1e-12);
      }
      ASSERT_EQ(f->weights.size(), offset);
    }
  }
}

TEST(ResampleCoefficients, WindowBuildersUseSinglePrecisionEnds) {
  // 0.1 is not representable in single precision; the table is the one of
  // its float value.
  const auto a = precompute_coefficients_box(3, 10, 0.1, 9.3, bicubic_filter, 2.0);
  // If a builder used the double ends as given, the centres would shift slightly and the exact
  // comparison of weights could fail.
  const auto b = precompute_coefficients_box(3, 10, double{0.1f}, double{9.3f}, bicubic_filter, 2.0);
  EXPECT_EQ(a.starts, b.starts);
  EXPECT_EQ(a.weights, b.weights);
  const auto c = precompute_coefficients_per_output(3, 10, 0.1, 9.3, ResampleFilter::Bicubic);
  const auto d = precompute_coefficients_per_output(3, 10, double{0.1f}, double{9.3f}, ResampleFilter::Bicubic);
  EXPECT_EQ(c.weights, d.weights);
}

TEST(ResampleCoefficients, PerOutputWindowOutsideTheSourceHasNoTaps) {
  // The window starts beyond the 4 source pixels. The outputs stay in the table with a count of 0,
  // so callers can't assume a first tap.
  const auto t = precompute_coefficients_per_output(2, 4, 8.0, 10.0, ResampleFilter::Bilinear);
  ASSERT_EQ(t.counts.size(), 2u);
  EXPECT_EQ(t.counts, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(t.weights[0].empty() && t.weights[1].empty());
}

TEST(ResampleCoefficients, TableCosts) {
  const auto d = precompute_coefficients(2, 4, box_filter, 0.5);
  EXPECT_EQ(resize_coefficients_cost(*d), 16u * 2 + 8u * 4);
  const auto f = precompute_coefficients_fixed(4, 2, ResampleFilter::Bilinear);
  // The double form costs 16 bytes per output, the fixed form 24 because of its offset, and both
  // add 8 per weight: 48 + 96 = 144 here.
  EXPECT_EQ(fixed_resize_coefficients_cost(*f), 8u * 6 + 24u * 4);
}

// ---------------------------------------------------------------------------
// The cache type on its own

namespace {

struct FakeTable {
  int id = 0;
  std::uint64_t cost = 0;
};

struct FakeCache {
  ResizeCoefficientCache<int, FakeTable> cache;
  int builds = 0;

  std::shared_ptr<const FakeTable> get(int key, std::uint64_t cost = 1) {
    // The first callable runs on a miss, the second prices the new table. On a hit `cost` has no
    // effect, as the earlier table is returned.
    return cache.get(
        key,
        [&] {
          ++builds;
          return std::make_shared<const FakeTable>(FakeTable{key, cost});
        },
        [](const FakeTable& t) { return t.cost; });
  }
  // Whether `key` is cached (a lookup that builds nothing).
  bool holds(int key) {
    // A miss does build, at a cost of 1, and stores the key, which may push out another one; a hit
    // moves the key to the front. Tests therefore ask for the keys they expect to find before
    // those they expect to be gone.
    const int before = builds;
    get(key);
    return builds == before;
  }
};

}  // namespace

TEST(ResampleCache, SeventeenKeysEvictTheFirst) {
  FakeCache c;
  // There is room for 16 entries. Asking for key 1 before the loop below would insert it again and
  // evict key 2.
  for (int k = 1; k <= 17; ++k) c.get(k);
  EXPECT_EQ(c.builds, 17);
  for (int k = 2; k <= 17; ++k) EXPECT_TRUE(c.holds(k)) << k;
  EXPECT_FALSE(c.holds(1));
}

TEST(ResampleCache, HitMovesToTheFront) {
  FakeCache c;
  c.get(100);  // A
  c.get(200);  // B
  c.get(100);  // A again: B is now the oldest
  for (int k = 1; k <= 14; ++k) c.get(k);  // cache full: A, B and 14 more
  c.get(15);                               // evicts B
  EXPECT_TRUE(c.holds(100));
  EXPECT_FALSE(c.holds(200));
}

TEST(ResampleCache, HitReturnsTheSameTable) {
  FakeCache c;
  const auto a = c.get(7);
  const auto b = c.get(7);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(c.builds, 1);
}

TEST(ResampleCache, TableOfExactlyTheBudgetIsCachedAfterEvictingTheRest) {
  FakeCache c;
  c.get(1, 1000);
  c.get(2, 1000);
  c.get(3, 1000);
  // A cost equal to the budget is accepted but leaves no byte for others. Key 4 is looked up
  // first, because rebuilding key 1 would push the total over the budget again.
  const auto big = c.get(4, RESIZE_COEFFICIENT_CACHE_MAX_BYTES);
  EXPECT_TRUE(c.holds(4));
  EXPECT_FALSE(c.holds(1));
}

TEST(ResampleCache, TableOverTheBudgetIsNotCachedAndEvictsNothing) {
  FakeCache c;
  c.get(1, 1000);
  // The caller still gets the table. Its size has to be checked before evicting, or key 1 would be
  // lost for nothing.
  const auto big = c.get(4, RESIZE_COEFFICIENT_CACHE_MAX_BYTES + 1);
  EXPECT_EQ(big->id, 4);
  EXPECT_FALSE(c.holds(4));  // built again (and again not kept)
  EXPECT_TRUE(c.holds(1));
}

TEST(ResampleCache, BudgetEvictsOldestUntilTheNewTableFits) {
  FakeCache c;
  // The division rounds down, so three such tables fit and a fourth does not.
  const std::uint64_t third = RESIZE_COEFFICIENT_CACHE_MAX_BYTES / 3;
  c.get(1, third);
  c.get(2, third);
  c.get(3, third);
  c.get(4, third);  // 4 × third > budget: evicts 1 only
  EXPECT_TRUE(c.holds(4));
  EXPECT_TRUE(c.holds(3));
  EXPECT_TRUE(c.holds(2));
  EXPECT_FALSE(c.holds(1));
}

TEST(ResampleCache, PoisonedLockIsBypassed) {
  FakeCache c;
  c.get(1);
  // Key 1 is stored but gets built anew while the lock is poisoned: one build before and three
  // during make 4.
  c.cache.mutex().poison();
  // Neither looked up nor stored: every request builds its table.
  EXPECT_EQ(c.get(1)->id, 1);
  EXPECT_EQ(c.get(2)->id, 2);
  EXPECT_EQ(c.get(2)->id, 2);
  EXPECT_EQ(c.builds, 4);
  c.cache.mutex().clear_poison();
  EXPECT_TRUE(c.holds(1));   // the entry from before the poisoning is intact
  EXPECT_FALSE(c.holds(2));  // nothing was inserted while poisoned
}

TEST(ResampleCache, PoisonedLockCountsAMiss) {
  TelemetryOn on;
  FakeCache c;
  c.cache.mutex().poison();
  c.get(1);
  c.get(1);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{0, 2}));
}

// ---------------------------------------------------------------------------
// The process-wide caches

TEST(ResampleCache, TelemetryCountsHitsAndMissesOnlyWhenOn) {
  // Telemetry is off, so this miss and hit leave no trace. The next part uses 1239, because the
  // table for 1237 is cached by now and would count as a hit.
  precompute_coefficients_fixed(1237, 311, ResampleFilter::Hamming);
  precompute_coefficients_fixed(1237, 311, ResampleFilter::Hamming);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{0, 0}));
  TelemetryOn on;
  precompute_coefficients_fixed(1239, 311, ResampleFilter::Hamming);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{0, 1}));
  precompute_coefficients_fixed(1239, 311, ResampleFilter::Hamming);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{1, 0}));
  // Double tables have their own cache, so sizes already cached in fixed form miss once, then hit.
  precompute_coefficients(1239, 311, hamming_filter, 1.0);
  precompute_coefficients(1239, 311, hamming_filter, 1.0);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{1, 1}));
}

TEST(ResampleCache, FixedCacheSeventeenKeysEvictTheFirst) {
  TelemetryOn on;
  // Seventeen new keys flush whatever earlier tests stored. Size 900 is the oldest and drops out,
  // while 901 to 916 stay and give the 16 hits below.
  for (std::uint32_t k = 0; k < 17; ++k) precompute_coefficients_fixed(900 + k, 77, ResampleFilter::Bicubic);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{0, 17}));
  for (std::uint32_t k = 1; k < 17; ++k) precompute_coefficients_fixed(900 + k, 77, ResampleFilter::Bicubic);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{16, 0}));
  precompute_coefficients_fixed(900, 77, ResampleFilter::Bicubic);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{0, 1}));
}

TEST(ResampleCache, NearestAndBoxAreSeparateEntries) {
  TelemetryOn on;
  precompute_coefficients_fixed(31, 47, ResampleFilter::Nearest);
  precompute_coefficients_fixed(31, 47, ResampleFilter::Box);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{0, 2}));
  precompute_coefficients_fixed(31, 47, ResampleFilter::Nearest);
  precompute_coefficients_fixed(31, 47, ResampleFilter::Box);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{2, 0}));
}

TEST(ResampleCache, DoubleCacheKeysOnSupportBitsAndFunction) {
  TelemetryOn on;
  // The next three calls change the support, then the function, then swap the sizes. Bilinear and
  // hamming both use a support of 1.0 here, so the function must tell them apart.
  precompute_coefficients(29, 53, bilinear_filter, 1.0);
  precompute_coefficients(29, 53, bilinear_filter, 1.5);
  precompute_coefficients(29, 53, hamming_filter, 1.0);
  precompute_coefficients(53, 29, bilinear_filter, 1.0);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{0, 4}));
  precompute_coefficients(29, 53, bilinear_filter, 1.0);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{1, 0}));
}

TEST(ResampleCache, EmptyTableIsCached) {
  TelemetryOn on;
  // A table that costs 0 is stored like others. No other test here uses the source size 4099,
  // which keeps the first call a miss.
  precompute_coefficients_fixed(0, 4099, ResampleFilter::Bilinear);
  precompute_coefficients_fixed(0, 4099, ResampleFilter::Bilinear);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{1, 1}));
}

TEST(ResampleCache, RealTablesAtAndOverTheBudget) {
  TelemetryOn on;
  // Box at equal sizes: one tap per position, 32 bytes each.
  const auto at = precompute_coefficients_fixed(262'144, 262'144, ResampleFilter::Box);
  // 262144 × (24 + 8) bytes is 8388608, exactly the budget. One more position adds 32 bytes, so
  // the next table is returned but not stored.
  EXPECT_EQ(fixed_resize_coefficients_cost(*at), RESIZE_COEFFICIENT_CACHE_MAX_BYTES);
  const auto over = precompute_coefficients_fixed(262'145, 262'145, ResampleFilter::Box);
  EXPECT_GT(fixed_resize_coefficients_cost(*over), RESIZE_COEFFICIENT_CACHE_MAX_BYTES);
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{0, 2}));
  // `at` is still cached, as the oversized table evicted nothing. `over` keeps its table alive, so
  // a newly built one can't have the same address.
  EXPECT_EQ(precompute_coefficients_fixed(262'144, 262'144, ResampleFilter::Box).get(), at.get());
  EXPECT_NE(precompute_coefficients_fixed(262'145, 262'145, ResampleFilter::Box).get(), over.get());
  EXPECT_EQ(counters(), (ResizeCoeffCacheCounters{1, 1}));
}
