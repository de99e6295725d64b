/*
 * Checks the row loops that map bytes through per-band lookup tables, and the ramp loops that
 * spread one grey byte over three bands. The scalar loops are first pinned to hand-computed bytes
 * and then serve as the reference for each vector twin the processor can run. Tables go through
 * prepare_lut_tables before use, which also records whether the bands share one table and which
 * bands are identities. One test follows map_image_tables and the tier it reports, with and
 * without a cap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel::compute::pool_cpu;
using mavrel::support::SimdTier;
using pool_cpu_test::pattern_bytes;

namespace {

TEST(LutRows, ScalarMapsEachByteThroughItsBand) {
  const std::vector<std::uint8_t> in = {0, 1, 2, 255, 0, 1, 2};
  std::vector<std::uint8_t> table(3 * 256);
  // Each band has its own offset of 100, so the output shows which table was used. The largest
  // entry is 200 + 6 = 206, which fits in a byte.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i / 256 * 100 + i % 256 % 7);
  std::vector<std::uint8_t> out(in.size());
  lut_row_scalar(in.data(), out.data(), in.size(), prepare_lut_tables(table, 3));
  // Bands 0, 1, 2, 0, 1, 2, 0: 100 × band + v mod 7.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 101, 202, 3, 100, 201, 2}));
}

TEST(LutRows, PreparedTablesKnowTheirUniformAndIdentityBands) {
  std::vector<std::uint8_t> table = identity_point_table(4);
  // Changes entry 7 of band 2 only. One differing entry is enough to end both uniformity and that
  // band's identity, so bit 2 is clear in 0b1011, where bit b stands for band b.
  table[256 * 2 + 7] = 9;
  const LutTables t = prepare_lut_tables(table, 4);
  EXPECT_FALSE(t.uniform);
  EXPECT_EQ(t.identity, 0b1011);
  const LutTables same = prepare_lut_tables(identity_point_table(3), 3);
  EXPECT_TRUE(same.uniform);
  EXPECT_EQ(same.identity, 0b111);
}

// The kinds of tables the vector twins treat apart: one table for every
// band, a table per band, identity bands beside scaled ones (alpha kept), two
// bands sharing a table, and nothing but identities.
std::vector<std::uint8_t> tables_of_kind(int kind, std::size_t bands) {
  const std::vector<std::uint8_t> one = pattern_bytes(256, 41);
  std::vector<std::uint8_t> t;
  for (std::size_t b = 0; b < bands; ++b) {
    std::vector<std::uint8_t> band;
    switch (kind) {
      case 0: band = one; break;
      case 1: band = pattern_bytes(256, static_cast<std::uint32_t>(7 + b)); break;
      // Only the last band is an identity, in the place alpha would have. With a single band that
      // is the whole table, so this kind then equals the default one.
      case 2: band = b + 1 == bands ? identity_point_table(1) : one; break;
      case 3: band = b % 2 == 0 ? one : pattern_bytes(256, 3); break;
      default: band = identity_point_table(1); break;
    }
    t.insert(t.end(), band.begin(), band.end());
  }
  return t;
}

// Every twin the processor runs gives the scalar twin's bytes, out of place
// and in place, over whole vectors, every phase of three-band rows and every
// tail length.
TEST(LutRows, EveryTwinGivesTheScalarBytes) {
  const auto& twins = lut_row_twins();
  // Stopping at the detected tier keeps the test from calling a twin whose instructions the
  // processor lacks.
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const auto tier = static_cast<SimdTier>(t);
    const LutRow twin = twins.at(tier);
    // A tier may have no twin of its own, and such gaps are skipped.
    if (twin == nullptr) continue;
    for (std::size_t bands = 1; bands <= 4; ++bands) {
      for (int kind = 0; kind < 5; ++kind) {
        const LutTables tables = prepare_lut_tables(tables_of_kind(kind, bands), bands);
        // Lengths grow one by one up to 400 to reach each tail, and then in steps of 37 to keep
        // the run short.
        for (std::size_t n = 0; n <= 700; n += (n < 400 ? 1 : 37)) {
          // Rounds down to whole pixels: with three bands, n = 10 gives 9 bytes.
          const std::size_t len = n - n % bands;
          const std::vector<std::uint8_t> in = pattern_bytes(len, static_cast<std::uint32_t>(n + 11));
          std::vector<std::uint8_t> a(len), b(len);
          lut_row_scalar(in.data(), a.data(), len, tables);
          twin(in.data(), b.data(), len, tables);
          const std::string what = std::string(mavrel::support::tier_name(tier)) + ", " + std::to_string(bands) +
                                   " bands, kind " + std::to_string(kind) + ", " + std::to_string(len) + " bytes";
          ASSERT_EQ(a, b) << what;
          std::vector<std::uint8_t> c = in;
          // Source and destination are the same memory, so a twin that reads a byte again after
          // storing over it would differ from the scalar result here.
          twin(c.data(), c.data(), len, tables);
          ASSERT_EQ(a, c) << what << " in place";
        }
      }
    }
  }
}

TEST(LutRows, MappedImagesNameTheTwinThatRan) {
  const auto image = pool_cpu_test::patterned(mavrel::raster::DynamicTag::ImageRgb8, 37, 5, 3);
  std::vector<std::uint8_t> table = tables_of_kind(1, 3);
  const LutTables t = prepare_lut_tables(table, 3);
  auto wide = map_image_tables(image, t);
  // This run must come before the cap below, which lasts until the end of the scope and would
  // otherwise force the scalar twin here too.
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->tier, lut_row_twins().pick().tier);
  mavrel::support::ScopedTierCap cap(SimdTier::Scalar);
  auto scalar = map_image_tables(image, t);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->tier, SimdTier::Scalar);
  EXPECT_EQ(scalar->image, wide->image);
}

TEST(RampRows, ScalarSpreadsEachGreyOverThreeBands) {
  std::vector<std::uint8_t> table(3 * 256);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i / 256 * 100 + i % 256 % 7);
  const std::vector<std::uint8_t> grey = {0, 9, 255};
  std::vector<std::uint8_t> out(9);
  // The length counts grey pixels, not output bytes, so the output needs three times as many. Grey
  // 9 gives 9 mod 7 = 2 and therefore 2, 102, 202.
  ramp_row_scalar(grey.data(), out.data(), grey.size(), prepare_lut_tables(table, 3));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 100, 200, 2, 102, 202, 3, 103, 203}));
}

// Every ramp twin gives the scalar twin's bytes over whole vectors and every
// tail, and writes nothing past the row.
TEST(RampRows, EveryTwinGivesTheScalarBytes) {
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const RampRow twin = ramp_row_twins().at(static_cast<SimdTier>(t));
    if (twin == nullptr) continue;
    for (int kind = 0; kind < 5; ++kind) {
      const LutTables tables = prepare_lut_tables(tables_of_kind(kind, 3), 3);
      for (std::size_t n = 0; n <= 300; n += (n < 200 ? 1 : 23)) {
        const std::vector<std::uint8_t> grey = pattern_bytes(n, static_cast<std::uint32_t>(n + 5));
        // The extra byte at the end is a marker the twin must leave alone. It also keeps b
        // non-empty when n is 0, so back() is valid there.
        std::vector<std::uint8_t> a(3 * n), b(3 * n + 1, 0xA5);
        ramp_row_scalar(grey.data(), a.data(), n, tables);
        twin(grey.data(), b.data(), n, tables);
        ASSERT_EQ(b.back(), 0xA5) << "wrote past the row";
        // The marker has to go before the comparison, since vectors of different lengths are never
        // equal.
        b.pop_back();
        ASSERT_EQ(a, b) << "tier " << t << ", kind " << kind << ", " << n << " pixels";
      }
    }
  }
}

}  // namespace
