// The general road below the front: the block transform and chroma
// reduction, the symbol statistics, and the whole-scan coders (sequential,
// fast and controller-aware), checked against a plain reference coder that
// writes T.81 F.1.2 one bit at a time.
#include <gtest/gtest.h>

#include <random>

#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/scan.hpp"
#include "codecs/jpeg/encode/transform.hpp"
#include "jpeg/encode_test_support.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace encode_testing;

// Builds one component with every coefficient zero: `across * down` blocks stored row by row, so
// block (x, y) sits at y * across + x. One `table` number serves as quantiser, DC and AC index
// alike. A count of zero gives an empty block list, which the layout test relies on.
JpegComponentBlocks record(std::uint64_t across, std::uint64_t down, std::uint8_t h, std::uint8_t v,
                           std::uint8_t id, std::uint8_t table) {
  JpegComponentBlocks r;
  r.blocks.assign(across * down, CoefficientBlock{});
  r.blocks_across = across;
  r.blocks_down = down;
  r.h_sampling = h;
  r.v_sampling = v;
  r.component_id = id;
  r.quant_table = r.dc_table = r.ac_table = table;
  return r;
}

// Blocks like those of real images: a DC, a few low-frequency values, long
// zero runs, now and then a value past the combined table's reach or a
// nonzero last position.
void fill_random(JpegComponentBlocks& r, std::mt19937& rng) {
  // Each block is cleared first, so what a record held before has no influence and the contents
  // depend on the generator's state alone.
  for (auto& b : r.blocks) {
    b.fill(0);
    // The cast to int comes before the subtraction because `rng()` is unsigned: a remainder of 50
    // must become -150, not a huge wrapped number. The DC lies in -200 .. 199, so two neighbours
    // differ by 399 at most, which is category 9.
    b[0] = static_cast<std::int16_t>(static_cast<int>(rng() % 400) - 200);
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // Three draws in four land in positions 1 .. 10, the fourth anywhere in 1 .. 63. A position
      // can be drawn twice and the value can be 0, so `n` is only an upper bound on the nonzero AC
      // coefficients.
      const std::size_t k = rng() % 4 == 0 ? 1 + rng() % 63 : 1 + rng() % 10;
      int value = static_cast<int>(rng() % 7) - 3;
      // The rare large value lies in -1023 .. 1023, hence a size of at most 10 bits, the largest
      // AC size the standard baseline tables have a code for.
      if (rng() % 16 == 0) value = static_cast<int>(rng() % 2047) - 1023;
      b[ZIGZAG_ORDER[k]] = static_cast<std::int16_t>(value);
    }
    // A nonzero position 63 makes the block end without an EOB, a case the random draws above
    // would reach too seldom.
    if (rng() % 10 == 0) b[ZIGZAG_ORDER[63]] = static_cast<std::int16_t>(rng() % 2 ? 1 : -200);
  }
}

// The scan written the plain way.
Bytes reference_scan(std::span<const JpegComponentBlocks> comps, std::uint8_t h, std::uint8_t v,
                     const CodeTablePair& dc, const CodeTablePair& ac, std::uint16_t restart) {
  Bytes out;
  ReferenceBits bits;
  // A length of 0 means the symbol has no code. That is reported as a test failure, since writing
  // zero bits would otherwise only show up as a puzzling difference in the bytes.
  auto put_code = [&](const HuffmanCodeTable& t, unsigned symbol) {
    EXPECT_NE(t.length[symbol], 0) << "symbol " << symbol << " has no code";
    bits.put(t.code[symbol], t.length[symbol]);
  };
  auto put_value = [&](int value, unsigned s) {
    // Negative values are sent as the low `s` bits of value - 1: for -3 with s = 2, -4 & 3 = 0
    // gives bits 00, while +3 gives 11. Category 0 has no value bits.
    if (s != 0) bits.put(static_cast<std::uint32_t>(value > 0 ? value : value - 1) & ((1u << s) - 1), s);
  };
  std::vector<int> pred(comps.size(), 0);
  // The MCU grid comes from component 0 and rounds up, so that component must carry the sampling
  // `h` x `v`. Three blocks across with h = 2 give two MCU columns, the second one half filled.
  const std::uint64_t cols = (comps[0].blocks_across + h - 1) / h, rows = (comps[0].blocks_down + v - 1) / v;
  std::uint64_t mcu = 0;
  unsigned marker = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c, ++mcu) {
      // The marker is written before an MCU that starts a new interval, which rules out one before
      // the first MCU and one after the last. With an interval of 2 and four MCUs, the only marker
      // precedes MCU 2.
      if (restart != 0 && mcu != 0 && mcu % restart == 0) {
        // The open bits are finished before the marker, which has to start on a byte boundary, and
        // a fresh writer takes over for the next interval.
        const Bytes seg = bits.finish();
        out.insert(out.end(), seg.begin(), seg.end());
        bits = ReferenceBits();
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(0xD0 + marker));
        marker = (marker + 1) % 8;
        // Each interval decodes on its own, so every component's DC prediction starts from 0
        // again.
        std::fill(pred.begin(), pred.end(), 0);
      }
      for (std::size_t i = 0; i < comps.size(); ++i) {
        const auto& comp = comps[i];
        const HuffmanCodeTable& d = *dc[comp.dc_table];
        const HuffmanCodeTable& a = *ac[comp.ac_table];
        for (std::uint64_t y = 0; y < comp.v_sampling; ++y) {
          for (std::uint64_t x = 0; x < comp.h_sampling; ++x) {
            // Position of this block in the component's own grid. With 2 x 2 sampling, MCU row 1,
            // column 2, y = 1, x = 0 is block row 3, column 4.
            const std::uint64_t by = r * comp.v_sampling + y, bx = c * comp.h_sampling + x;
            // A block beyond the component's grid is a dummy that only fills the MCU: difference 0
            // and an EOB. `pred` stays as it is, so the next real block is still coded against the
            // last real DC.
            if (by >= comp.blocks_down || bx >= comp.blocks_across) {
              put_code(d, 0);
              put_code(a, 0x00);
              continue;
            }
            const CoefficientBlock& b = comp.blocks[by * comp.blocks_across + bx];
            const int diff = b[0] - pred[i];
            pred[i] = b[0];
            // The category is the bit length of the magnitude: a difference of -37 has 37 =
            // 100101, thus category 6. A difference of 0 has category 0.
            const unsigned s = bit_length(static_cast<std::uint32_t>(std::abs(diff)));
            put_code(d, s);
            put_value(diff, s);
            unsigned run = 0;
            for (std::size_t k = 1; k < 64; ++k) {
              const int value = b[ZIGZAG_ORDER[k]];
              if (value == 0) {
                ++run;
                continue;
              }
              // ZRLs are written only once a nonzero value is found, so zeros at the end of a
              // block cost a single EOB. A run of 62 goes 46, 30, 14, which is three ZRLs, and a
              // following 1 is then coded as 0xE1.
              for (; run > 15; run -= 16) put_code(a, 0xF0);
              const unsigned size = bit_length(static_cast<std::uint32_t>(std::abs(value)));
              put_code(a, run << 4 | size);
              put_value(value, size);
              run = 0;
            }
            // `run` is 0 here only if position 63 was nonzero; such a block is full and takes no
            // EOB.
            if (run > 0) put_code(a, 0x00);
          }
        }
      }
    }
  }
  // The last interval is flushed without a marker behind it.
  const Bytes seg = bits.finish();
  out.insert(out.end(), seg.begin(), seg.end());
  return out;
}

const StandardCodeTables& standard() { return standard_code_tables(); }
// Entry 0 is luminance and entry 1 chrominance, matching the table numbers that `ycbcr` gives its
// records.
CodeTablePair standard_dc() { return {&standard().dc_luminance, &standard().dc_chrominance}; }
CodeTablePair standard_ac() { return {&standard().ac_luminance, &standard().ac_chrominance}; }

// The YCbCr records of a sampling, Y with `across` x `down` blocks.
std::vector<JpegComponentBlocks> ycbcr(std::uint64_t across, std::uint64_t down, std::uint8_t h, std::uint8_t v,
                                       std::mt19937& rng) {
  // The chroma block counts round up, so a Y plane 3 blocks wide with h = 2 gets chroma 2 blocks
  // wide and every MCU has its chroma blocks. Cb and Cr share table 1.
  std::vector<JpegComponentBlocks> c = {record(across, down, h, v, 1, 0),
                                        record((across + h - 1) / h, (down + v - 1) / v, 1, 1, 2, 1),
                                        record((across + h - 1) / h, (down + v - 1) / v, 1, 1, 3, 1)};
  for (auto& r : c) fill_random(r, rng);
  return c;
}

// ---------------------------------------------------------------------------
// Block transform and chroma reduction.

TEST(JpegEncodeTransform, BlocksOfSmallAndFlatPlanes) {
  const QuantizerTable q = make_quantizer(build_quant_tables(50, false)[0]);
  // One sample has to fill a whole block by replication. At 128 the level shift leaves 0
  // throughout, so every coefficient is zero.
  auto one = transform_jpeg_plane(Bytes{128}, 1, 1, q, nullptr);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->blocks.size(), 1u);
  EXPECT_EQ(one->blocks[0], CoefficientBlock{});

  // Flat v: only the DC, 64 (v - 128) before quantisation by 8 x 16.
  for (const int v : {0, 37, 200, 255}) {
    auto flat = transform_jpeg_plane(Bytes(24 * 16, static_cast<std::uint8_t>(v)), 24, 16, q, nullptr);
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->blocks_across, 3u);
    EXPECT_EQ(flat->blocks_down, 2u);
    for (const auto& b : flat->blocks) {
      // For v = 200 this is 64 * 72 = 4608, and 4608 / 128 = 36. The expectation goes through the
      // same quantiser function, so ties such as v = 255 (63.5) round alike on both sides.
      EXPECT_EQ(b[0], quantize_coefficient(64 * (v - 128), q.divisor[0], q.reciprocal[0]));
      for (std::size_t k = 1; k < 64; ++k) EXPECT_EQ(b[k], 0);
    }
  }

  // Width 9: the second block of a row takes column 8 in all its columns.
  std::mt19937 rng(1);
  Bytes plane(9 * 8), column8(8 * 8);
  for (auto& s : plane) s = static_cast<std::uint8_t>(rng());
  // Builds the block that edge replication should produce: sample 8 of each row of the 9-wide
  // plane, copied across all eight columns.
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 8; ++x) column8[y * 8 + x] = plane[y * 9 + 8];
  }
  auto nine = transform_jpeg_plane(plane, 9, 8, q, nullptr);
  auto replicated = transform_jpeg_plane(column8, 8, 8, q, nullptr);
  ASSERT_EQ(nine->blocks.size(), 2u);
  EXPECT_EQ(nine->blocks[1], replicated->blocks[0]);
}

TEST(JpegEncodeTransform, ControllerScheduleGivesTheSameBlocks) {
  std::mt19937 rng(2);
  const QuantizerTable q = make_quantizer(build_quant_tables(85, true)[1]);
  // The sizes cover a single sample, planes smaller than a block, partial blocks at the right and
  // bottom edges, and an exact multiple of 8. Width 70 needs 9 blocks, the last with 6 real
  // columns.
  for (const auto& [w, h] : {std::pair{1, 1}, {9, 3}, {31, 17}, {64, 8}, {70, 33}}) {
    Bytes plane(static_cast<std::size_t>(w * h));
    for (auto& s : plane) s = static_cast<std::uint8_t>(rng());
    LimitsController c = unlimited_controller();
    auto fast = transform_jpeg_plane(plane, w, h, q, nullptr);
    auto slow = transform_jpeg_plane(plane, w, h, q, &c);
    ASSERT_TRUE(fast && slow);
    EXPECT_EQ(fast->blocks, slow->blocks) << w << "x" << h;
  }
}

TEST(JpegEncodeTransform, CheckpointCounts) {
  const QuantizerTable q = make_quantizer(build_quant_tables(75, false)[0]);
  LimitsController c = unlimited_controller();
  ASSERT_TRUE(transform_jpeg_plane(Bytes(256, 9), 16, 16, q, &c).has_value());
  // 16 rows make two block rows, at three polls each.
  EXPECT_EQ(c.counter(), 6u);  // 1 + 2 per block row
  LimitsController zero_width = unlimited_controller();
  ASSERT_TRUE(transform_jpeg_plane({}, 0, 20, q, &zero_width).has_value());
  // 20 rows round up to three block rows, which are polled even though they hold no blocks; a
  // plane without width can still be stopped.
  EXPECT_EQ(zero_width.counter(), 3u);  // one per block row

  const DecodedImage rgb = make_raster(PixelLayout::Rgb8, 32, 40);
  LimitsController colour = unlimited_controller();
  auto planes = rgb_to_ycbcr_planes_checked(rgb.pixels, 32, 40, &colour);
  ASSERT_TRUE(planes.has_value());
  // 32 x 40 is 1,280 pixels, so the 1,024-pixel mark is passed once.
  EXPECT_EQ(colour.counter(), 41u);  // 40 rows and the 1,024th pixel
  const YCbCrPlanes plain = rgb_to_ycbcr_planes(rgb.pixels, 32, 40);
  EXPECT_EQ(planes->y, plain.y);
  EXPECT_EQ(planes->cb, plain.cb);
  EXPECT_EQ(planes->cr, plain.cr);
}

TEST(JpegEncodeTransform, ChromaReduction) {
  // (2, 2) on 10, 11 / 10, 11: 10 at an even output column, 11 at an odd one.
  const Bytes block = {10, 11, 10, 11, 10, 11, 10, 11};
  auto r = downsample_plane(block, 4, 2, 2, 1, 2, 2, nullptr);
  ASSERT_TRUE(r.has_value());
  // The four samples sum to 42, a mean of 10.5. The tie goes down in even output columns and up in
  // odd ones, so rounding does not brighten or darken the plane as a whole.
  EXPECT_EQ(*r, (Bytes{10, 11}));
  // (2, 1): bias 0 then 1.
  auto h = downsample_plane(Bytes{1, 2, 1, 2}, 4, 1, 2, 1, 2, 1, nullptr);
  // Both pairs sum to 3: (3 + 0) / 2 = 1, then (3 + 1) / 2 = 2.
  EXPECT_EQ(*h, (Bytes{1, 2}));
  // (1, 1): the last column and row repeat.
  auto pad = downsample_plane(Bytes{1, 2, 3, 4}, 2, 2, 4, 3, 1, 1, nullptr);
  EXPECT_EQ(*pad, (Bytes{1, 2, 2, 2, 3, 4, 4, 4, 3, 4, 4, 4}));
  // With no input sample to repeat, the 8 x 2 output is filled with zeros.
  EXPECT_EQ(*downsample_plane({}, 0, 0, 8, 2, 2, 2, nullptr), Bytes(16, 0));

  // With and without a controller, and the checkpoints: one per output row
  // and one per 1,024 output samples.
  std::mt19937 rng(3);
  Bytes plane(100 * 50);
  for (auto& s : plane) s = static_cast<std::uint8_t>(rng());
  // Three output widths are padded to a multiple of 8 (100 to 104, 50 to 56). The last case asks
  // for fewer columns than the input gives and more rows than its 25, so both cropping and row
  // repetition are compared.
  for (const auto& [hf, vf, ow, oh] : {std::tuple{1, 1, 104, 50}, {2, 1, 56, 50}, {2, 2, 56, 25}, {2, 2, 8, 40}}) {
    LimitsController c = unlimited_controller();
    auto a = downsample_plane(plane, 100, 50, ow, oh, static_cast<std::uint8_t>(hf), static_cast<std::uint8_t>(vf),
                              nullptr);
    auto b = downsample_plane(plane, 100, 50, ow, oh, static_cast<std::uint8_t>(hf), static_cast<std::uint8_t>(vf),
                              &c);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // 104 x 50 is 5,200 samples: 50 rows plus 5 full groups of 1,024 make 55. The count runs
    // across rows; at 104 samples no single row would reach 1,024.
    EXPECT_EQ(c.counter(), static_cast<std::uint64_t>(oh + ow * oh / 1024));
  }
  LimitsController zero = unlimited_controller();
  ASSERT_TRUE(downsample_plane(plane, 100, 50, 0, 7, 2, 2, &zero).has_value());
  // Rows are polled even when they have no samples.
  EXPECT_EQ(zero.counter(), 7u);

  LimitsController budget = budget_controller(3);
  auto exhausted = downsample_plane(plane, 100, 50, 56, 25, 2, 2, &budget);
  ASSERT_FALSE(exhausted.has_value());
  // The budget admits three polls and the fourth fails, hence observed 4.
  EXPECT_EQ(exhausted.error().debug(), "WorkBudgetExceeded { maximum: 3, observed: 4, resource: EncodeWorkUnits }");
  LimitsController cancelled = unlimited_controller();
  cancelled.cancel();
  auto stopped = downsample_plane(plane, 100, 50, 56, 25, 2, 2, &cancelled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().debug(), "Cancelled");
  // A poll that finds the cancellation is not counted as work.
  EXPECT_EQ(cancelled.counter(), 0u);
}

// ---------------------------------------------------------------------------
// Symbol statistics.

TEST(JpegEncodeStatistics, CountsOfSimpleBlocks) {
  std::vector<JpegComponentBlocks> grey = {record(1, 1, 1, 1, 1, 0)};
  grey[0].blocks[0][0] = -37;
  auto counts = gather_jpeg_symbol_counts(grey, 1, 1, 0, nullptr);
  ASSERT_TRUE(counts.has_value());
  JpegSymbolCounts expected;
  // |-37| has 6 bits, and the all-zero AC part costs one EOB. Whole arrays are compared below, so
  // a stray count under any other symbol fails too.
  expected.dc[0][6] = 1;
  expected.ac[0][0x00] = 1;
  EXPECT_EQ(counts->dc, expected.dc);
  EXPECT_EQ(counts->ac, expected.ac);

  // Only position 63 nonzero: ZRL three times (62 -> 46 -> 30 -> 14), 0xE1, no EOB.
  grey[0].blocks[0][ZIGZAG_ORDER[63]] = 1;
  counts = gather_jpeg_symbol_counts(grey, 1, 1, 0, nullptr);
  EXPECT_EQ(counts->ac[0][0xF0], 3u);
  EXPECT_EQ(counts->ac[0][0xE1], 1u);
  EXPECT_EQ(counts->ac[0][0x00], 0u);
}

TEST(JpegEncodeStatistics, DummyBlocksAndRestarts) {
  // 4:2:0, 24 x 16: Y has 3 x 2 blocks in 2 x 1 MCUs; block column 3 is dummy.
  std::vector<JpegComponentBlocks> c = {record(3, 2, 2, 2, 1, 0), record(2, 1, 1, 1, 2, 1),
                                        record(2, 1, 1, 1, 3, 1)};
  for (auto& b : c[0].blocks) b[0] = 5;
  auto counts = gather_jpeg_symbol_counts(c, 2, 2, 0, nullptr);
  ASSERT_TRUE(counts.has_value());
  // The value 5 has 3 bits.
  EXPECT_EQ(counts->dc[0][3], 1u);  // the first Y block: 5 - 0
  EXPECT_EQ(counts->dc[0][0], 7u);  // five zero differences and two dummies
  // Two MCUs of four Y blocks each; the two dummies also count an EOB.
  EXPECT_EQ(counts->ac[0][0x00], 8u);
  // Cb and Cr both use table 1, so their two blocks each add up to four.
  EXPECT_EQ(counts->dc[1][0], 4u);
  EXPECT_EQ(counts->ac[1][0x00], 4u);

  // Ri = 2 on a grey row of 4 MCUs: MCU 2 is predicted from 0 again.
  std::vector<JpegComponentBlocks> grey = {record(4, 1, 1, 1, 1, 0)};
  for (auto& b : grey[0].blocks) b[0] = 100;
  counts = gather_jpeg_symbol_counts(grey, 1, 1, 2, nullptr);
  // 100 has 7 bits and is coded in full at MCUs 0 and 2, the starts of the two intervals; MCUs 1
  // and 3 repeat their predictor and give difference 0.
  EXPECT_EQ(counts->dc[0][7], 2u);
  EXPECT_EQ(counts->dc[0][0], 2u);
}

TEST(JpegEncodeStatistics, CheckpointsPerMcuRowAndAcPositions) {
  std::vector<JpegComponentBlocks> narrow = {record(8, 1, 1, 1, 1, 0)};  // 64 x 8: 504 AC positions
  LimitsController a = unlimited_controller();
  ASSERT_TRUE(gather_jpeg_symbol_counts(narrow, 1, 1, 0, &a).has_value());
  // One MCU row, and 504 positions stay below the first 1,024 mark.
  EXPECT_EQ(a.counter(), 1u);
  std::vector<JpegComponentBlocks> wide = {record(16, 9, 1, 1, 1, 0)};  // 128 x 72: 9,072 AC positions
  LimitsController b = unlimited_controller();
  ASSERT_TRUE(gather_jpeg_symbol_counts(wide, 1, 1, 0, &b).has_value());
  // Nine MCU rows, and 9,072 / 1,024 rounds down to 8. The position count carries on from row to
  // row: a single row has just 16 * 63 = 1,008.
  EXPECT_EQ(b.counter(), 9u + 8u);
  LimitsController budget = budget_controller(5);
  auto r = gather_jpeg_symbol_counts(wide, 1, 1, 0, &budget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
}

// Tables built from the counts code every symbol the scan coders emit.
TEST(JpegEncodeStatistics, OptimisedTablesCoverTheScan) {
  std::mt19937 rng(4);
  for (const auto& [h, v] : {std::pair{1, 1}, {2, 1}, {2, 2}}) {
    // 7 x 5 blocks are odd both ways, so factors of 2 bring dummy blocks in, and the symbols of
    // those must be counted as well.
    auto comps = ycbcr(7, 5, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(v), rng);
    // The interval changes which DC differences occur. Counts gathered with another interval than
    // the scan uses could leave a needed symbol without a code.
    for (const std::uint16_t restart : {0, 3}) {
      auto counts = gather_jpeg_symbol_counts(comps, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(v),
                                              restart, nullptr);
      ASSERT_TRUE(counts.has_value());
      const OptimizedHuffmanTable t[4] = {
          build_optimized_huffman_table(counts->dc[0]), build_optimized_huffman_table(counts->dc[1]),
          build_optimized_huffman_table(counts->ac[0]), build_optimized_huffman_table(counts->ac[1])};
      // The pairs point into `t`, so the array has to outlive both coder calls.
      const CodeTablePair dc = {&t[0].table, &t[1].table}, ac = {&t[2].table, &t[3].table};
      mavrel::support::FileBytes out;
      encode_sequential_scan(out, comps, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(v), dc, ac,
                             restart);
      EXPECT_EQ(out, reference_scan(comps, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(v), dc, ac,
                                    restart));
    }
  }
}

// ---------------------------------------------------------------------------
// Scan coders.

TEST(JpegEncodeScan, SequentialEqualsTheReference) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    std::vector<JpegComponentBlocks> comps;
    std::uint8_t h = 1, v = 1;
    // Kinds 0 to 3 are grey, four components at 1 x 1, h = 2 with v = 1, and 2 x 2. Every third
    // round has no restarts; since 3 and 4 share no factor, twelve rounds bring each kind together
    // with both settings.
    const int kind = round % 4;
    const std::uint64_t across = 1 + rng() % 9, down = 1 + rng() % 6;
    if (kind == 0) {
      comps = {record(across, down, 1, 1, 1, 0)};
      fill_random(comps[0], rng);
    } else if (kind == 1) {
      for (std::uint8_t id : {0x43, 0x4D, 0x59, 0x4B}) {
        comps.push_back(record(across, down, 1, 1, id, 0));
        fill_random(comps.back(), rng);
      }
    } else {
      h = 2;
      v = kind == 3 ? 2 : 1;
      comps = ycbcr(across, down, h, v, rng);
    }
    const std::uint16_t restart = round % 3 == 0 ? 0 : static_cast<std::uint16_t>(1 + rng() % 5);
    // The leading byte shows that the coder appends to the buffer and leaves what is already
    // there.
    mavrel::support::FileBytes out = {0xAA};
    encode_sequential_scan(out, comps, h, v, standard_dc(), standard_ac(), restart);
    Bytes expected = {0xAA};
    const Bytes ref = reference_scan(comps, h, v, standard_dc(), standard_ac(), restart);
    expected.insert(expected.end(), ref.begin(), ref.end());
    ASSERT_EQ(out, expected) << "round " << round;
  }
}

TEST(JpegEncodeScan, RestartMarkersCycle) {
  // Ten restart segments: nine markers, D0 .. D7 and D0 again.
  std::vector<JpegComponentBlocks> grey = {record(10, 1, 1, 1, 1, 0)};
  mavrel::support::FileBytes out;
  encode_sequential_scan(out, grey, 1, 1, standard_dc(), standard_ac(), 1);
  std::vector<std::uint8_t> markers;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    // A 0xFF inside entropy-coded data is followed by a stuffed 0x00, so 0xFF with D0 .. D7 behind
    // it can only be a restart marker.
    if (out[i] == 0xFF && out[i + 1] >= 0xD0 && out[i + 1] <= 0xD7) markers.push_back(out[i + 1]);
  }
  EXPECT_EQ(markers, (std::vector<std::uint8_t>{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0}));

  // A single block with an interval of 1: no marker at all.
  std::vector<JpegComponentBlocks> one = {record(1, 1, 1, 1, 1, 0)};
  out.clear();
  encode_sequential_scan(out, one, 1, 1, standard_dc(), standard_ac(), 1);
  EXPECT_EQ(out, (Bytes{0x2B}));  // DC category 0 (00), EOB (1010), padding 11
}

TEST(JpegEncodeScan, FastCodersEqualTheSequentialCoder) {
  std::mt19937 rng(6);
  for (int round = 0; round < 60; ++round) {
    const int kind = round % 3;
    const std::uint8_t h = kind == 0 ? 1 : 2, v = kind == 2 ? 2 : 1;
    // Whole multiples of the sampling factors, because the fast coders take only layouts without
    // dummy blocks.
    const std::uint64_t across = (1 + rng() % 6) * h, down = (1 + rng() % 5) * v;
    auto comps = ycbcr(across, down, h, v, rng);
    // Both assignments hang on the `if` through the comma. 128 and -128 need 8 value bits, so a
    // long AC value of either sign is certain to appear, one in Y and one in Cb.
    if (round % 5 == 0) comps[0].blocks[0][ZIGZAG_ORDER[7]] = 128, comps[1].blocks[0][ZIGZAG_ORDER[9]] = -128;
    mavrel::support::FileBytes fast = {0x01}, sequential = {0x01};
    const auto& s = standard();
    if (kind == 0) {
      // The layout check is the precondition of the coder called next, so a failure here stops the
      // test before that coder runs.
      ASSERT_TRUE(is_fast_444_layout(comps, h, v));
      encode_mcus_444(fast, comps, s.dc_luminance, s.dc_chrominance, s.ac_luminance, s.ac_chrominance);
    } else if (kind == 1) {
      ASSERT_TRUE(is_fast_422_layout(comps, h, v));
      encode_mcus_422(fast, comps, s.dc_luminance, s.dc_chrominance, s.ac_luminance, s.ac_chrominance);
    } else {
      ASSERT_TRUE(is_exact_420_layout(comps, h, v));
      encode_mcus_420(fast, comps, s.dc_luminance, s.dc_chrominance, s.ac_luminance, s.ac_chrominance);
    }
    // Interval 0, as the fast coders take no restart interval.
    encode_sequential_scan(sequential, comps, h, v, standard_dc(), standard_ac(), 0);
    ASSERT_EQ(fast, sequential) << "round " << round;
  }
  // Any count but three writes nothing.
  std::vector<JpegComponentBlocks> two = {record(2, 2, 1, 1, 1, 0), record(2, 2, 1, 1, 2, 1)};
  mavrel::support::FileBytes out;
  const auto& s = standard();
  encode_mcus_444(out, two, s.dc_luminance, s.dc_chrominance, s.ac_luminance, s.ac_chrominance);
  EXPECT_TRUE(out.empty());
}

TEST(JpegEncodeScan, LayoutTests) {
  std::mt19937 rng(7);
  auto c444 = ycbcr(4, 3, 1, 1, rng);
  EXPECT_TRUE(is_fast_444_layout(c444, 1, 1));
  // Only the recorded width changes; the blocks stay, so the comparison of the dimensions has to
  // reject it.
  c444[1].blocks_across = 3;  // Cb narrower than Y
  EXPECT_FALSE(is_fast_444_layout(c444, 1, 1));
  auto c420 = ycbcr(4, 4, 2, 2, rng);
  EXPECT_TRUE(is_exact_420_layout(c420, 2, 2));
  EXPECT_FALSE(is_fast_422_layout(c420, 2, 2));
  EXPECT_FALSE(is_exact_420_layout(ycbcr(3, 4, 2, 2, rng), 2, 2));  // odd block count
  EXPECT_FALSE(is_exact_420_layout(std::span(c420).first(2), 2, 2));
  // Three block rows are fine here: with v = 1 only the width has to be even.
  auto c422 = ycbcr(6, 3, 2, 1, rng);
  EXPECT_TRUE(is_fast_422_layout(c422, 2, 1));
  EXPECT_FALSE(is_fast_422_layout(ycbcr(5, 3, 2, 1, rng), 2, 1));
  std::vector<JpegComponentBlocks> empty = {record(0, 0, 1, 1, 1, 0), record(0, 0, 1, 1, 2, 1),
                                            record(0, 0, 1, 1, 3, 1)};
  // The dimensions agree with each other, yet a scan without blocks is still refused.
  EXPECT_FALSE(is_fast_444_layout(empty, 1, 1));
}

TEST(JpegEncodeScan, CheckedCoderEqualsTheSequentialCoder) {
  std::mt19937 rng(8);
  for (int round = 0; round < 30; ++round) {
    const std::uint8_t h = round % 3 == 0 ? 1 : 2, v = round % 3 == 2 ? 2 : 1;
    auto comps = ycbcr(1 + rng() % 9, 1 + rng() % 7, h, v, rng);
    // Intervals 0 to 3 against three samplings: every combination comes up within twelve rounds.
    const std::uint16_t restart = static_cast<std::uint16_t>(round % 4);
    mavrel::support::FileBytes plain = {7}, checked = {7};
    encode_sequential_scan(plain, comps, h, v, standard_dc(), standard_ac(), restart);
    LimitsController c = unlimited_controller();
    CheckpointPacer pacer{&c, 0, 1024, 1024};
    ASSERT_TRUE(
        encode_baseline_scan_checked(checked, comps, h, v, standard_dc(), standard_ac(), restart, &c, pacer));
    ASSERT_EQ(checked, plain) << "round " << round;
  }
}

TEST(JpegEncodeScan, CheckedCoderRestartsAndPacing) {
  // Ri = 1 on a grey 16 x 8 image: first block padded, FF D0, second block
  // coded against predictor 0, no marker after the last MCU.
  std::vector<JpegComponentBlocks> two = {record(2, 1, 1, 1, 1, 0)};
  two[0].blocks[0][0] = 3;
  two[0].blocks[1][0] = 3;
  mavrel::support::FileBytes out;
  LimitsController c = unlimited_controller();
  CheckpointPacer pacer{&c, 0, 1024, 1024};
  ASSERT_TRUE(encode_baseline_scan_checked(out, two, 1, 1, standard_dc(), standard_ac(), 1, &c, pacer));
  // DC category 2 (011), value 11, EOB (1010): 0111 1101 0 + padding.
  EXPECT_EQ(out, (Bytes{0x7D, 0x7F, 0xFF, 0xD0, 0x7D, 0x7F}));

  // 2,048 MCUs in one row: one row checkpoint, two MCU checkpoints, one per
  // 1,024 entropy bytes.
  std::mt19937 rng(9);
  std::vector<JpegComponentBlocks> row = {record(2048, 1, 1, 1, 1, 0)};
  fill_random(row[0], rng);
  mavrel::support::FileBytes scan;
  LimitsController counted = unlimited_controller();
  CheckpointPacer p2{&counted, 0, 1024, 1024};
  ASSERT_TRUE(encode_baseline_scan_checked(scan, row, 1, 1, standard_dc(), standard_ac(), 0, &counted, p2));
  EXPECT_EQ(counted.counter(), 1u + 2u + scan.size() / 1024);
  // The pacer keeps the distance to its next byte checkpoint. A scan of 2,500 bytes polls twice,
  // has 452 bytes left over and stands at 572; an exact multiple leaves the full 1,024.
  EXPECT_EQ(p2.bytes_to_next, 1024 - scan.size() % 1024);

  // A failing checkpoint drops the output.
  mavrel::support::FileBytes dropped = {1, 2, 3};
  // The row and MCU checkpoints alone make three polls, so a budget of 2 is certain to fail,
  // however many bytes the scan has.
  LimitsController budget = budget_controller(2);
  CheckpointPacer p3{&budget, 0, 1024, 1024};
  auto r = encode_baseline_scan_checked(dropped, row, 1, 1, standard_dc(), standard_ac(), 0, &budget, p3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
  // The three bytes that were in the buffer before the call are gone too, so a caller cannot keep
  // using earlier output after a failure.
  EXPECT_TRUE(dropped.empty());
}

TEST(JpegEncodeScan, BrokenRecordsAreInternalFaults) {
  std::vector<JpegComponentBlocks> bad = {record(2, 2, 1, 1, 1, 0)};
  // A table pair has entries 0 and 1 only, so 2 must be caught before it is used as an index.
  bad[0].dc_table = 2;
  mavrel::support::FileBytes out;
  EXPECT_THROW(encode_sequential_scan(out, bad, 1, 1, standard_dc(), standard_ac(), 0), InvariantFailure);
  // The table number is restored first, so the next throw can come only from the block list, which
  // then holds 3 blocks for a 2 x 2 grid.
  bad[0].dc_table = 0;
  bad[0].blocks.pop_back();
  EXPECT_THROW(encode_sequential_scan(out, bad, 1, 1, standard_dc(), standard_ac(), 0), InvariantFailure);
  // Without any component there is no record to take the MCU grid from. Like the other broken
  // inputs, this throws rather than returning an error value.
  EXPECT_THROW(encode_sequential_scan(out, {}, 1, 1, standard_dc(), standard_ac(), 0), InvariantFailure);
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
