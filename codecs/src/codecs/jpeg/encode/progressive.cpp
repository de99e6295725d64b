/*
 * Turns quantised coefficient blocks into the scans of a progressive JPEG. For each entry of the
 * script, encode_scans lets record_scan walk the blocks and append symbols and raw bits to an
 * event list, counts the symbols, builds Huffman tables from those counts, writes the table and
 * scan headers, and then replays the same list through the bit writer. Recording has to finish
 * before anything of a scan is written, because its tables depend on the counts. One
 * ProgressivePacer is handed through all of these steps, so its countdowns carry over from scan to
 * scan, and a failed poll ends the encode.
 */
#include "codecs/jpeg/encode/progressive.hpp"

#include <algorithm>
#include <array>

#include "codecs/jpeg/encode/bit_writer.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/marker.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

namespace {

// The polls of one progressive encode: four countdowns of 1,024 that run on
// across all scans. Without a controller nothing is counted.
struct ProgressivePacer {
  LimitsController* controller = nullptr;
  std::uint64_t positions_left = 1024;
  std::uint64_t blocks_left = 1024;
  std::uint64_t events_left = 1024;
  std::uint64_t bytes_left = 1024;

  CodecResult<void> poll() { return LimitsController::checkpoint(controller); }

  // n units of work on one countdown: one poll per 1,024 crossed.
  CodecResult<void> count(std::uint64_t& left, std::uint64_t n) {
    if (controller == nullptr) return {};
    while (n >= left) {
      n -= left;
      left = 1024;
      MAVREL_CODEC_TRY(poll());
    }
    left -= n;
    return {};
  }
};

std::uint32_t magnitude16(std::int16_t v) {
  // The absolute value as an unsigned 16-bit quantity (-32768 gives 32768).
  return static_cast<std::uint16_t>(v < 0 ? -static_cast<std::int32_t>(v) : v);
}

// Keeps the low n bits. The test for 32 is needed because shifting a 32-bit value by its full
// width is undefined.
std::uint32_t low_bits(std::uint32_t v, unsigned n) { return n >= 32 ? v : v & ((1u << n) - 1); }

const JpegComponentBlocks& plane_of(std::span<const JpegComponentBlocks> planes, std::uint64_t index) {
  invariant(index < planes.size(), "progressive scan component index beyond the planes");
  return planes[index];
}

const CoefficientBlock& block_of(const JpegComponentBlocks& plane, std::uint64_t number) {
  invariant(number < plane.blocks.size(), "progressive block number beyond its plane");
  return plane.blocks[number];
}

std::uint64_t block_count(const JpegComponentBlocks& plane) { return plane.blocks_across * plane.blocks_down; }

// A scan of one component walks that component's own grid and has no padding blocks. A scan of
// several components interleaves them MCU by MCU and must fill every block position of a partial
// MCU. The predictors start at 0 for each scan and are indexed by position in the scan's list, not
// by plane index.
CodecResult<void> record_dc_scan(std::span<const JpegComponentBlocks> planes, const ProgressiveScan& scan,
                                 std::vector<ScanEvent>& events, ProgressivePacer& pacer) {
  std::vector<std::int32_t> predictors(scan.components.size(), 0);
  DcScanContext context{planes, scan, predictors, events};
  if (scan.components.size() == 1) {
    const std::uint64_t index = scan.components[0];
    const JpegComponentBlocks& plane = plane_of(planes, index);
    const std::uint64_t total = block_count(plane);
    for (std::uint64_t b = 0; b < total; ++b) {
      // Polls at the start of each block row. A plane with blocks_across = 0 has total = 0, so the
      // remainder is never taken with a zero divisor.
      if (b % plane.blocks_across == 0) MAVREL_CODEC_TRY(pacer.poll());
      emit_dc_coefficient(context, 0, index, block_of(plane, b)[0]);
      MAVREL_CODEC_TRY(pacer.count(pacer.blocks_left, 1));
    }
    return {};
  }
  // The maxima run over all planes, not just those in the scan, since the MCU size is a property
  // of the whole frame.
  std::uint8_t hmax = 1, vmax = 1;
  for (const auto& p : planes) {
    hmax = std::max(hmax, p.h_sampling);
    vmax = std::max(vmax, p.v_sampling);
  }
  const JpegComponentBlocks& first = planes.front();
  // Rounds up so that a partial MCU is still coded. A first plane 5 blocks wide with hmax = 2
  // gives 3 columns; the last one holds real block 4 and a dummy in place of block 5.
  const std::uint64_t mcu_columns = (first.blocks_across + hmax - 1) / hmax;
  const std::uint64_t mcu_rows = (first.blocks_down + vmax - 1) / vmax;
  for (std::uint64_t mr = 0; mr < mcu_rows; ++mr) {
    MAVREL_CODEC_TRY(pacer.poll());
    for (std::uint64_t mc = 0; mc < mcu_columns; ++mc) {
      for (std::size_t p = 0; p < scan.components.size(); ++p) {
        const std::uint64_t index = scan.components[p];
        const JpegComponentBlocks& plane = plane_of(planes, index);
        for (std::uint64_t r = 0; r < plane.v_sampling; ++r) {
          for (std::uint64_t c = 0; c < plane.h_sampling; ++c) {
            const std::uint64_t row = mr * plane.v_sampling + r;
            const std::uint64_t column = mc * plane.h_sampling + c;
            if (row < plane.blocks_down && column < plane.blocks_across) {
              emit_dc_coefficient(context, p, index, block_of(plane, row * plane.blocks_across + column)[0]);
            } else if (scan.ah == 0) {
              // A dummy block of a partial MCU: difference category 0.
              events.push_back(ScanEvent::make_symbol(0, plane.dc_table));
            } else {
              // A refinement scan carries one raw bit per block and no symbol, so a dummy costs
              // one zero bit. Leaving it out would shift every later bit of the scan.
              events.push_back(ScanEvent::make_bits(1, 0));
            }
            MAVREL_CODEC_TRY(pacer.count(pacer.blocks_left, 1));
          }
        }
      }
    }
  }
  return {};
}

// Codes one band of one component for the first time. The shift acts on the magnitude, so values
// round towards zero: -3 with al = 2 becomes 0 and counts as a zero here. Blocks that end in zeros
// are not closed one by one but gathered in eob_run, which spans block boundaries.
CodecResult<void> record_ac_first_scan(const JpegComponentBlocks& plane, const ProgressiveScan& scan,
                                       std::vector<ScanEvent>& events, ProgressivePacer& pacer) {
  const std::uint64_t table = plane.ac_table;
  const unsigned shift = scan.al & 31;
  std::uint32_t eob_run = 0;
  std::vector<std::uint8_t> no_bits;
  const std::uint64_t total = block_count(plane);
  for (std::uint64_t b = 0; b < total; ++b) {
    if (b % plane.blocks_across == 0) MAVREL_CODEC_TRY(pacer.poll());
    const CoefficientBlock& block = block_of(plane, b);
    unsigned run = 0;
    for (unsigned k = scan.ss; k <= scan.se; ++k) {
      const std::int16_t coefficient = block[ZIGZAG_ORDER[k]];
      const std::uint32_t t = magnitude16(coefficient) >> shift;
      if (t == 0) {
        ++run;
        continue;
      }
      // The finished blocks before this one must be closed before the first symbol of the current
      // block; for later coefficients of the block the run is already 0 and the call does nothing.
      emit_eob_run(events, table, eob_run, no_bits);
      // The symbol's upper four bits hold a run of at most 15, so each 0xF0 stands for 16 zeros. A
      // run of 35 gives two of them and leaves 3.
      while (run > 15) {
        events.push_back(ScanEvent::make_symbol(0xF0, table));
        run -= 16;
      }
      const unsigned s = bit_length(t);
      events.push_back(ScanEvent::make_symbol(static_cast<std::uint8_t>((run << 4) + s), table));
      // The symbol has given run and bit length; these bits give the value, with a negative one
      // stored as the complement of its magnitude. After 3 zeros, t = 5 has s = 3 and symbol 0x33;
      // +5 writes 101 and -5 writes 010.
      events.push_back(ScanEvent::make_bits(static_cast<std::uint8_t>(s), coefficient > 0 ? t : low_bits(~t, s)));
      run = 0;
    }
    // A block whose last band position is nonzero ends with run = 0 and needs no end-of-band, as
    // the decoder has reached the end of the band.
    if (run > 0) {
      ++eob_run;
      // 0x7FFF is the longest run that fits: it gives n = 14 and symbol 0xE0. A run of 0x8000
      // would give n = 15 and symbol 0xF0, which already means 16 zeros.
      if (eob_run == 0x7FFF) emit_eob_run(events, table, eob_run, no_bits);
    }
    MAVREL_CODEC_TRY(pacer.count(pacer.positions_left, scan.se - scan.ss + 1u));
    MAVREL_CODEC_TRY(pacer.count(pacer.blocks_left, 1));
  }
  // Closes the run still open after the last block; without it the trailing blocks would be
  // missing from the scan.
  emit_eob_run(events, table, eob_run, no_bits);
  return {};
}

// Adds one more bit of precision to a band. Correction bits wait in two places: block_bits holds
// those of the current block since its last symbol, and pending holds those of earlier blocks
// covered by the open end-of-band run. They stay apart because each group must follow the symbol
// it belongs to.
CodecResult<void> record_ac_refinement_scan(const JpegComponentBlocks& plane, const ProgressiveScan& scan,
                                            std::vector<ScanEvent>& events, ProgressivePacer& pacer) {
  const std::uint64_t table = plane.ac_table;
  const unsigned shift = scan.al & 31;
  std::uint32_t eob_run = 0;
  std::vector<std::uint8_t> pending;
  std::vector<std::uint8_t> block_bits;
  std::array<std::uint32_t, 64> a{};
  auto emit_block_bits = [&] {
    for (const std::uint8_t bit : block_bits) events.push_back(ScanEvent::make_bits(1, bit));
    block_bits.clear();
  };
  const std::uint64_t total = block_count(plane);
  for (std::uint64_t b = 0; b < total; ++b) {
    if (b % plane.blocks_across == 0) MAVREL_CODEC_TRY(pacer.poll());
    const CoefficientBlock& block = block_of(plane, b);
    int eob = -1;  // the last position whose coefficient becomes nonzero in this scan
    for (unsigned k = scan.ss; k <= scan.se; ++k) {
      // The shifted magnitude sorts the coefficients: 0 is still zero, 1 becomes nonzero now, and
      // more than 1 was nonzero before. This relies on the previous scan of the band having
      // stopped one bit higher. With al = 1, magnitude 3 gives 1 and is new, while 6 gives 3 and
      // gets correction bit 1.
      a[k] = magnitude16(block[ZIGZAG_ORDER[k]]) >> shift;
      if (a[k] == 1) eob = static_cast<int>(k);
    }
    unsigned run = 0;
    block_bits.clear();
    for (unsigned k = scan.ss; k <= scan.se; ++k) {
      if (a[k] == 0) {
        ++run;
        continue;
      }
      // Runs of 16 zeros are spelled out just while a newly nonzero coefficient lies at or after
      // k. Past eob, the remaining zeros are covered by the end-of-band run, so a 0xF0 would be
      // wasted.
      while (run > 15 && eob >= 0 && static_cast<int>(k) <= eob) {
        emit_eob_run(events, table, eob_run, pending);
        events.push_back(ScanEvent::make_symbol(0xF0, table));
        run -= 16;
        // The bits collected so far follow this 0xF0 and are cleared, so a second pass of the loop
        // has none to write.
        emit_block_bits();
      }
      if (a[k] > 1) {
        // Already nonzero after the previous scan: one correction bit.
        block_bits.push_back(static_cast<std::uint8_t>(a[k] & 1));
        // Leaves run as it is, because a run in a refinement scan counts just the coefficients
        // that are still zero.
        continue;
      }
      emit_eob_run(events, table, eob_run, pending);
      events.push_back(ScanEvent::make_symbol(static_cast<std::uint8_t>((run << 4) + 1), table));
      // A new coefficient has magnitude 1 at this precision, so its size is always 1 and the sign
      // is all that is left to send: 1 for positive, 0 for negative.
      events.push_back(ScanEvent::make_bits(1, block[ZIGZAG_ORDER[k]] > 0 ? 1 : 0));
      emit_block_bits();
      run = 0;
    }
    // Correction bits left over need an end-of-band even when run is 0, since they have no later
    // symbol in this block to follow.
    if (run > 0 || !block_bits.empty()) {
      if (eob_run != UINT32_MAX) ++eob_run;
      pending.insert(pending.end(), block_bits.begin(), block_bits.end());
      block_bits.clear();
      // The second limit bounds the buffer: at most 937 bits are held before a block, and a block
      // adds at most 63, so pending never exceeds 1000.
      if (eob_run == 0x7FFF || pending.size() > 937) emit_eob_run(events, table, eob_run, pending);
    }
    MAVREL_CODEC_TRY(pacer.count(pacer.positions_left, scan.se - scan.ss + 1u));
    MAVREL_CODEC_TRY(pacer.count(pacer.blocks_left, 1));
  }
  emit_eob_run(events, table, eob_run, pending);
  return {};
}

CodecResult<std::vector<ScanEvent>> record_scan(std::span<const JpegComponentBlocks> planes,
                                                const ProgressiveScan& scan, ProgressivePacer& pacer) {
  invariant(!scan.components.empty(), "progressive scan lists no component");
  // Keeps k inside the 64-entry arrays that the AC recorders index.
  invariant(scan.se <= 63 && scan.ss <= scan.se, "progressive scan band beyond position 63");
  std::vector<ScanEvent> events;
  // An AC scan codes its first listed component and ignores further ones, so a script must list
  // one component per AC scan.
  if (scan.ss == 0) {
    MAVREL_CODEC_TRY(record_dc_scan(planes, scan, events, pacer));
  } else if (scan.ah == 0) {
    MAVREL_CODEC_TRY(record_ac_first_scan(plane_of(planes, scan.components[0]), scan, events, pacer));
  } else {
    MAVREL_CODEC_TRY(record_ac_refinement_scan(plane_of(planes, scan.components[0]), scan, events, pacer));
  }
  return events;
}

CodecResult<void> encode_scans(support::FileBytes& out, std::span<const JpegComponentBlocks> planes,
                               std::uint8_t component_count, ProgressivePacer& pacer) {
  for (const ProgressiveScan& scan : default_progressive_scan_script(component_count)) {
    MAVREL_CODEC_TRY(pacer.poll());
    auto recorded = record_scan(planes, scan, pacer);
    if (!recorded) return std::unexpected(std::move(recorded).error());
    const std::vector<ScanEvent>& events = *recorded;

    std::array<std::array<std::uint64_t, 256>, 4> counts{};
    std::array<bool, 4> used{};
    for (const ScanEvent& e : events) {
      if (e.kind == ScanEvent::Kind::Symbol) {
        invariant(e.table_id <= 3, "progressive event table id above 3");
        // Tallies the symbols per table. The count stops at the maximum instead of wrapping to 0,
        // which would make a used symbol look absent.
        std::uint64_t& c = counts[e.table_id][e.symbol];
        if (c != UINT64_MAX) ++c;
        used[e.table_id] = true;
      }
      MAVREL_CODEC_TRY(pacer.count(pacer.events_left, 1));
    }

    std::array<std::optional<OptimizedHuffmanTable>, 4> tables;
    for (std::size_t id = 0; id < 4; ++id) {
      // Tables without symbols get no DHT segment. A DC refinement scan consists of raw bits alone
      // and so writes none.
      if (!used[id]) continue;
      tables[id] = build_optimized_huffman_table(counts[id]);
      write_dht(out, scan.ss == 0 ? 0 : 1, static_cast<std::uint8_t>(id), tables[id]->bits, tables[id]->huffval);
    }

    // Table selectors: AC scans name the AC table, first DC scans the DC
    // table, DC refinement scans neither.
    std::vector<ScanComponentSpec> header;
    for (const std::uint64_t index : scan.components) {
      const JpegComponentBlocks& plane = plane_of(planes, index);
      ScanComponentSpec component{plane.component_id, 0, 0};
      if (scan.ss != 0) {
        component.ac_table = plane.ac_table;
      } else if (scan.ah == 0) {
        component.dc_table = plane.dc_table;
      }
      header.push_back(component);
    }
    write_sos(out, header, scan.ss, scan.se, scan.ah, scan.al);

    {
      JpegBitWriter writer(out);
      for (const ScanEvent& e : events) {
        const std::size_t before = writer.size();
        if (e.kind == ScanEvent::Kind::Symbol) {
          invariant(e.table_id <= 3 && tables[e.table_id].has_value(),
                    "progressive event table has a built Huffman table");
          const HuffmanCodeTable& t = tables[e.table_id]->table;
          writer.put_bits(t.code[e.symbol], t.length[e.symbol]);
        } else if (e.count != 0) {
          writer.put_bits(e.value, e.count);
        }
        // One event may complete no byte or several, so the pacer is given the growth of the
        // output and not the number of bits.
        MAVREL_CODEC_TRY(pacer.count(pacer.bytes_left, writer.size() - before));
      }
      const std::size_t before = writer.size();
      // Completes the last byte, so that the next scan's segments start on a byte boundary.
      writer.flush_to_byte();
      MAVREL_CODEC_TRY(pacer.count(pacer.bytes_left, writer.size() - before));
    }
    MAVREL_CODEC_TRY(pacer.poll());
  }
  return {};
}

}  // namespace

// The order matters: a refinement's ah must equal the al of the scan that last coded those
// positions. Luma AC is sent in two bands at al = 2, then refined over 1..63 to 1 and to 0. A
// coefficient of 13 (binary 1101) is thus sent as 3, then bit 0, then bit 1.
std::vector<ProgressiveScan> default_progressive_scan_script(std::uint8_t component_count) {
  if (component_count == 3) {
    return {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2},  {{2}, 1, 63, 0, 1},     {{1}, 1, 63, 0, 1},
            {{0}, 6, 63, 0, 2},      {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0}, {{2}, 1, 63, 1, 0},
            {{1}, 1, 63, 1, 0},      {{0}, 1, 63, 1, 0}};
  }
  return {{{0}, 0, 0, 0, 1},  {{0}, 1, 5, 0, 2}, {{0}, 6, 63, 0, 2},
          {{0}, 1, 63, 2, 1}, {{0}, 0, 0, 1, 0}, {{0}, 1, 63, 1, 0}};
}

void emit_eob_run(std::vector<ScanEvent>& events, std::uint64_t ac_table_id, std::uint32_t& eob_run,
                  std::vector<std::uint8_t>& pending_bits) {
  // Returns without touching pending_bits. The refinement recorder adds bits only after raising
  // the run, so none are stranded here.
  if (eob_run == 0) return;
  const unsigned n = bit_length(eob_run) - 1;
  // A run of 5 (binary 101) has n = 2: symbol 0x20, followed by the two bits 01.
  events.push_back(ScanEvent::make_symbol(static_cast<std::uint8_t>(n << 4), ac_table_id));
  // Written out as n bits, the value gives the bits of R below its leading 1.
  if (n > 0) events.push_back(ScanEvent::make_bits(static_cast<std::uint8_t>(n), eob_run));
  eob_run = 0;
  for (const std::uint8_t bit : pending_bits) events.push_back(ScanEvent::make_bits(1, bit));
  pending_bits.clear();
}

void emit_dc_coefficient(DcScanContext& context, std::size_t predictor_index, std::size_t plane_index,
                         std::int16_t coefficient) {
  invariant(plane_index < context.planes.size(), "progressive DC plane index beyond the planes");
  const unsigned shift = context.scan.al & 31;
  const std::int32_t value = coefficient;
  if (context.scan.ah != 0) {
    // The bit comes from the two's complement value, matching the arithmetic shift of the first
    // scan: -5 is first sent as -3, and bit 1 then restores 2 * -3 + 1 = -5. No predictor is read
    // or changed.
    context.events.push_back(ScanEvent::make_bits(1, static_cast<std::uint32_t>(value >> shift) & 1));
    return;
  }
  invariant(predictor_index < context.predictors.size(), "progressive DC predictor index beyond the scan");
  const std::int32_t t = value >> shift;
  const std::int32_t diff = t - context.predictors[predictor_index];
  context.predictors[predictor_index] = t;
  const std::uint64_t table = context.planes[plane_index].dc_table;
  if (diff == 0) {
    context.events.push_back(ScanEvent::make_symbol(0, table));
    return;
  }
  const std::uint32_t m = diff < 0 ? 0u - static_cast<std::uint32_t>(diff) : static_cast<std::uint32_t>(diff);
  const unsigned s = bit_length(m);
  context.events.push_back(ScanEvent::make_symbol(static_cast<std::uint8_t>(s), table));
  // A negative difference is lowered by one before its low bits are taken. For diff = -3, s = 2
  // and -4 ends in 00; for +3 the bits are 11.
  const std::uint32_t bits = static_cast<std::uint32_t>(diff > 0 ? diff : diff - 1);
  context.events.push_back(ScanEvent::make_bits(static_cast<std::uint8_t>(s), low_bits(bits, s)));
}

std::vector<ScanEvent> record_progressive_scan(std::span<const JpegComponentBlocks> planes,
                                               const ProgressiveScan& scan) {
  ProgressivePacer pacer;
  auto events = record_scan(planes, scan, pacer);
  // The recorders fail just by passing on a poll's error, so an error without a controller is
  // treated as a broken invariant.
  invariant(events.has_value(), "progressive recording without a controller failed");
  return std::move(*events);
}

CodecResult<void> encode_progressive_jpeg(support::FileBytes& out,
                                          std::span<const JpegComponentBlocks> planes,
                                          std::uint8_t component_count, LimitsController* controller) {
  ProgressivePacer pacer;
  pacer.controller = controller;
  return encode_scans(out, planes, component_count, pacer);
}

void encode_progressive_jpeg_without_limits(support::FileBytes& out,
                                            std::span<const JpegComponentBlocks> planes,
                                            std::uint8_t component_count) {
  auto result = encode_progressive_jpeg(out, planes, component_count, nullptr);
  if (!result) throw InvariantFailure("JPEG progressive checkpoint failed: " + result.error().debug());
}

}  // namespace mavrel::codecs::jpeg
