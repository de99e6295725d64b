// The first partition: frame header, segment map probabilities and values,
// loop-filter settings, quantizer indices, token probability updates and
// the modes of every macroblock.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "codecs/webp/encode/vp8/partition.hpp"
#include "codecs/webp/native/vp8_tables.hpp"

namespace mavrel::codecs::webp::vp8enc {

namespace {

// Encoder sub-block mode to the bitstream's mode number.
constexpr int kStandardMode[10] = {0, 1, 2, 3, 5, 6, 4, 7, 8, 9};

// Computes a * b + c, clamped to UINT64_MAX where the product or the sum would wrap.
std::uint64_t sat_mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t p;
  if (__builtin_mul_overflow(a, b, &p)) return UINT64_MAX;
  return p > UINT64_MAX - c ? UINT64_MAX : p + c;
}

// Rounds 255 * part / whole to the nearest integer, as the probability that the bit is 0. For part
// 3 of 4, (765 + 2) / 4 gives 191. An empty whole returns 255, which avoids the division by zero
// and is the value the header leaves unsent.
std::uint8_t segment_probability(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 255;
  return static_cast<std::uint8_t>(sat_mul_add(255, part, whole / 2) / whole);
}

// Walks the sub-block mode tree, sending one bit per branch until h is settled; p holds the nine
// node probabilities for the context of the neighbours. The h numbering is the encoder's, so the
// comparisons fit that order and not the bitstream's. For h = 5 the bits are 1, 1, 1, 0, 1, 1 with
// p[0] to p[5].
void write_subblock_mode(Vp8BoolEncoder& enc, int h, const std::uint8_t* p) {
  // 0 DC, 1 TM, 2 VE, 3 HE, 4 RD, 5 VR, 6 LD, 7 VL, 8 HD, 9 HU.
  enc.put_bool(h != 0, p[0]);
  if (h == 0) return;
  enc.put_bool(h != 1, p[1]);
  if (h == 1) return;
  enc.put_bool(h != 2, p[2]);
  if (h == 2) return;
  const bool far = h >= 6;
  enc.put_bool(far, p[3]);
  if (!far) {
    enc.put_bool(h != 3, p[4]);
    if (h != 3) enc.put_bool(h == 5, p[5]);
    return;
  }
  enc.put_bool(h != 6, p[6]);
  if (h == 6) return;
  enc.put_bool(h != 7, p[7]);
  if (h == 7) return;
  enc.put_bool(h == 9, p[8]);
}

}  // namespace

// Raises a segment's filter level where intra16 macroblocks kept coefficients in the second-order
// DC block alone yet still show high distortion. It never lowers a level from params. Each
// record's segment must be 0 to 3, as it indexes the arrays unmasked.
std::array<std::uint8_t, 4> final_filter_levels(std::span<const MacroblockRecord> records,
                                                const SegmentParams& params, bool method_at_least_3,
                                                Vp8WorkMeter* meter) {
  std::array<std::uint8_t, 4> levels;
  for (int s = 0; s < 4; ++s) levels[s] = params.filter[s];
  if (!method_at_least_3) return levels;
  std::uint16_t maximum[4] = {};
  for (const MacroblockRecord& rec : records) {
    if (rec.luma_mode != 4) {
      const int s = rec.segment;
      const SegmentQuant q = build_segment_quant(params.quant[s], params.uv_dc_delta, params.uv_ac_delta);
      if ((rec.luma_nonzero & 0x0100FFFFu) == 0x01000000u && rec.luma_distortion > 20u * q.y1.step[0]) {
        const int m = std::max({std::abs(static_cast<int>(rec.dc_levels[1])), std::abs(static_cast<int>(rec.dc_levels[2])),
                                std::abs(static_cast<int>(rec.dc_levels[4]))});
        maximum[s] = static_cast<std::uint16_t>(std::max<int>(maximum[s], m));
      }
    }
    if (meter) meter->tick(meter->filter_macroblocks, 1024);
  }
  for (int s = 0; s < 4; ++s) {
    const SegmentQuant q = build_segment_quant(params.quant[s], params.uv_dc_delta, params.uv_ac_delta);
    // The largest of the three DC levels times the Y2 AC step, divided by 8. A level of 3 with a
    // step of 40 gives 120 >> 3 = 15, so a filter of 10 becomes 15. The cap of 63 is what the
    // six-bit header field can hold.
    const int delta = (maximum[s] * q.y2.step[1]) >> 3;
    levels[s] = static_cast<std::uint8_t>(std::max<int>(params.filter[s], std::min(delta, 63)));
  }
  return levels;
}

// Writes the header fields in the fixed order in which a decoder reads them, then the modes of
// each macroblock. Records must be in raster order, since the sub-block contexts come from modes
// already put in the grid. The work meter exists only while cp is active, and a fault in cp is
// returned in place of bytes.
CodecResult<std::vector<std::uint8_t>> write_vp8_first_partition(std::span<const MacroblockRecord> records,
                                                                 std::size_t columns, const SegmentParams& params,
                                                                 const CoefficientProbabilities& probs,
                                                                 bool method_at_least_3, Checkpoints& cp) {
  std::optional<Vp8WorkMeter> meter_storage;
  if (cp.active()) meter_storage.emplace(cp, 15);
  Vp8WorkMeter* meter = meter_storage ? &*meter_storage : nullptr;

  const std::array<std::uint8_t, 4> filter = final_filter_levels(records, params, method_at_least_3, meter);
  MAVREL_CODEC_TRY(cp.status());
  std::uint64_t counts[4] = {};
  for (const MacroblockRecord& rec : records) {
    counts[rec.segment & 3] = counts[rec.segment & 3] == UINT64_MAX ? UINT64_MAX : counts[rec.segment & 3] + 1;
    if (meter) meter->tick(meter->segment_macroblocks, 1024);
  }
  MAVREL_CODEC_TRY(cp.status());
  // The segment number is a two-level tree: first the pair {0, 1} against {2, 3}, then the member
  // within the pair. Counts of 6, 2, 4, 4 give probabilities 128, 191 and 128.
  const std::uint64_t a = counts[0] + counts[1], b = counts[2] + counts[3];
  const std::uint8_t seg_probs[3] = {segment_probability(a, a + b), segment_probability(counts[0], a),
                                     segment_probability(counts[2], b)};
  const bool segmentation = params.count > 1;

  Vp8BoolEncoder enc(meter);
  enc.put_flag(0);  // colour space
  enc.put_flag(0);  // clamping type
  enc.put_flag(segmentation);
  if (segmentation) {
    enc.put_flag(1);  // update the segment map
    enc.put_flag(1);  // update the segment feature data
    enc.put_flag(1);  // absolute values
    // A zero is sent as a cleared flag alone, which a decoder takes as value 0; other values
    // follow as a magnitude and a sign bit of 0.
    for (int s = 0; s < 4; ++s) {
      enc.put_flag(params.quant[s] != 0);
      if (params.quant[s] != 0) {
        enc.put_literal(params.quant[s], 7);
        enc.put_flag(0);
      }
    }
    for (int s = 0; s < 4; ++s) {
      enc.put_flag(filter[static_cast<std::size_t>(s)] != 0);
      if (filter[static_cast<std::size_t>(s)] != 0) {
        enc.put_literal(filter[static_cast<std::size_t>(s)], 6);
        enc.put_flag(0);
      }
    }
    for (int i = 0; i < 3; ++i) {
      enc.put_flag(seg_probs[i] != 255);
      if (seg_probs[i] != 255) enc.put_literal(seg_probs[i], 8);
    }
  }
  enc.put_flag(0);  // normal loop filter
  // The frame level is the highest segment level, because a frame level of 0 turns the loop filter
  // off for the whole picture.
  enc.put_literal(*std::max_element(filter.begin(), filter.end()), 6);
  enc.put_literal(0, 3);  // sharpness
  enc.put_flag(0);        // no loop-filter deltas
  enc.put_literal(0, 2);  // one token partition
  // Without segmentation this index applies to the whole frame; with it, the absolute segment
  // values above replace it.
  enc.put_literal(params.quant[0], 7);
  enc.put_flag(0);  // y_dc_delta
  enc.put_flag(0);  // y2_dc_delta
  enc.put_flag(0);  // y2_ac_delta
  enc.put_optional_signed(params.uv_dc_delta, 4);
  enc.put_optional_signed(params.uv_ac_delta, 4);
  enc.put_flag(0);  // refresh_entropy_probs

  for (int t = 0; t < VP8_NUM_PLANE_TYPES; ++t)
    for (int bd = 0; bd < VP8_NUM_BANDS; ++bd)
      for (int c = 0; c < VP8_NUM_CONTEXTS; ++c)
        for (int i = 0; i < VP8_NUM_TOKEN_PROBS; ++i) {
          const int flag = probs.update_flags[t][bd][c][i];
          enc.put_bool(flag, VP8_TOKEN_UPDATE_PROBS[t][bd][c][i]);
          if (flag) enc.put_literal(probs.probabilities[t][bd][c][i], 8);
          if (meter) meter->tick(meter->probability_nodes, 1024);
        }
  // With no skip flags, a decoder reads tokens for every macroblock, so the token partition has to
  // code empty ones too.
  enc.put_flag(0);  // no skip flags
  MAVREL_CODEC_TRY(cp.status());

  // columns must be non-zero and divide the record count exactly, as rows rounds down and the grid
  // has room for rows * columns macroblocks only.
  const std::size_t rows = records.size() / columns;
  std::vector<std::uint8_t> grid(4 * columns * 4 * rows, 0);
  const std::size_t gstride = 4 * columns;
  for (const MacroblockRecord& rec : records) {
    if (segmentation) {
      const int g = rec.segment;
      // The second bit uses the probability of the pair that the first bit selected, matching the
      // tree built from the counts.
      enc.put_bool(g >= 2, seg_probs[0]);
      enc.put_bool(g & 1, g < 2 ? seg_probs[1] : seg_probs[2]);
    }
    const int m = rec.luma_mode;
    enc.put_bool(m != 4, 145);
    const std::size_t gx = 4 * std::size_t{rec.x}, gy = 4 * std::size_t{rec.y};
    if (m != 4) {
      const bool tm_or_h = m == 1 || m == 3;
      enc.put_bool(tm_or_h, 156);
      if (tm_or_h)
        enc.put_bool(m == 1, 128);
      else
        enc.put_bool(m == 2, 163);
      // An intra16 macroblock fills its sixteen cells with its own mode, since later intra4
      // neighbours use them as context. Modes 0 to 3 mean the same in both numberings.
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) grid[(gy + r) * gstride + gx + k] = static_cast<std::uint8_t>(m);
    } else {
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) {
          const std::size_t row = gy + r, col = gx + k;
          // Sub-blocks beyond the top or left edge of the frame count as DC.
          const int above = row == 0 ? 0 : grid[(row - 1) * gstride + col];
          const int left = col == 0 ? 0 : grid[row * gstride + col - 1];
          const int h = rec.sub_modes[4 * r + k];
          // The probability table is indexed by bitstream mode numbers, so the two contexts are
          // translated while h stays in the encoder's numbering. A neighbour stored as 6 (LD)
          // selects index 4.
          write_subblock_mode(enc, h, VP8_KF_BMODE_PROBS[kStandardMode[above]][kStandardMode[left]]);
          grid[row * gstride + col] = static_cast<std::uint8_t>(h);
        }
    }
    const int u = rec.chroma_mode;  // 0 DC, 1 TM, 2 V, 3 H
    enc.put_bool(u != 0, 142);
    if (u != 0) {
      // V ends here as bits 1, 0; H goes on to 1, 1, 0 and TM to 1, 1, 1.
      enc.put_bool(u != 2, 114);
      if (u != 2) enc.put_bool(u != 3, 183);
    }
    if (meter) {
      meter->tick(meter->headers, 256);
      if (cp.failed()) return std::unexpected(cp.take_fault());
    }
  }
  std::vector<std::uint8_t> bytes = enc.finish();
  MAVREL_CODEC_TRY(cp.status());
  return bytes;
}

}  // namespace mavrel::codecs::webp::vp8enc
