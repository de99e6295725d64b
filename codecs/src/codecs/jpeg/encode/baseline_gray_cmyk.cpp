// The one-pass encoders of the layouts whose components are all sampled
// 1 x 1: one grey plane, or four CMYK planes. MCU = one 8 x 8 block per
// component; groups of four MCUs are transformed together, an MCU row at a
// time (rows on the pool for large images, coded in order).
#include "codecs/jpeg/encode/baseline.hpp"
#include "codecs/jpeg/encode/baseline_internal.hpp"

namespace mavrel::codecs::jpeg {

using namespace baseline;

// Codes the plane row by row: prepare fills one row's packets from the plane, and code turns them
// into bits. Since the restart interval is a whole number of MCU rows, a restart can fall due only
// at a row's first group, which is why one check per group of four blocks is enough.
CodecResult<support::FileBytes> encode_baseline_jpeg_gray(std::span<const std::uint8_t> plane,
                                                          std::uint64_t width, std::uint64_t height,
                                                          const QuantTableList& tables,
                                                          const QuantizerTable& quantizer,
                                                          const JpegEncodeOptions& options) {
  const std::uint64_t mcus_per_row = (width + 7) / 8;
  const std::uint64_t mcu_rows = (height + 7) / 8;
  auto interval = restart_interval_mcus(options, mcus_per_row);
  if (!interval) return std::unexpected(std::move(interval).error());
  const StandardCodeTables& codes = standard_code_tables();

  support::FileBytes out;
  out.reserve(reserve_size(1, width, height, 512));
  const FrameComponentSpec frame[] = {{1, 1, 1, 0}};
  const ScanComponentSpec scan[] = {{1, 0, 0}};
  MAVREL_CODEC_TRY(write_baseline_header(out, HeaderKind::Gray, width, height, tables, options, frame, scan, *interval));

  // A zero width or height leaves no blocks to code and would make height - 1 wrap, so such an
  // image skips the scan data.
  if (mcus_per_row != 0 && mcu_rows != 0) {
    const QuantizerX4 quantizer_x4 = prepare_quantizer_x4(quantizer);
    // Rounded up: a width of 50 gives 7 blocks and 2 groups, the second with 3 blocks to code.
    const std::uint64_t groups = (mcus_per_row + 3) / 4;
    const PlaneView view{plane.data(), width, height - 1, 0};
    // An MCU row's groups, two at a time.
    auto prepare = [&](std::uint64_t row, std::vector<ZigzagPacket>& packets) {
      // Each call sets the origin on its own copy of the view, so rows prepared at the same time
      // don't disturb one another.
      PlaneView rows = view;
      rows.origin = row * 8;
      std::uint64_t g = 0;
      for (; g + 1 < groups; g += 2) {
        transform_group_pair({&rows, 32 * g, &quantizer_x4, &packets[g]},
                             {&rows, 32 * (g + 1), &quantizer_x4, &packets[g + 1]});
      }
      // An odd group count leaves the last group without a partner: 5 groups go as 0 with 1, 2
      // with 3, then 4 alone.
      if (g < groups) transform_group(rows, 32 * g, quantizer_x4, packets[g]);
    };
    JpegBitWriter writer(out);
    RestartState restart(*interval);
    std::int32_t predictor[1] = {0};
    RawBlockBuffer staging[4];
    // Rows must arrive here in order, because the writer, the restart count and the DC predictor
    // carry over from one row to the next.
    auto code = [&](std::uint64_t, const std::vector<ZigzagPacket>& packets) {
      for (std::uint64_t g = 0; g < groups; ++g) {
        restart.check(writer, predictor);
        // The DC chain runs from block to block of the group and on to the next group.
        const std::uint64_t valid = std::min<std::uint64_t>(4, mcus_per_row - 4 * g);
        // Blocks past the right edge were transformed with their group but are not part of the
        // scan, so they must neither be coded nor move the predictor.
        for (std::uint64_t j = 0; j < valid; ++j) {
          staging[j].clear();
          stage_packet_block(staging[j], packets[g], j, predictor[0], codes.dc_luminance, codes.ac_luminance,
                             codes.fast_ac_luminance);
        }
        for (std::uint64_t j = 0; j < valid; ++j) staging[j].flush_into(writer);
        restart.coded(valid);
      }
    };
    run_mcu_rows(
        mcu_rows, width * height, [&] { return std::vector<ZigzagPacket>(groups); }, prepare, code);
    // The last partial byte has to be completed first, so that the EOI marker starts on a byte
    // boundary.
    writer.flush_to_byte();
  }
  append_eoi_marker(out);
  return out;
}

// Works like the grey encoder, but with four interleaved components that share one quantiser and
// the luminance Huffman tables, the one pair a CMYK header defines. Each component keeps its own
// DC predictor.
CodecResult<support::FileBytes> encode_baseline_jpeg_cmyk(
    std::span<const std::uint8_t> c, std::span<const std::uint8_t> m, std::span<const std::uint8_t> y,
    std::span<const std::uint8_t> k, std::uint64_t width, std::uint64_t height, const QuantTableList& tables,
    const QuantizerTable& quantizer, const JpegEncodeOptions& options) {
  const std::uint64_t mcus_per_row = (width + 7) / 8;
  const std::uint64_t mcu_rows = (height + 7) / 8;
  auto interval = restart_interval_mcus(options, mcus_per_row);
  if (!interval) return std::unexpected(std::move(interval).error());
  const StandardCodeTables& codes = standard_code_tables();

  support::FileBytes out;
  out.reserve(reserve_size(2, width, height, 512));
  // The component ids are the ASCII letters C, M, Y and K; the scan must list the same ids, in the
  // order in which the blocks are coded.
  const FrameComponentSpec frame[] = {{0x43, 1, 1, 0}, {0x4D, 1, 1, 0}, {0x59, 1, 1, 0}, {0x4B, 1, 1, 0}};
  const ScanComponentSpec scan[] = {{0x43, 0, 0}, {0x4D, 0, 0}, {0x59, 0, 0}, {0x4B, 0, 0}};
  MAVREL_CODEC_TRY(write_baseline_header(out, HeaderKind::Cmyk, width, height, tables, options, frame, scan, *interval));

  if (mcus_per_row != 0 && mcu_rows != 0) {
    const QuantizerX4 quantizer_x4 = prepare_quantizer_x4(quantizer);
    const std::uint64_t groups = (mcus_per_row + 3) / 4;
    const std::span<const std::uint8_t> planes[4] = {c, m, y, k};
    using Packets = std::vector<std::array<ZigzagPacket, 4>>;  // per group, C, M, Y, K
    auto prepare = [&](std::uint64_t row, Packets& packets) {
      PlaneView views[4];
      for (std::size_t p = 0; p < 4; ++p) views[p] = {planes[p].data(), width, height - 1, row * 8};
      for (std::uint64_t g = 0; g < groups; ++g) {
        // The two halves of a pair are different components of the same group, C with M and Y with
        // K, so no group is left over whatever the width.
        for (std::size_t p = 0; p < 4; p += 2) {
          transform_group_pair({&views[p], 32 * g, &quantizer_x4, &packets[g][p]},
                               {&views[p + 1], 32 * g, &quantizer_x4, &packets[g][p + 1]});
        }
      }
    };
    JpegBitWriter writer(out);
    RestartState restart(*interval);
    std::int32_t predictors[4] = {0, 0, 0, 0};
    RawBlockBuffer staging[4];
    auto code = [&](std::uint64_t, const Packets& packets) {
      for (std::uint64_t g = 0; g < groups; ++g) {
        restart.check(writer, predictors);
        const std::uint64_t valid = std::min<std::uint64_t>(4, mcus_per_row - 4 * g);
        // Interleaving puts C, M, Y and K of one MCU before the next MCU. The staging buffers
        // therefore stand for components here, not for neighbouring blocks, and are emptied after
        // each MCU.
        for (std::uint64_t j = 0; j < valid; ++j) {
          for (std::size_t p = 0; p < 4; ++p) {
            staging[p].clear();
            stage_packet_block(staging[p], packets[g][p], j, predictors[p], codes.dc_luminance, codes.ac_luminance,
                               codes.fast_ac_luminance);
          }
          for (std::size_t p = 0; p < 4; ++p) staging[p].flush_into(writer);
          restart.coded(1);
        }
      }
    };
    run_mcu_rows(
        mcu_rows, width * height, [&] { return Packets(groups); }, prepare, code);
    writer.flush_to_byte();
  }
  append_eoi_marker(out);
  return out;
}

}  // namespace mavrel::codecs::jpeg
