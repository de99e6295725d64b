// The sequential scan coder under a limits controller. It emits the same
// symbols as encode_sequential_scan and adds checkpoints paced by work: one
// before each MCU row, one every 1,024 MCUs, one per 1,024 entropy bytes.
#include "codecs/jpeg/encode/bit_writer.hpp"
#include "codecs/jpeg/encode/block_coder.hpp"
#include "codecs/jpeg/encode/scan.hpp"
#include "codecs/jpeg/encode/scan_internal.hpp"

namespace mavrel::codecs::jpeg {

namespace {

// Codes the MCUs in order and calls pace after each one, so a fault is noticed between MCUs and
// never inside a block. The pacer belongs to the caller and keeps its countdowns after the return.
CodecResult<void> run_checked_scan(support::FileBytes& out, std::span<const JpegComponentBlocks> components,
                                   std::uint8_t h, std::uint8_t v, const CodeTablePair& dc_tables,
                                   const CodeTablePair& ac_tables, std::uint16_t restart_interval,
                                   LimitsController* controller, CheckpointPacer& pacer) {
  const scan_internal::McuGrid grid = scan_internal::mcu_grid(components[0], h, v);
  JpegBitWriter writer(out);
  std::uint64_t segment_start = writer.size();

  // New entropy bytes since the last pacing: a checkpoint per 1,024.
  auto pace = [&]() -> CodecResult<void> {
    const std::uint64_t produced = writer.size() - segment_start;
    // The caller's pacer may arrive with more bytes accounted than this segment has produced; the
    // difference is then taken as 0 instead of wrapping.
    const std::uint64_t fresh = produced > pacer.bytes_accounted ? produced - pacer.bytes_accounted : 0;
    pacer.bytes_accounted = produced;
    if (fresh < pacer.bytes_to_next) {
      pacer.bytes_to_next -= fresh;
      return {};
    }
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    std::uint64_t excess = fresh - pacer.bytes_to_next;
    // One checkpoint for each further 1,024 bytes. With 100 bytes to go and 2200 fresh, the first
    // checkpoint leaves 2100, two more leave 52, and the next is due after 972.
    while (excess >= 1024) {
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      excess -= 1024;
    }
    pacer.bytes_to_next = 1024 - excess;
    return {};
  };

  std::int32_t predictors[4] = {0, 0, 0, 0};
  std::uint32_t countdown = restart_interval;
  unsigned marker = 0;
  for (std::uint64_t row = 0; row < grid.rows; ++row) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    for (std::uint64_t column = 0; column < grid.columns; ++column) {
      // The test comes before an MCU, not after one, so no marker follows the last MCU of the
      // scan.
      if (restart_interval != 0 && countdown == 0) {
        writer.flush_to_byte();
        // The finished segment must be paced before bytes_accounted and segment_start are reset,
        // or its padding byte would go uncounted. segment_start is taken after the marker, which
        // keeps the marker out of the entropy count.
        MAVREL_CODEC_TRY(pace());
        pacer.bytes_accounted = 0;
        writer.append_marker(static_cast<std::uint8_t>(0xD0 + marker));
        marker = (marker + 1) & 7;
        for (auto& p : predictors) p = 0;
        countdown = restart_interval;
        segment_start = writer.size();
      }
      scan_internal::for_each_mcu_block(components, row, column, [&](std::size_t c, const CoefficientBlock* block) {
        const JpegComponentBlocks& comp = components[c];
        const HuffmanCodeTable& dc = *dc_tables[comp.dc_table];
        const HuffmanCodeTable& ac = *ac_tables[comp.ac_table];
        if (block == nullptr) {
          block_coding::put_dummy_block(writer, dc, ac);
          return;
        }
        block_coding::encode_block(writer, block->data(), predictors[c], dc, ac, nullptr);
      });
      MAVREL_CODEC_TRY(pace());
      const std::uint64_t before = pacer.mcus_to_next;
      // A countdown of 0 handed in by the caller acts like 1: the checkpoint is due now, and the
      // subtraction cannot wrap.
      pacer.mcus_to_next = before > 0 ? before - 1 : 0;
      if (before <= 1) {
        MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
        pacer.mcus_to_next = 1024;
      }
      // Without restarts the countdown starts at 0 and must stay there.
      if (countdown > 0) --countdown;
    }
  }
  writer.flush_to_byte();
  return pace();
}

}  // namespace

CodecResult<void> encode_baseline_scan_checked(support::FileBytes& out,
                                               std::span<const JpegComponentBlocks> components, std::uint8_t h,
                                               std::uint8_t v, const CodeTablePair& dc_tables,
                                               const CodeTablePair& ac_tables, std::uint16_t restart_interval,
                                               LimitsController* controller, CheckpointPacer& pacer) {
  scan_internal::check_records(components, h, v);
  auto result = run_checked_scan(out, components, h, v, dc_tables, ac_tables, restart_interval, controller, pacer);
  if (!result) {
    // Drops everything in out, including whatever the caller wrote before the scan.
    out.clear();
    out.shrink_to_fit();
  }
  return result;
}

}  // namespace mavrel::codecs::jpeg
