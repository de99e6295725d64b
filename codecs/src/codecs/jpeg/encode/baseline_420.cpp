// The one-pass 4:2:0 encoder: luma sampled 2 x 2, one MCU of 16 x 16 pixels
// holding four luma blocks and one Cb and one Cr block. Each MCU row is
// prepared at once (packed RGB converted into row strips, or the planes read
// in place), transformed into a row of coefficient packets, then coded MCU
// pair by MCU pair.
#include "codecs/jpeg/encode/baseline.hpp"
#include "codecs/jpeg/encode/baseline_internal.hpp"

namespace mavrel::codecs::jpeg {

using namespace baseline;

namespace {

// One MCU row's quantised blocks, in zig-zag order.
struct Row420 {
  std::vector<ZigzagPacket> upper;  // luma upper blocks, MCUs 2p and 2p + 1
  std::vector<ZigzagPacket> lower;
  std::vector<ZigzagPacket> cb;  // chroma blocks, MCUs 4q .. 4q + 3
  std::vector<ZigzagPacket> cr;
};

struct Coder420 {
  Coder420(JpegBitWriter& writer, const StandardCodeTables& codes, std::uint64_t mcu_columns,
           std::uint64_t block_columns, std::uint64_t block_rows, bool low_quality, std::uint16_t interval)
      : writer(writer),
        codes(codes),
        mcu_columns(mcu_columns),
        block_columns(block_columns),
        block_rows(block_rows),
        low_quality(low_quality),
        restart(interval) {}

  JpegBitWriter& writer;
  const StandardCodeTables& codes;
  std::uint64_t mcu_columns;
  std::uint64_t block_columns;
  std::uint64_t block_rows;
  bool low_quality;
  RestartState restart;
  std::int32_t predictors[3] = {0, 0, 0};  // Y, Cb, Cr
  RawBlockBuffer staging[6];

  struct BlockSource {
    const ZigzagPacket* packet;
    std::size_t lane;
  };

  void code_row(std::uint64_t mcu_row, const Row420& row) {
    for (std::uint64_t m = 0; m < mcu_columns; m += 2) {
      restart.check(writer, predictors);
      const std::uint64_t n = std::min<std::uint64_t>(2, mcu_columns - m);
      for (std::uint64_t i = 0; i < n; ++i) code_mcu(mcu_row, m + i, row);
      restart.coded(n);
    }
  }

  void code_mcu(std::uint64_t mcu_row, std::uint64_t m, const Row420& row) {
    const std::size_t luma_lane = 2 * (m % 2);
    const BlockSource blocks[6] = {{&row.upper[m / 2], luma_lane},
                                   {&row.upper[m / 2], luma_lane + 1},
                                   {&row.lower[m / 2], luma_lane},
                                   {&row.lower[m / 2], luma_lane + 1},
                                   {&row.cb[m / 4], m % 4},
                                   {&row.cr[m / 4], m % 4}};
    const bool right = 2 * m + 1 < block_columns;
    const bool lower = 2 * mcu_row + 1 < block_rows;
    const bool inside[4] = {true, right, lower, right && lower};
    for (auto& s : staging) s.clear();
    if (low_quality && right && lower) {
      code_lockstep(blocks);
    } else {
      for (std::size_t i = 0; i < 4; ++i) {
        if (inside[i]) {
          stage_packet_block(staging[i], *blocks[i].packet, blocks[i].lane, predictors[0], codes.dc_luminance,
                             codes.ac_luminance, codes.fast_ac_luminance);
        } else {
          // Wholly outside the image: a flat block at the running predictor.
          block_coding::put_dummy_block(staging[i], codes.dc_luminance, codes.ac_luminance);
        }
      }
      for (std::size_t i = 4; i < 6; ++i) {
        stage_packet_block(staging[i], *blocks[i].packet, blocks[i].lane, predictors[i - 3], codes.dc_chrominance,
                           codes.ac_chrominance, codes.fast_ac_chrominance);
      }
    }
    for (auto& s : staging) s.flush_into(writer);
  }

  // The six blocks coded together over the zig-zag positions, each with its
  // own run and its own buffer, the loop ending at the last position that is
  // nonzero in any of them (at low quality most high frequencies are zero).
  void code_lockstep(const BlockSource (&blocks)[6]) {
    const HuffmanCodeTable* dc[6];
    const HuffmanCodeTable* ac[6];
    const FastAcTable* fast[6];
    std::int32_t* predictor[6];
    for (std::size_t i = 0; i < 6; ++i) {
      const bool luma = i < 4;
      dc[i] = luma ? &codes.dc_luminance : &codes.dc_chrominance;
      ac[i] = luma ? &codes.ac_luminance : &codes.ac_chrominance;
      fast[i] = luma ? &codes.fast_ac_luminance : &codes.fast_ac_chrominance;
      predictor[i] = &predictors[luma ? 0 : i - 3];
    }
    auto refs_at = [&](std::size_t k) {
      std::array<CoefficientRef, 6> refs;
      for (std::size_t i = 0; i < 6; ++i) refs[i] = {blocks[i].packet->v.data(), 64 * blocks[i].lane + k};
      return refs;
    };
    const std::array<std::int32_t, 6> dcs = gather_six_coefficients(refs_at(0));
    for (std::size_t i = 0; i < 6; ++i) {
      block_coding::put_dc(staging[i], dcs[i] - *predictor[i], *dc[i]);
      *predictor[i] = dcs[i];
    }
    std::size_t last = 0;
    for (std::size_t k = 63; k >= 1 && last == 0; --k) {
      const std::array<std::int32_t, 6> v = gather_six_coefficients(refs_at(k));
      for (const std::int32_t x : v) {
        if (x != 0) last = k;
      }
    }
    unsigned runs[6] = {0, 0, 0, 0, 0, 0};
    if (last != 0) {
      for (std::size_t k = 1; k <= last; ++k) {
        const std::array<std::int32_t, 6> v = gather_six_coefficients(refs_at(k));
        for (std::size_t i = 0; i < 6; ++i) {
          if (v[i] == 0) {
            ++runs[i];
            continue;
          }
          while (runs[i] > 15) {
            block_coding::put_zrl(staging[i], *ac[i]);
            runs[i] -= 16;
          }
          block_coding::put_ac_value(staging[i], runs[i], v[i], *ac[i], fast[i]);
          runs[i] = 0;
        }
      }
    }
    for (std::size_t i = 0; i < 6; ++i) {
      if (runs[i] != 0 || last < 63) block_coding::put_eob(staging[i], *ac[i]);
    }
  }
};

// Converts the packed RGB rows of one MCU row into the strips: 16 luma rows
// of 16 x mcu_columns samples and 8 chroma rows of 8 x mcu_columns. Rows
// below the image repeat its last row; chroma rows below the last real one
// repeat it, as the chroma plane of the general road does.
void fill_strips(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height,
                 std::uint64_t mcu_row, std::uint64_t mcu_columns, std::vector<std::uint8_t>& luma,
                 std::vector<std::uint8_t>& cb, std::vector<std::uint8_t>& cr) {
  const std::uint64_t luma_stride = 16 * mcu_columns;
  const std::uint64_t chroma_stride = 8 * mcu_columns;
  const std::uint64_t chroma_rows = (height + 1) / 2;
  static const bool avx2 = has_avx2_encoder_kernels();
  alignas(16) std::uint8_t tile[48];
  std::uint8_t edge[2][48];
  for (std::uint64_t p = 0; p < 8; ++p) {
    const std::uint64_t chroma_row = 8 * mcu_row + p;
    if (chroma_row >= chroma_rows) {
      // Beyond the image: the luma rows repeat the last row, the chroma rows
      // the last real chroma row (already in the strip: it lies in this MCU row).
      const std::uint64_t last = chroma_rows - 1 - 8 * mcu_row;
      std::memcpy(luma.data() + 2 * p * luma_stride, luma.data() + (2 * p - 1) * luma_stride, luma_stride);
      std::memcpy(luma.data() + (2 * p + 1) * luma_stride, luma.data() + (2 * p - 1) * luma_stride, luma_stride);
      std::memcpy(cb.data() + p * chroma_stride, cb.data() + last * chroma_stride, chroma_stride);
      std::memcpy(cr.data() + p * chroma_stride, cr.data() + last * chroma_stride, chroma_stride);
      continue;
    }
    const std::uint64_t y0 = std::min(16 * mcu_row + 2 * p, height - 1);
    const std::uint64_t y1 = std::min(y0 + 1, height - 1);
    const std::uint8_t* row0 = rgb.data() + 3 * y0 * width;
    const std::uint8_t* row1 = rgb.data() + 3 * y1 * width;
    std::uint8_t* l0 = luma.data() + 2 * p * luma_stride;
    std::uint8_t* l1 = l0 + luma_stride;
    std::uint8_t* cbp = cb.data() + p * chroma_stride;
    std::uint8_t* crp = cr.data() + p * chroma_stride;
    std::uint64_t c = 0;
    if (avx2) {
      // The MCU columns wholly inside the row in one run.
      c = std::min<std::uint64_t>(mcu_columns, width / 16);
      rgb_to_ycbcr420_rows_avx2(row0, row1, c, l0, l1, cbp, crp);
    }
    for (; c < mcu_columns; ++c) {
      const std::uint64_t x = 16 * c;
      const std::uint8_t* a = row0 + 3 * x;
      const std::uint8_t* b = row1 + 3 * x;
      if (x + 16 > width) {
        // The last pixel of the row repeats to the right.
        for (std::uint64_t i = 0; i < 16; ++i) {
          const std::uint64_t column = std::min(x + i, width - 1);
          std::memcpy(edge[0] + 3 * i, row0 + 3 * column, 3);
          std::memcpy(edge[1] + 3 * i, row1 + 3 * column, 3);
        }
        a = edge[0];
        b = edge[1];
      }
      rgb_to_ycbcr420_16x2(a, b, tile);
      std::memcpy(l0 + x, tile, 16);
      std::memcpy(l1 + x, tile + 16, 16);
      std::memcpy(cbp + x / 2, tile + 32, 8);
      std::memcpy(crp + x / 2, tile + 40, 8);
    }
  }
}

// One MCU row's work: its strips (packed RGB sources only) and coefficients.
struct RowWork {
  std::vector<std::uint8_t> luma, cb, cr;
  Row420 row;
};

}  // namespace

CodecResult<support::FileBytes> encode_baseline_jpeg_420(std::uint64_t width, std::uint64_t height,
                                                         const Jpeg420Source& source,
                                                         const QuantTableList& tables,
                                                         const QuantizerTable& luma_quantizer,
                                                         const QuantizerTable& chroma_quantizer,
                                                         const JpegEncodeOptions& options) {
  const std::uint64_t mcu_columns = (width + 15) / 16;
  const std::uint64_t mcu_rows = (height + 15) / 16;
  auto interval = restart_interval_mcus(options, mcu_columns);
  if (!interval) return std::unexpected(std::move(interval).error());
  const StandardCodeTables& codes = standard_code_tables();

  support::FileBytes out;
  out.reserve(reserve_size(1, width, height, 1024));
  const FrameComponentSpec frame[] = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  const ScanComponentSpec scan[] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
  MAVREL_CODEC_TRY(
      write_baseline_header(out, HeaderKind::Colour, width, height, tables, options, frame, scan, *interval));

  if (mcu_columns != 0 && mcu_rows != 0) {
    const std::uint64_t pairs = (mcu_columns + 1) / 2;
    const std::uint64_t quads = (mcu_columns + 3) / 4;
    const auto* packed = std::get_if<Jpeg420PackedRgb>(&source);
    auto make_work = [&] {
      RowWork w{{}, {}, {}, Row420{std::vector<ZigzagPacket>(pairs), std::vector<ZigzagPacket>(pairs),
                                  std::vector<ZigzagPacket>(quads), std::vector<ZigzagPacket>(quads)}};
      if (packed != nullptr) {
        w.luma.assign(16 * 16 * mcu_columns, 0);
        w.cb.assign(8 * 8 * mcu_columns, 0);
        w.cr.assign(8 * 8 * mcu_columns, 0);
      }
      return w;
    };
    const QuantizerX4 luma_x4 = prepare_quantizer_x4(luma_quantizer);
    const QuantizerX4 chroma_x4 = prepare_quantizer_x4(chroma_quantizer);
    // MCU row r converted (packed RGB) and transformed into w.row.
    auto prepare = [&](std::uint64_t r, RowWork& w) {
      PlaneView luma, cb, cr;
      if (packed != nullptr) {
        fill_strips(packed->rgb, width, height, r, mcu_columns, w.luma, w.cb, w.cr);
        luma = {w.luma.data(), 16 * mcu_columns, 15, 0};
        cb = {w.cb.data(), 8 * mcu_columns, 7, 0};
        cr = {w.cr.data(), 8 * mcu_columns, 7, 0};
      } else {
        const auto& planes = std::get<Jpeg420Planes>(source);
        luma = {planes.y.data(), width, height - 1, 16 * r};
        cb = {planes.cb.data(), planes.chroma_width, planes.chroma_rows - 1, 8 * r};
        cr = {planes.cr.data(), planes.chroma_width, planes.chroma_rows - 1, 8 * r};
      }
      PlaneView luma_lower = luma;
      luma_lower.origin += 8;
      for (std::uint64_t p = 0; p < pairs; ++p) {
        transform_group_pair({&luma, 32 * p, &luma_x4, &w.row.upper[p]},
                             {&luma_lower, 32 * p, &luma_x4, &w.row.lower[p]});
      }
      for (std::uint64_t q = 0; q < quads; ++q) {
        transform_group_pair({&cb, 32 * q, &chroma_x4, &w.row.cb[q]}, {&cr, 32 * q, &chroma_x4, &w.row.cr[q]});
      }
    };
    JpegBitWriter writer(out);
    Coder420 coder(writer, codes, mcu_columns, (width + 7) / 8, (height + 7) / 8,
                   options.quality.has_value() && *options.quality < 26, *interval);
    run_mcu_rows(mcu_rows, width * height, make_work, prepare,
                 [&](std::uint64_t r, const RowWork& w) { coder.code_row(r, w.row); });
    writer.flush_to_byte();
  }
  append_eoi_marker(out);
  return out;
}

}  // namespace mavrel::codecs::jpeg
