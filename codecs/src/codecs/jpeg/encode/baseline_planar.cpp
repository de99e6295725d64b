// The one-pass encoders of YCbCr planes at 4:2:2 (luma 2 x 1, MCU 16 x 8
// pixels: Y0, Y1, Cb, Cr) and 4:4:4 (MCU 8 x 8: Y, Cb, Cr). Groups of four
// MCUs are transformed an MCU row at a time (rows on the pool for large
// images), then coded in order.
#include "codecs/jpeg/encode/baseline.hpp"
#include "codecs/jpeg/encode/baseline_internal.hpp"

namespace mavrel::codecs::jpeg {

using namespace baseline;

namespace {

// Ids 1, 2 and 3 recur in SCAN_YCBCR, and the list order has to match the order in which the
// coders flush their staging buffers.
const FrameComponentSpec FRAME_422[] = {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
const FrameComponentSpec FRAME_444[] = {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
const ScanComponentSpec SCAN_YCBCR[] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};

}  // namespace

// Rows are tightly packed, since PlaneView steps by the row length alone: y needs width x height
// samples, each chroma plane chroma_width x chroma_height. Chroma missing at the right or bottom
// is repeated from the last column or row.
CodecResult<support::FileBytes> encode_baseline_jpeg_422(
    std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb, std::span<const std::uint8_t> cr,
    std::uint64_t width, std::uint64_t height, std::uint64_t chroma_width, std::uint64_t chroma_height,
    const QuantTableList& tables, const QuantizerTable& luma_quantizer, const QuantizerTable& chroma_quantizer,
    const JpegEncodeOptions& options) {
  const std::uint64_t mcus_per_row = (width + 15) / 16;
  const std::uint64_t mcu_rows = (height + 7) / 8;
  auto interval = restart_interval_mcus(options, mcus_per_row);
  if (!interval) return std::unexpected(std::move(interval).error());
  const StandardCodeTables& codes = standard_code_tables();

  support::FileBytes out;
  out.reserve(reserve_size(1, width, height, 1024));
  MAVREL_CODEC_TRY(write_baseline_header(out, HeaderKind::Colour, width, height, tables, options, FRAME_422,
                                         SCAN_YCBCR, *interval));

  // An empty plane gets no scan data: the row clamps below use height - 1 and chroma_height - 1,
  // which would wrap round at 0.
  if (mcus_per_row != 0 && mcu_rows != 0 && chroma_width != 0 && chroma_height != 0) {
    // Counts real luma blocks, which can be one fewer than the MCUs hold: width 20 gives 3 blocks,
    // but 2 MCUs with 4 luma positions.
    const std::uint64_t luma_blocks_across = (width + 7) / 8;
    const QuantizerX4 luma_x4 = prepare_quantizer_x4(luma_quantizer);
    const QuantizerX4 chroma_x4 = prepare_quantizer_x4(chroma_quantizer);
    const std::uint64_t groups = (mcus_per_row + 3) / 4;
    struct Group {
      ZigzagPacket luma[2], cb, cr;
    };
    // May run on several threads at once for different rows, so it writes only to the packets
    // handed to it. Row 1 of a 10-pixel-high image reads luma rows 8 and 9, then repeats 9.
    auto prepare = [&](std::uint64_t row, std::vector<Group>& packets) {
      const PlaneView luma_view{y.data(), width, height - 1, 8 * row};
      const PlaneView cb_view{cb.data(), chroma_width, chroma_height - 1, 8 * row};
      const PlaneView cr_view{cr.data(), chroma_width, chroma_height - 1, 8 * row};
      for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t first = 4 * g;
        Group& p = packets[g];
        // Four MCUs span 64 luma columns but 32 chroma columns, so luma takes two groups: for g =
        // 1 they start at columns 64 and 96, chroma at 32.
        transform_group_pair({&luma_view, 16 * first, &luma_x4, &p.luma[0]},
                             {&luma_view, 16 * first + 32, &luma_x4, &p.luma[1]});
        transform_group_pair({&cb_view, 8 * first, &chroma_x4, &p.cb}, {&cr_view, 8 * first, &chroma_x4, &p.cr});
      }
    };
    // The writer trims the vector to the written bytes when this scope ends, so the EOI marker can
    // only be appended after it.
    JpegBitWriter writer(out);
    RestartState restart(*interval);
    std::int32_t predictors[3] = {0, 0, 0};
    RawBlockBuffer staging[4];
    auto code = [&](std::uint64_t, const std::vector<Group>& packets) {
      for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t first = 4 * g;
        const Group& p = packets[g];
        // The last group may be partial: 6 MCUs per row leave 2 in group 1, and its other lanes,
        // filled with repeated samples, are not coded.
        const std::uint64_t valid = std::min<std::uint64_t>(4, mcus_per_row - first);
        for (std::uint64_t m = 0; m < valid; ++m) {
          // Checked before an MCU rather than after it, so no restart marker follows the last MCU
          // of the scan.
          restart.check(writer, predictors);
          // Each luma packet holds two MCUs side by side: m = 3 takes lanes 2 and 3 of luma[1].
          const ZigzagPacket& packet = p.luma[m / 2];
          const std::size_t lane = 2 * (m % 2);
          for (auto& s : staging) s.clear();
          stage_packet_block(staging[0], packet, lane, predictors[0], codes.dc_luminance, codes.ac_luminance,
                             codes.fast_ac_luminance);
          if (2 * (first + m) + 1 >= luma_blocks_across) {
            // The second luma block lies wholly outside the image: difference
            // 0 and EOB; the predictor stays at Y0's DC.
            block_coding::put_dummy_block(staging[1], codes.dc_luminance, codes.ac_luminance);
          } else {
            stage_packet_block(staging[1], packet, lane + 1, predictors[0], codes.dc_luminance, codes.ac_luminance,
                               codes.fast_ac_luminance);
          }
          stage_packet_block(staging[2], p.cb, m, predictors[1], codes.dc_chrominance, codes.ac_chrominance,
                             codes.fast_ac_chrominance);
          stage_packet_block(staging[3], p.cr, m, predictors[2], codes.dc_chrominance, codes.ac_chrominance,
                             codes.fast_ac_chrominance);
          for (auto& s : staging) s.flush_into(writer);
          restart.coded(1);
        }
      }
    };
    run_mcu_rows(
        mcu_rows, width * height, [&] { return std::vector<Group>(groups); }, prepare, code);
    // Up to 63 bits may still be pending here, and the writer's destructor does not write them.
    writer.flush_to_byte();
  }
  append_eoi_marker(out);
  return out;
}

CodecResult<support::FileBytes> encode_baseline_jpeg_444(
    std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb, std::span<const std::uint8_t> cr,
    std::uint64_t width, std::uint64_t height, const QuantTableList& tables, const QuantizerTable& luma_quantizer,
    const QuantizerTable& chroma_quantizer, const JpegEncodeOptions& options) {
  const std::uint64_t mcus_per_row = (width + 7) / 8;
  const std::uint64_t mcu_rows = (height + 7) / 8;
  auto interval = restart_interval_mcus(options, mcus_per_row);
  if (!interval) return std::unexpected(std::move(interval).error());
  const StandardCodeTables& codes = standard_code_tables();

  support::FileBytes out;
  out.reserve(reserve_size(2, width, height, 1024));
  MAVREL_CODEC_TRY(write_baseline_header(out, HeaderKind::Colour, width, height, tables, options, FRAME_444,
                                         SCAN_YCBCR, *interval));

  if (mcus_per_row != 0 && mcu_rows != 0) {
    const QuantizerX4 luma_x4 = prepare_quantizer_x4(luma_quantizer);
    const QuantizerX4 chroma_x4 = prepare_quantizer_x4(chroma_quantizer);
    const std::uint64_t groups = (mcus_per_row + 3) / 4;
    const std::span<const std::uint8_t> planes[3] = {y, cb, cr};
    using Packets = std::vector<std::array<ZigzagPacket, 3>>;  // per group, Y, Cb, Cr
    auto prepare = [&](std::uint64_t row, Packets& packets) {
      const PlaneView views[3] = {{planes[0].data(), width, height - 1, 8 * row},
                                  {planes[1].data(), width, height - 1, 8 * row},
                                  {planes[2].data(), width, height - 1, 8 * row}};
      for (std::uint64_t g = 0; g < groups; ++g) {
        // All three planes share the column, as an MCU is 8 samples wide in each. Y and Cb go as a
        // pair, each with its own quantiser, which leaves Cr to go alone.
        transform_group_pair({&views[0], 32 * g, &luma_x4, &packets[g][0]},
                             {&views[1], 32 * g, &chroma_x4, &packets[g][1]});
        transform_group(views[2], 32 * g, chroma_x4, packets[g][2]);
      }
    };
    JpegBitWriter writer(out);
    RestartState restart(*interval);
    std::int32_t predictors[3] = {0, 0, 0};
    RawBlockBuffer staging[3];
    auto code = [&](std::uint64_t, const Packets& packets) {
      for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t valid = std::min<std::uint64_t>(4, mcus_per_row - 4 * g);
        for (std::uint64_t m = 0; m < valid; ++m) {
          restart.check(writer, predictors);
          // Component p uses lane m of its own packet and its own predictor; Cb and Cr share the
          // chroma code tables but not their DC history.
          for (std::size_t p = 0; p < 3; ++p) {
            staging[p].clear();
            const bool luma = p == 0;
            stage_packet_block(staging[p], packets[g][p], m, predictors[p],
                               luma ? codes.dc_luminance : codes.dc_chrominance,
                               luma ? codes.ac_luminance : codes.ac_chrominance,
                               luma ? codes.fast_ac_luminance : codes.fast_ac_chrominance);
          }
          // The blocks join bit for bit in Y, Cb, Cr order; padding to a byte happens only at
          // restart markers and at the scan's end.
          for (auto& s : staging) s.flush_into(writer);
          restart.coded(1);
        }
      }
    };
    // The pixel count helps decide whether rows go to the pool; each work record holds one MCU
    // row's packets and is reused for later rows.
    run_mcu_rows(
        mcu_rows, width * height, [&] { return Packets(groups); }, prepare, code);
    writer.flush_to_byte();
  }
  append_eoi_marker(out);
  return out;
}

}  // namespace mavrel::codecs::jpeg
