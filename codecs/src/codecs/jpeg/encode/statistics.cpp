// Huffman symbol statistics of a baseline scan: the symbols that the scan
// coders would emit for the same records, sampling and restart interval,
// counted per table without writing anything.
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/scan.hpp"
#include "codecs/jpeg/encode/scan_internal.hpp"

namespace mavrel::codecs::jpeg {

namespace {

void bump(std::uint64_t& count) {
  if (count != UINT64_MAX) ++count;
}

std::uint32_t magnitude(std::int32_t v) {
  return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

std::int32_t saturating_difference(std::int32_t a, std::int32_t b) {
  const std::int64_t d = std::int64_t{a} - b;
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(d);
}

}  // namespace

CodecResult<JpegSymbolCounts> gather_jpeg_symbol_counts(std::span<const JpegComponentBlocks> components,
                                                        std::uint8_t h, std::uint8_t v,
                                                        std::uint16_t restart_interval,
                                                        LimitsController* controller) {
  scan_internal::check_records(components, h, v);
  const scan_internal::McuGrid grid = scan_internal::mcu_grid(components[0], h, v);
  JpegSymbolCounts counts;
  std::int32_t predictors[4] = {0, 0, 0, 0};
  std::uint32_t countdown = restart_interval;
  std::uint64_t positions = 0;  // AC positions examined, for the pacing
  std::uint64_t due = 0;        // AC checkpoints owed at the end of the MCU
  for (std::uint64_t row = 0; row < grid.rows; ++row) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    for (std::uint64_t column = 0; column < grid.columns; ++column) {
      if (restart_interval != 0 && countdown == 0) {
        for (auto& p : predictors) p = 0;
        countdown = restart_interval;
      }
      scan_internal::for_each_mcu_block(components, row, column, [&](std::size_t c, const CoefficientBlock* block) {
        const JpegComponentBlocks& comp = components[c];
        auto& dc = counts.dc[comp.dc_table];
        auto& ac = counts.ac[comp.ac_table];
        if (block == nullptr) {
          bump(dc[0]);
          bump(ac[0x00]);
          return;
        }
        const CoefficientBlock& b = *block;
        const std::int32_t diff = saturating_difference(b[0], predictors[c]);
        predictors[c] = b[0];
        bump(dc[bit_length(magnitude(diff))]);
        unsigned run = 0;
        for (std::size_t k = 1; k < 64; ++k) {
          const std::int32_t value = b[ZIGZAG_ORDER[k]];
          if (value == 0) {
            ++run;
            continue;
          }
          while (run > 15) {
            bump(ac[0xF0]);
            run -= 16;
          }
          bump(ac[16 * run + bit_length(magnitude(value) & 0xFFFF)]);
          run = 0;
        }
        if (run != 0) bump(ac[0x00]);
        // Every 1,024th AC position owes a checkpoint; no other checkpoint
        // falls between it and the end of the MCU, where they run.
        const std::uint64_t before = positions;
        positions += 63;
        due += positions / 1024 - before / 1024;
      });
      while (due > 0) {
        --due;
        MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      }
      if (countdown > 0) --countdown;
    }
  }
  return counts;
}

}  // namespace mavrel::codecs::jpeg
