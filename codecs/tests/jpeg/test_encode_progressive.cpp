// The progressive encoder: scan events (EOB runs, DC coefficients), the scan
// script, the recording of AC first and refinement scans, the layout of the
// scans in the file and the checkpoints.
#include <gtest/gtest.h>

#include <random>

#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/progressive.hpp"
#include "jpeg/encode_test_support.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

// Readable failure messages for event lists (found by argument lookup).
void PrintTo(const ScanEvent& e, std::ostream* os) {
  if (e.kind == ScanEvent::Kind::Symbol) {
    *os << "Symbol(0x" << std::hex << int(e.symbol) << std::dec << ", table " << e.table_id << ")";
  } else {
    *os << "RawBits(" << int(e.count) << ", " << e.value << ")";
  }
}

namespace {

using namespace encode_testing;
using Events = std::vector<ScanEvent>;

ScanEvent sym(std::uint8_t s, std::uint64_t table = 0) { return ScanEvent::make_symbol(s, table); }
ScanEvent bits(std::uint8_t n, std::uint32_t v) { return ScanEvent::make_bits(n, v); }

JpegComponentBlocks plane(std::uint64_t across, std::uint64_t down, std::uint8_t h = 1, std::uint8_t v = 1,
                          std::uint8_t id = 1, std::uint8_t table = 0) {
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

TEST(JpegEncodeProgressive, EobRuns) {
  Events e;
  std::vector<std::uint8_t> pending;
  std::uint32_t run = 0;
  emit_eob_run(e, 0, run, pending);
  EXPECT_TRUE(e.empty());
  run = 1;
  emit_eob_run(e, 1, run, pending);
  EXPECT_EQ(e, (Events{sym(0x00, 1)}));
  EXPECT_EQ(run, 0u);
  e.clear();
  run = 2;
  emit_eob_run(e, 0, run, pending);
  EXPECT_EQ(e, (Events{sym(0x10), bits(1, 2)}));
  e.clear();
  run = 32767;
  emit_eob_run(e, 0, run, pending);
  EXPECT_EQ(e, (Events{sym(0xE0), bits(14, 32767)}));
  e.clear();
  run = 5;
  pending = {1, 0, 1};
  emit_eob_run(e, 0, run, pending);
  EXPECT_EQ(e, (Events{sym(0x20), bits(2, 5), bits(1, 1), bits(1, 0), bits(1, 1)}));
  EXPECT_TRUE(pending.empty());
  // A zero run leaves pending bits in place.
  pending = {1};
  e.clear();
  emit_eob_run(e, 0, run, pending);
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(pending.size(), 1u);
}

TEST(JpegEncodeProgressive, DcCoefficients) {
  std::vector<JpegComponentBlocks> planes = {plane(1, 1), plane(1, 1, 1, 1, 2, 1)};
  const ProgressiveScan first{{0, 1}, 0, 0, 0, 1};
  std::vector<std::int32_t> predictors(2, 0);
  Events e;
  DcScanContext context{planes, first, predictors, e};
  emit_dc_coefficient(context, 0, 0, 5);  // 5 >> 1 = 2: symbol 2, bits 10
  emit_dc_coefficient(context, 0, 0, 4);  // 2 - 2 = 0
  emit_dc_coefficient(context, 1, 1, -6);  // -3: symbol 2, bits 00, chrominance table
  EXPECT_EQ(e, (Events{sym(2), bits(2, 2), sym(0), sym(2, 1), bits(2, 0)}));
  EXPECT_EQ(predictors, (std::vector<std::int32_t>{2, -3}));

  const ProgressiveScan refine{{0}, 0, 0, 1, 0};
  Events r;
  DcScanContext rc{planes, refine, predictors, r};
  emit_dc_coefficient(rc, 0, 0, -3);
  emit_dc_coefficient(rc, 0, 0, 2);
  EXPECT_EQ(r, (Events{bits(1, 1), bits(1, 0)}));
  EXPECT_THROW(emit_dc_coefficient(rc, 0, 2, 1), InvariantFailure);
}

TEST(JpegEncodeProgressive, ScanScripts) {
  const auto colour = default_progressive_scan_script(3);
  ASSERT_EQ(colour.size(), 10u);
  EXPECT_EQ(colour[0].components, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(colour[2].components, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(colour[5].ah, 2);
  EXPECT_EQ(colour[5].al, 1);
  EXPECT_EQ(colour[9].ss, 1);
  EXPECT_EQ(colour[9].se, 63);
  for (const std::uint8_t count : {1, 2, 4}) {
    const auto grey = default_progressive_scan_script(count);
    ASSERT_EQ(grey.size(), 6u);
    for (const auto& s : grey) EXPECT_EQ(s.components, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(grey[2].ss, 6);
    EXPECT_EQ(grey[4].ah, 1);
  }
}

TEST(JpegEncodeProgressive, AcFirstScans) {
  // An all-zero band: only the final run of one block.
  std::vector<JpegComponentBlocks> one = {plane(1, 1)};
  EXPECT_EQ(record_progressive_scan(one, {{0}, 1, 5, 0, 2}), (Events{sym(0x00)}));

  // 40,000 zero blocks: a run of 32,767 closes, then 7,233 at the end.
  std::vector<JpegComponentBlocks> many = {plane(200, 200)};
  EXPECT_EQ(record_progressive_scan(many, {{0}, 1, 63, 0, 1}),
            (Events{sym(0xE0), bits(14, 32767), sym(0xC0), bits(12, 7233)}));

  // -3 and +3 at Al = 1: t = 1, one value bit 0 or 1; twenty zeros before a
  // coefficient: one ZRL then (4 << 4) + s.
  std::vector<JpegComponentBlocks> p = {plane(3, 1, 1, 1, 1, 1)};
  p[0].blocks[0][ZIGZAG_ORDER[1]] = -3;
  p[0].blocks[1][ZIGZAG_ORDER[1]] = 3;
  p[0].blocks[2][ZIGZAG_ORDER[21]] = 6;  // t = 3
  EXPECT_EQ(record_progressive_scan(p, {{0}, 1, 63, 0, 1}),
            (Events{sym(0x01, 1), bits(1, 0), sym(0x00, 1), sym(0x01, 1), bits(1, 1), sym(0x00, 1), sym(0xF0, 1),
                    sym(0x42, 1), bits(2, 3), sym(0x00, 1)}));
}

TEST(JpegEncodeProgressive, AcRefinementScans) {
  // Block 0: position 1 already nonzero (|c| >> 0 = 3) and position 25 newly
  // nonzero after 23 zeros; block 1: only an old coefficient, whose
  // correction bit waits for the next EOB-run symbol; block 2: zeros after
  // the last new coefficient make no ZRL.
  std::vector<JpegComponentBlocks> p = {plane(3, 1)};
  p[0].blocks[0][ZIGZAG_ORDER[1]] = 3;
  p[0].blocks[0][ZIGZAG_ORDER[25]] = -1;
  p[0].blocks[1][ZIGZAG_ORDER[2]] = -2;
  p[0].blocks[2][ZIGZAG_ORDER[1]] = 1;
  const Events e = record_progressive_scan(p, {{0}, 1, 63, 1, 0});
  EXPECT_EQ(e, (Events{// block 0: the ZRL carries the correction bit of position 1, then run 7, size 1
                       sym(0xF0), bits(1, 1), sym(0x71), bits(1, 0),
                       // block 2's new coefficient closes the run of blocks 0 and 1, and
                       // block 1's correction bit follows the run
                       sym(0x10), bits(1, 2), bits(1, 0), sym(0x01), bits(1, 1),
                       // the final run: block 2
                       sym(0x00)}));
}

Bytes progressive_file(std::span<const JpegComponentBlocks> planes, std::uint8_t count,
                       LimitsController* controller = nullptr) {
  mavrel::support::FileBytes out;
  if (controller == nullptr) {
    encode_progressive_jpeg_without_limits(out, planes, count);
  } else {
    EXPECT_TRUE(encode_progressive_jpeg(out, planes, count, controller).has_value());
  }
  return Bytes(out.begin(), out.end());
}

// (marker, segment bytes) of every segment, skipping entropy-coded data.
std::vector<std::pair<std::uint8_t, Bytes>> parse_segments(const Bytes& f) {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  std::size_t p = 0;
  while (p + 3 < f.size()) {
    if (f[p] != 0xFF || f[p + 1] == 0x00 || (f[p + 1] >= 0xD0 && f[p + 1] <= 0xD7)) {
      ++p;
      continue;
    }
    const std::size_t length = std::size_t{f[p + 2]} << 8 | f[p + 3];
    out.emplace_back(f[p + 1], Bytes(f.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                     f.begin() + static_cast<std::ptrdiff_t>(p + 2 + length)));
    p += 2 + length;
  }
  return out;
}

TEST(JpegEncodeProgressive, GreyFileLayout) {
  std::mt19937 rng(1);
  std::vector<JpegComponentBlocks> grey = {plane(3, 2)};
  for (auto& b : grey[0].blocks) {
    for (std::size_t k = 0; k < 10; ++k) b[ZIGZAG_ORDER[k]] = static_cast<std::int16_t>(static_cast<int>(rng() % 9) - 4);
  }
  const auto segs = parse_segments(progressive_file(grey, 1));
  std::vector<std::uint8_t> markers;
  for (const auto& s : segs) markers.push_back(s.first);
  // Six scans; the DC refinement (fifth) has no DHT before it.
  EXPECT_EQ(markers, (std::vector<std::uint8_t>{0xC4, 0xDA, 0xC4, 0xDA, 0xC4, 0xDA, 0xC4, 0xDA, 0xDA, 0xC4, 0xDA}));
  EXPECT_EQ(segs[0].second[0], 0x00);  // DC table 0
  EXPECT_EQ(segs[2].second[0], 0x10);  // AC table 0
  EXPECT_EQ(segs[8].second, (Bytes{1, 1, 0x00, 0, 0, 0x10}));  // Td = Ta = 0, Ss 0, Se 0, Ah 1, Al 0
  EXPECT_EQ(segs[1].second, (Bytes{1, 1, 0x00, 0, 0, 0x01}));
  EXPECT_EQ(segs[3].second, (Bytes{1, 1, 0x00, 1, 5, 0x02}));
}

TEST(JpegEncodeProgressive, ColourFileLayout) {
  std::mt19937 rng(2);
  std::vector<JpegComponentBlocks> c = {plane(4, 4, 2, 2, 1, 0), plane(2, 2, 1, 1, 2, 1), plane(2, 2, 1, 1, 3, 1)};
  for (auto& p : c) {
    for (auto& b : p.blocks) {
      for (std::size_t k = 0; k < 64; k += 1 + rng() % 9) b[ZIGZAG_ORDER[k]] = static_cast<std::int16_t>(rng() % 11) - 5;
    }
  }
  const auto segs = parse_segments(progressive_file(c, 3));
  // First scan: two DC tables (class 0, ids 0 and 1) built from its symbols.
  ASSERT_GE(segs.size(), 3u);
  EXPECT_EQ(segs[0].first, 0xC4);
  EXPECT_EQ(segs[0].second[0], 0x00);
  EXPECT_EQ(segs[1].first, 0xC4);
  EXPECT_EQ(segs[1].second[0], 0x01);
  EXPECT_EQ(segs[2].second, (Bytes{3, 1, 0x00, 2, 0x10, 3, 0x10, 0, 0, 0x01}));
  // Every scan after the first: DHT (AC scans: class 1, the component's
  // table) directly before its SOS.
  std::vector<std::pair<int, int>> ac_tables;  // (component id, DHT id)
  for (std::size_t i = 3; i < segs.size(); ++i) {
    if (segs[i].first != 0xDA || segs[i].second[0] != 1) continue;
    ASSERT_EQ(segs[i - 1].first, 0xC4);
    ac_tables.emplace_back(segs[i].second[1], segs[i - 1].second[0]);
  }
  EXPECT_EQ(ac_tables, (std::vector<std::pair<int, int>>{
                           {1, 0x10}, {3, 0x11}, {2, 0x11}, {1, 0x10}, {1, 0x10}, {3, 0x11}, {2, 0x11}, {1, 0x10}}));
}

TEST(JpegEncodeProgressive, Checkpoints) {
  std::vector<JpegComponentBlocks> grey = {plane(40, 30)};
  mavrel::support::FileBytes out = {1, 2};
  LimitsController cancelled = unlimited_controller();
  cancelled.cancel();
  auto r = encode_progressive_jpeg(out, grey, 1, &cancelled);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Cancelled");
  EXPECT_EQ(out, (Bytes{1, 2}));

  LimitsController counted = unlimited_controller();
  const Bytes with = progressive_file(grey, 1, &counted);
  EXPECT_EQ(with, progressive_file(grey, 1));
  const std::uint64_t polls = counted.counter();
  // Scan starts and ends, and one per block row in every scan at least.
  EXPECT_GE(polls, 6u * 2 + 6u * 30);
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{5}, polls - 1}) {
    mavrel::support::FileBytes partial;
    LimitsController limited = budget_controller(budget);
    auto failed = encode_progressive_jpeg(partial, grey, 1, &limited);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().debug(), "WorkBudgetExceeded { maximum: " + std::to_string(budget) +
                                          ", observed: " + std::to_string(budget + 1) + ", resource: EncodeWorkUnits }");
  }
  LimitsController enough = budget_controller(polls);
  mavrel::support::FileBytes full;
  EXPECT_TRUE(encode_progressive_jpeg(full, grey, 1, &enough).has_value());
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
